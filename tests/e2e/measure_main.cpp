// Measures orvantix-gui in its real window against the fake DXtrade server: cold start to a
// painted window; the key path from the X server taking a hotkey to the order's pre-check at
// the fake server (idle, and under a quote stream, 100 quotes/s unless told otherwise, with
// 1,000 working orders and 500 positions); the CPU of the program and of each of its web
// processes under that load, also per quote; their PSS at the start of the load and after a
// soak of some minutes; under the same load, the time from a quote's push at the fake server to
// the order bar's quote line showing it, or a newer one, in a frame the page painted; last, the
// page's main-thread time per state-update, from the web process's main thread's CPU time and
// WebKit's own Timeline. The last two are read through WebKit's remote inspector. Given a "before"
// side (another program, or the same one with other environment variables), it measures both in
// turns, round by round, and ends with a table of both sides' figures. Run by
// scripts/measure-e2e.sh, which provides the X display, the session bus and the keyring.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/credentials.hpp"
#include "tests/e2e/dxtrade_desk.hpp"
#include "tests/e2e/figures.hpp"
#include "tests/e2e/page_timeline.hpp"
#include "tests/e2e/process_figures.hpp"
#include "tests/e2e/quote_on_screen.hpp"
#include "tests/e2e/web_inspector.hpp"
#include "tests/e2e/window_driver.hpp"
#include "tests/e2e/xtest_keyboard.hpp"

using namespace orvantix::e2e;

namespace {

// One side of a comparison: a program and the environment variables it runs with besides.
struct Variant {
  std::string label;
  std::string program;
  std::map<std::string, std::string> environment;
};

struct Options {
  std::string program;
  std::string before_program;                   // the "before" side's program; the same when empty
  std::vector<std::string> before_environment;  // VAR=VALUE each, for the "before" side
  int rounds = 1;
  int cold_starts = 5;
  int presses = 100;
  double quotes_per_s = 100;
  double soak_minutes = 10;
  int cpu_seconds = 20;
  int timeline_seconds = 10;
  int screen_seconds = 10;
  bool timeline = true;
  std::string raw_dir;  // where the raw figures go; none when empty
};

// What each line printed for the current side starts with ("[before] "), empty for one side.
std::string g_side;

// A line of a figure, with the load average it was taken under.
void print_figure(const std::string& text) {
  print(g_side + text + " [load " + load_average() + "]");
}

// One raw file under the raw folder, or a stream that writes nowhere.
std::ofstream raw_file(const Options& options, const std::string& name) {
  if (options.raw_dir.empty()) return std::ofstream();
  std::filesystem::create_directories(options.raw_dir);
  return std::ofstream(std::filesystem::path(options.raw_dir) / name);
}

bool wait_connected(GuiWindow& window) {
  bool found = false;
  window.wait_for_text({"dxTrade", "DEMO-A1"}, &found, 60s, std::array<int, 4>{0, 0, 1000, 42},
                       "connected");
  return found;
}

// `presses` presses of Shift+! (the limit-buy hotkey) through the XTest client, one at a
// time: the time from the X server taking the key to the pre-check request at the fake
// server, each. Presses come at random gaps so they meet the stream at every phase of its
// rhythm. A press whose request has not come within `limit` is left out and counted; after
// three of those the rest are not tried.
struct KeyPath {
  std::vector<double> ms;
  int lost = 0;
  int unstamped = 0;      // presses timed from `sent`, as the server's stamp was not read
  int stamp_outside = 0;  // stamps more than a millisecond outside [sent, answered]
  double widest_round_trip_ms = 0;
};

KeyPath key_path(DxtradeDesk& desk, XTestKeyboard& keyboard, int presses, std::ofstream& raw,
                 const std::string& phase, std::chrono::milliseconds limit = 5s) {
  KeyPath path;
  std::mt19937 random(29);
  std::uniform_int_distribution<int> gap_ms(150, 350);
  for (int i = 0; i < presses && path.lost < 3; ++i) {
    std::size_t before = desk.precheck_times().size();
    std::size_t orders_before = desk.requests_to("/api/orders/single").size();
    auto press = keyboard.press('!');
    if (!eventually([&] { return desk.precheck_times().size() > before; }, limit, 1ms)) {
      ++path.lost;
      raw << phase << '\t' << i << "\tlost\n";
      continue;
    }
    auto arrived = desk.precheck_times()[before];
    double ms = ms_between(press.taken(), arrived);
    double round_trip = ms_between(press.sent, press.answered);
    path.ms.push_back(ms);
    path.widest_round_trip_ms = std::max(path.widest_round_trip_ms, round_trip);
    double stamp_after_sent = press.stamped ? ms_between(press.sent, *press.stamped) : NAN;
    if (!press.stamped)
      ++path.unstamped;
    else if (stamp_after_sent < -1.5 || stamp_after_sent > round_trip + 0.5)
      ++path.stamp_outside;
    raw << fmt::format("{}\t{}\t{:.3f}\t{:.3f}\t{:.3f}\t{:.3f}\n", phase, i, ms,
                       ms_between(press.sent, arrived), round_trip, stamp_after_sent);
    // The order itself follows the pre-check; the next press waits for it, then a gap.
    eventually([&] { return desk.requests_to("/api/orders/single").size() > orders_before; }, limit,
               1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
  }
  raw.flush();
  return path;
}

std::string key_path_text(const KeyPath& path) {
  if (path.ms.empty()) return "no press reached the server";
  return fmt::format(
      "median {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms over {} presses (min {:.1f}, max {:.1f}; {} "
      "lost; {} without "
      "the server's stamp, {} stamps off; widest X round trip {:.2f} ms)",
      median(path.ms), percentile(path.ms, 0.9), percentile(path.ms, 0.99), path.ms.size(),
      *std::min_element(path.ms.begin(), path.ms.end()),
      *std::max_element(path.ms.begin(), path.ms.end()), path.lost, path.unstamped,
      path.stamp_outside, path.widest_round_trip_ms);
}

std::string orders_envelope(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i)
    records.push_back(desk_frames::order(
        std::to_string(5000 + i), std::to_string(5000 + i), i % 2 ? "AAPL" : "GME", "WORKING",
        100 + i * 0.01, fmt::format("2026-12-16T14:{:02}:{:02}Z", (i / 60) % 60, i % 60)));
  return desk_frames::orders(records);
}

std::string positions_envelope(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i)
    records.push_back(
        desk_frames::position(fmt::format("S{:03}", i), i + 1, fmt::format("P{}", i)));
  return desk_frames::positions(records);
}

