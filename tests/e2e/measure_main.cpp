// Measures orvantix-gui in its real window against the fake DXtrade server: cold start to a
// painted window, resident memory of the program and its web processes while connected,
// hotkey press to pre-check request (idle, and under 100 quotes/s with 1,000 orders), and
// the web process's CPU time per state update with 1,000 orders and 500 positions.
// Run by scripts/measure-e2e.sh, which provides the X display and the keyring.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <thread>

#include "core/credentials.hpp"
#include "tests/e2e/dxtrade_desk.hpp"
#include "tests/e2e/window_driver.hpp"

using namespace orvantix::e2e;

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      parents.emplace_back(pid, parent);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, parent] : parents)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

long status_kib(pid_t pid, const std::string& field, const std::string& file = "status") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return 0;
}

// User plus system CPU time of a process, in milliseconds.
double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // After the name: state is field 3 of stat, utime 14 and stime 15.
  double ticks = std::atof(fields.at(11).c_str()) + std::atof(fields.at(12).c_str());
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

bool wait_connected(GuiWindow& window) {
  bool found = false;
  window.wait_for_text({"dxTrade", "DEMO-A1"}, &found, 60s, std::array<int, 4>{0, 0, 1000, 42}, "connected");
  return found;
}

// 20 presses of Shift+! (a limit buy), one at a time: the time from the key press to the
// pre-check request at the fake server, each.
// A press whose request has not come within `limit` counts as `limit`; after three of those
// the rest are not tried.
std::vector<double> hotkey_latencies(DxtradeDesk& desk, int presses = 20, std::chrono::milliseconds limit = 30s) {
  std::vector<double> latencies;
  int late = 0;
  for (int i = 0; i < presses && late < 3; ++i) {
    std::size_t before = desk.precheck_times().size();
    auto pressed = Clock::now();
    if (!run_quietly("xdotool key shift+exclam")) break;
    if (!eventually([&] { return desk.precheck_times().size() > before; }, limit, 1ms)) {
      ++late;
      latencies.push_back(static_cast<double>(limit.count()));
      continue;
    }
    latencies.push_back(ms_between(pressed, desk.precheck_times()[before]));
    std::this_thread::sleep_for(300ms);
  }
  return latencies;
}

