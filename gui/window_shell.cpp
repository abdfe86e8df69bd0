// The window shell on GTK 3 and WebKit2GTK.
#include "gui/window_shell.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "core/diagnostics.hpp"
#include "core/text_buffers.hpp"
#include "gui/bridge_messages.hpp"

extern "C" GResource* orvantix_shell_get_resource(void);

namespace orvantix::gui {
namespace {

constexpr const char* kBridgeResource = "/orvantix/shell/bridge.js";

// One delivery on its way, with the web process it went to.
struct DeliveryTicket {
  WindowShell* shell;
  std::uint64_t web_process;
};

WebProcessEnd end_of(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return WebProcessEnd::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return WebProcessEnd::ExceededMemory;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return WebProcessEnd::Terminated;
  }
  return WebProcessEnd::Crashed;
}

std::string resource_text(const char* path) {
  GBytes* bytes = g_resource_lookup_data(orvantix_shell_get_resource(), path,
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

[[noreturn]] void flushed_exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}

WindowShell::WindowShell(AppContext context, ShellOptions options, CommandHandler handler)
    : context_(std::move(context)), options_(options), handler_(std::move(handler)),
      recovery_(options.recovery) {}

std::shared_ptr<WindowShell> WindowShell::create(AppContext context, ShellOptions options,
                                                 CommandHandler handler) {
  std::shared_ptr<WindowShell> shell(
      new WindowShell(std::move(context), options, std::move(handler)));
  shell->build();
  return shell;
}

void WindowShell::build() {
  // The shell lives until the process exits, so the callbacks hold it by plain pointer.
  WebKitWebContext* web_context = webkit_web_context_get_default();
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  // A secure scheme: the page is a secure context, as it would be over https.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web_context), scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = resource_text(kBridgeResource);
  // The top frame only: a frame inside the page never gets the bridge.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  std::string handler_signal = "script-message-received::" + std::string(kMessageHandler);
  g_signal_connect(content, handler_signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content,
                                                              std::string(kMessageHandler).c_str());

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, options_.hardware_acceleration);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const WindowSettings& settings_of_window = context_.window;
  gtk_window_set_title(GTK_WINDOW(window_), std::string(settings_of_window.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_of_window.width,
                              settings_of_window.height);
  GdkGeometry geometry{};
  geometry.min_width = settings_of_window.min_width;
  geometry.min_height = settings_of_window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), settings_of_window.resizable);
  GError* error = nullptr;
  std::string icon_path(context_.icon_resource);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(icon_path.c_str(), &error)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  } else {
    core::debug_log("[gui] no window icon: {}", error->message);
    g_error_free(error);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
}

void WindowShell::manage(std::shared_ptr<app::GuiState> gui) {
  // One state per program: a second one is discarded, as the first stays managed.
  if (!gui_) gui_ = std::move(gui);
}

void WindowShell::set_title(std::string_view title) {
  gtk_window_set_title(GTK_WINDOW(window_), std::string(title).c_str());
}

void WindowShell::on_close(std::function<void()> hook) { close_hook_ = std::move(hook); }

void WindowShell::run() {
  webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_main();
  flushed_exit(0);
}

void WindowShell::emit(std::string_view event, std::optional<std::string> payload_json,
                       app::Delivery delivery) {
  // Every payload the command layer emits comes from our writer.
  PageMessage message = event_message(event, std::move(payload_json), JsonSource::OurWriter);
  std::vector<PageMessage> replaced;
  post([&](Outbox& outbox) { replaced = outbox.push_event(event, std::move(message), delivery); });
  for (PageMessage& stale : replaced) core::give_back_text_buffer(std::move(stale.value));
}

void WindowShell::close_window() {
  // Closing goes through the same path as the close button.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        gtk_window_close(GTK_WINDOW(static_cast<WindowShell*>(self)->window_));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

template <class Push>
void WindowShell::post(Push push) {
  bool schedule = false;
  {
    std::lock_guard lock(outbox_mutex_);
    push(outbox_);
    schedule = !std::exchange(delivery_scheduled_, true);
  }
  if (!schedule) return;
  // Always deferred, also from the main thread, so a reply never runs inside the handler of
  // the call it answers.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<WindowShell*>(self)->deliver_queued();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void WindowShell::deliver_queued() {
  // The delivery under way takes up what queued meanwhile when it finishes.
  if (delivery_in_flight_) return;
  std::vector<PageMessage> messages;
  {
    std::lock_guard lock(outbox_mutex_);
    messages = outbox_.take(page_load_);
    delivery_scheduled_ = false;
  }
  if (given_up_) {
    // No page will ever read them.
    for (PageMessage& message : messages) core::give_back_text_buffer(std::move(message.value));
    return;
  }
  if (messages.empty()) return;
  std::string script = delivery_script(std::move(messages));
  delivery_in_flight_ = true;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &WindowShell::on_delivered,
                                      new DeliveryTicket{this, web_process_});
  watch_delivery();
  // WebKit has its own copy of the script by now; the buffer goes to the next payload.
  core::give_back_text_buffer(std::move(script));
}

