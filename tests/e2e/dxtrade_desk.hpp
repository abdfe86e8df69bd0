// A DXtrade desk for the window tests: the fake server with its login, REST routes and a
// stream that opens with one paper account, its metrics, a position, a working order and the
// instrument, and the stream messages the tests push later.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/credentials.hpp"
#include "tests/dxtrade/stream_frames.hpp"
#include "tests/fakes/dxtrade_server.hpp"

namespace orvantix::e2e {

using fakes::HttpAnswer;
using fakes::StreamStep;

namespace desk_frames {

inline std::string metrics(const std::string& account, double equity, double buying_power) {
  return fakes::envelope(
      "ACCOUNT_METRICS",
      fmt::format(
          R"({{"allMetrics":{{"equity":{},"stockBuyingPower":{},"openPl":12.5,"dayClosedPl":-3.25,"initialMargin":1500}}}})",
          equity, buying_power),
      account);
}

inline std::string position(const std::string& symbol, double quantity,
                            const std::string& code = "P1") {
  return fmt::format(
      R"({{"accountId":"A1","positionKey":{{"instrumentId":42,"positionCode":"{}"}},"quantity":{},"cost":1895,"costBasis":189.5,"symbol":"{}"}})",
      code, quantity, symbol);
}

inline std::string positions(const std::vector<std::string>& records) {
  std::string list;
  for (const auto& record : records) list += (list.empty() ? "" : ",") + record;
  return fakes::envelope("POSITIONS", "[" + list + "]", "A1");
}

inline std::string order(const std::string& id, const std::string& chain, const std::string& symbol,
                         const std::string& status, double limit,
                         const std::string& time = "2026-12-16T14:30:00Z",
                         const std::string& side = "BUY", double quantity = 5) {
  return fmt::format(
      R"({{"orderId":"{}","orderChainId":"{}","version":1,"instrument":"{}","side":"{}","type":"LIMIT","status":"{}","finalStatus":false,"quantity":{},"limitPrice":{},"tif":"DAY","issueTime":"{}","transactionTime":"{}"}})",
      id, chain, symbol, side, status, quantity, limit, time, time);
}

inline std::string orders(const std::vector<std::string>& records) {
  std::string list;
  for (const auto& record : records) list += (list.empty() ? "" : ",") + record;
  return fakes::envelope("ORDERS", "[" + list + "]", "A1");
}

inline std::string instruments() {
  return fakes::envelope(
      "INSTRUMENTS",
      R"([{"id":42,"symbol":"AAPL","description":"Apple Inc.","type":"STOCK","currency":"USD","additionalFields":{"VELOCITY_EASY_TO_BORROW":"true"}},)"
      R"({"id":43,"symbol":"GME","description":"GameStop Corp.","type":"STOCK","currency":"USD","additionalFields":{"VELOCITY_EASY_TO_BORROW":"false"}}])");
}

inline std::string quote(const std::string& symbol, double bid, double ask) {
  return fakes::envelope(
      "QUOTE", fmt::format(R"([{{"symbol":"{}","bid":{},"ask":{},"markPrice":{},"date":1}}])",
                           symbol, bid, ask, (bid + ask) / 2));
}

// A locate offer; `expires_at` is UTC text "%Y-%m-%dT%H:%M:%SZ".
inline std::string locate_update(const std::string& id, const std::string& symbol,
                                 const std::string& status, const std::string& expires_at) {
  return fakes::envelope(
      "SHORT_LOCATE_UPDATE",
      fmt::format(
          R"({{"id":"{}","symbol":"{}","requestedQuantity":100,"status":"{}","availableQuantity":100,"ratePerShare":0.0125,"totalCost":1.25,"expiresAt":"{}"}})",
          id, symbol, status, expires_at),
      "A1");
}

inline std::string utc_text(std::chrono::system_clock::time_point at) {
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(at);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", seconds);
}

}  // namespace desk_frames

inline constexpr const char* kStartPage =
    R"(<html><head><meta name="csrf" content="tok-1"></head></html>)";

struct DeskOptions {
  bool paper = true;
  // Markup in a server text, which the page must show as text.
  std::string order_symbol = "AAPL";
  // Where the server listens, and whether over TLS.
  fakes::ServerOptions server;
};

class DxtradeDesk {
 public:
  explicit DxtradeDesk(DeskOptions options = {})
      : server(options.server), options_(std::move(options)) {
    server.route("GET", "/", HttpAnswer::text(kStartPage).set_cookie("JSESSIONID=start; Path=/"));
    server.route("POST", "/api/auth/login",
                 HttpAnswer::json(R"({"loginInfoTO":{"successful":true}})"));
    server.route("POST", "/api/accounts/switch", HttpAnswer::text(""));
    server.route("PUT", "/api/userSettings", HttpAnswer::json("{}"));
    server.route("POST", "/api/orders/historyToOrders", HttpAnswer::json("{}"));
    server.route("POST", "/api/instruments/subscribeInstrumentSymbols", HttpAnswer::json("{}"));
    server.route("POST", "/api/marketdata", HttpAnswer::json("{}"));
    server.route("GET", "/api/suggest", HttpAnswer::json("[]"));
    stamped_route("POST", "/api/prospectiveMetrics/orders/single",
                  HttpAnswer::json(R"({"metrics":{}})"));
    // Each order taken gets its own id, 9001 for the first, as a server names them.
    server.route("POST", "/api/orders/single", [this](const fakes::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      arrivals_["/api/orders/single"].push_back(std::chrono::steady_clock::now());
      return HttpAnswer::json(fmt::format(R"({{"orderId":"{}"}})", next_order_id_++));
    });
    server.route("DELETE", "/api/orders/cancel", HttpAnswer::json(R"({"ok":true})"));
    server.route("POST", "/api/positions/close", HttpAnswer::json(R"({"ok":true})"));
    server.route("POST", "/api/shortlocate/issue", HttpAnswer::json("{}"));
    server.route("POST", "/api/shortlocate/accept", HttpAnswer::json("{}"));
    stamped_route("POST", "/api/shortlocate/decline", HttpAnswer::json("{}"));
    // Every stream connection, the first and every reconnect, opens with the same burst.
    server.stream().set_default_script(
        {{StreamStep::text(fakes::handshake_frame(dxtrade::test_frames::kTrackingA)),
          StreamStep::text(opening_burst())}});
  }