std::string latency_text(const std::vector<double>& values) {
  if (values.empty()) return "no presses";
  return fmt::format("median {:.1f} ms over {} presses (min {:.1f}, max {:.1f})", median(values), values.size(),
                     *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

std::string orders_envelope(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i)
    records.push_back(desk_frames::order(std::to_string(5000 + i), std::to_string(5000 + i), i % 2 ? "AAPL" : "GME",
                                         "WORKING", 100 + i * 0.01,
                                         fmt::format("2026-12-16T14:{:02}:{:02}Z", (i / 60) % 60, i % 60)));
  return desk_frames::orders(records);
}

std::string positions_envelope(int count) {
  std::vector<std::string> records;
  for (int i = 0; i < count; ++i) records.push_back(desk_frames::position(fmt::format("S{:03}", i), i + 1, fmt::format("P{}", i)));
  return desk_frames::positions(records);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s path/to/orvantix-gui\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];

  // Cold start: a fresh profile each run, from spawn to the first painted screenshot.
  std::vector<double> found_ms, painted_ms;
  for (int run = 0; run < 5; ++run) {
    RunFolders folders;
    GuiWindow window(program, folders);
    if (!window.find()) {
      print("cold start: the window never appeared");
      return 1;
    }
    auto found = Clock::now();
    auto painted = window.wait_painted();
    if (!painted) return 1;
    found_ms.push_back(ms_between(window.started_at(), found));
    painted_ms.push_back(ms_between(window.started_at(), Clock::now()));
    window.stop();
  }
  print(fmt::format("cold start (5 runs, median): window mapped {:.0f} ms, painted {:.0f} ms (min {:.0f}, max {:.0f})",
                    median(found_ms), median(painted_ms), *std::min_element(painted_ms.begin(), painted_ms.end()),
                    *std::max_element(painted_ms.begin(), painted_ms.end())));

  // A session against the fake server.
  DxtradeDesk desk;
  RunFolders folders;
  std::filesystem::create_directories(folders.settings_dir());
  std::ofstream(folders.config_file()) << "[broker]\nbase_url = \"" << desk.server.base_url()
                                       << "/\"\n\n[account]\nid = \"A1\"\n";
  if (!orvantix::core::save_credentials("trader", "s3cret-pass")) {
    print("cannot store the login in the Secret Service");
    return 1;
  }
  GuiWindow window(program, folders);
  if (!window.find() || !window.wait_painted()) return 1;
  eventually([&] { return window.splash_up(); }, 1500ms);
  eventually([&] { return !window.splash_up(); }, 10s);
  window.key("c");
  if (!wait_connected(window)) {
    print("never connected");
    return 1;
  }
  desk.push(desk_frames::quote("AAPL", 189.5, 190.5));
  window.key("b");
  window.type("AAPL");
  window.key("Tab");
  std::this_thread::sleep_for(1s);

  auto memory = [&](const std::string& when) {
    long rss = 0, pss = 0;
    std::string parts;
    for (pid_t pid : process_tree(window.child().pid())) {
      long process_rss = status_kib(pid, "VmRSS:");
      long process_pss = status_kib(pid, "Pss:", "smaps_rollup");
      rss += process_rss;
      pss += process_pss;
      parts += fmt::format(" {} {:.0f}/{:.0f}", process_name(pid), process_rss / 1024.0, process_pss / 1024.0);
    }
    print(fmt::format("memory {}: RSS {:.0f} MiB, PSS {:.0f} MiB in total; per process RSS/PSS MiB:{}", when,
                      rss / 1024.0, pss / 1024.0, parts));
  };
  memory("connected, small account");

  auto idle = hotkey_latencies(desk);
  print("hotkey -> pre-check, idle: " + latency_text(idle));

  // 100 quotes a second, first to the small account.
  std::atomic<bool> streaming{true};
  std::atomic<int> pushed{0};
  std::thread quotes([&] {
    auto next = Clock::now();
    int tick = 0;
    while (streaming) {
      desk.push(desk_frames::quote("AAPL", 189.5 + (tick % 50) * 0.01, 190.5 + (tick % 50) * 0.01));
      ++tick;
      ++pushed;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(2s);
  auto small = hotkey_latencies(desk);
  print("hotkey -> pre-check, 100 quotes/s, small account: " + latency_text(small));

  // Then 1,000 orders and 500 positions.
  desk.push(orders_envelope(1000));
  desk.push(positions_envelope(500));
  memory("streaming 100 quotes/s, just after 1,000 orders and 500 positions came");

  // CPU time of the web process and the program per quote, over ten seconds of the stream.
  auto tree = process_tree(window.child().pid());
  pid_t web = 0;
  for (pid_t pid : tree)
    if (process_name(pid).find("WebProces") != std::string::npos) web = pid;  // comm is cut at 15 characters
  std::this_thread::sleep_for(2s);
  int pushed_before = pushed;
  double web_before = web ? cpu_ms(web) : 0, native_before = cpu_ms(window.child().pid());
  auto from = Clock::now();
  std::this_thread::sleep_for(10s);
  double seconds = ms_between(from, Clock::now()) / 1000.0;
  int updates = pushed - pushed_before;
  double web_cpu = web ? cpu_ms(web) - web_before : -1, native_cpu = cpu_ms(window.child().pid()) - native_before;
  print(fmt::format("state updates with 1,000 orders and 500 positions: {} quotes in {:.1f} s; web process CPU {:.2f} ms "
                    "per update ({:.0f}% of a core), native {:.2f} ms per update ({:.0f}% of a core)",
                    updates, seconds, web_cpu / updates, web_cpu / (seconds * 10), native_cpu / updates,
                    native_cpu / (seconds * 10)));

  auto loaded = hotkey_latencies(desk);
  print("hotkey -> pre-check, 100 quotes/s, 1,000 orders and 500 positions: " + latency_text(loaded));
  memory("streaming 100 quotes/s");
  streaming = false;
  quotes.join();
  window.stop();
  return 0;
}