void WindowShell::on_delivered(GObject* view, GAsyncResult* result, gpointer ticket) {
  std::unique_ptr<DeliveryTicket> delivery(static_cast<DeliveryTicket*>(ticket));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    core::debug_log("[gui] delivery to the page failed: {}", error->message);
    g_error_free(error);
  }
  WindowShell* shell = delivery->shell;
  // Its web process has ended: the delivery under way, if any, is to the next one.
  if (delivery->web_process != shell->web_process_) return;
  shell->delivery_in_flight_ = false;
  shell->deliver_queued();
}

void WindowShell::receive(WebKitJavascriptResult* result) {
  const char* location = webkit_web_view_get_uri(view_);
  if (!location || !is_page_location(location)) {
    core::debug_log("[gui] dropped a message from {}", location ? location : "no page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto invocation = parse_invocation(text);
  g_free(text);
  std::uint64_t page_load = page_load_;
  if (!invocation) {
    const UnreadableInvocation& unreadable = invocation.error();
    if (!unreadable.id) {
      core::debug_log("[gui] dropped a message: {}", unreadable.reason);
      return;
    }
    // Answered all the same: otherwise the page's call would wait for ever.
    PageMessage message =
        reply_message(*unreadable.id, std::unexpected(unreadable.reason), JsonSource::OurWriter);
    post([&](Outbox& outbox) { outbox.push_reply(std::move(message), page_load); });
    return;
  }
  std::uint64_t id = invocation->id;
  app::Responder respond = [self = shared_from_this(), id, page_load](app::CommandReply reply) {
    // The commands write their values with our writer.
    PageMessage message = reply_message(id, std::move(reply), JsonSource::OurWriter);
    self->post([&](Outbox& outbox) { outbox.push_reply(std::move(message), page_load); });
  };
  app::CommandContext command_context{gui_, shared_from_this()};
  if (!handler_(command_context, invocation->command, std::move(invocation->args), respond)) {
    respond(std::unexpected(command_not_found(invocation->command)));
  }
}

void WindowShell::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (uri && is_page_location(uri))
    asset = read_page_asset(*context_.page, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* content = new std::string(std::move(asset->content));
  GBytes* bytes = g_bytes_new_with_free_func(
      content->data(), content->size(),
      [](gpointer owned) { delete static_cast<std::string*>(owned); }, content);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              context_.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool WindowShell::decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Links, scripts, dropped files and links: only our own page may ever be shown, so a
      // foreign page never gets the bridge.
      if (target && is_page_location(target)) {
        webkit_policy_decision_use(decision);
      } else {
        core::debug_log("[gui] refused navigation to {}", target ? target : "nothing");
        webkit_policy_decision_ignore(decision);
      }
      return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      core::debug_log("[gui] refused a new window for {}", target ? target : "nothing");
      webkit_policy_decision_ignore(decision);
      return true;
    }
    default: return false;  // responses: WebKit's own handling
  }
}

void WindowShell::close_and_exit() {
  // Gone from the screen at once; the journal's bounded wait follows.
  gtk_widget_hide(window_);
  gdk_display_flush(gdk_display_get_default());
  if (close_hook_) close_hook_();
  flushed_exit(0);
}

void WindowShell::web_process_ended(WebProcessEnd end) {
  if (unresponsive_timer_) g_source_remove(std::exchange(unresponsive_timer_, 0));
  if (delivery_watch_) g_source_remove(std::exchange(delivery_watch_, 0));
  // Whatever was on its way to the old process is lost with it; what queued since goes to the
  // new page, whose start-up reads the whole state again in any case.
  ++web_process_;
  delivery_in_flight_ = false;
  page_loaded_at_.reset();
  AfterEnd after = recovery_.ended(PageRecovery::Clock::now());
  core::diag_line(end_line(end, after, recovery_));
  if (after == AfterEnd::GiveUp) {
    give_up(end);
    return;
  }
  // A new web process, and the page's own start-up in it, as after a reload: it asks for the
  // session's state, and says in its status why it started afresh.
  webkit_web_view_load_uri(view_, reload_location(end).c_str());
}

