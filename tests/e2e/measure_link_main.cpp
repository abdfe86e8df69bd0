// Measures orvantix-gui in its real window over a TLS link with a set round trip: from the X
// server taking the limit-buy hotkey to the order's request at the fake DXtrade server, with
// the pre-check's leg, the program in a client network namespace and the fake in a server one,
// joined by a link that delays every packet by half the round trip each way. Given a "before"
// program, it measures both in turns at each round trip and ends with a table of both against
// the limit 1.2 x (1.5 RTT + processing), processing being this build's time on the link
// without delay.
// Run as root by scripts/measure-window-link.sh, which provides the X display, a session bus on
// a path socket (an abstract one is not reachable from another network namespace) and the
// keyring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "core/credentials.hpp"
#include "tests/dxtrade/delayed_link.hpp"
#include "tests/e2e/dxtrade_desk.hpp"
#include "tests/e2e/figures.hpp"
#include "tests/e2e/process_figures.hpp"
#include "tests/e2e/window_driver.hpp"
#include "tests/e2e/xtest_keyboard.hpp"

using namespace orvantix::e2e;
using orvantix::dxtrade::testing::kLinkServerAddress;
using orvantix::dxtrade::testing::LinkedNamespaces;

namespace {

// The CA file libcurl reads (its built-in one), where OpenSSL's default file also leads. The
// program's mount namespace alone sees the run's CA over it.
constexpr const char* kTrustFile = "/etc/ssl/certs/ca-certificates.crt";

struct Side {
  std::string label;
  std::string program;
};

struct Options {
  std::string program;
  std::string before_program;  // none when empty
  std::vector<int> rtts{0, 2, 20, 60};
  int presses = 20;
  std::string raw_dir;  // where each press's times go; none when empty
};

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The link's round trip as the client sees it: a TCP connect to a port nobody listens on at
// the server, refused one round trip after it left. The median of a few, in ms.
double link_round_trip_ms(const LinkedNamespaces& link) {
  auto inside = link.client.enter();
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, kLinkServerAddress, &to.sin_addr);
    auto from = Clock::now();
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    times.push_back(ms_between(from, Clock::now()));
    ::close(fd);
  }
  return median(times);
}

// One side's presses at one round trip, each from the X server taking the key.
struct Legs {
  std::vector<double> to_order;
  std::vector<double> to_precheck;
  std::vector<double> precheck_to_order;
  int lost = 0;       // presses whose order never came within the limit
  int unstamped = 0;  // presses timed from the XTest request, the server's stamp not read
};

std::string leg_text(const std::vector<double>& values) {
  return values.empty() ? std::string("--")
                        : fmt::format("median {:.1f} ms, p90 {:.1f} ms", median(values),
                                      percentile(values, 0.9));
}

bool wait_connected(GuiWindow& window) {
  bool found = false;
  window.wait_for_text({"dxTrade", "DEMO-A1"}, &found, 60s, std::array<int, 4>{0, 0, 1000, 42},
                       "connected");
  return found;
}