  std::string opening_burst() const {
    using namespace dxtrade::test_frames;
    using namespace desk_frames;
    return fakes::burst_frame({
        fakes::envelope(
            "ACCOUNTS",
            fmt::format(
                R"({{"currentAccount":{{"id":"A1","accountCode":"DEMO-A1","paperMoney":{0},"currency":"USD","tradeAssetTypes":["STOCK"]}},"availableAccounts":[{{"id":"A1","accountCode":"DEMO-A1","paperMoney":{0},"currency":"USD"}}]}})",
                options_.paper ? "true" : "false")),
        routes("A1", "ARCA"),
        user_settings("DEFAULT_ORDER_ROUTE_A1 STOCK", "ARCA"),
        instruments(),
        metrics("A1", 25000.5, 100000),
        positions({position("AAPL", 10)}),
        orders({order("101", "55", options_.order_symbol, "WORKING", 180.25)}),
        locate_destinations({"ABC_SHORT_LOCATE", "XYZ_SHORT_LOCATE"}),
    });
  }

  // A returning trader of this desk: `config_file` (config.toml) names the fake and the account,
  // and the login is in the Secret Service. False when the login could not be stored.
  bool write_returning_trader(const std::filesystem::path& config_file,
                              const std::string& extra_account_lines = "") const {
    std::filesystem::create_directories(config_file.parent_path());
    std::ofstream(config_file) << "[broker]\nbase_url = \"" << server.base_url()
                               << "/\"\n\n[account]\nid = \"A1\"\n"
                               << extra_account_lines;
    return core::save_credentials("trader", "s3cret-pass").has_value();
  }

  // Pushes one stream frame holding `envelope`; false when no stream is open.
  bool push(const std::string& envelope) {
    return server.stream().push(fakes::burst_frame({envelope}));
  }
  // Waits until the program has read every frame pushed so far: it answers a ping sent behind
  // them only once it has read them all.
  bool wait_until_read(std::string_view mark, std::chrono::milliseconds limit) {
    return server.stream().ping(std::string(mark)) && server.stream().wait_for_pong(mark, limit);
  }

  std::vector<fakes::RecordedRequest> requests_to(std::string_view path) const {
    return server.requests_to(path);
  }
  bool wait_for(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (server.requests_to(path).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // When each request to a stamped route (the pre-check, the order, the locate's decline)
  // arrived, by the fake's clock.
  std::vector<std::chrono::steady_clock::time_point> arrival_times(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = arrivals_.find(path);
    return found == arrivals_.end() ? std::vector<std::chrono::steady_clock::time_point>{}
                                    : found->second;
  }
  std::vector<std::chrono::steady_clock::time_point> precheck_times() const {
    return arrival_times("/api/prospectiveMetrics/orders/single");
  }
  std::vector<std::chrono::steady_clock::time_point> order_times() const {
    return arrival_times("/api/orders/single");
  }

  fakes::DxTradeServer server;

 private:
  void stamped_route(const std::string& method, const std::string& path, HttpAnswer answer) {
    server.route(method, path,
                 [this, path, answer = std::move(answer)](const fakes::RecordedRequest&) {
                   std::lock_guard lock(mutex_);
                   arrivals_[path].push_back(std::chrono::steady_clock::now());
                   return answer;
                 });
  }

  DeskOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>>
      arrivals_;              // guarded by mutex_
  int next_order_id_ = 9001;  // guarded by mutex_
};

}  // namespace orvantix::e2e
