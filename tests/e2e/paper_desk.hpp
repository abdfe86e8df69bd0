// The paper desk's DXtrade side (scripts/demo.sh): the fake DXtrade server with a paper
// account, positions, working orders, an instrument catalogue, a standing short-locate offer and
// quotes that walk on each tick, which fills the orders it takes and answers cancels, closes and
// locate calls as a DXtrade server does. Each thing it takes it prints as one line.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/dxtrade_desk.hpp"

namespace orvantix::e2e::paper {

using fakes::HttpAnswer;
using fakes::RecordedRequest;
using Clock = std::chrono::system_clock;

// Every envelope the desk streams and every position record names this one account, and the
// opening ACCOUNTS list offers only it.
constexpr const char* kAccount = "A1";
// Equity is this cash plus realised and open profit; with no cash ledger, fills move equity only
// through realized_ and the holdings.
constexpr double kStartingCash = 100000;
// The program's open reads the stream into its first state, without telling the page, for two
// seconds after a two-second pause that follows its account switch; what the stream brings
// after that reaches the page as events. The standing offers go out again this long after a
// switch, with room for a busy machine.
constexpr auto kOffersAfterSwitch = std::chrono::seconds(6);

// Flushed on each line so that a reader of piped output sees each event as it happens, not when
// the buffer fills.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The value of `name` in a query text "a=1&b=2" (no escapes: the program sends plain values).
std::string query_value(const std::string& query, std::string_view name) {
  // Walks the '&'-separated pairs; a pair matches only when the name is followed by '=', so
  // 'symbols=X' is not taken for 'symbol'. For "a=1&b=2" and "b" the first pass sees "a=1", moves
  // to 4 and returns "2"; a missing name or an empty query gives an empty string.
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// mid is the walking price that bid and ask are cut around; easy_to_borrow goes out as a
// "true"/"false" string in the instrument's additional fields.
struct Instrument {
  int id;
  std::string symbol;
  std::string description;
  bool easy_to_borrow;
  double mid;
};

// A signed position: below 0 is short, and basis is the average price of what is still open.
struct Holding {
  double quantity = 0;
  double basis = 0;

  // Takes a fill of `signed_quantity` (below 0 a sale) at `price`; returns the profit or loss
  // it realises on the part that closes.
  double add(double signed_quantity, double price) {
    double after = quantity + signed_quantity;
    double realized = 0;
    // Opening or adding on the same side averages the basis by quantity: 100 at 185.20 plus 50 at
    // 190 gives (18520 + 9500) / 150 = 186.80, and nothing is realised.
    if (quantity == 0 || (quantity > 0) == (signed_quantity > 0)) {
      basis = (quantity * basis + signed_quantity * price) / after;
    } else {
      // Only the overlapping size closes: 100 long at 185.20 selling 150 at 190 realises 100 *
      // 4.80 = 480, and the 50 left short opens at 190. For a short the sign flips, so buying back
      // cheaper is a gain.
      double closed = std::min(std::abs(quantity), std::abs(signed_quantity));
      realized = closed * (price - basis) * (quantity > 0 ? 1 : -1);
      if (after == 0)
        basis = 0;
      else if ((after > 0) != (quantity > 0))
        basis = price;
    }
    quantity = after;
    return realized;
  }
};

// Its id doubles as the chain id the cancel call names, and version goes up on each fill or
// cancel.
struct DeskOrder {
  std::string id;
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  std::string type;  // "MARKET" or "LIMIT"
  std::string effect;
  double quantity = 0;
  double limit = 0;
  std::string status = "WORKING";
  double filled = 0;
  double average = 0;
  int version = 1;
  std::string time;
  // FILLED and CANCELED both count as done; tick looks only at working limit orders.
  bool done() const { return status != "WORKING"; }
};

// Moves from PENDING to QUOTED on a tick, then to ACCEPTED or DECLINED by the page's answer.
struct Locate {
  std::string id;
  std::string symbol;
  long long quantity = 0;
  std::string status;
  Clock::time_point quote_at;  // when a pending request gets its offer
};

// The account as the fake keeps it: prices walk, orders fill against them, and every change
// goes out as the lists and metrics a DXtrade server streams.
class PaperDesk {
 public:
  PaperDesk() {
    instruments_ = {{42, "AAPL", "Apple Inc.", true, 189.40},
                    {43, "GME", "GameStop Corp.", false, 24.10},
                    {44, "MSFT", "Microsoft Corp.", true, 412.25},
                    {45, "TSLA", "Tesla Inc.", true, 251.60},
                    {46, "NVDA", "NVIDIA Corp.", true, 131.35}};
    holdings_["AAPL"] = {100, 185.20};
    holdings_["MSFT"] = {-20, 418.00};
    holdings_["NVDA"] = {250, 118.75};
    std::string now = e2e::desk_frames::utc_text(Clock::now());
    orders_.push_back({.id = "101",
                       .symbol = "AAPL",
                       .side = "BUY",
                       .type = "LIMIT",
                       .effect = "OPENING",
                       .quantity = 50,
                       .limit = 185.00,
                       .time = now});
    orders_.push_back({.id = "102",
                       .symbol = "TSLA",
                       .side = "SELL",
                       .type = "LIMIT",
                       .effect = "OPENING",
                       .quantity = 10,
                       .limit = 265.00,
                       .time = now});
    orders_.push_back({.id = "103",
                       .symbol = "NVDA",
                       .side = "SELL",
                       .type = "LIMIT",
                       .effect = "CLOSING",
                       .quantity = 100,
                       .limit = 140.00,
                       .time = now});
    locates_.push_back({.id = "L-1", .symbol = "GME", .quantity = 500, .status = "QUOTED"});

    // Every stream connection, the first and every reconnect, opens with the starting
    // account; the lists that follow within a second bring a reconnect up to date.
    desk_.server.stream().set_default_script(opening_script());
    desk_.server.route("POST", "/api/orders/single",
                       [this](const RecordedRequest& r) { return take_order(r); });
    desk_.server.route("DELETE", "/api/orders/cancel",
                       [this](const RecordedRequest& r) { return cancel(r); });
    desk_.server.route("POST", "/api/positions/close",
                       [this](const RecordedRequest& r) { return close(r); });
    desk_.server.route("POST", "/api/shortlocate/issue",
                       [this](const RecordedRequest& r) { return issue(r); });
    // The two answers name the locate differently, as the server's web client does.
    desk_.server.route("POST", "/api/shortlocate/accept", [this](const RecordedRequest& r) {
      return answer_locate(r, "shortLocateOrderId", "accept", "ACCEPTED");
    });
    desk_.server.route("POST", "/api/shortlocate/decline", [this](const RecordedRequest& r) {
      return answer_locate(r, "locateId", "decline", "DECLINED");
    });
    // The switch is the open's last call to the server: the session is up soon after it.
    desk_.server.route("POST", "/api/accounts/switch", [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      // tick resends the standing offers once this time passes; a second switch before then moves
      // the time on.
      offers_due_ = Clock::now() + kOffersAfterSwitch;
      return HttpAnswer::text("");
    });
  }

  std::string base_url() const { return desk_.server.base_url(); }

  // Moves every price a little, fills what crossed, hands out due locate offers and streams it.
  void tick() {
    // Held for the whole tick, so an order, cancel or locate answer lands wholly before or after
    // this tick's walk, fills and lists.
    std::lock_guard lock(mutex_);
    std::vector<std::string> envelopes;
    for (auto& instrument : instruments_) {
      // Each step moves a mid by at most 0.04% of itself, under 0.08 a tick for AAPL at 189.40;
      // the fixed seed repeats the walk across runs for the same ticks, and the floor keeps prices
      // at 1.0 or more.
      instrument.mid = std::max(1.0, instrument.mid + step_(random_) * instrument.mid * 0.0004);
      envelopes.push_back(
          e2e::desk_frames::quote(instrument.symbol, bid(instrument), ask(instrument)));
    }
    bool changed = false;
    for (auto& order : orders_) {
      if (order.done() || order.type != "LIMIT") continue;
      const Instrument& instrument = find(order.symbol);
      // A buy fills once the ask comes down to its limit, a sell once the bid rises to it, both at
      // their own limit rather than the quote; order 101 at 185.00 waits for AAPL's ask to fall
      // from 189.41.
      if (order.side == "BUY" ? ask(instrument) <= order.limit : bid(instrument) >= order.limit) {
        fill(order, order.limit);
        changed = true;
      }
    }
    // A locate the page issued turns QUOTED on the first tick at or after its quote_at, and its
    // offer rides in this tick's burst.
    for (auto& locate : locates_) {
      if (locate.status == "PENDING" && Clock::now() >= locate.quote_at) {
        locate.status = "QUOTED";
        envelopes.push_back(locate_envelope(locate));
      }
    }
    // The page shows only the locates that come as events, so each session's opening
    // offers come again once it is up.
    if (offers_due_ && Clock::now() >= *offers_due_) {
      // Reset first so the resend happens once per switch; every locate goes out, whatever its
      // status.
      offers_due_.reset();
      for (const auto& locate : locates_) envelopes.push_back(locate_envelope(locate));
    }
    // Lists go out on any fill and otherwise every fourth tick; when changed is true, ++ticks_ is
    // skipped. Handlers set ticks_ to 3 so the next tick counts to 4 and sends them.
    if (changed || ++ticks_ % 4 == 0) {
      envelopes.push_back(orders_envelope());
      envelopes.push_back(positions_envelope());
      envelopes.push_back(metrics_envelope());
    }
    // All of a tick's envelopes leave as one burst, quotes first.
    desk_.server.stream().push(fakes::burst_frame(envelopes));
  }

 private:
  // Bid and ask sit one cent either side of the mid, rounded to cents: a mid of 189.40 gives
  // round(18940 - 1) / 100 = 189.39, and the ask 189.41.
  static double bid(const Instrument& instrument) {
    return std::round(instrument.mid * 100 - 1) / 100;
  }
  static double ask(const Instrument& instrument) {
    return std::round(instrument.mid * 100 + 1) / 100;
  }

  // An unknown symbol is added rather than refused, with mid 50, so an order or close for it still
  // gets a price; its id counts on from the list's size, 55 for the first.
  Instrument& find(const std::string& symbol) {
    for (auto& instrument : instruments_) {
      if (instrument.symbol == symbol) return instrument;
    }
    instruments_.push_back({static_cast<int>(50 + instruments_.size()), symbol, symbol, true, 50});
    return instruments_.back();
  }

  // Takes mutex_ itself, so it must not be called with the lock held; the handshake frame goes
  // first, then the account's lists in one burst, with a heartbeat every five seconds.
  fakes::StreamScript opening_script() {
    using namespace dxtrade::test_frames;
    std::lock_guard lock(mutex_);
    std::vector<std::string> envelopes{
        fakes::envelope(
            "ACCOUNTS",
            R"({"currentAccount":{"id":"A1","accountCode":"PAPER-1","paperMoney":true,"currency":"USD","tradeAssetTypes":["STOCK"]},)"
            R"("availableAccounts":[{"id":"A1","accountCode":"PAPER-1","paperMoney":true,"currency":"USD"}]})"),
        routes(kAccount, "ARCA"),
        user_settings("DEFAULT_ORDER_ROUTE_A1 STOCK", "ARCA"),
        instruments_envelope(),
        metrics_envelope(),
        positions_envelope(),
        orders_envelope(),
        locate_destinations({"ABC_SHORT_LOCATE", "XYZ_SHORT_LOCATE"}),
    };
    for (const auto& locate : locates_) envelopes.push_back(locate_envelope(locate));
    return {.steps = {fakes::StreamStep::text(fakes::handshake_frame(kTrackingA)),
                      fakes::StreamStep::text(fakes::burst_frame(envelopes))},
            .heartbeat = std::chrono::seconds(5)};
  }

  // Built only for the opening script, so instruments find() adds later reach the stream in quotes
  // and positions, never in an instrument list.
  std::string instruments_envelope() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& instrument : instruments_) {
      list.push_back(
          {{"id", instrument.id},
           {"symbol", instrument.symbol},
           {"description", instrument.description},
           {"type", "STOCK"},
           {"currency", "USD"},
           {"additionalFields",
            {{"VELOCITY_EASY_TO_BORROW", instrument.easy_to_borrow ? "true" : "false"}}}});
    }
    return fakes::envelope("INSTRUMENTS", list.dump());
  }