// The program's processes with a short label each: the program, then its web processes.
struct Process {
  pid_t pid;
  std::string label;
};

std::vector<Process> processes_of(pid_t program) {
  std::vector<Process> processes;
  for (pid_t pid : process_tree(program))
    processes.push_back(
        {pid, pid == program ? "program" : process_name(pid) + "(" + std::to_string(pid) + ")"});
  return processes;
}

// PSS and RSS of each process and in total; one line, and one raw row per process. Returns the
// total PSS in MiB.
double print_memory(const std::vector<Process>& processes, const std::string& when,
                    std::ofstream& raw, double at_s) {
  long rss = 0, pss = 0;
  std::string parts;
  for (const auto& process : processes) {
    if (!std::filesystem::exists("/proc/" + std::to_string(process.pid))) {
      parts += fmt::format(" {} gone;", process.label);
      continue;
    }
    long process_rss = status_kib(process.pid, "VmRSS:");
    long process_pss = status_kib(process.pid, "Pss:", "smaps_rollup");
    rss += process_rss;
    pss += process_pss;
    parts += fmt::format(" {} {:.0f}/{:.0f};", process.label, process_pss / 1024.0,
                         process_rss / 1024.0);
    raw << fmt::format("{:.0f}\t{}\t{}\t{}\t{}\n", at_s, when, process.label, process_pss,
                       process_rss);
  }
  raw.flush();
  print_figure(fmt::format("memory, {}: PSS {:.0f} MiB, RSS {:.0f} MiB in total; PSS/RSS MiB:{}",
                           when, pss / 1024.0, rss / 1024.0, parts));
  return pss / 1024.0;
}

// CPU time of one thread of a process (the main thread's id is the process's), in ms.
double thread_cpu_ms(pid_t pid, pid_t thread) {
  return cpu_ms_of("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/stat");
}

// CPU of each process and of its main thread over a span, in % of one core.
class CpuSpan {
 public:
  explicit CpuSpan(std::vector<Process> processes)
      : processes_(std::move(processes)), from_(Clock::now()) {
    for (const auto& process : processes_)
      before_.push_back({cpu_ms(process.pid), thread_cpu_ms(process.pid, process.pid)});
  }
  // The share of one core each process took since the start, and its main thread's; a process
  // gone meanwhile is left out.
  struct Share {
    std::string label;
    double all;
    double main_thread;
  };
  std::vector<Share> shares() const {
    double span_ms = ms_between(from_, Clock::now());
    std::vector<Share> out;
    for (std::size_t i = 0; i < processes_.size(); ++i) {
      double all = cpu_ms(processes_[i].pid),
             main = thread_cpu_ms(processes_[i].pid, processes_[i].pid);
      if (all < 0 || before_[i].first < 0) continue;
      out.push_back({processes_[i].label, (all - before_[i].first) * 100.0 / span_ms,
                     (main - before_[i].second) * 100.0 / span_ms});
    }
    return out;
  }
  std::string text() const {
    std::string parts;
    double sum = 0;
    for (const Share& share : shares()) {
      sum += share.all;
      parts += fmt::format(" {} {:.0f}% (main thread {:.0f}%);", share.label, share.all,
                           share.main_thread);
    }
    return fmt::format("over {:.1f} s, % of one core:{} all {:.0f}%",
                       ms_between(from_, Clock::now()) / 1000.0, parts, sum);
  }

 private:
  std::vector<Process> processes_;
  std::vector<std::pair<double, double>> before_;  // the process's CPU time and its main thread's
  Clock::time_point from_;
};

// The page's main-thread work while the stream runs, for `seconds` each: the CPU time of the
// web process's main thread per state-update the page handled (counted by one more listener
// on its bridge, installed through WebKit's remote inspector), then the same while WebKit's
// Timeline records, whose records split the main thread's time by kind of work. The
// Timeline's times are wall-clock spans: on a busy machine they hold the time the thread
// waited for a core, which its CPU time does not.
struct PageFigures {
  double updates_per_s = -1;
  double main_ms_per_update = -1;
};

