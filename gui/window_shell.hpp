// The window shell: the one GTK window "main" with its web view, the page served from our own
// scheme, and the bridge that carries command calls in and replies and events out.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.hpp"
#include "gui/app_context.hpp"
#include "gui/compositing.hpp"
#include "gui/outbox.hpp"
#include "gui/page_recovery.hpp"

namespace orvantix::gui {

// The one handler of the page's command calls (dispatch_command in the program). The values it
// answers are JSON text from our writer and reach the page as they are.
using CommandHandler = std::function<bool(const app::CommandContext&, std::string_view,
                                          core::JsonValue, app::Responder&)>;

struct ShellOptions {
  bool developer_tools = false;
  WebKitHardwareAccelerationPolicy hardware_acceleration = kDefaultHardwareAcceleration;
  PageRecoverySettings recovery;
};

class WindowShell final : public app::Shell, public std::enable_shared_from_this<WindowShell> {
 public:
  // Creates the window and its web view (main thread, after gtk_init); nothing is shown or
  // loaded until run().
  static std::shared_ptr<WindowShell> create(AppContext context, ShellOptions options,
                                             CommandHandler handler);

  // The state the commands receive; set once by setup, before the page loads.
  void manage(std::shared_ptr<app::GuiState> gui);
  // Main thread.
  void set_title(std::string_view title);
  // Runs on the main thread when the window closes, just before the process exits.
  void on_close(std::function<void()> hook);
  // Loads the page, shows the window and runs the event loop. Closing the window ends the
  // process; this never returns.
  [[noreturn]] void run();

  // Any thread.
  void emit(std::string_view event, std::optional<std::string> payload_json,
            app::Delivery delivery) override;
  void close_window() override;

 private:
  WindowShell(AppContext context, ShellOptions options, CommandHandler handler);
  void build();

  // Queues one message (under the outbox's lock) and makes sure a delivery on the main thread
  // follows.
  template <class Push>
  void post(Push push);
  void deliver_queued();
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer ticket);
  void receive(WebKitJavascriptResult* result);
  void serve(WebKitURISchemeRequest* request);
  bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  [[noreturn]] void close_and_exit();
  // The page's web process is gone (it crashed, or the shell ended it): the page loads again
  // in a new one, unless it has ended too often, when the window says so in its place.
  void web_process_ended(WebProcessEnd end);
  void give_up(WebProcessEnd end);
  void responsiveness_changed();
  void watch_delivery();
  void arm_delivery_watch(std::chrono::milliseconds after);
  void check_delivery();
  void end_unresponsive();

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_responsiveness(GObject*, GParamSpec*, gpointer self);
  static gboolean on_given_up_key(GtkWidget*, GdkEventKey* key, gpointer self);

  // Main thread only, as GTK's objects are: set at construction and by setup, then read by
  // the handlers of the window's and the page's signals.
  AppContext context_;
  ShellOptions options_;
  CommandHandler handler_;
  std::shared_ptr<app::GuiState> gui_;
  std::function<void()> close_hook_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Main thread only: counts committed page loads, so a reply meant for an earlier load
  // (whose call ids the new page reuses) is dropped.
  std::uint64_t page_load_ = 0;
  // Main thread only: counts the web processes that ran the page, so the answer of a delivery
  // to one that has ended never releases a delivery to its successor.
  std::uint64_t web_process_ = 0;
  PageRecovery recovery_;
  // Main thread only: the timers that end a web process unresponsive for too long, by WebKit's
  // word or by a delivery it leaves unanswered (0: none), when the delivery under way was sent,
  // whether the end under way is the shell's for that, and whether the page is no longer
  // loaded at all.
  guint unresponsive_timer_ = 0;
  guint delivery_watch_ = 0;
  std::chrono::steady_clock::time_point delivery_sent_at_;
  // Main thread only: when the page shown last finished loading; none while one loads.
  std::optional<std::chrono::steady_clock::time_point> page_loaded_at_;
  bool ending_unresponsive_ = false;
  bool given_up_ = false;

  // One first-in-first-out queue of replies and events; any thread pushes, the main thread
  // drains it in one delivery.
  std::mutex outbox_mutex_;
  Outbox outbox_;                    // guarded by outbox_mutex_
  bool delivery_scheduled_ = false;  // guarded by outbox_mutex_
  // Main thread only: one delivery at a time reaches the page. What queues meanwhile goes in
  // the next one, where a replaceable state update has given way to the newest, so a page
  // slower than the price updates draws the newest state instead of falling ever further
  // behind (and key presses with it).
  bool delivery_in_flight_ = false;
};

// Flushes standard output and error and ends the process at once. Detached worker threads
// may still be running, so no static destructor may run under them.
[[noreturn]] void flushed_exit(int status);

}  // namespace orvantix::gui