  // Not const because find() may add the symbol; a position closed to zero stays in holdings_ but
  // is left out of the list.
  std::string positions_envelope() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [symbol, holding] : holdings_) {
      if (holding.quantity == 0) continue;
      list.push_back(
          {{"accountId", kAccount},
           {"positionKey", {{"instrumentId", find(symbol).id}, {"positionCode", "P-" + symbol}}},
           {"quantity", holding.quantity},
           {"cost", holding.quantity * holding.basis},
           {"costBasis", holding.basis},
           {"symbol", symbol}});
    }
    return fakes::envelope("POSITIONS", list.dump(), kAccount);
  }

  // Orders are never removed, so each filled or cancelled order stays in every list with
  // finalStatus true; remainingQuantity is 0 once done, even for a cancel that filled nothing.
  std::string orders_envelope() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& order : orders_) {
      nlohmann::json record{
          {"orderId", order.id},
          {"orderChainId", order.id},
          {"version", order.version},
          {"instrument", order.symbol},
          {"side", order.side},
          {"type", order.type},
          {"status", order.status},
          {"finalStatus", order.done()},
          {"quantity", order.quantity},
          {"filledQuantity", order.filled},
          {"remainingQuantity", order.done() ? 0 : order.quantity - order.filled},
          {"tif", "DAY"},
          {"issueTime", order.time},
          {"transactionTime", order.time},
          {"legs", nlohmann::json::array({nlohmann::json{{"positionEffect", order.effect}}})}};
      if (order.type == "LIMIT") record["limitPrice"] = order.limit;
      if (order.filled > 0) record["averagePrice"] = order.average;
      list.push_back(std::move(record));
    }
    return fakes::envelope("ORDERS", list.dump(), kAccount);
  }

  // At the starting mids open profit is 100 * 4.20 + (-20) * (-5.75) + 250 * 12.60 = 3685;
  // exposure counts the short at full value, 60022.5 in all. Margin is a quarter of exposure, and
  // buying power four times the equity left after it.
  std::string metrics_envelope() {
    double open_pl = 0;
    double exposure = 0;
    for (const auto& [symbol, holding] : holdings_) {
      double mid = find(symbol).mid;
      open_pl += holding.quantity * (mid - holding.basis);
      exposure += std::abs(holding.quantity * mid);
    }
    double equity = kStartingCash + realized_ + open_pl;
    nlohmann::json metrics{{"equity", equity},
                           {"openPl", open_pl},
                           {"dayClosedPl", realized_},
                           {"availableFunds", equity - exposure * 0.25},
                           {"stockBuyingPower", (equity - exposure * 0.25) * 4},
                           {"initialMargin", exposure * 0.25}};
    return fakes::envelope("ACCOUNT_METRICS", nlohmann::json{{"allMetrics", metrics}}.dump(),
                           kAccount);
  }

  // Each non-pending state offers the full requested quantity at 0.0125 a share, 6.25 for the
  // standing 500 GME, and an expiry ten minutes from when this envelope is built, so each resend
  // moves it on.
  std::string locate_envelope(const Locate& locate) const {
    nlohmann::json body{{"id", locate.id},
                        {"symbol", locate.symbol},
                        {"requestedQuantity", locate.quantity},
                        {"destination", "ABC_SHORT_LOCATE"},
                        {"status", locate.status}};
    if (locate.status != "PENDING") {
      body["availableQuantity"] = locate.quantity;
      body["ratePerShare"] = 0.0125;
      body["totalCost"] = 0.0125 * static_cast<double>(locate.quantity);
      body["expiresAt"] = e2e::desk_frames::utc_text(Clock::now() + std::chrono::minutes(10));
    }
    return fakes::envelope("SHORT_LOCATE_UPDATE", body.dump(), kAccount);
  }

  // Fills the whole quantity at once; the holding takes the signed quantity, a sale below 0, and
  // what it realises adds to the day's closed profit.
  void fill(DeskOrder& order, double price) {
    realized_ +=
        holdings_[order.symbol].add(order.side == "BUY" ? order.quantity : -order.quantity, price);
    order.status = "FILLED";
    order.filled = order.quantity;
    order.average = price;
    ++order.version;
    say(fmt::format("FILLED {} {} {} {} at {:.2f}", order.id, order.side, order.quantity,
                    order.symbol, price));
  }

  // Rejects a body without legs before taking the lock; symbol and position effect come from the
  // first leg, the side from orderSide, and quantity is taken as its absolute value.
  HttpAnswer take_order(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("legs") || body["legs"].empty()) {
      return HttpAnswer::json(R"({"errorCode":"1","description":"Not an order"})", 400);
    }
    std::lock_guard lock(mutex_);
    DeskOrder order{.id = std::to_string(next_order_id_++),
                    .symbol = body["legs"][0].value("symbol", ""),
                    .side = body.value("orderSide", "BUY"),
                    .type = body.value("orderType", "MARKET"),
                    .effect = body["legs"][0].value("positionEffect", "OPENING"),
                    .quantity = std::abs(body.value("quantity", 0.0)),
                    .limit = body.value("limitPrice", 0.0),
                    .time = e2e::desk_frames::utc_text(Clock::now())};
    say(fmt::format("ORDER {} {} {} {} {}{}", order.id, order.side, order.type, order.quantity,
                    order.symbol,
                    order.type == "LIMIT" ? fmt::format(" limit {:.2f}", order.limit) : ""));
    // Anything not LIMIT fills at once, a buy at the ask and a sell at the bid; a limit order
    // waits for tick. Ids start at 9001, clear of the starting 101 to 103.
    if (order.type != "LIMIT") {
      const Instrument& instrument = find(order.symbol);
      fill(order, order.side == "BUY" ? ask(instrument) : bid(instrument));
    }
    orders_.push_back(order);
    // The order's news follows on the next tick.
    ticks_ = 3;
    return HttpAnswer::json(fmt::format(R"({{"orderId":"{}"}})", order.id));
  }

  // Only a working order can be cancelled; a done or unknown chain id gets the 400 answer.
  HttpAnswer cancel(const RecordedRequest& request) {
    std::string chain = query_value(request.query(), "orderChainId");
    std::lock_guard lock(mutex_);
    say("CANCEL " + chain);
    for (auto& order : orders_) {
      if (order.id == chain && !order.done()) {
        order.status = "CANCELED";
        ++order.version;
        ticks_ = 3;
        return HttpAnswer::json(R"({"ok":true})");
      }
    }
    return HttpAnswer::json(R"({"errorCode":"2","description":"No working order with that id"})",
                            400);
  }

  // Closes the whole position with an opposite market order filled at once, leaving the holding at
  // 0 with basis 0; a symbol with no position is refused.
  HttpAnswer close(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string symbol = body.is_discarded() ? "" : body["positionKey"].value("symbol", "");
    std::lock_guard lock(mutex_);
    say("CLOSE " + symbol);
    Holding& holding = holdings_[symbol];
    if (holding.quantity == 0)
      return HttpAnswer::json(R"({"errorCode":"3","description":"No position"})", 400);
    DeskOrder order{.id = std::to_string(next_order_id_++),
                    .symbol = symbol,
                    .side = holding.quantity > 0 ? "SELL" : "BUY",
                    .type = "MARKET",
                    .effect = "CLOSING",
                    .quantity = std::abs(holding.quantity),
                    .time = e2e::desk_frames::utc_text(Clock::now())};
    const Instrument& instrument = find(symbol);
    fill(order, order.side == "BUY" ? ask(instrument) : bid(instrument));
    orders_.push_back(order);
    ticks_ = 3;
    return HttpAnswer::json(R"({"ok":true})");
  }

  // The new locate is streamed as PENDING before it is stored, and tick quotes it 1.5 s later; ids
  // count on from the list's size, so the first request is L-2, and a non-numeric quantity comes
  // through atoll as 0.
  HttpAnswer issue(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    Locate locate{.id = fmt::format("L-{}", locates_.size() + 1),
                  .symbol = query_value(request.query(), "symbol"),
                  .quantity = std::atoll(query_value(request.query(), "quantity").c_str()),
                  .status = "PENDING",
                  .quote_at = Clock::now() + std::chrono::milliseconds(1500)};
    say(fmt::format("LOCATE {} {} {}", locate.id, locate.quantity, locate.symbol));
    desk_.server.stream().push(fakes::burst_frame({locate_envelope(locate)}));
    locates_.push_back(locate);
    return HttpAnswer::json("{}");
  }

  // key names the query field that carries the locate's id; only a QUOTED locate can be answered,
  // and its new status is streamed at once rather than on a tick.
  HttpAnswer answer_locate(const RecordedRequest& request, std::string_view key,
                           std::string_view what, const char* status) {
    std::string id = query_value(request.query(), key);
    std::lock_guard lock(mutex_);
    say(fmt::format("LOCATE-{} {}", what, id));
    for (auto& locate : locates_) {
      if (locate.id == id && locate.status == "QUOTED") {
        locate.status = status;
        desk_.server.stream().push(fakes::burst_frame({locate_envelope(locate)}));
        return HttpAnswer::json("{}");
      }
    }
    return HttpAnswer::json(R"({"errorCode":"4","description":"No open offer with that id"})", 400);
  }

  e2e::DxtradeDesk desk_;
  std::mutex mutex_;
  std::vector<Instrument> instruments_;          // guarded by mutex_
  std::map<std::string, Holding> holdings_;      // guarded by mutex_
  std::vector<DeskOrder> orders_;                // guarded by mutex_
  std::vector<Locate> locates_;                  // guarded by mutex_
  double realized_ = 0;                          // guarded by mutex_
  int next_order_id_ = 9001;                     // guarded by mutex_
  unsigned ticks_ = 0;                           // guarded by mutex_
  std::optional<Clock::time_point> offers_due_;  // guarded by mutex_
  std::mt19937 random_{20261217};                // guarded by mutex_
  std::uniform_real_distribution<double> step_{-1.0, 1.0};
};

}  // namespace orvantix::e2e::paper