bool page_timeline(WebInspector& inspector, pid_t web, int seconds, std::ofstream& raw,
                   PageFigures& figures) {
  TimelineTotals totals;
  std::vector<double> profiler_usage;
  bool recording = false;
  inspector.on_event([&](const std::string& method, const WebInspector::Json& params) {
    if (!recording) return;
    raw << method << '\t' << params.dump() << '\n';
    if (method == "Timeline.eventRecorded")
      add_timeline_record(totals, params.value("record", WebInspector::Json()));
    if (method == "CPUProfiler.trackingUpdate" && params.contains("event")) {
      for (const auto& thread : params["event"].value("threads", WebInspector::Json::array()))
        if (thread.value("type", "") == "main")
          profiler_usage.push_back(thread.value("usage", 0.0));
    }
  });
  auto installed = inspector.evaluate(
      "if (!window.__measuredStateUpdates) { window.__measuredStateUpdates = { count: 0 };"
      " window.orvantix.listen('state-update', () => { window.__measuredStateUpdates.count += 1; "
      "}); } 0");
  if (!installed) {
    print(g_side + "page timeline: " + installed.error());
    return false;
  }
  auto count = [&] {
    auto value = inspector.evaluate("window.__measuredStateUpdates.count");
    return value && value->is_number() ? value->get<double>() : -1.0;
  };
  // First the main thread's CPU time per state-update with no more than that listener, then
  // the same under the Timeline, whose own cost the difference shows.
  {
    double before = count();
    double main_before = thread_cpu_ms(web, web);
    auto from = Clock::now();
    inspector.pump(std::chrono::seconds(seconds));
    double span_s = ms_between(from, Clock::now()) / 1000.0;
    double updates = count() - before;
    double main_cpu = thread_cpu_ms(web, web) - main_before;
    figures.updates_per_s = updates / span_s;
    figures.main_ms_per_update = updates > 0 ? main_cpu / updates : -1.0;
    print_figure(fmt::format(
        "page main thread per state-update, Timeline off: {:.2f} ms of CPU (/proc, the web "
        "process's main thread); {:.0f} state-updates handled in {:.1f} s ({:.1f}/s); main "
        "thread {:.0f}% of a core",
        updates > 0 ? main_cpu / updates : -1.0, updates, span_s, updates / span_s,
        main_cpu / (span_s * 10.0)));
  }
  // The inspector's clock, which stamps the Timeline's records, runs only once the Page
  // domain is on; without it every record starts and ends at 0.
  using Json = WebInspector::Json;
  for (auto [method, params] :
       {std::pair{"Page.enable", Json::object()}, std::pair{"Timeline.enable", Json::object()},
        std::pair{"Timeline.setInstruments", Json{{"instruments", {"Timeline"}}}},
        std::pair{"CPUProfiler.startTracking", Json::object()}}) {
    if (auto done = inspector.call(method, params); !done) {
      print(g_side + "page timeline: " + done.error());
      return false;
    }
  }
  double before = count();
  double main_before = thread_cpu_ms(web, web);
  recording = true;
  // One frame of each record's stack: the records' times are what is read here.
  if (auto started = inspector.call("Timeline.start", {{"maxCallStackDepth", 1}}); !started) {
    print(g_side + "page timeline: " + started.error());
    return false;
  }
  auto from = Clock::now();
  inspector.pump(std::chrono::seconds(seconds));
  double span_s = ms_between(from, Clock::now()) / 1000.0;
  double after = count();
  double main_cpu = thread_cpu_ms(web, web) - main_before;
  inspector.call("Timeline.stop");
  inspector.pump(500ms);  // records of the last frames come after the stop's answer
  recording = false;
  inspector.call("CPUProfiler.stopTracking");
  raw.flush();
  double updates = after - before;
  if (updates <= 0) {
    print_figure(
        fmt::format("page timeline: the page handled no state-update in {:.1f} s", span_s));
    return false;
  }
  print_figure(fmt::format(
      "page main thread per state-update, Timeline on: {:.2f} ms of CPU (/proc, the web process's "
      "main thread); Timeline {:.2f} ms "
      "(script {:.2f}, style {:.2f}, layout {:.2f}, paint {:.2f}, other {:.2f}); {:.0f} "
      "state-updates handled in "
      "{:.1f} s ({:.1f}/s), {} rendering frames; main thread {:.0f}% of a core by /proc, busy "
      "{:.0f}% of the time by "
      "the Timeline{}",
      main_cpu / updates, totals.total() / updates, totals.script / updates, totals.style / updates,
      totals.layout / updates, totals.paint / updates, totals.other / updates, updates, span_s,
      updates / span_s, totals.rendering_frames, main_cpu / (span_s * 10.0),
      totals.total() / (span_s * 10.0),
      profiler_usage.empty() ? std::string()
                             : fmt::format(", {:.0f}% of a core by WebKit's CPU profiler (median)",
                                           median(profiler_usage))));
  std::string types;
  for (const auto& [type, ms] : totals.by_type)
    types += fmt::format(" {} {:.2f};", type, ms / updates);
  print(g_side + "  Timeline self time per state-update by record type, ms:" + types);
  return true;
}

// The time from each quote's push to the screen over one span of the stream; empty when not
// taken.
struct ScreenFigures {
  std::vector<double> ms;  // of the quotes that reached the screen
  int quotes = 0;          // pushed in the span
  int never_drawn = 0;     // of them, shown by no frame by the end of the drain
  double quotes_per_s = -1;

