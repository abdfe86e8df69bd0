// The fake TWS gateway: handshake, request decoding by name, default answers and message builders.
#include "tests/fakes/tws_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <stdexcept>

namespace orvantix::fakes {

namespace {

// This text is sent wherever a double field has no value, as fig and the what-if and trigger price
// blocks show.
constexpr const char* kNoValue = "1.7976931348623157E308";

// Each field is followed by a null byte, and the payload is prefixed by its length as four
// big-endian bytes. For example, fields {"9","1","5"} give the payload "9\0" "1\0" "5\0" of 6
// bytes, with the prefix 00 00 00 06.
std::string frame(const TwsFields& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload += '\0';
  }
  std::string out;
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  return out + payload;
}

// Reads exactly `size` bytes; false when the peer closed or the socket failed first.
bool read_exact(int fd, char* out, std::size_t size) {
  // A recv interrupted by a signal is retried. Any other error, or an orderly close by the peer,
  // ends the read with false, even after a partial read.
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The four-byte length is read big-endian, mirroring frame. A length over 0xFFFFFF is treated like
// a lost connection, so a garbled prefix never leads to a huge allocation. A zero length gives an
// empty payload without a second read.
std::optional<std::string> read_frame(int fd) {
  unsigned char prefix[4];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return std::nullopt;
  std::size_t n = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                  (std::size_t{prefix[2]} << 8) | prefix[3];
  if (n > 0xFFFFFF) return std::nullopt;
  std::string payload(n, '\0');
  if (n > 0 && !read_exact(fd, payload.data(), n)) return std::nullopt;
  return payload;
}

// A null byte ends a field, so the final terminator adds no empty field, but empty fields in
// between are kept. For example, "a\0\0b\0" splits into {"a","","b"}. An empty payload gives no
// fields.
TwsFields split(const std::string& payload) {
  TwsFields fields;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    if (end == std::string::npos) end = payload.size();
    fields.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// std::to_string writes six decimals, so 12.5 becomes "12.500000" and is trimmed to "12.5", and
// 3.0 trims to "3.0". The check on the character before the last zero stops the trimming at one
// digit after the point.
std::string number(double value) {
  std::string text = std::to_string(value);
  // Trim to the shortest form that still shows a decimal point, like TWS's own doubles.
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

// An absent figure is sent as kNoValue rather than as an empty field.
std::string fig(std::optional<double> value) { return value ? number(*value) : kNoValue; }

// The names of a request's fields at a server version; empty for ids the gateway ignores.
std::vector<std::string> request_layout(int id, int v) {
  switch (id) {
    case 71: return {"id", "version", "clientId", "optionalCapabilities"};
    case 62: return {"id", "version", "reqId", "group", "tags"};
    case 63: return {"id", "version", "reqId"};
    case 61:
    case 64:
    case 5:
    case 16:
    case 17:
    case 49: return {"id", "version"};
    case 15: return {"id", "version", "autoBind"};
    case 8: return {"id", "version", "numIds"};
    // These ids carry no version field after the message id.
    case 81: return {"id", "reqId", "pattern"};
    case 92: return {"id", "reqId", "account", "modelCode"};
    case 93: return {"id", "reqId"};
    case 7:
      return {"id",   "version", "reqId",   "clientId", "acctCode",
              "time", "symbol",  "secType", "exchange", "side"};
    case 4: {
      std::vector<std::string> names{"id", "version", "orderId"};
      if (v >= 169) names.push_back("manualOrderCancelTime");
      return names;
    }
    case 9: {
      std::vector<std::string> names{"id",
                                     "version",
                                     "reqId",
                                     "conId",
                                     "symbol",
                                     "secType",
                                     "lastTradeDateOrContractMonth",
                                     "strike",
                                     "right",
                                     "multiplier",
                                     "exchange",
                                     "primaryExchange",
                                     "currency",
                                     "localSymbol",
                                     "tradingClass",
                                     "includeExpired",
                                     "secIdType",
                                     "secId"};
      if (v >= 176) names.push_back("issuerId");
      return names;
    }
    case 3: {
      std::vector<std::string> names{"id",
                                     "orderId",
                                     "conId",
                                     "symbol",
                                     "secType",
                                     "lastTradeDateOrContractMonth",
                                     "strike",
                                     "right",
                                     "multiplier",
                                     "exchange",
                                     "primaryExchange",
                                     "currency",
                                     "localSymbol",
                                     "tradingClass",
                                     "secIdType",
                                     "secId",
                                     "action",
                                     "totalQuantity",
                                     "orderType",
                                     "lmtPrice",
                                     "auxPrice",
                                     "tif",
                                     "ocaGroup",
                                     "account",
                                     "openClose",
                                     "origin",
                                     "orderRef",
                                     "transmit",
                                     "parentId",
                                     "blockOrder",
                                     "sweepToFill",
                                     "displaySize",
                                     "triggerMethod",
                                     "outsideRth",
                                     "hidden",
                                     "sharesAllocation",
                                     "discretionaryAmt",
                                     "goodAfterTime",
                                     "goodTillDate",
                                     "faGroup",
                                     "faMethod",
                                     "faPercentage"};
      // faProfile is present only below version 177; the fields that follow shift by one position
      // accordingly.
      if (v < 177) names.push_back("faProfile");
      for (const char* name : {"modelCode",
                               "shortSaleSlot",
                               "designatedLocation",
                               "exemptCode",
                               "ocaType",
                               "rule80A",
                               "settlingFirm",
                               "allOrNone",
                               "minQty",
                               "percentOffset",
                               "eTradeOnly",
                               "firmQuoteOnly",
                               "nbboPriceCap",
                               "auctionStrategy",
                               "startingPrice",
                               "stockRefPrice",
                               "delta",
                               "stockRangeLower",
                               "stockRangeUpper",
                               "overridePercentageConstraints",
                               "volatility",
                               "volatilityType",
                               "deltaNeutralOrderType",
                               "deltaNeutralAuxPrice",
                               "continuousUpdate",
                               "referencePriceType",
                               "trailStopPrice",
                               "trailingPercent",
                               "scaleInitLevelSize",
                               "scaleSubsLevelSize",
                               "scalePriceIncrement",
                               "scaleTable",
                               "activeStartTime",
                               "activeStopTime",
                               "hedgeType",
                               "optOutSmartRouting",
                               "clearingAccount",
                               "clearingIntent",
                               "notHeld",
                               "deltaNeutralContract",
                               "algoStrategy",
                               "algoId",
                               "whatIf",
                               "orderMiscOptions",
                               "solicited",
                               "randomizeSize",
                               "randomizePrice",
                               "conditionsCount",
                               "adjustedOrderType",
                               "triggerPrice",
                               "lmtPriceOffset",
                               "adjustedStopPrice",
                               "adjustedStopLimitPrice",
                               "adjustedTrailingAmount",
                               "adjustableTrailingUnit",
                               "extOperator",
                               "softDollarTierName",
                               "softDollarTierValue",
                               "cashQty",
                               "mifid2DecisionMaker",
                               "mifid2DecisionAlgo",
                               "mifid2ExecutionTrader",
                               "mifid2ExecutionAlgo",
                               "dontUseAutoPriceForHedge",
                               "isOmsContainer",
                               "discretionaryUpToLimitPrice",
                               "usePriceMgmtAlgo"}) {
        names.emplace_back(name);
      }
      // These trailing fields appear in version order, so a higher version includes every lower
      // one's additions.
      if (v >= 158) names.emplace_back("duration");
      if (v >= 160) names.emplace_back("postToAts");
      if (v >= 162) names.emplace_back("autoCancelParent");
      if (v >= 166) names.emplace_back("advancedErrorOverride");
      if (v >= 169) names.emplace_back("manualOrderTime");
      return names;
    }
    default: return {};
  }
}

// Used only to name the request in decode_error text; unlisted ids read "request".
const char* request_name(int id) {
  switch (id) {
    case 3: return "placeOrder";
    case 4: return "cancelOrder";
    case 9: return "reqContractDetails";
    case 71: return "startApi";
    default: return "request";
  }
}

// Empty or non-numeric text becomes 0, never an exception. std::stoi reads a leading number, so
// "12abc" gives 12.
int to_int(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoi(text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Returns the first pair with that name. A missing name and an empty field both give an empty
// string.
std::string TwsRequest::field(std::string_view name) const {
  for (const auto& [key, value] : named) {
    if (key == name) return value;
  }
  return {};
}

namespace tws_messages {

// Accounts are joined with commas, so {"A","B"} gives "A,B", and no accounts give an empty third
// field.
TwsFields managed_accounts(const std::vector<std::string>& accounts) {
  std::string list;
  for (const auto& a : accounts) list += (list.empty() ? "" : ",") + a;
  return {"15", "1", list};
}

TwsFields next_valid_id(int order_id) { return {"9", "1", std::to_string(order_id)}; }

TwsFields current_time(std::int64_t seconds) { return {"49", "1", std::to_string(seconds)}; }

// From server version 166 on, an extra empty field follows the text.
TwsFields error(int id, int code, std::string_view text, int v) {
  TwsFields f{"4", "2", std::to_string(id), std::to_string(code), std::string(text)};
  if (v >= 166) f.emplace_back("");
  return f;
}

TwsFields account_summary(int req_id, const FakeSummaryRow& r) {
  return {"63", "1", std::to_string(req_id), r.account, r.tag, r.value, r.currency};
}

TwsFields account_summary_end(int req_id) { return {"64", "1", std::to_string(req_id)}; }

TwsFields position(const FakePosition& p) {
  const FakeContract& c = p.contract;
  // The expiry and right are sent empty and the strike as "0.0", whatever the contract holds.
  return {"61",
          "3",
          p.account,
          std::to_string(c.con_id),
          c.symbol,
          c.sec_type,
          "",
          "0.0",
          "",
          c.multiplier,
          c.primary_exchange,
          c.currency,
          c.local_symbol,
          c.trading_class,
          p.position,
          p.avg_cost};
}

TwsFields position_end() { return {"62", "1"}; }

// The field sequence must match the open-order layout a client parses at version v. One field out
// of place shifts every later field. The counts for combo legs, combo prices, routing parameters
// and conditions are passed through as given, and no entries follow them.
TwsFields open_order(const FakeOrder& o, int v) {
  const FakeContract& c = o.contract;
  TwsFields f{"5",
              std::to_string(o.order_id),
              std::to_string(c.con_id),
              c.symbol,
              c.sec_type,
              "",
              "0",
              "?",
              c.multiplier,
              c.exchange,
              c.currency,
              c.local_symbol,
              c.trading_class,
              o.action,
              o.quantity,
              o.order_type,
              o.lmt_price,
              o.aux_price,
              o.tif,
              "",  // ocaGroup
              o.account,
              "",   // openClose
              "0",  // origin
              "",   // orderRef
              std::to_string(o.client_id),
              std::to_string(o.perm_id),
              "0",
              "0",
              "0",
              "",  // outsideRth, hidden, discretionaryAmt, goodAfterTime
              "",  // sharesAllocation
              "",
              "",
              ""};                  // faGroup, faMethod, faPercentage
  // This mirrors the faProfile gate in the placeOrder layout.
  if (v < 177) f.emplace_back("");  // faProfile
  for (const char* x : {"",         // modelCode
                        "",         // goodTillDate
                        "",         // rule80A
                        "",         // percentOffset
                        "",         // settlingFirm
                        "0",
                        "",
                        "-1",  // shortSaleSlot, designatedLocation, exemptCode
                        "0",   // auctionStrategy
                        "",
                        "",
                        "",
                        "",
                        "",            // startingPrice, stockRefPrice, delta, stockRangeLower/Upper
                        "2147483647",  // displaySize
                        "0",
                        "0",
                        "0",  // blockOrder, sweepToFill, allOrNone
                        "",   // minQty
                        "3",  // ocaType
                        "0",
                        "0",
                        "",  // eTradeOnly, firmQuoteOnly, nbboPriceCap
                        "0",
                        "0",  // parentId, triggerMethod
                        "",
                        "0",  // volatility, volatilityType
                        "None",
                        "",  // deltaNeutralOrderType, deltaNeutralAuxPrice
                        "0",
                        "",
                        "",
                        "",
                        "?",
                        "0",
                        "0",
                        "",  // the delta-neutral block "None" brings along
                        "0",
                        "0",  // continuousUpdate, referencePriceType
                        "",
                        "",
                        "",
                        "",     // trailStopPrice, trailingPercent, basisPoints, basisPointsType
                        ""}) {  // comboLegsDescrip
    f.emplace_back(x);
  }
  // The order's count strings are sent as-is.
  f.push_back(o.combo_leg_count);
  f.push_back(o.combo_price_count);
  f.push_back(o.routing_param_count);
  for (const char* x :
       {"2147483647", "2147483647", "",  // scaleInit, scaleSubs, scalePriceIncrement
        "",                              // hedgeType
        "0", "", "IB", "0",  // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
        "0"}) {              // deltaNeutralContract
    f.emplace_back(x);
  }
  f.push_back(o.algo_strategy);
  // An algo parameter count is sent only when a strategy is named.
  if (!o.algo_strategy.empty()) f.push_back(o.algo_param_count);
  f.emplace_back("0");  // solicited
  f.emplace_back("0");  // whatIf
  f.push_back(o.status);
  // Nine absent values fill the what-if margin block.
  for (int i = 0; i < 9; ++i) f.emplace_back(kNoValue);  // what-if margins
  for (const char* x : {"", "", "", "", "",              // commissions, currency, warning
                        "0", "0"}) {                     // randomizeSize, randomizePrice
    f.emplace_back(x);
  }
  f.push_back(o.condition_count);
  f.emplace_back("None");                                // adjustedOrderType
  for (int i = 0; i < 6; ++i) f.emplace_back(kNoValue);  // trigger and adjusted prices
  for (const char* x : {"0", "", "", "", "0", "1", "0", "0", "0"}) f.emplace_back(x);
  // The version gates here follow the same thresholds as the placeOrder layout, plus a five-field
  // block from version 170.
  if (v >= 158) f.emplace_back("");   // duration
  if (v >= 160) f.emplace_back("");   // postToAts
  if (v >= 162) f.emplace_back("0");  // autoCancelParent
  if (v >= 170) {
    for (int i = 0; i < 5; ++i) f.emplace_back("");
  }
  return f;
}

TwsFields open_order_end() { return {"53", "1"}; }

TwsFields order_status(const FakeOrderStatus& s) {
  return {"3",
          std::to_string(s.order_id),
          s.status,
          s.filled,
          s.remaining,
          s.avg_fill_price,
          std::to_string(s.perm_id),
          "0",
          "0",
          std::to_string(s.client_id),
          "",
          "0"};
}

// Below version 164 a message version "8" follows the id, and a size multiplier follows the
// minimum tick. At version 163 exactly one size tick is appended. From 164 on, three trailing
// fields are appended instead.
TwsFields contract_data(int req_id, const FakeContract& c, int v) {
  TwsFields f;
  f.emplace_back("10");
  if (v < 164) f.emplace_back("8");
  for (const std::string& x :
       {std::to_string(req_id), c.symbol, c.sec_type, std::string(), std::string("0"),
        std::string(), c.exchange, c.currency, c.local_symbol, c.trading_class, c.trading_class,
        std::to_string(c.con_id), c.min_tick}) {
    f.push_back(x);
  }
  if (v < 164) f.emplace_back("1");  // mdSizeMultiplier
  for (const std::string& x : {c.multiplier,
                               std::string("ACTIVETIM,AD,LMT,MKT,STP"),
                               std::string("SMART,NASDAQ,NYSE"),
                               std::string("1"),
                               std::string("0"),
                               c.long_name,
                               c.primary_exchange,
                               std::string(),
                               std::string("Technology"),
                               std::string("Software"),
                               std::string("Applications Software"),
                               std::string("US/Eastern"),
                               c.trading_hours,
                               c.trading_hours,
                               std::string(),
                               std::string(),
                               std::string("1"),
                               std::string("ISIN"),
                               std::string("US0000000000"),
                               std::string("1"),
                               std::string(),
                               std::string(),
                               std::string("26,26"),
                               std::string(),
                               std::string("COMMON")}) {
    f.push_back(x);
  }
  if (v == 163) f.emplace_back("0.0001");  // sizeMinTick
  if (v >= 164) {
    f.emplace_back("0.0001");
    f.emplace_back("0.0001");
    f.emplace_back("100");
  }
  return f;
}

TwsFields contract_data_end(int req_id) { return {"52", "1", std::to_string(req_id)}; }

// After the request id comes the contract count, then for each contract six fixed fields, its
// derivative types (preceded by their count), and, from version 176, a description and an empty
// issuer id.
TwsFields symbol_samples(int req_id, const std::vector<FakeContract>& contracts, int v) {
  TwsFields f{"79", std::to_string(req_id), std::to_string(contracts.size())};
  for (const auto& c : contracts) {
    for (const std::string& x : {std::to_string(c.con_id), c.symbol, c.sec_type, c.primary_exchange,
                                 c.currency, std::to_string(c.derivative_sec_types.size())}) {
      f.push_back(x);
    }
    for (const auto& d : c.derivative_sec_types) f.push_back(d);
    if (v >= 176) {
      f.push_back(c.description);
      f.emplace_back("");  // issuerId
    }
  }
  return f;
}

// Fields are added by version: at 128 only the daily figure is sent, at 130 daily and unrealized,
// and from 135 all three.
TwsFields pnl(int req_id, std::optional<double> daily, std::optional<double> unrealized,
              std::optional<double> realized, int v) {
  TwsFields f{"94", std::to_string(req_id), fig(daily)};
  if (v >= 129) f.push_back(fig(unrealized));
  if (v >= 135) f.push_back(fig(realized));
  return f;
}

// A request id of -1 marks an execution that no request asked for. The shares and price are sent
// again as the cumulative quantity and the average price, so this fill stands as the order's only
// one.
TwsFields exec_details(int order_id, const FakeContract& c, std::string_view exec_id,
                       std::string_view account, std::string_view side, std::string_view shares,
                       std::string_view price, int v) {
  TwsFields f{"11",
              "-1",
              std::to_string(order_id),
              std::to_string(c.con_id),
              c.symbol,
              c.sec_type,
              "",
              "0.0",
              "",
              "",
              "ISLAND",
              c.currency,
              c.local_symbol,
              c.trading_class,
              std::string(exec_id),
              "20250415 15:30:01 US/Eastern",
              std::string(account),
              "ISLAND",
              std::string(side),
              std::string(shares),
              std::string(price),
              "1234567890",
              "1",
              "0",
              std::string(shares),
              std::string(price),
              "",
              "",
              "",
              "",
              "2"};
  if (v >= 178) f.emplace_back("0");
  return f;
}

// Both yield fields are sent as absent values, and the trailing field is empty.
TwsFields commission_report(std::string_view exec_id, std::string_view commission) {
  return {"59", "1", std::string(exec_id), std::string(commission), "USD", kNoValue, kNoValue, ""};
}

// This is the layout of exec_details, but every value comes from the recorded execution, including
// its own cumulative quantity and average price.
TwsFields execution(int req_id, const FakeExecution& e, int v) {
  const FakeContract& c = e.contract;
  TwsFields f{"11",
              std::to_string(req_id),
              std::to_string(e.order_id),
              std::to_string(c.con_id),
              c.symbol,
              c.sec_type,
              "",
              "0.0",
              "",
              "",
              "ISLAND",
              c.currency,
              c.local_symbol,
              c.trading_class,
              e.exec_id,
              "20250415 15:30:01 US/Eastern",
              e.account,
              "ISLAND",
              e.side,
              e.shares,
              e.price,
              std::to_string(e.perm_id),
              std::to_string(e.client_id),
              "0",
              e.cum_qty,
              e.avg_price,
              "",
              "",
              "",
              "",
              "2"};
  if (v >= 178) f.emplace_back("0");
  return f;
}

TwsFields execution_end(int req_id) { return {"55", "1", std::to_string(req_id)}; }

}  // namespace tws_messages

namespace {

// An order of the book set without a client id (0) is taken as anybody's.
bool placed_by_client(const std::vector<FakeOrder>& orders, int order_id, int client_id) {
  // An exact client-id match is needed, so an order of the book with client id 0 matches only a
  // session whose client id is 0.
  return std::any_of(orders.begin(), orders.end(), [&](const FakeOrder& o) {
    return o.order_id == order_id && o.client_id == client_id;
  });
}

// An order with client id 0 is never another client's order. This is how the comment above lets
// anyone act on it.
bool placed_by_another_client(const std::vector<FakeOrder>& orders, int order_id, int client_id) {
  return std::any_of(orders.begin(), orders.end(), [&](const FakeOrder& o) {
    return o.order_id == order_id && o.client_id != 0 && o.client_id != client_id;
  });
}

}  // namespace

// The raw fields are always kept. Names are paired with fields up to the shorter of the two, so a
// request with a wrong count is still partly readable. An id with no layout gets no names and no
// decode error.
TwsRequest TwsGateway::decode_request(const TwsFields& fields, int server_version) {
  TwsRequest request;
  request.fields = fields;
  request.message_id = fields.empty() ? 0 : to_int(fields[0]);
  std::vector<std::string> names = request_layout(request.message_id, server_version);
  if (names.empty()) return request;
  for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
    request.named.emplace_back(names[i], fields[i]);
  }
  // For example, a placeOrder whose field count differs from its layout is reported as
  // "placeOrder: expected N fields at server version V, got M".
  if (fields.size() != names.size()) {
    request.decode_error = std::string(request_name(request.message_id)) + ": expected " +
                           std::to_string(names.size()) + " fields at server version " +
                           std::to_string(server_version) + ", got " +
                           std::to_string(fields.size());
  } else if (request.message_id == 3) {
    // The layout above is that of a plain order; these fields would bring in more.
    for (const char* name : {"deltaNeutralOrderType", "hedgeType", "algoStrategy"}) {
      if (!request.field(name).empty())
        request.decode_error = std::string("placeOrder: ") + name + " set";
    }
    // Anything but exactly "0" counts as set, including an empty field. This check runs after the
    // loop, so its message overwrites one set there.
    if (request.field("deltaNeutralContract") != "0" || request.field("conditionsCount") != "0") {
      request.decode_error = "placeOrder: an order with extra blocks";
    }
  }
  return request;
}

void TwsSession::send(const TwsFields& fields) { send_bytes(frame(fields)); }

// write_mutex_ serializes frames from the session thread and from pushing threads, so two frames
// never interleave on the socket. Once the session is ending or frozen, the bytes are dropped, not
// queued. A partial send continues from where it stopped. A failed send drops the rest of the
// frame without any report.
void TwsSession::send_bytes(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  if (ending_ != 0 || frozen_) return;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Only the first of close and reset takes effect; later calls return at once.
void TwsSession::close() {
  std::lock_guard lock(write_mutex_);
  if (ending_ != 0) return;
  ending_ = 1;
  // The client sees the end of the stream at once; the session thread keeps reading (and
  // dropping) whatever the client still sends, so no reset follows.
  ::shutdown(fd_, SHUT_WR);
}

// ending_ 2 tells finish in serve to close with a zero linger time.
void TwsSession::reset() {
  std::lock_guard lock(write_mutex_);
  if (ending_ != 0) return;
  ending_ = 2;
  // Wakes the session thread, which closes with a zero linger time: a reset.
  ::shutdown(fd_, SHUT_RD);
}

// Port 0 lets the kernel pick a free loopback port, read back with getsockname. The acceptor
// thread starts only after port_ is known, and a failed bind, listen or pipe throws before any
// thread exists.
TwsGateway::TwsGateway(TwsGatewayOptions options)
    : options_(std::move(options)), accounts_(options_.accounts),
      next_order_id_(options_.next_valid_id) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe(wake_pipe_) != 0) {
    throw std::runtime_error(std::string("fake TWS gateway cannot listen: ") +
                             std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ makes the acceptor close any connection it accepts late. The pipe
// byte wakes its poll. Joining it first means no session is added after the snapshot below.
TwsGateway::~TwsGateway() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  char byte = 0;
  (void)!::write(wake_pipe_[1], &byte, 1);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    // A session leaves the list before its socket is closed, so every fd here is open.
    std::lock_guard lock(mutex_);
    // Frozen sessions only sleep and never read, so they are unfrozen before the shutdown ends
    // their reads.
    frozen_ = false;
    for (auto& s : sessions_) {
      s->frozen_ = false;
      ::shutdown(s->fd_, SHUT_RDWR);
    }
    // The threads are joined outside the lock, because each session's finish takes mutex_ to leave
    // the list.
    threads.swap(session_threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

// Gives the loopback address of the gateway's own listening port.
std::string TwsGateway::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The socket is bound but never listening, and it is closed before the address is returned.
std::string refused_address() {
  // A port the kernel just handed out and nobody took since: a connect to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// A later handler for the same id replaces the earlier one. A handler takes over the whole answer
// in answer. It is not used for the first startApi of a session, which serve handles itself.
void TwsGateway::on(int message_id, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[message_id] = std::move(handler);
}

// These setters change only later answers, because answer copies the state under the lock each
// time. Anything already sent stays as it was.
void TwsGateway::set_accounts(std::vector<std::string> accounts) {
  std::lock_guard lock(mutex_);
  accounts_ = std::move(accounts);
}
void TwsGateway::set_positions(std::vector<FakePosition> positions) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(positions);
}
void TwsGateway::set_orders(std::vector<FakeOrder> orders, std::vector<FakeOrderStatus> statuses) {
  std::lock_guard lock(mutex_);
  orders_ = std::move(orders);
  statuses_ = std::move(statuses);
}
void TwsGateway::set_summary(std::vector<FakeSummaryRow> rows) {
  std::lock_guard lock(mutex_);
  summary_ = std::move(rows);
}
void TwsGateway::set_contracts(std::vector<FakeContract> contracts) {
  std::lock_guard lock(mutex_);
  contracts_ = std::move(contracts);
}

// The session list is copied under mutex_, so sending never holds it. Holding start_mutex_ keeps a
// push from landing between a session's start messages, and sessions not yet ready get nothing.
void TwsGateway::push(const TwsFields& fields) {
  std::vector<std::shared_ptr<TwsSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    std::lock_guard started(s->start_mutex_);
    if (s->ready_) s->send(fields);
  }
}

// Sessions stay in the list until their threads finish in serve.
void TwsGateway::close_sessions() {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) s->close();
}

void TwsGateway::reset_sessions() {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_) s->reset();
}

std::vector<TwsRequest> TwsGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// nth counts from 1 among requests with that id, across all sessions. The predicate is checked
// before any wait. An nth of 0 or less never matches, so the call waits the whole timeout and
// returns nothing.
std::optional<TwsRequest> TwsGateway::wait_for(int message_id, std::chrono::milliseconds timeout,
                                               int nth) {
  std::unique_lock lock(mutex_);
  std::optional<TwsRequest> found;
  recorded_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& r : requests_) {
      if (r.message_id == message_id && ++seen == nth) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Counts every accepted connection, including ones refused during the handshake or already ended.
int TwsGateway::sessions_started() const {
  std::lock_guard lock(mutex_);
  return session_count_;
}

// Session numbers start at 1, in accept order. False means the session has already left the list.
// f runs without mutex_, so it may call back into the gateway.
bool TwsGateway::with_session(int number, const std::function<void(TwsSession&)>& f) {
  std::shared_ptr<TwsSession> session;
  {
    std::lock_guard lock(mutex_);
    for (auto& s : sessions_) {
      if (s->number_ == number) session = s;
    }
  }
  if (!session) return false;
  f(*session);
  return true;
}

// Waiters are notified after the lock is released.
void TwsGateway::record(const TwsRequest& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  recorded_.notify_all();
}

// The wake pipe is never read, so once the destructor writes to it every later poll returns at
// once and the loop ends. A failed accept is skipped and the loop polls again.
void TwsGateway::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Small frames go out at once rather than being held back for coalescing.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto session = std::make_shared<TwsSession>();
    session->fd_ = fd;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    session->number_ = ++session_count_;
    // A session accepted while the gateway is frozen starts frozen too.
    session->frozen_ = frozen_;
    sessions_.push_back(session);
    session_threads_.emplace_back([this, session] { serve(session); });
  }
}

// Runs once per connection on its own thread, from handshake to close. Every path ends in finish.
void TwsGateway::serve(std::shared_ptr<TwsSession> session) {
  int fd = session->fd_;
  auto finish = [&] {
    // SO_LINGER with a zero time makes close send a reset instead of an orderly end.
    if (session->ending_ == 2) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    {
      std::lock_guard lock(mutex_);
      std::erase(sessions_, session);
    }
    // ending_ is set under write_mutex_ before the close, so a pusher still holding this session
    // drops its frames instead of writing to a closed or reused fd.
    std::lock_guard write(session->write_mutex_);
    session->ending_ = session->ending_ == 0 ? 1 : session->ending_.load();
    ::close(fd);
  };
  // Drops what the client still sends after we stopped, until it closes its side.
  auto drain = [&] {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  };

  // The client first sends "API\0", then a length-prefixed version text. A length over 4096 ends
  // the session.
  char api[4];
  if (!read_exact(fd, api, 4) || std::memcmp(api, "API\0", 4) != 0) return finish();
  unsigned char prefix[4];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return finish();
  std::size_t n = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                  (std::size_t{prefix[2]} << 8) | prefix[3];
  if (n > 4096) return finish();
  std::string versions(n, '\0');
  if (n > 0 && !read_exact(fd, versions.data(), n)) return finish();

  // These start modes act before any version reply, so the client never learns a server version.
  switch (options_.start) {
    case TwsStart::SilentHandshake: drain(); return finish();
    case TwsStart::CloseInHandshake:
      session->close();
      drain();
      return finish();
    // This skips reset() and sets the reset mode directly; finish applies the zero linger time.
    case TwsStart::ResetInHandshake: session->ending_ = 2; return finish();
    default: break;
  }

  std::smatch match;
  // "v100..187" gives a client range of 100 to 187, and "v150" gives 150 to 150. Text after a
  // space is allowed and ignored.
  static const std::regex pattern(R"(v(\d+)(?:\.\.(\d+))?(?: .*)?)");
  if (!std::regex_match(versions, match, pattern)) return finish();
  int client_min = std::stoi(match[1]);
  int client_max = match[2].matched ? std::stoi(match[2]) : client_min;
  // For example, client "v100..187" with a maximum of 176 is served at 176. A forced version is
  // used even outside the client's range. Without one, a maximum below client_min ends the
  // session.
  int version = std::min(client_max, options_.max_server_version);
  if (options_.forced_server_version) version = *options_.forced_server_version;
  if (!options_.forced_server_version && version < client_min) return finish();
  session->server_version_ = version;
  // The reply is the chosen version and the connection time, as one frame.
  session->send({std::to_string(version), options_.connection_time});

  while (true) {
    // A frozen gateway takes nothing off the socket.
    while (session->frozen_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto payload = read_frame(fd);
    if (!payload) return finish();
    while (session->frozen_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Once the session is ending, frames are read and dropped until the client closes, so its
    // writes cause no reset.
    if (session->ending_ != 0) continue;
    TwsRequest request = decode_request(split(*payload), version);
    request.session = session->number_;
    request.server_version = version;
    record(request);
    // Only the first startApi starts a session. Under NoReady the session never becomes ready:
    // pushes skip it, and every later startApi comes back here.
    if (request.message_id == 71 && !session->ready_) {
      if (options_.start == TwsStart::CloseAfterStartApi) {
        session->close();
        continue;
      }
      if (options_.start == TwsStart::NoReady) continue;
      int client_id = to_int(request.field("clientId"));
      bool duplicate = false;
      std::vector<std::string> accounts;
      int next_id;
      {
        std::lock_guard lock(mutex_);
        // Another ready, live session with the same client id makes this one a duplicate only when
        // refuse_duplicate_client_ids is set. An id held across a restart is always refused.
        for (const auto& other : sessions_) {
          if (other != session && other->ready_ && other->client_id_ == client_id &&
              other->ending_ == 0) {
            duplicate = options_.refuse_duplicate_client_ids;
          }
        }
        if (std::ranges::find(held_client_ids_, client_id) != held_client_ids_.end())
          duplicate = true;
        accounts = accounts_;
        next_id = next_order_id_;
      }
      // The client gets error 326 and an orderly close, and it never becomes ready.
      if (duplicate) {
        session->send(tws_messages::error(
            -1, 326,
            "Unable to connect as the client id is already in use. Retry with a unique client id.",
            version));
        session->close();
        continue;
      }
      session->client_id_ = client_id;
      // start_mutex_ is held until ready_ is set, so the managed accounts, the next id and the
      // farm notices reach the client before any pushed message.
      std::lock_guard started(session->start_mutex_);
      session->send(tws_messages::managed_accounts(accounts));
      session->send(tws_messages::next_valid_id(next_id));
      if (options_.farm_notices) {
        session->send(
            tws_messages::error(-1, 2104, "Market data farm connection is OK:usfarm", version));
        session->send(
            tws_messages::error(-1, 2106, "HMDS data farm connection is OK:ushmds", version));
        session->send(
            tws_messages::error(-1, 2158, "Sec-def data farm connection is OK:secdefnj", version));
      }
      session->ready_ = true;
      continue;
    }
    answer(*session, request);
  }
}

// Handlers and state are copied under one lock, and replies are sent outside it, so a slow client
// does not block other sessions or the test thread.
void TwsGateway::answer(TwsSession& session, const TwsRequest& request) {
  Handler handler;
  std::vector<std::string> accounts;
  std::vector<FakePosition> positions;
  std::vector<FakeOrder> orders;
  std::vector<FakeOrderStatus> statuses;
  std::vector<FakeSummaryRow> summary;
  std::vector<FakeContract> contracts;
  {
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(request.message_id); it != handlers_.end()) handler = it->second;
    accounts = accounts_;
    positions = positions_;
    orders = orders_;
    statuses = statuses_;
    summary = summary_;
    contracts = contracts_;
  }
  if (handler) return handler(session, request);

  // The request id is 0 for requests that carry none.
  const int v = session.server_version();
  const int req_id = to_int(request.field("reqId"));
  switch (request.message_id) {
    case 17: session.send(tws_messages::managed_accounts(accounts)); break;
    case 8: {
      int id;
      {
        std::lock_guard lock(mutex_);
        id = next_order_id_;
      }
      session.send(tws_messages::next_valid_id(id));
      break;
    }
    // The time sent is a fixed value, not the clock.
    case 49: session.send(tws_messages::current_time(1744745910)); break;
    case 61:
      for (const auto& p : positions) session.send(tws_messages::position(p));
      session.send(tws_messages::position_end());
      break;
    case 5:
    case 16:
      for (const auto& o : orders) {
        session.send(tws_messages::open_order(o, v));
        // Each open order is followed by its matching statuses, then one end marker closes the
        // whole list.
        for (const auto& s : statuses) {
          // Order ids are counted per client id; a test that gives no client id names any.
          if (s.order_id == o.order_id &&
              (s.client_id == 0 || o.client_id == 0 || s.client_id == o.client_id))
            session.send(tws_messages::order_status(s));
        }
      }
      session.send(tws_messages::open_order_end());
      break;
    case 7: answer_executions(session, req_id); break;
    case 62:
      for (const auto& row : summary) session.send(tws_messages::account_summary(req_id, row));
      session.send(tws_messages::account_summary_end(req_id));
      break;
    case 9: {
      bool any = false;
      for (const auto& c : contracts) {
        // Symbols must match exactly. No match gives error 200 instead of an end marker.
        if (c.symbol == request.field("symbol")) {
          session.send(tws_messages::contract_data(req_id, c, v));
          any = true;
        }
      }
      if (any) {
        session.send(tws_messages::contract_data_end(req_id));
      } else {
        session.send(tws_messages::error(
            req_id, 200, "No security definition has been found for the request", v));
      }
      break;
    }
    case 81: {
      std::string pattern = request.field("pattern");
      // The pattern is upper-cased and then matched as a prefix, so "ms" finds "MSFT". An empty
      // pattern finds nothing, but still gets a reply with a count of 0.
      std::transform(pattern.begin(), pattern.end(), pattern.begin(), ::toupper);
      std::vector<FakeContract> found;
      for (const auto& c : contracts) {
        if (!pattern.empty() && c.symbol.rfind(pattern, 0) == 0) found.push_back(c);
      }
      session.send(tws_messages::symbol_samples(req_id, found, v));
      break;
    }
    case 3: {
      // A placeOrder that failed decoding gets error 321 with the decode text, and the book is
      // left unchanged.
      if (!request.decode_error.empty()) {
        session.send(tws_messages::error(to_int(request.field("orderId")), 321,
                                         "Error validating request: " + request.decode_error, v));
        break;
      }
      FakeOrder order;
      order.order_id = to_int(request.field("orderId"));
      order.contract.con_id = to_int(request.field("conId"));
      order.contract.symbol = request.field("symbol");
      order.contract.sec_type = request.field("secType");
      order.contract.exchange = request.field("exchange");
      order.contract.currency = request.field("currency");
      order.action = request.field("action");
      order.quantity = request.field("totalQuantity");
      order.order_type = request.field("orderType");
      order.lmt_price = request.field("lmtPrice").empty() ? "0.0" : request.field("lmtPrice");
      order.aux_price = "0.0";
      order.tif = request.field("tif");
      order.account = request.field("account");
      order.client_id = session.client_id();
      order.status = "Submitted";
      {
        std::lock_guard lock(mutex_);
        // The duplicate check runs against the live book under the lock, not the copy taken above,
        // so an order placed a moment earlier counts.
        if (refuse_duplicate_order_ids_ &&
            std::any_of(orders_.begin(), orders_.end(),
                        [&](const FakeOrder& o) { return o.order_id == order.order_id; })) {
          session.send(tws_messages::error(order.order_id, 103, "Duplicate order id", v));
          break;
        }
        // The perm id is perm_id_base_ plus the order id, so after reset_order_ids a reused order
        // id gets a perm id 1000000 higher. The next valid id only ever rises.
        order.perm_id = perm_id_base_ + order.order_id;
        orders_.push_back(order);
        next_order_id_ = std::max(next_order_id_, order.order_id + 1);
      }
      session.send(tws_messages::open_order(order, v));
      session.send(tws_messages::order_status(
          {order.order_id, "Submitted", "0", order.quantity, "0", order.perm_id, order.client_id}));
      break;
    }
    // This reads the copy of the book taken above. An id that no one placed is still confirmed as
    // cancelled. A cancel never removes the order from the book.
    case 4: {
      int order_id = to_int(request.field("orderId"));
      // Only the client that placed an order may cancel it.
      if (placed_by_another_client(orders, order_id, session.client_id()) &&
          !placed_by_client(orders, order_id, session.client_id())) {
        session.send(tws_messages::error(
            order_id, 10147,
            "OrderId " + std::to_string(order_id) + " that needs to be cancelled is not found.",
            v));
        break;
      }
      session.send(tws_messages::order_status(
          {order_id, "Cancelled", "0", "0", "0", 0, session.client_id()}));
      session.send(tws_messages::error(order_id, 202, "Order Canceled - reason:", v));
      break;
    }
    default: break;  // cancels, pnl subscriptions and the rest get no default answer
  }
}

// ---- Order endings ----------------------------------------------------------------------------

void TwsGateway::push_laid_out(const std::function<TwsFields(int server_version)>& make) {
  std::vector<std::shared_ptr<TwsSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    std::lock_guard started(s->start_mutex_);
    if (s->ready_) s->send(make(s->server_version()));
  }
}

// The refusal replaces any placeOrder handler, so refused orders never enter the book.
void TwsGateway::refuse_orders(int code, std::string text) {
  on(3, [code, text = std::move(text)](TwsSession& session, const TwsRequest& request) {
    session.send(tws_messages::error(to_int(request.field("orderId")), code, text,
                                     session.server_version()));
  });
}

// The order leaves the book first. Error 201 then goes to every ready session, not just the client
// that placed it.
void TwsGateway::reject_order(int order_id, std::string text) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(orders_, [&](const FakeOrder& o) { return o.order_id == order_id; });
  }
  push_laid_out([&](int v) { return tws_messages::error(order_id, 201, text, v); });
}

// From now on, placeOrder answers error 103 for an id already in the book.
void TwsGateway::refuse_duplicate_order_ids() {
  std::lock_guard lock(mutex_);
  refuse_duplicate_order_ids_ = true;
}

// Cancels then get only the 202 notice: no order status, and no check of who placed the order.
void TwsGateway::confirm_cancels_by_notice_only() {
  on(4, [](TwsSession& session, const TwsRequest& request) {
    session.send(tws_messages::error(to_int(request.field("orderId")), 202,
                                     "Order Canceled - reason:", session.server_version()));
  });
}

// Nothing happens for an unknown id. The order leaves the book. Every ready session gets the
// execution and an open order marked Filled, with no order status. The fill is not added to
// executions_, so a later executions request does not return it.
void TwsGateway::fill_without_status(int order_id, std::string price) {
  std::optional<FakeOrder> filled;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(orders_.begin(), orders_.end(),
                           [&](const FakeOrder& o) { return o.order_id == order_id; });
    if (it == orders_.end()) return;
    filled = *it;
    orders_.erase(it);
  }
  filled->status = "Filled";
  const std::string side = filled->action == "BUY" ? "BOT" : "SLD";
  const std::string exec_id = "0000e1a2.fill." + std::to_string(order_id);
  push_laid_out([&](int v) {
    return tws_messages::exec_details(order_id, filled->contract, exec_id, filled->account, side,
                                      filled->quantity, price, v);
  });
  push_laid_out([&](int v) { return tws_messages::open_order(*filled, v); });
}

// ---- A gateway across its clients' reconnects, and one that stops.

void TwsGateway::push_to_client(int client_id, const TwsFields& fields) {
  std::vector<std::shared_ptr<TwsSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    std::lock_guard started(s->start_mutex_);
    if (s->ready_ && s->client_id_ == client_id) s->send(fields);
  }
}

