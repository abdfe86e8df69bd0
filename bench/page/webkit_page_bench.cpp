// Page benchmark in a real WebKitGTK window: a busy session (1,000 orders, 500 positions, 150
// prices) timed per state-update (parse, script, style and layout), then a quote flood delivered
// the way the window shell delivers it, with the figures a trader feels: updates handled per
// second, the time until a quote is on screen, and the web process's CPU. It runs once with
// WebKit's compositing on, as WebKit draws by default, and once with it off, as the program
// draws, each in a process of its own: a change that brings the cost of compositing back, or
// that needs it, shows beside the other. Run under Xvfb.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webkit_page.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace pw = orvantix::page_window;

// How the web view composites the page, by the name the command line gives it.
struct Compositing {
  std::string_view name;
  std::string_view label;
  WebKitHardwareAccelerationPolicy policy;
};

constexpr Compositing kCompositing[] = {
    {"on", "compositing on (WebKit's default)", WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
    {"off", "compositing off (the program's)", orvantix::gui::kDefaultHardwareAcceleration},
};

struct Settings {
  fs::path frontend;
  fs::path probe;
  fs::path flood;
  double seconds = 5;
  // Quotes arriving per second during the flood.
  double rate = 100;
  // The program makes at most one update of them per frame, with the newest quote; 0 makes one
  // per quote.
  double frame_ms = 33;
  // "both", or one name of kCompositing.
  std::string compositing = "both";
  // How many different quote payloads a flood cycles through, made before it starts.
  int variants = 64;
};

// One flood: quotes at the rate for the time, made into at most one update per frame as the
// program's pump makes them, one delivery in flight at a time; an update that finds one under
// way replaces the one still waiting, as the shell keeps only the newest state-update.
struct Flood {
  std::string label;
  std::vector<std::string> payloads;
  std::size_t next_payload = 0;
  // When the newest quote not yet in an update arrived; none when every quote is in one.
  std::optional<double> held_sent_at;
  std::optional<gint64> last_made;
  int made = 0;
  bool in_flight = false;
  std::optional<double> waiting_sent_at;
  gint64 flight_started = 0;
  int offered = 0;
  int delivered = 0;
  int replaced = 0;
  std::vector<double> round_trips;
  gint64 started = 0;
  gint64 ended = 0;
  long cpu_at_start = 0;
  long main_cpu_at_start = 0;
};

struct Bench {
  Settings settings;
  const Compositing* compositing = nullptr;
  WebKitWebView* view = nullptr;
  bool started = false;
  pid_t web_process = 0;
  std::vector<Flood> floods;
  std::size_t current = 0;
  int exit_code = 1;
};

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// The fields of a /proc stat file after the command name: state, ppid, ... (utime is the 12th).
std::vector<long> stat_fields(const fs::path& file) {
  const std::string stat = pw::read_file(file);
  std::vector<long> fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::size_t at = close + 4;  // past ") S "
  while (at < stat.size() && fields.size() < 14) {
    const auto end = std::min(stat.find(' ', at), stat.size());
    long value = 0;
    std::from_chars(stat.data() + at, stat.data() + end, value);
    fields.push_back(value);
    at = end + 1;
  }
  return fields;
}

// The web process is the child of ours named WebKitWebProcess.
pid_t find_web_process() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!pw::read_file(entry.path() / "comm").starts_with("WebKitWebProces")) continue;
    const auto fields = stat_fields(entry.path() / "stat");
    if (!fields.empty() && fields[0] == getpid()) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// User and system CPU in clock ticks: of the whole process, or of its main thread, which runs
// the page's script, style, layout and painting.
long cpu_ticks(pid_t pid, bool main_thread_only) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  const auto fields =
      stat_fields(main_thread_only ? dir / "task" / std::to_string(pid) / "stat" : dir / "stat");
  return fields.size() >= 13 ? fields[10] + fields[11] : 0;
}

// Disconnected at start-up: the benchmark connects the page itself.
json answer_for(const std::string& cmd) {
  return pw::start_up_answer(cmd, {{"connected", false}, {"account", nullptr}, {"state", nullptr}});
}