  // The share of the span's quotes later than `limit_ms` to the screen, never drawn ones
  // among them.
  double share_over(double limit_ms) const {
    if (quotes == 0) return -1;
    auto late = std::count_if(ms.begin(), ms.end(), [&](double v) { return v > limit_ms; });
    return static_cast<double>(late + never_drawn) / quotes;
  }
};

// The page's clock (performance.now(), ms) on ours: a page time p is origin + p. The page's
// clock starts at its time origin, which it gives only as a wall-clock time
// (performance.timeOrigin, in 1 ms steps); that is carried onto steady_clock once, by the wall
// clock's offset from it read here, between two steady readings. performance.now() runs on a
// monotonic clock, as steady_clock does, so the one offset holds for the run; the wall clock's
// own offset is read again at the end, and any move it made (a clock set or slewed) is shown.
// The page rounds both its origin and its readings down to whole ms, so its stamps err early
// by up to 2 ms.
// A round trip through the inspector would not do: under the stream it takes tens of ms.
struct PageClock {
  Clock::time_point origin;
  std::chrono::system_clock::duration wall_offset;  // system_clock less steady_clock

  Clock::time_point at(double page_ms) const {
    return origin + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::milli>(page_ms));
  }
};

std::chrono::system_clock::duration wall_offset() {
  auto before = Clock::now();
  auto wall = std::chrono::system_clock::now();
  auto after = Clock::now();
  return wall.time_since_epoch() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       (before + (after - before) / 2).time_since_epoch());
}

std::optional<PageClock> read_page_clock(WebInspector& inspector) {
  auto value = inspector.evaluate("performance.timeOrigin");
  if (!value || !value->is_number()) return std::nullopt;
  auto offset = wall_offset();
  auto origin_since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double, std::milli>(value->get<double>()));
  return PageClock{.origin = Clock::time_point(
                       std::chrono::duration_cast<Clock::duration>(origin_since_epoch - offset)),
                   .wall_offset = offset};
}

// Quote pushed -> on screen, for `seconds` of the stream: the page-side recorder
// (kQuoteDrawRecorder) stamps every frame that drew the order bar's quote line, the push log
// stamps every push, and each push is matched to the first frame that showed it or a newer
// quote. A second of stream after the span lets its last quotes reach the screen; those not
// there by then count as never drawn. The recorder stops at the end, so the page's figures
// after it do not carry its cost.
bool quote_on_screen(WebInspector& inspector, QuotePushLog& log, int seconds, std::ofstream& raw,
                     std::ofstream& frames_raw, ScreenFigures& figures) {
  auto installed = inspector.evaluate(kQuoteDrawRecorder);
  if (!installed || *installed != true) {
    print(g_side + "quote on screen: the recorder did not install: " +
          (installed ? installed->dump() : installed.error()));
    return false;
  }
  auto clock = read_page_clock(inspector);
  if (!clock) {
    print(g_side + "quote on screen: the page's clock could not be read");
    return false;
  }
  std::this_thread::sleep_for(500ms);
  log.open();
  auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto to = Clock::now();
  std::size_t in_span = log.pushes().second.size();
  std::this_thread::sleep_for(1s);
  auto [first, pushes] = log.pushes();
  log.close();
  auto offset_after = wall_offset();
  auto text = inspector.evaluate(
      "(() => { window.__quoteDraws.stop(); return JSON.stringify(window.__quoteDraws.draws); "
      "})()");
  auto records = text && text->is_string()
                     ? WebInspector::Json::parse(text->get<std::string>(), nullptr, false)
                     : WebInspector::Json();
  if (!records.is_array() || in_span == 0) {
    print(g_side + "quote on screen: no frames or no quotes were recorded");
    return false;
  }
  std::vector<DrawnQuote> frames;
  int frames_in_span = 0;
  std::vector<double> frame_spans;  // the page's change of the line -> its frame painted, ms
  const auto page_ms = [&](const WebInspector::Json& value) {
    return value.is_number() ? ms_between(from, clock->at(value.get<double>())) : NAN;
  };
  frames_raw << "bid\tms_changed\tms_frame\tms_painted\n";
  for (const auto& record : records) {
    if (!record.is_object() || !record["painted"].is_number()) continue;
    frames.push_back(
        {clock->at(record["painted"].get<double>()), record.value("bid", std::string())});
    frame_spans.push_back(page_ms(record["painted"]) - page_ms(record["changed"]));
    if (frames.back().at >= from && frames.back().at <= to) ++frames_in_span;
    frames_raw << fmt::format("{}\t{:.3f}\t{:.3f}\t{:.3f}\n", record.value("bid", std::string()),
                              page_ms(record["changed"]), page_ms(record["frame"]),
                              page_ms(record["painted"]));
  }
  frames_raw.flush();
  ScreenTimes times = screen_times(first, pushes, frames, 1s);
  figures = ScreenFigures{};
  figures.quotes = static_cast<int>(in_span);
  figures.quotes_per_s = in_span / (ms_between(from, to) / 1000.0);
  int before_push = 0;  // frames stamped before the quote they showed: the clocks' misfit
  raw << "quote\tms_pushed\tms_to_screen\tquote_shown\n";
  for (std::size_t i = 0; i < in_span; ++i) {
    long quote = first + static_cast<long>(i);
    if (!times.ms[i]) {
      ++figures.never_drawn;
      raw << fmt::format("{}\t{:.3f}\tnever\t-\n", quote, ms_between(from, pushes[i]));
      continue;
    }
    figures.ms.push_back(*times.ms[i]);
    if (*times.ms[i] < 0) ++before_push;
    raw << fmt::format("{}\t{:.3f}\t{:.3f}\t{}\n", quote, ms_between(from, pushes[i]), *times.ms[i],
                       times.shown[i]);
  }
  raw.flush();
  const double cycle_s = kBidCycle / figures.quotes_per_s;
  print_figure(fmt::format(
      "quote pushed by the fake server -> on screen (the order bar's line, in a frame the web "
      "process painted), {:.0f} quotes/s, 1,000 orders + 500 positions: {}; {:.1f}% over 50 ms "
      "({} never drawn); {} frames drew the line in the span ({:.1f}/s), the page's change -> "
      "its frame painted median {:.1f} ms, p99 {:.1f} ms; the wall clock moved {:+.3f} ms "
      "against the steady one; {} frames stamped before their push, {} unread, {} went back{}",
      figures.quotes_per_s,
      figures.ms.empty()
          ? std::string("no quote reached the screen")
          : fmt::format("median {:.1f} ms, p90 {:.1f} ms, p99 {:.1f} ms over {} quotes (min "
                        "{:.1f}, max {:.1f})",
                        median(figures.ms), percentile(figures.ms, 0.9),
                        percentile(figures.ms, 0.99), figures.quotes,
                        *std::min_element(figures.ms.begin(), figures.ms.end()),
                        *std::max_element(figures.ms.begin(), figures.ms.end())),
      figures.share_over(50) * 100, figures.never_drawn, frames_in_span,
      frames_in_span / (ms_between(from, to) / 1000.0), median(frame_spans),
      percentile(frame_spans, 0.99),
      std::chrono::duration<double, std::milli>(offset_after - clock->wall_offset).count(),
      before_push, times.frames_unread, times.frames_back,
      cycle_s < 5
          ? fmt::format("; bids repeat every {:.1f} s, too often to name quotes safely", cycle_s)
          : std::string()));
  return true;
}