// Given a client_id, only that client's order with this id is ended. Its statuses leave the book
// as well. A fill count above 0 is recorded, so later executions requests return it. Only the
// owning client's ready sessions hear of the end, as an execution with request id -1, then the
// open order, then its status.
void TwsGateway::end_order(int order_id, std::string_view status, std::string_view filled,
                           std::string_view avg_price, std::optional<int> client_id) {
  std::optional<FakeOrder> order;
  std::optional<FakeExecution> fill;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(orders_.begin(), orders_.end(), [&](const FakeOrder& o) {
      return o.order_id == order_id && (!client_id || o.client_id == *client_id);
    });
    if (it == orders_.end()) return;
    order = *it;
    orders_.erase(it);
    std::erase_if(statuses_, [&](const FakeOrderStatus& s) {
      return s.order_id == order_id && (s.client_id == 0 || s.client_id == order->client_id);
    });
    if (to_int(std::string(filled)) > 0) {
      fill = FakeExecution{.order_id = order_id,
                           .client_id = order->client_id,
                           .perm_id = order->perm_id,
                           .contract = order->contract,
                           .exec_id = "0001f4e8." + std::to_string(order_id) + ".01.01",
                           .account = order->account,
                           .side = order->action == "BUY" ? "BOT" : "SLD",
                           .shares = std::string(filled),
                           .price = std::string(avg_price),
                           .cum_qty = std::string(filled),
                           .avg_price = std::string(avg_price)};
      executions_.push_back(*fill);
    }
  }
  order->status = std::string(status);
  std::vector<std::shared_ptr<TwsSession>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
  for (auto& s : sessions) {
    std::lock_guard started(s->start_mutex_);
    if (!s->ready_ || s->client_id_ != order->client_id) continue;
    const int v = s->server_version();
    if (fill) s->send(tws_messages::execution(-1, *fill, v));
    s->send(tws_messages::open_order(*order, v));
    // The remaining quantity is "0" after a fill, and the full order quantity otherwise.
    s->send(tws_messages::order_status({order_id, std::string(status), std::string(filled),
                                        fill ? "0" : order->quantity, std::string(avg_price),
                                        order->perm_id, order->client_id}));
  }
}

