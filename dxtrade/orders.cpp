// Placing, cancelling and closing orders on DXtrade, and asking for the order history.
#include "dxtrade/orders.hpp"

#include <sys/random.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/diagnostics.hpp"
#include "core/json_text.hpp"
#include "core/text_cut.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/json_value_text.hpp"
#include "dxtrade/rest_call.hpp"

namespace orvantix::dxtrade {
namespace {

// Every refusal from check_order goes through here, so each one carries the "Order not sent: "
// prefix before its reason and comes back as an HTTP-kind broker error, even though nothing
// reached the network.
core::BrokerError refused(std::string reason) {
  return core::BrokerError::http(fmt::format("Order not sent: {}", reason));
}

// This is used for the limit price and for quantities that are zero or not whole, so those fields
// keep their float form.
core::JsonValue float_value(double value) {
  // nlohmann keeps a double as a float even when it is whole, so 12 is written 12.0.
  return core::JsonValue(value);
}

}  // namespace

bool order_type_takes_limit_price(const core::OrderWord<core::OrderType>& order_type) {
  return order_type.is(core::OrderType::Limit) || order_type.is(core::OrderType::StopLimit);
}

// The checks run in a fixed order, and only the first failing reason is returned. For example, a
// ticket with no side and a quantity of 0 reports only the side. The account comes last, so a
// faulty ticket is still described even when no account is active.
core::BrokerResult<void> check_order(const core::OrderRequest& ticket,
                                     const std::optional<std::string>& account_id) {
  if (!ticket.side.value) {
    return std::unexpected(
        refused(fmt::format("side must be \"BUY\" or \"SELL\", not {:?}", ticket.side.text)));
  }
  // NaN and both infinities fail isfinite; -0.0 fails the "<= 0" test, so a signed zero is refused
  // too.
  if (!std::isfinite(ticket.quantity) || ticket.quantity <= 0) {
    return std::unexpected(
        refused(fmt::format("quantity must be a number above 0, not {}", ticket.quantity)));
  }
  // A price given with any other order type is not checked here, and order_body leaves it out of
  // the body as well.
  if (order_type_takes_limit_price(ticket.order_type)) {
    if (!ticket.price) {
      return std::unexpected(
          refused(fmt::format("a {} order needs a limit price", ticket.order_type.text)));
    }
    if (!std::isfinite(*ticket.price) || *ticket.price <= 0) {
      return std::unexpected(
          refused(fmt::format("limit price must be a number above 0, not {}", *ticket.price)));
    }
  }
  if (!account_id || account_id->empty()) return std::unexpected(refused("no account is active"));
  return {};
}

// Only the side sets the sign; the sign of the input is dropped. For example, -3 with BUY gives
// the integer 3, and 2.5 with SELL gives the float -2.5. Zero returns early so that SELL keeps
// -0.0 as a float rather than turning it into the integer 0.
core::JsonValue signed_quantity(double quantity, const core::OrderWord<core::OrderSide>& side) {
  double magnitude = std::fabs(quantity);
  double value = side.is(core::OrderSide::Sell) ? -magnitude : magnitude;
  if (quantity == 0) return float_value(value);
  if (std::isfinite(value) && std::trunc(value) == value) {
    // 2^63 is one past the int64 maximum, so anything at or above it clamps to max. -2^63 itself
    // fits, so only values below it clamp to min. Values in between cast exactly because they are
    // whole.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
  }
  return float_value(value);
}

// Traced cases: "+12" gives 12, "-5" gives -5, "++1" and "+-5" are refused by the test below,
// "12a" is refused by the end check, and a 20-digit number fails from_chars as out of range.
std::optional<std::int64_t> instrument_id_number(std::string_view id) {
  // from_chars takes a leading "-" but not "+"; a "+" must still be followed by digits.
  std::string_view digits = id.starts_with('+') ? id.substr(1) : id;
  if (digits.empty() || digits.front() == '+' || (id.starts_with('+') && digits.front() == '-')) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// An instrument id that does not parse as a number is simply left out of the leg rather than
// refusing the order. The side and type are written as the caller's text, and positionEffect falls
// back to "OPENING".
std::string order_body(const core::OrderRequest& ticket, std::string_view account_id,
                       std::string_view request_id, const std::optional<std::string>& route) {
  core::JsonValue leg = core::JsonValue::object();
  if (ticket.instrument_id) {
    if (auto number = instrument_id_number(*ticket.instrument_id)) leg["instrumentId"] = *number;
  }
  leg["positionEffect"] = ticket.position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = ticket.symbol;

  core::JsonValue body = core::JsonValue::object();
  body["accountId"] = account_id;
  body["directExchange"] = false;
  body["legs"] = core::JsonValue::array({std::move(leg)});
  // Both conditions must hold: a price on a MARKET ticket, or a LIMIT ticket without one, writes
  // no limitPrice.
  if (ticket.price && order_type_takes_limit_price(ticket.order_type)) {
    body["limitPrice"] = float_value(*ticket.price);
  }
  body["orderSide"] = ticket.side.text;
  body["orderType"] = ticket.order_type.text;
  body["quantity"] = signed_quantity(ticket.quantity, ticket.side);
  body["requestId"] = request_id;
  if (route) body["route"] = *route;
  body["timeInForce"] = ticket.time_in_force.text;
  // The JSON object keeps its keys in byte order, which is the order the server expects.
  return compact_json_text(body);
}

std::string close_position_body(std::string_view account_id, std::string_view position_code,
                                std::string_view symbol, std::string_view request_id) {
  // The fixed key order of this body happens to be byte order as well, so the sorted JSON
  // object writes it as it must be.
  core::JsonValue key = {
      {"accountId", account_id}, {"positionCode", position_code}, {"symbol", symbol}};
  core::JsonValue body = {{"positionKey", std::move(key)}, {"requestId", request_id}};
  return compact_json_text(body);
}

// The loop takes short reads and retries on EINTR. On any other error, the fallback overwrites all
// 16 bytes, including any already filled, before the version bits are set.
UuidBytes random_uuid_v4() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // No getrandom (very old kernels): the library's non-deterministic source.
      std::random_device device;
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
      break;
    }
  }
  // The high nibble of byte 6 becomes 4 (version 4), and the top two bits of byte 8 become 10 (the
  // standard variant).
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