// One side at one round trip: a fresh fake server over TLS in the server namespace, the program
// in the client namespace trusting the run's CA through its own mount namespace, connected; one
// warm-up press of Shift+! (the limit-buy hotkey), then `presses` timed ones at random gaps, so
// they meet the program's timers at every phase. Each order is accepted, and the next press
// waits long enough past it for the program to make a new connection ready, as a trader's next
// order would find one.
std::optional<Legs> measure_side(const Side& side, const LinkedNamespaces& link, int rtt_ms,
                                 const Options& options, XTestKeyboard& keyboard,
                                 std::ofstream& raw) {
  std::optional<DxtradeDesk> desk;
  {
    auto inside = link.server.enter();
    desk.emplace(DeskOptions{
        .server = {.tls = orvantix::fakes::make_test_tls({.dns = {}, .ips = {kLinkServerAddress}}),
                   .address = kLinkServerAddress}});
  }
  RunFolders folders;
  std::filesystem::create_directories(folders.settings_dir());
  std::ofstream(folders.config_file())
      << "[broker]\nbase_url = \"" << desk->server.base_url() << "/\"\n\n[account]\nid = \"A1\"\n";
  const auto ca_file = folders.tmp / "run-ca.pem";
  std::ofstream(ca_file) << desk->server.tls()->ca_pem;
  if (!orvantix::core::save_credentials("trader", "s3cret-pass")) {
    print("cannot store the login in the Secret Service");
    return std::nullopt;
  }
  // unshare gives the program a mount namespace of its own, private, so the bind mount stays
  // there; sh and the program follow by exec, keeping the process the window belongs to.
  std::optional<GuiWindow> window;
  {
    auto inside = link.client.enter();
    window.emplace("/usr/bin/unshare", folders,
                   std::vector<std::string>{
                       "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                       std::string("mount --bind \"$0\" ") + kTrustFile + " && exec \"$@\"",
                       ca_file.string(), side.program});
  }
  const auto fail = [&](const std::string& what) -> std::optional<Legs> {
    print(fmt::format("[{}] {}; orvantix-gui's standard error ends with:\n{}", side.label, what,
                      window->error_tail(2000)));
    return std::nullopt;
  };
  if (!window->find() || !window->wait_painted()) return fail("the window never painted");
  eventually([&] { return window->splash_up(); }, 1500ms);
  eventually([&] { return !window->splash_up(); }, 10s);
  window->key("c");
  if (!wait_connected(*window)) return fail("never connected");
  desk->push(desk_frames::quote("AAPL", 189.5, 190.5));
  window->key("b");
  window->type("AAPL");
  window->key("Tab");
  std::this_thread::sleep_for(1s);
  if (!keyboard.focus(window->id())) return fail("cannot focus the window");

  Legs legs;
  std::mt19937 random(29);
  std::uniform_int_distribution<int> gap_ms(150, 350);
  // The answer's half round trip, then TCP's and TLS's round trips for the next ready
  // connection, with room to spare.
  const auto refresh = std::chrono::milliseconds(3 * rtt_ms);
  const auto limit = 10s;
  for (int i = -1; i < options.presses && legs.lost < 3; ++i) {
    std::size_t prechecks_before = desk->precheck_times().size();
    std::size_t orders_before = desk->order_times().size();
    auto press = keyboard.press('!');
    if (!eventually([&] { return desk->order_times().size() > orders_before; }, limit, 1ms)) {
      ++legs.lost;
      raw << fmt::format("{}\t{}\t{}\tlost\n", rtt_ms, side.label, i);
      continue;
    }
    auto order = desk->order_times()[orders_before];
    auto prechecks = desk->precheck_times();
    std::this_thread::sleep_for(refresh + std::chrono::milliseconds(gap_ms(random)));
    if (i < 0) continue;  // the warm-up
    auto taken = press.taken();
    if (!press.stamped) ++legs.unstamped;
    legs.to_order.push_back(ms_between(taken, order));
    double to_precheck = NAN;
    if (prechecks.size() > prechecks_before) {
      to_precheck = ms_between(taken, prechecks[prechecks_before]);
      legs.to_precheck.push_back(to_precheck);
      legs.precheck_to_order.push_back(ms_between(prechecks[prechecks_before], order));
    }
    raw << fmt::format("{}\t{}\t{}\t{:.3f}\t{:.3f}\t{}\n", rtt_ms, side.label, i,
                       legs.to_order.back(), to_precheck, press.stamped ? 1 : 0);
  }
  raw.flush();
  window->stop();
  return legs;
}

