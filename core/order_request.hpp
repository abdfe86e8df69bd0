// One order as the trader asked for it: the record the command layer builds from the page's
// texts and both back ends take.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvantix::core {

enum class OrderSide { Buy, Sell };
enum class OrderType { Market, Limit, Stop, StopLimit };
enum class TimeInForce { Day, Gtc, Ioc };

// The words the page and the servers use for each value.
constexpr std::string_view order_word(OrderSide side) {
  return side == OrderSide::Buy ? "BUY" : "SELL";
}
constexpr std::string_view order_word(OrderType type) {
  switch (type) {
    case OrderType::Market: return "MARKET";
    case OrderType::Limit: return "LIMIT";
    case OrderType::Stop: return "STOP";
    case OrderType::StopLimit: return "STOP_LIMIT";
  }
  return "MARKET";
}
constexpr std::string_view order_word(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::Day: return "DAY";
    case TimeInForce::Gtc: return "GTC";
    case TimeInForce::Ioc: return "IOC";
  }
  return "DAY";
}

// Every value of each, for reading a word.
inline constexpr std::array kOrderSides{OrderSide::Buy, OrderSide::Sell};
inline constexpr std::array kOrderTypes{OrderType::Market, OrderType::Limit, OrderType::Stop,
                                        OrderType::StopLimit};
inline constexpr std::array kTimesInForce{TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc};
constexpr const auto& every_value(OrderSide) { return kOrderSides; }
constexpr const auto& every_value(OrderType) { return kOrderTypes; }
constexpr const auto& every_value(TimeInForce) { return kTimesInForce; }

// A side, order type or time in force as the page sent it: the value its word names exactly
// (upper case, nothing trimmed), or none. The word itself is kept because a back end refuses
// an unknown one in its own words, and DXtrade passes the type and time in force it was given
// to its server, which knows more of them than this program does.
template <class E>
struct OrderWord {
  OrderWord() : OrderWord(E{}) {}
  OrderWord(E known) : text(order_word(known)), value(known) {}
  OrderWord(std::string word) : text(std::move(word)), value(read(text)) {}
  OrderWord(const char* word) : OrderWord(std::string(word)) {}

  std::string text;
  std::optional<E> value;

  bool is(E known) const { return value == known; }
  bool operator==(const OrderWord&) const = default;

 private:
  static std::optional<E> read(std::string_view word) {
    for (E known : every_value(E{})) {
      if (order_word(known) == word) return known;
    }
    return std::nullopt;
  }
};

// The fields in the order the page's "place_order" command gives them; the position effect
// and the instrument id are DXtrade's, and the IBKR back end leaves them unread.
struct OrderRequest {
  std::string symbol;
  OrderWord<OrderSide> side;
  OrderWord<OrderType> order_type;
  double quantity = 0;
  std::optional<double> price;
  OrderWord<TimeInForce> time_in_force;
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;

  bool operator==(const OrderRequest&) const = default;
};

}  // namespace orvantix::core