using Done = void (*)(Bench*, const json&);

struct Evaluation {
  Bench* bench;
  Done done;
};

// Runs a script whose value is a JSON text and hands the parsed value on.
void evaluate(Bench* bench, const std::string& script, Done done) {
  webkit_web_view_evaluate_javascript(
      bench->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* evaluation = static_cast<Evaluation*>(data);
        auto answered = orvantix::page_window::script_result(object, result);
        json out;
        if (answered) {
          out = std::move(*answered);
        } else {
          std::fprintf(stderr, "script failed: %s\n", answered.error().c_str());
        }
        evaluation->done(evaluation->bench, out);
        delete evaluation;
      },
      new Evaluation{bench, done});
}

void deliver(Bench* bench, double sent_at);

void on_delivered(GObject* object, GAsyncResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  Flood& flood = bench->floods[bench->current];
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    std::fprintf(stderr, "delivery failed: %s\n", error->message);
    g_error_free(error);
  }
  flood.round_trips.push_back(static_cast<double>(g_get_monotonic_time() - flood.flight_started) /
                              1000.0);
  flood.in_flight = false;
  if (flood.waiting_sent_at) {
    const double sent_at = *flood.waiting_sent_at;
    flood.waiting_sent_at.reset();
    deliver(bench, sent_at);
  }
}

// The script the shell writes for one message; the payload's "sentAt" is the one field more.
void deliver(Bench* bench, double sent_at) {
  Flood& flood = bench->floods[bench->current];
  const std::string& payload = flood.payloads[flood.next_payload++ % flood.payloads.size()];
  std::string script = "window.__orvantixDeliver(";
  script += payload;
  // The payload text ends with the state's closing brace and then the payload's and the message's.
  script.resize(script.size() - 2);
  script += ",\"sentAt\":";
  script += std::to_string(sent_at);
  script += "}});";
  flood.in_flight = true;
  flood.flight_started = g_get_monotonic_time();
  ++flood.delivered;
  webkit_web_view_evaluate_javascript(bench->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      on_delivered, bench);
}

double quantile(std::vector<double> xs, double q) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(static_cast<double>(xs.size()) * q))];
}

void start_flood(Bench* bench);

void report_flood(Bench* bench, const json& page) {
  const Flood& flood = bench->floods[bench->current];
  const double seconds = static_cast<double>(flood.ended - flood.started) / 1e6;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double cpu_ms =
      static_cast<double>(cpu_ticks(bench->web_process, false) - flood.cpu_at_start) * tick_ms;
  const double main_ms =
      static_cast<double>(cpu_ticks(bench->web_process, true) - flood.main_cpu_at_start) * tick_ms;
  const auto ms = [](const json& v) { return v.is_number() ? v.get<double>() : -1.0; };
  std::printf(
      "# %s, WebKitGTK window, %s: %.0f quotes/s for %.1f s, made into %.1f updates/s (one per %g "
      "ms frame "
      "at most); delivered %.1f/s (%d waited and were replaced); "
      "delivery round trip median %.2f ms, p95 %.2f ms; web process CPU %.0f %% of a core, main "
      "thread "
      "%.0f %% (%.2f ms per delivered update)",
      flood.label.c_str(), std::string(bench->compositing->label).c_str(), flood.offered / seconds,
      seconds, flood.made / seconds, bench->settings.frame_ms, flood.delivered / seconds,
      flood.replaced, quantile(flood.round_trips, 0.5), quantile(flood.round_trips, 0.95),
      cpu_ms / 10.0 / seconds, main_ms / 10.0 / seconds, main_ms / flood.delivered);
  if (page.is_object() && page["handled"]["count"].get<int>() > 0) {
    std::printf(
        "; page handling median %.2f ms, p95 %.2f ms; quote on screen median %.1f ms, p95 %.1f ms; "
        "%.1f frames/s",
        ms(page["handled"]["median"]), ms(page["handled"]["p95"]), ms(page["onScreen"]["median"]),
        ms(page["onScreen"]["p95"]), ms(page["frames"]) / seconds);
  }
  std::printf("\n");
  std::fflush(stdout);
  if (!page.is_object()) {
    gtk_main_quit();
    return;
  }
  if (++bench->current < bench->floods.size()) {
    start_flood(bench);
    return;
  }
  bench->exit_code = 0;
  gtk_main_quit();
}