// A hyphen goes before bytes 4, 6, 8 and 10, which gives byte groups of 4, 2, 2, 2 and 6. Each
// byte is two zero-padded lower-case hex digits, 36 characters in all.
std::string uuid_text(const UuidBytes& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

// Sixteen shifts of 8 bits fill exactly 128 bits, so no byte is lost. The result always lies in
// 1000..9999: a number of 9000 gives 0 + 1000 = 1000, and 8999 gives 9999.
int request_number(const UuidBytes& uuid) {
  unsigned __int128 number = 0;
  for (auto byte : uuid) number = (number << 8) | byte;
  return static_cast<int>(number % 9000) + 1000;
}

// With a repeated "orderId", the last one counts. A float or any other kind of value yields none,
// so "orderId": 12.5 is not taken.
std::optional<std::string> answered_order_id(std::string_view answer) {
  auto parsed = core::parse_json_text(answer, core::RepeatedKey::KeepLast);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("orderId");
  if (id == parsed->end() || !(id->is_string() || id->is_number_integer())) return std::nullopt;
  return json_value_text(*id);
}

// Each call draws a fresh UUID, so the number part differs from order to order, while tracking_id
// is appended as it stands.
std::string order_request_id(std::string_view tracking_id) {
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid_v4()), tracking_id);
}

// Two independent UUIDs are drawn: the first only feeds the four-digit number, and the second is
// written whole.
std::string close_request_id() {
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid_v4()),
                     uuid_text(random_uuid_v4()));
}