// The figures of one side, for the closing table; -1 where a figure was not taken.
struct Figures {
  double cold_start_ms = -1;  // median, spawn to a painted window
  KeyPath idle_small, idle_big, loaded;
  double quotes_per_s = -1;
  double program_cpu = -1, web_cpu = -1, web_main_cpu = -1, all_cpu = -1;
  // CPU time per quote pushed, ms: the program's, the web processes' and all of them.
  double program_ms_per_quote = -1, web_ms_per_quote = -1, all_ms_per_quote = -1;
  double pss_at_load = -1, pss_after_soak = -1, pss_highest = -1;
  PageFigures page;
  ScreenFigures screen;
};

// One side's whole measurement: cold starts, then a session against a fresh fake server with
// the key path idle and under load, CPU, memory over the soak and last the page's Timeline.
std::optional<Figures> measure(const Variant& variant, const Options& options,
                               XTestKeyboard& keyboard) {
  Figures figures;
  const std::string& program = variant.program;

  // Cold start: a fresh profile each run, from spawn to the first painted screenshot.
  if (options.cold_starts > 0) {
    std::vector<double> found_ms, painted_ms;
    for (int run = 0; run < options.cold_starts; ++run) {
      RunFolders folders;
      GuiWindow window(program, folders, {}, variant.environment);
      if (!window.find()) {
        print(g_side + "cold start: the window never appeared");
        return std::nullopt;
      }
      auto found = Clock::now();
      auto painted = window.wait_painted();
      if (!painted) return std::nullopt;
      found_ms.push_back(ms_between(window.started_at(), found));
      painted_ms.push_back(ms_between(window.started_at(), Clock::now()));
      window.stop();
    }
    figures.cold_start_ms = median(painted_ms);
    print_figure(
        fmt::format("cold start ({} runs, median): window mapped {:.0f} ms, painted {:.0f} ms (min "
                    "{:.0f}, max {:.0f})",
                    options.cold_starts, median(found_ms), median(painted_ms),
                    *std::min_element(painted_ms.begin(), painted_ms.end()),
                    *std::max_element(painted_ms.begin(), painted_ms.end())));
  }

  // A session against the fake server. The inspector server listens from the start, as it
  // must, but nothing connects to it before the page's Timeline is taken.
  DxtradeDesk desk;
  RunFolders folders;
  std::filesystem::create_directories(folders.settings_dir());
  std::ofstream(folders.config_file())
      << "[broker]\nbase_url = \"" << desk.server.base_url() << "/\"\n\n[account]\nid = \"A1\"\n";
  if (!orvantix::core::save_credentials("trader", "s3cret-pass")) {
    print("cannot store the login in the Secret Service");
    return std::nullopt;
  }
  std::uint16_t inspector_port = options.timeline ? free_port() : 0;
  std::map<std::string, std::string> environment = variant.environment;
  if (options.timeline)
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port);
  GuiWindow window(program, folders, {}, environment);
  if (!window.find() || !window.wait_painted()) return std::nullopt;
  eventually([&] { return window.splash_up(); }, 1500ms);
  eventually([&] { return !window.splash_up(); }, 10s);
  window.key("c");
  if (!wait_connected(window)) {
    print(g_side + "never connected");
    return std::nullopt;
  }
  desk.push(desk_frames::quote("AAPL", 189.5, 190.5));
  window.key("b");
  window.type("AAPL");
  window.key("Tab");
  std::this_thread::sleep_for(1s);
  if (!keyboard.focus(window.id())) {
    print(g_side + "cannot focus the window");
    return std::nullopt;
  }
  auto processes = processes_of(window.child().pid());
  const std::string raw_prefix = variant.label.empty() ? "" : variant.label + "-";
  std::ofstream presses_raw = raw_file(options, raw_prefix + "key-path.tsv");
  std::ofstream memory_raw = raw_file(options, raw_prefix + "memory.tsv");
  presses_raw << "phase\tpress\tms_taken_to_precheck\tms_sent_to_precheck\tms_x_round_trip\tms_"
                 "sent_to_stamp\n";
  memory_raw << "s_into_load\twhen\tprocess\tpss_kib\trss_kib\n";
  print_memory(processes, "connected, small account", memory_raw, 0);

  figures.idle_small = key_path(desk, keyboard, options.presses, presses_raw, "idle-small");
  print_figure("key taken by the X server -> pre-check, idle, small account: " +
               key_path_text(figures.idle_small));

  // 1,000 working orders and 500 positions on the stream, then the same presses still idle.
  desk.push(orders_envelope(1000));
  desk.push(positions_envelope(500));
  if (!desk.wait_until_read("big-account", 30s))
    print(g_side + "the program did not read the big account in 30 s");
  std::this_thread::sleep_for(2s);
  figures.idle_big = key_path(desk, keyboard, options.presses, presses_raw, "idle-big");
  print_figure("key taken by the X server -> pre-check, idle, 1,000 orders + 500 positions: " +
               key_path_text(figures.idle_big));

  // The quote stream on top: the load.
  const std::string load = fmt::format("{:g} quotes/s", options.quotes_per_s);
  const auto quote_gap = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.quotes_per_s));
  std::atomic<bool> streaming{true};
  std::atomic<int> pushed{0};
  // Each quote's bid names it (stream_bid), so the one on screen tells which push it was.
  QuotePushLog push_log;
  std::thread quotes([&] {  // ends when `streaming` is cleared
    auto next = Clock::now();
    long tick = 0;
    while (streaming) {
      double bid = stream_bid(tick);
      push_log.note(tick, Clock::now());
      desk.push(desk_frames::quote("AAPL", bid, bid + 1));
      ++tick;
      ++pushed;
      next += quote_gap;
      std::this_thread::sleep_until(next);
    }
  });
  // The stream stops and its thread is joined on every way out from here.
  struct StopQuotes {
    std::atomic<bool>& streaming;
    std::thread& quotes;
    ~StopQuotes() {
      streaming = false;
      quotes.join();
    }
  } stop_quotes{streaming, quotes};
  std::this_thread::sleep_for(3s);
  auto load_started = Clock::now();
  auto seconds_into_load = [&] { return ms_between(load_started, Clock::now()) / 1000.0; };
  processes = processes_of(window.child().pid());
  figures.pss_at_load = print_memory(
      processes, "start of the load (" + load + ", 1,000 orders + 500 positions)", memory_raw, 0);
  figures.pss_highest = figures.pss_at_load;
  CpuSpan soak_cpu(processes);

  {
    int pushed_before = pushed;
    CpuSpan cpu(processes);
    auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.cpu_seconds));
    double span_s = ms_between(from, Clock::now()) / 1000.0;
    figures.quotes_per_s = (pushed - pushed_before) / span_s;
    figures.web_cpu = figures.web_main_cpu = figures.all_cpu = 0;
    std::string per_quote;
    // A share of one core over the span, as ms of CPU per quote pushed in it.
    const auto ms_per_quote = [&](double share) { return share * 10.0 / figures.quotes_per_s; };
    for (const auto& share : cpu.shares()) {
      figures.all_cpu += share.all;
      if (share.label == "program") figures.program_cpu = share.all;
      if (share.label.starts_with("WebKitWebProces")) {
        figures.web_cpu += share.all;
        figures.web_main_cpu += share.main_thread;
      }
      per_quote += fmt::format(" {} {:.3f};", share.label, ms_per_quote(share.all));
    }
    if (figures.quotes_per_s > 0) {
      figures.program_ms_per_quote = ms_per_quote(figures.program_cpu);
      figures.web_ms_per_quote = ms_per_quote(figures.web_cpu);
      figures.all_ms_per_quote = ms_per_quote(figures.all_cpu);
    }
    print_figure(
        fmt::format("CPU at {:.0f} quotes/s, 1,000 orders + 500 positions, no key pressed: {}",
                    figures.quotes_per_s, cpu.text()));
    print_figure(
        fmt::format("CPU per quote, ms:{} all {:.3f}", per_quote, figures.all_ms_per_quote));
  }

  figures.loaded = key_path(desk, keyboard, options.presses, presses_raw, "loaded");
  print_figure("key taken by the X server -> pre-check, " + load +
               ", 1,000 orders + 500 positions: " + key_path_text(figures.loaded));

  // The soak: the load goes on; memory once a minute and at its end.
  auto soak_end =
      load_started + std::chrono::milliseconds(static_cast<long>(options.soak_minutes * 60'000));
  while (Clock::now() < soak_end) {
    auto whole_minutes =
        std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - load_started) + 1min;
    auto next = std::min(soak_end, load_started + whole_minutes);
    std::this_thread::sleep_until(next);
    if (next >= soak_end) break;
    double pss =
        print_memory(processes, fmt::format("{:.1f} min into the load", seconds_into_load() / 60.0),
                     memory_raw, seconds_into_load());
    figures.pss_highest = std::max(figures.pss_highest, pss);
  }
  figures.pss_after_soak = print_memory(
      processes, fmt::format("after {:.1f} min of the load", seconds_into_load() / 60.0),
      memory_raw, seconds_into_load());
  figures.pss_highest = std::max(figures.pss_highest, figures.pss_after_soak);
  print_figure("CPU over the whole load, key presses included: " + soak_cpu.text());
  // What needs the inspector comes last: an inspector once attached leaves its agents' memory
  // in the web process, which the soak's figures must not carry. The quote's way to the screen
  // first, whose recorder stops before the page's own figures are taken.
  if (options.timeline) {
    std::ofstream timeline_raw = raw_file(options, raw_prefix + "timeline.tsv");
    std::ofstream screen_raw = raw_file(options, raw_prefix + "quote-on-screen.tsv");
    std::ofstream frames_raw = raw_file(options, raw_prefix + "quote-frames.tsv");
    pid_t web = 0;
    for (const auto& process : processes)
      if (process_name(process.pid).starts_with("WebKitWebProces")) web = process.pid;
    auto connected = WebInspector::connect(inspector_port, 20s);
    if (!connected) print(g_side + "the page's inspector: " + connected.error());
    bool screen_taken = connected && (options.screen_seconds <= 0 ||
                                      quote_on_screen(**connected, push_log, options.screen_seconds,
                                                      screen_raw, frames_raw, figures.screen));
    bool page_taken =
        connected && web &&
        page_timeline(**connected, web, options.timeline_seconds, timeline_raw, figures.page);
    if (!screen_taken || !page_taken)
      print(g_side + "orvantix-gui's standard error ends with:\n" + window.error_tail(2000));
  }
  window.stop();
  return figures;
}