gboolean flood_tick(gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  Flood& flood = bench->floods[bench->current];
  const double elapsed = static_cast<double>(g_get_monotonic_time() - flood.started) / 1e6;
  if (elapsed >= bench->settings.seconds) {
    flood.ended = g_get_monotonic_time();
    // The last delivery and its frame settle before the page's figures are read.
    g_timeout_add(
        500,
        [](gpointer d) -> gboolean {
          evaluate(static_cast<Bench*>(d), "JSON.stringify(window.__orvantixFlood.results())",
                   report_flood);
          return G_SOURCE_REMOVE;
        },
        bench);
    return G_SOURCE_REMOVE;
  }
  // Quotes due since the last tick (the main loop may wake late); the update made of them
  // shows the newest.
  const int due = static_cast<int>(elapsed * bench->settings.rate) + 1 - flood.offered;
  for (int i = 0; i < due; ++i) {
    ++flood.offered;
    flood.held_sent_at = wall_ms();
  }
  const gint64 now = g_get_monotonic_time();
  const auto frame_us = static_cast<gint64>(bench->settings.frame_ms * 1000);
  if (!flood.held_sent_at || (flood.last_made && now - *flood.last_made < frame_us))
    return G_SOURCE_CONTINUE;
  const double sent_at = *flood.held_sent_at;
  flood.held_sent_at.reset();
  flood.last_made = now;
  ++flood.made;
  if (flood.in_flight) {
    if (flood.waiting_sent_at) ++flood.replaced;
    flood.waiting_sent_at = sent_at;
  } else {
    deliver(bench, sent_at);
  }
  return G_SOURCE_CONTINUE;
}

void start_flood(Bench* bench) {
  Flood& flood = bench->floods[bench->current];
  pw::run_script(bench->view, "window.__orvantixFlood.reset();");
  flood.cpu_at_start = cpu_ticks(bench->web_process, false);
  flood.main_cpu_at_start = cpu_ticks(bench->web_process, true);
  flood.started = g_get_monotonic_time();
  g_timeout_add(static_cast<guint>(std::max(1.0, 1000.0 / bench->settings.rate / 2)), flood_tick,
                bench);
}

// The probe has drawn the session; its state, with the order bar's quote moving and the open
// profit moving, makes the floods' payloads: the whole state each time, then only the keys
// that changed (as the native side sends a quote), then the whole-state payloads as an event
// nobody listens to: what delivering them costs the web process before the page runs.
void prepare_floods(Bench* bench, const json& probe) {
  if (!probe.is_object() || !probe.contains("state")) {
    std::fprintf(stderr, "the probe answered no state\n");
    gtk_main_quit();
    return;
  }
  std::printf("# %s\n", probe["summary"].get<std::string>().c_str());
  bench->web_process = find_web_process();
  json state = probe["state"];
  Flood quotes{.label = "quote flood"};
  Flood changed{.label = "quote flood, each update with the changed keys only"};
  Flood floor{.label = "the whole-state payloads to no listener"};
  for (int k = 0; k < bench->settings.variants; ++k) {
    const double bid = 11 + 0.01 * k;
    state["prices"]["S001"] = {{"symbol", "S001"},
                               {"bid", bid},
                               {"ask", bid + 0.05},
                               {"last", bid + 0.02},
                               {"timestamp", k}};
    state["metrics"]["openPl"] = 12.5 + k;
    // "state" is the payload's only key and "payload" the message's last, so the text ends "}}}".
    for (auto [flood, event] :
         {std::pair{&quotes, "state-update"}, std::pair{&floor, "bench-unheard"}})
      flood->payloads.push_back(
          json{{"event", event}, {"kind", "event"}, {"payload", {{"state", state}}}}.dump());
    // What the native side sends for a quote: the keys that changed, numbered after the whole
    // states above (which carry no number and so never stand in their way).
    const json partial = {{"seq", 1000 + k},
                          {"partial", true},
                          {"state", {{"prices", state["prices"]}, {"metrics", state["metrics"]}}}};
    changed.payloads.push_back(
        json{{"event", "state-update"}, {"kind", "event"}, {"payload", partial}}.dump());
  }
  bench->floods = {std::move(quotes), std::move(changed), std::move(floor)};
  start_flood(bench);
}