// check_order has already refused a missing or empty account, so *account below has a value. The
// body is built once and sent twice, first to the pre-check and then as the order.
core::BrokerResult<core::PlacedOrder> DxTradeBroker::place_order(const core::OrderRequest& ticket) {
  std::optional<std::string> account = active_account();
  if (auto checked = check_order(ticket, account); !checked)
    return std::unexpected(checked.error());

  std::string request_id = order_request_id(tracking_id_);
  std::string body = order_body(ticket, *account, request_id, order_route_);
  HeaderList headers = xhr_headers();  // one list for both requests: the same Cookie value
  core::diag("[order] payload: {}", body);

  // The pre-check only informs the log, and the order request decides the answer; but a
  // server that holds the pre-check past its limit would take the order at a later market than
  // the trader saw, if at all, so then the order stays unsent. The pre-check changes nothing:
  // it may reuse a connection, and libcurl may send it again on a fresh one.
  std::string precheck_url = rest_url(base_url_, "/api/prospectiveMetrics/orders/single");
  core::diag("[order] POST {} (pre-check)", precheck_url);
  HttpResult precheck = agent_->send({.method = "POST",
                                      .url = precheck_url,
                                      .headers = headers,
                                      .body = body,
                                      .repeat = Repeat::Safe,
                                      .time_limit = clocks_.precheck_limit});
  // Only a timed-out pre-check stops the order. Any other failure is only logged below, and the
  // order still goes out.
  if (!precheck && precheck.error().timed_out) {
    core::diag("[order] pre-check failed (order not sent): {}", failure_text(precheck));
    return std::unexpected(
        core::BrokerError::http("No answer from the server; the order was not sent"));
  }
  if (call_failed(precheck)) {
    core::diag("[order] pre-check failed (continuing): {}", failure_text(precheck));
  } else {
    core::diag("[order] pre-check response: {}",
               core::cut_chars(answer_text_or_empty(precheck), 500));
  }

  std::string order_url = rest_url(base_url_, "/api/orders/single");
  core::diag("[order] POST {} (order)", order_url);
  // Headers and body are moved here because the pre-check is done with them. Repeat::Never,
  // together with its own connect limit, means the order is not sent again.
  auto answer = change_answer_text(BrokerChange::Order,
                                   agent_->send({.method = "POST",
                                                 .url = order_url,
                                                 .headers = std::move(headers),
                                                 .body = std::move(body),
                                                 .repeat = Repeat::Never,
                                                 .time_limit = clocks_.order_limit,
                                                 .connect_limit = clocks_.order_connect_limit}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A missing order id is not an error: PlacedOrder still carries the raw answer and the request
  // id.
  std::optional<std::string> order_id = answered_order_id(*answer);
  return core::PlacedOrder(std::move(*answer), std::move(order_id), std::move(request_id));
}

// Both ids travel as query parameters of a DELETE with no body. The call is Repeat::Never, and its
// answer text or error comes from change_answer_text.
core::BrokerResult<std::string> DxTradeBroker::cancel_order(const std::string& account_id,
                                                            const std::string& order_chain_id) {
  std::string url = rest_url(base_url_, "/api/orders/cancel",
                             {{"accountId", account_id}, {"orderChainId", order_chain_id}});
  return change_answer_text(BrokerChange::Cancel, agent_->send({"DELETE", url, xhr_headers(),
                                                                std::nullopt, Repeat::Never}));
}

// The account is always the active one, never one passed by the caller, and each call draws a new
// request id.
core::BrokerResult<std::string> DxTradeBroker::close_position(const std::string& position_code,
                                                              const std::string& symbol) {
  // A closing order without an account would leave the server to guess whose position it is.
  std::optional<std::string> account = active_account();
  if (!account || account->empty()) {
    return std::unexpected(core::BrokerError::http("Position not closed: no account is active"));
  }
  std::string body = close_position_body(*account, position_code, symbol, close_request_id());
  std::string url = rest_url(base_url_, "/api/positions/close");
  return change_answer_text(
      BrokerChange::ClosePosition,
      agent_->send({"POST", url, xhr_headers(), std::move(body), Repeat::Never}));
}

// This always returns success. A failed request is only logged, since the orders themselves arrive
// on the stream, and the body is sent as an empty string rather than none.
core::BrokerResult<void> DxTradeBroker::request_order_history(std::int64_t from_ms,
                                                              std::int64_t to_ms) {
  std::string from = std::to_string(from_ms);
  std::string to = std::to_string(to_ms);
  std::string url =
      rest_url(base_url_, "/api/orders/historyToOrders", {{"from", from}, {"to", to}});
  core::debug_log("[orders] POST {}", url);
  // Asking twice only streams the history twice.
  HttpResult result = agent_->send({"POST", url, xhr_headers(), std::string(), Repeat::Safe});
  // The orders arrive on the stream; a refusal here only costs the history.
  if (call_failed(result)) {
    core::debug_log("[orders] historyToOrders failed: {}", failure_text(result));
  } else {
    core::debug_log("[orders] historyToOrders request accepted");
  }
  return {};
}

}  // namespace orvantix::dxtrade