void WindowShell::give_up(WebProcessEnd end) {
  given_up_ = true;
  {
    std::lock_guard lock(outbox_mutex_);
    for (PageMessage& message : outbox_.take(page_load_))
      core::give_back_text_buffer(std::move(message.value));
  }
  // The web view's last frame would go on looking live: plain text of the window's own
  // takes its place, which needs no web process to show.
  g_object_ref(view_);
  gtk_container_remove(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  GtkWidget* text = gtk_label_new(given_up_text(end, recovery_).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 72);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_LEFT);
  gtk_widget_set_margin_start(text, 24);
  gtk_widget_set_margin_end(text, 24);
  gtk_container_add(GTK_CONTAINER(window_), text);
  gtk_widget_show(text);
  // The page's Ctrl+W is gone with it; the window keeps the key.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_given_up_key), this);
}

void WindowShell::responsiveness_changed() {
  if (given_up_) return;
  if (webkit_web_view_get_is_web_process_responsive(view_)) {
    if (unresponsive_timer_) g_source_remove(std::exchange(unresponsive_timer_, 0));
    return;
  }
  if (unresponsive_timer_) return;
  core::debug_log("[gui] the page's web process does not respond");
  unresponsive_timer_ = g_timeout_add(
      static_cast<guint>(recovery_.settings().unresponsive_limit.count()),
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<WindowShell*>(self);
        shell->unresponsive_timer_ = 0;
        if (!webkit_web_view_get_is_web_process_responsive(shell->view_)) shell->end_unresponsive();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowShell::watch_delivery() {
  delivery_sent_at_ = std::chrono::steady_clock::now();
  // One timer looks after every delivery: when it fires it looks at the one then under way.
  if (!delivery_watch_) arm_delivery_watch(recovery_.settings().unresponsive_limit);
}

void WindowShell::arm_delivery_watch(std::chrono::milliseconds after) {
  delivery_watch_ = g_timeout_add(
      static_cast<guint>(after.count()),
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<WindowShell*>(self);
        shell->delivery_watch_ = 0;
        shell->check_delivery();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowShell::check_delivery() {
  if (!delivery_in_flight_ || given_up_) return;
  // WebKit finds a process unresponsive only when the trader's input goes unanswered: a page
  // hung while nobody touches the window would otherwise show its last prices for ever, as if
  // live, while the deliveries that carry the new ones wait.
  const auto limit = recovery_.settings().unresponsive_limit;
  // A web process still starting or loading the page holds deliveries back for as long as that
  // takes, which a busy machine may stretch: the wait counts from the page's load.
  if (!page_loaded_at_) {
    arm_delivery_watch(limit);
    return;
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - std::max(delivery_sent_at_, *page_loaded_at_));
  if (waited >= limit) {
    core::debug_log("[gui] the page has left a delivery unanswered for {} ms", waited.count());
    end_unresponsive();
    return;
  }
  arm_delivery_watch(limit - waited);
}

void WindowShell::end_unresponsive() {
  if (ending_unresponsive_) return;
  // WebKit answers with "web-process-terminated", which loads the page again.
  ending_unresponsive_ = true;
  webkit_web_view_terminate_web_process(view_);
}

void WindowShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer self) {
  static_cast<WindowShell*>(self)->receive(result);
}

void WindowShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WindowShell*>(self)->serve(request);
}

gboolean WindowShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<WindowShell*>(self)->decide(decision, type) ? TRUE : FALSE;
}

GtkWidget* WindowShell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // The program has one window; window.open gets none.
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  core::debug_log("[gui] refused a new window for {}", target ? target : "nothing");
  return nullptr;
}

void WindowShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) ++shell->page_load_;
  if (event == WEBKIT_LOAD_STARTED) shell->page_loaded_at_.reset();
  if (event == WEBKIT_LOAD_FINISHED) shell->page_loaded_at_ = std::chrono::steady_clock::now();
}

gboolean WindowShell::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                      WebKitHitTestResult*, gpointer self) {
  // The web view's own menu offers Back and Reload: a reload starts the page afresh in the
  // middle of a session. It belongs to the developer tools (it also offers Inspect Element).
  return static_cast<WindowShell*>(self)->options_.developer_tools ? FALSE : TRUE;
}

gboolean WindowShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowShell*>(self)->close_and_exit();
}

void WindowShell::on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  WebProcessEnd end = std::exchange(shell->ending_unresponsive_, false)
                          ? WebProcessEnd::Unresponsive
                          : end_of(reason);
  shell->web_process_ended(end);
}

void WindowShell::on_responsiveness(GObject*, GParamSpec*, gpointer self) {
  static_cast<WindowShell*>(self)->responsiveness_changed();
}

gboolean WindowShell::on_given_up_key(GtkWidget*, GdkEventKey* key, gpointer self) {
  const bool close =
      (key->state & GDK_CONTROL_MASK) && gdk_keyval_to_lower(key->keyval) == GDK_KEY_w;
  if (close) gtk_window_close(GTK_WINDOW(static_cast<WindowShell*>(self)->window_));
  return close ? TRUE : FALSE;
}

}  // namespace orvantix::gui