gboolean run_probe(gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  std::string script = pw::read_file(bench->settings.probe);
  script += "const ENGINE = " +
            json("WebKitGTK window, " + std::string(bench->compositing->label)).dump() + ";";
  script += R"JS(
    (() => {
      window.__orvantixFlood.arm();
      dismissSplash();
      window.__orvantixDeliver({ kind: 'event', event: 'connection-status', payload: { connected: true, account: 'ACC-1', status: 'Connected' } });
      byId('ob-symbol').value = 'S001';
      const figures = window.__orvantixRedrawProbe();
      return JSON.stringify({ summary: window.__orvantixRedrawSummary(ENGINE, figures), figures,
        state: window.__orvantixBusyState() });
    })();
  )JS";
  evaluate(bench, script, prepare_floods);
  return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  const std::string cmd = pw::answer_call(bench->view, result, answer_for);
  // get_state is the start-up's last read; the splash is dismissed before the probe.
  if (cmd == "get_state" && !bench->started) {
    bench->started = true;
    g_timeout_add(500, run_probe, bench);
  }
}

// Runs this program once per way of compositing, one after the other, each in a process and a
// web process of its own, and passes their figures through.
int run_each_compositing(int argc, char** argv) {
  int exit_code = 0;
  for (const Compositing& compositing : kCompositing) {
    std::vector<std::string> arguments{"/proc/self/exe"};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.insert(arguments.end(), {"--compositing", std::string(compositing.name)});
    std::vector<char*> child_argv;
    for (std::string& argument : arguments) child_argv.push_back(argument.data());
    child_argv.push_back(nullptr);
    std::fflush(stdout);
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, child_argv.data(), nullptr, G_SPAWN_CHILD_INHERITS_STDIN, nullptr,
                      nullptr, nullptr, nullptr, &status, &error) ||
        !g_spawn_check_wait_status(status, &error)) {
      std::fprintf(stderr, "the run with %s failed: %s\n", std::string(compositing.label).c_str(),
                   error ? error->message : "?");
      if (error) g_error_free(error);
      exit_code = 1;
    }
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Bench bench;
  CLI::App app{"The page's cost per state-update in a WebKitGTK window, and a quote flood"};
  app.add_option("frontend", bench.settings.frontend,
                 "The page's folder (index.html, styles.css, src/)")
      ->required();
  app.add_option("probe", bench.settings.probe, "tests/page/redraw_probe.js")->required();
  app.add_option("flood", bench.settings.flood, "bench/page/flood.js")->required();
  app.add_option("--seconds", bench.settings.seconds, "How long the flood runs");
  app.add_option("--rate", bench.settings.rate, "Quotes arriving per second during the flood");
  app.add_option(
      "--frame-ms", bench.settings.frame_ms,
      "At most one update made per this many ms, as the program paces them (0: one per quote)");
  app.add_option("--compositing", bench.settings.compositing,
                 "on (WebKit's default), off (the program's), or both, each in a run of its own")
      ->check(CLI::IsMember({"on", "off", "both"}))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI11_PARSE(app, argc, argv);
  if (bench.settings.compositing == "both") return run_each_compositing(argc, argv);
  for (const Compositing& compositing : kCompositing)
    if (compositing.name == bench.settings.compositing) bench.compositing = &compositing;

  bench.view = pw::open_page(&bench.settings.frontend, pw::read_file(bench.settings.flood),
                             on_message, &bench, bench.compositing->policy);
  g_timeout_add_seconds(
      static_cast<guint>(120 + bench.settings.seconds),
      [](gpointer) -> gboolean {
        std::fprintf(stderr, "the benchmark did not finish in time\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return bench.exit_code;
}