// This adds to the book without any message, so clients see the order only in later open-order
// answers.
void TwsGateway::add_order(FakeOrder order, std::optional<FakeOrderStatus> status) {
  std::lock_guard lock(mutex_);
  orders_.push_back(std::move(order));
  if (status) statuses_.push_back(std::move(*status));
}

// Held ids are those of ready, live sessions. Reconnects with them are refused with 326 until
// release_client_ids.
void TwsGateway::restart(bool hold_client_ids) {
  {
    std::lock_guard lock(mutex_);
    if (hold_client_ids) {
      for (const auto& s : sessions_) {
        if (s->ready_ && s->ending_ == 0) held_client_ids_.push_back(s->client_id_);
      }
    }
  }
  close_sessions();
}

void TwsGateway::release_client_ids() {
  std::lock_guard lock(mutex_);
  held_client_ids_.clear();
}

// Raising the perm id base keeps perm ids distinct when order ids start over.
void TwsGateway::reset_order_ids(int next) {
  std::lock_guard lock(mutex_);
  next_order_id_ = next;
  perm_id_base_ += 1000000;
}

void TwsGateway::add_execution(FakeExecution fill) {
  std::lock_guard lock(mutex_);
  executions_.push_back(std::move(fill));
}

std::vector<FakeExecution> TwsGateway::executions() const {
  std::lock_guard lock(mutex_);
  return executions_;
}