// The closing table: key -> order, median (p90), each side against the limit; then the legs.
void print_table(const std::vector<int>& rtts, const std::map<int, Legs>& before,
                 const std::map<int, Legs>& after) {
  const int first = rtts.front();
  const double processing = after.contains(first) ? median(after.at(first).to_order) : -1;
  const auto cell = [](const std::map<int, Legs>& side, int rtt,
                       std::vector<double> Legs::*leg) -> std::string {
    auto found = side.find(rtt);
    if (found == side.end() || (found->second.*leg).empty()) return "--";
    const auto& values = found->second.*leg;
    return fmt::format("{:.1f} ms (p90 {:.1f})", median(values), percentile(values, 0.9));
  };
  const auto ratio = [](const std::map<int, Legs>& side, int rtt, double limit) -> std::string {
    auto found = side.find(rtt);
    if (found == side.end() || found->second.to_order.empty() || limit <= 0) return "--";
    return fmt::format("{:.2f}", median(found->second.to_order) / limit);
  };
  print("");
  print(fmt::format(
      "| round trip | before | after | limit 1.2 x (1.5 RTT + {:.1f} ms) | before / limit | after "
      "/ limit |",
      processing));
  print("|---|---|---|---|---|---|");
  for (int rtt : rtts) {
    double limit = processing < 0 ? -1 : 1.2 * (1.5 * rtt + processing);
    print(fmt::format("| {} ms | {} | {} | {} | {} | {} |", rtt, cell(before, rtt, &Legs::to_order),
                      cell(after, rtt, &Legs::to_order),
                      limit < 0 ? std::string("--") : fmt::format("{:.1f} ms", limit),
                      ratio(before, rtt, limit), ratio(after, rtt, limit)));
  }
  print("");
  print(
      "| round trip | before: key -> pre-check | after: key -> pre-check | before: pre-check -> "
      "order | after: pre-check -> order |");
  print("|---|---|---|---|---|");
  for (int rtt : rtts)
    print(fmt::format("| {} ms | {} | {} | {} | {} |", rtt, cell(before, rtt, &Legs::to_precheck),
                      cell(after, rtt, &Legs::to_precheck),
                      cell(before, rtt, &Legs::precheck_to_order),
                      cell(after, rtt, &Legs::precheck_to_order)));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App cli{
      "Measures orvantix-gui's hotkey order in its window over a delayed TLS link between two "
      "network namespaces"};
  cli.add_option("program", options.program, "path to orvantix-gui")->required();
  cli.add_option("--before", options.before_program,
                 "another orvantix-gui to measure as the \"before\" side, in turns with the "
                 "program");
  cli.add_option("--rtts", options.rtts,
                 "round trips in ms, as words or in one quoted list; the first is the "
                 "processing of the limit (0: no delay)")
      ->expected(1, 16)
      ->delimiter(' ');
  cli.add_option("--presses", options.presses, "timed presses per side and round trip")
      ->check(CLI::Range(1, 1000));
  cli.add_option("--raw-dir", options.raw_dir, "folder for each press's times");
  CLI11_PARSE(cli, argc, argv);

  std::vector<Side> sides;
  if (!options.before_program.empty()) sides.push_back({"before", options.before_program});
  sides.push_back({"after", options.program});
  for (const Side& side : sides) print(fmt::format("{}: {}", side.label, side.program));

  XTestKeyboard keyboard;
  if (!keyboard.ready()) {
    print("cannot open the X display with its XTest extension");
    return 1;
  }
  std::ofstream raw;
  if (!options.raw_dir.empty()) {
    std::filesystem::create_directories(options.raw_dir);
    raw.open(std::filesystem::path(options.raw_dir) / "window-link.tsv");
  }
  raw << "rtt_ms\tside\tpress\tms_key_to_order\tms_key_to_precheck\tserver_stamp\n";
  const std::string trust_before = file_text(kTrustFile);

  std::map<std::string, std::map<int, Legs>> figures;
  for (std::size_t round = 0; round < options.rtts.size(); ++round) {
    const int rtt = options.rtts[round];
    auto link = orvantix::dxtrade::testing::linked_namespaces(std::chrono::milliseconds(rtt));
    if (!link) {
      print(link.error());
      return 1;
    }
    print(fmt::format("== round trip {} ms: the link measures {:.2f} ms [load {}]", rtt,
                      link_round_trip_ms(*link), load_average()));
    // Each round trip in the other order than the last, so neither side always goes first.
    std::vector<Side> order = sides;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const Side& side : order) {
      auto legs = measure_side(side, *link, rtt, options, keyboard, raw);
      if (file_text(kTrustFile) != trust_before) {
        print(std::string(kTrustFile) + " changed on this machine during the run");
        return 1;
      }
      if (!legs) return 1;
      print(fmt::format(
          "[{}] {} ms: key -> order {}; key -> pre-check {}; pre-check -> order {}; {} presses, "
          "{} lost, {} without the X server's stamp [load {}]",
          side.label, rtt, leg_text(legs->to_order), leg_text(legs->to_precheck),
          leg_text(legs->precheck_to_order), legs->to_order.size(), legs->lost, legs->unstamped,
          load_average()));
      figures[side.label][rtt] = std::move(*legs);
    }
  }
  print_table(options.rtts, figures["before"], figures["after"]);
  print(fmt::format("[load {}]", load_average()));
  return 0;
}