// The closing table: one row per figure, one column per side and round.
void print_table(const std::vector<std::pair<std::string, Figures>>& columns) {
  const auto cell = [](double value, const char* format = "{:.1f}") {
    return value < 0 ? std::string("--") : fmt::format(fmt::runtime(format), value);
  };
  const auto key = [&](const KeyPath& path, double share) {
    return path.ms.empty() ? std::string("--")
                           : cell(share == 0.5 ? median(path.ms) : percentile(path.ms, share));
  };
  struct Row {
    std::string name;
    std::function<std::string(const Figures&)> value;
  };
  const std::vector<Row> rows = {
      {"cold start to a painted window, median, ms",
       [&](const Figures& f) { return cell(f.cold_start_ms, "{:.0f}"); }},
      {"key -> pre-check, idle, small account, median, ms",
       [&](const Figures& f) { return key(f.idle_small, 0.5); }},
      {"key -> pre-check, idle, 1,000 orders + 500 positions, median, ms",
       [&](const Figures& f) { return key(f.idle_big, 0.5); }},
      {"the same, p99, ms", [&](const Figures& f) { return key(f.idle_big, 0.99); }},
      {"key -> pre-check, under the quotes, median, ms",
       [&](const Figures& f) { return key(f.loaded, 0.5); }},
      {"the same, p90, ms", [&](const Figures& f) { return key(f.loaded, 0.9); }},
      {"the same, p99, ms", [&](const Figures& f) { return key(f.loaded, 0.99); }},
      {"quotes pushed per second",
       [&](const Figures& f) { return cell(f.quotes_per_s, "{:.0f}"); }},
      {"web process CPU under the quotes, % of a core",
       [&](const Figures& f) { return cell(f.web_cpu, "{:.0f}"); }},
      {"  its main thread, % of a core",
       [&](const Figures& f) { return cell(f.web_main_cpu, "{:.0f}"); }},
      {"program CPU under the quotes, % of a core",
       [&](const Figures& f) { return cell(f.program_cpu, "{:.0f}"); }},
      {"all the program's processes, % of a core",
       [&](const Figures& f) { return cell(f.all_cpu, "{:.0f}"); }},
      {"program CPU per quote, ms",
       [&](const Figures& f) { return cell(f.program_ms_per_quote, "{:.3f}"); }},
      {"web processes' CPU per quote, ms",
       [&](const Figures& f) { return cell(f.web_ms_per_quote, "{:.3f}"); }},
      {"all processes' CPU per quote, ms",
       [&](const Figures& f) { return cell(f.all_ms_per_quote, "{:.3f}"); }},
      {"quote pushed -> on screen, median, ms",
       [&](const Figures& f) { return cell(median(f.screen.ms)); }},
      {"the same, p90, ms", [&](const Figures& f) { return cell(percentile(f.screen.ms, 0.9)); }},
      {"the same, p99, ms", [&](const Figures& f) { return cell(percentile(f.screen.ms, 0.99)); }},
      {"quotes over 50 ms to the screen, %",
       [&](const Figures& f) {
         return f.screen.quotes == 0 ? "--" : cell(f.screen.share_over(50) * 100);
       }},
      {"state-updates the page handled per second",
       [&](const Figures& f) { return cell(f.page.updates_per_s); }},
      {"web process CPU per handled update, ms",
       [&](const Figures& f) {
         return f.page.updates_per_s > 0 && f.web_cpu >= 0
                    ? cell(f.web_cpu * 10.0 / f.page.updates_per_s)
                    : std::string("--");
       }},
      {"web main thread per handled update, ms",
       [&](const Figures& f) { return cell(f.page.main_ms_per_update, "{:.2f}"); }},
      {"PSS of all processes at the start of the load, MiB",
       [&](const Figures& f) { return cell(f.pss_at_load, "{:.0f}"); }},
      {"PSS after the soak, MiB",
       [&](const Figures& f) { return cell(f.pss_after_soak, "{:.0f}"); }},
      {"PSS, highest sample over the soak, MiB",
       [&](const Figures& f) { return cell(f.pss_highest, "{:.0f}"); }},
  };
  std::string header = "| figure |", rule = "|---|";
  for (const auto& [name, figures] : columns) {
    header += " " + name + " |";
    rule += "---|";
  }
  print(header);
  print(rule);
  for (const Row& row : rows) {
    std::string line = "| " + row.name + " |";
    for (const auto& [name, figures] : columns) line += " " + row.value(figures) + " |";
    print(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App cli{"Measures orvantix-gui in its window against the fake DXtrade server"};
  cli.add_option("program", options.program, "path to orvantix-gui")->required();
  cli.add_option(
      "--before", options.before_program,
      "another orvantix-gui to measure as the \"before\" side, in turns with the program");
  cli.add_option("--before-env", options.before_environment,
                 "VAR=VALUE for the \"before\" side (repeatable); with no --before, the program "
                 "itself runs with it");
  cli.add_option("--rounds", options.rounds,
                 "rounds of both sides, each round in the other order than the last");
  cli.add_option("--cold-starts", options.cold_starts, "cold starts to time (0 skips them)");
  cli.add_option("--presses", options.presses, "hotkey presses per key-path figure");
  cli.add_option("--quotes-per-s", options.quotes_per_s,
                 "quotes the fake server pushes per second under load")
      ->check(CLI::Range(1.0, 100000.0));
  cli.add_option("--soak-minutes", options.soak_minutes,
                 "minutes of load between the two memory figures");
  cli.add_option("--cpu-seconds", options.cpu_seconds, "seconds of load over which CPU is taken");
  cli.add_option("--timeline-seconds", options.timeline_seconds, "seconds of the page's Timeline");
  cli.add_option("--screen-seconds", options.screen_seconds,
                 "seconds of quotes timed from their push to the screen (0 skips them)");
  cli.add_flag("!--no-timeline", options.timeline,
               "leave the remote inspector off: skip the page's Timeline and the quotes' time to "
               "the screen");
  cli.add_option("--raw-dir", options.raw_dir, "folder for the raw figures");
  CLI11_PARSE(cli, argc, argv);

  std::vector<Variant> sides;
  if (options.before_program.empty() && options.before_environment.empty()) {
    sides.push_back({"", options.program, {}});
  } else {
    Variant before{
        "before", options.before_program.empty() ? options.program : options.before_program, {}};
    for (const std::string& entry : options.before_environment) {
      auto at = entry.find('=');
      if (at == std::string::npos || at == 0) {
        print("--before-env takes VAR=VALUE, not " + entry);
        return 2;
      }
      before.environment[entry.substr(0, at)] = entry.substr(at + 1);
    }
    sides.push_back(std::move(before));
    sides.push_back({"after", options.program, {}});
  }
  for (const Variant& side : sides) {
    std::string environment;
    for (const auto& [name, value] : side.environment) environment += " " + name + "=" + value;
    if (!side.label.empty()) print(fmt::format("{}: {}{}", side.label, side.program, environment));
  }

  XTestKeyboard keyboard;
  if (!keyboard.ready()) {
    print("cannot open the X display with its XTest extension");
    return 1;
  }

  std::vector<std::vector<Figures>> by_side(sides.size());
  for (int round = 1; round <= options.rounds; ++round) {
    // Each round in the other order, so neither side always meets the machine first.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < sides.size(); ++i) order.push_back(i);
    if (round % 2 == 0) std::reverse(order.begin(), order.end());
    for (std::size_t i : order) {
      const Variant& side = sides[i];
      g_side = side.label.empty() ? "" : "[" + side.label + "] ";
      if (!side.label.empty())
        print(fmt::format("== round {}: {} [load {}]", round, side.label, load_average()));
      auto figures = measure(side, options, keyboard);
      if (!figures) return 1;
      by_side[i].push_back(std::move(*figures));
    }
  }
  g_side.clear();
  // The table's columns: each side's rounds side by side.
  std::vector<std::pair<std::string, Figures>> columns;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    for (std::size_t round = 0; round < by_side[i].size(); ++round) {
      std::string name = sides[i].label.empty() ? "measured" : sides[i].label;
      if (options.rounds > 1) name += fmt::format(", round {}", round + 1);
      columns.emplace_back(std::move(name), by_side[i][round]);
    }
  }
  print("");
  print_table(columns);
  return 0;
}