// Error 1300 goes out to every ready session before the orderly close.
void TwsGateway::drop_for_port_change(int new_port) {
  const std::string text =
      "TWS socket port has been reset and this connection is being dropped. Please reconnect on "
      "the new port - " +
      std::to_string(new_port);
  push_laid_out([&](int v) { return tws_messages::error(-1, 1300, text, v); });
  close_sessions();
}

// The flag is also stored on the gateway, so sessions accepted later start frozen. While frozen, a
// session neither reads nor sends: its sends are dropped, not held.
void TwsGateway::freeze() {
  std::lock_guard lock(mutex_);
  frozen_ = true;
  for (auto& s : sessions_) s->frozen_ = true;
}

void TwsGateway::thaw() {
  std::lock_guard lock(mutex_);
  frozen_ = false;
  for (auto& s : sessions_) s->frozen_ = false;
}

// Only fills of this session's client id are sent, and the end marker follows even when there are
// none.
void TwsGateway::answer_executions(TwsSession& session, int req_id) {
  std::vector<FakeExecution> fills = executions();
  for (const auto& fill : fills) {
    if (fill.client_id == session.client_id())
      session.send(tws_messages::execution(req_id, fill, session.server_version()));
  }
  session.send(tws_messages::execution_end(req_id));
}

}  // namespace orvantix::fakes
