// The decision that ends an IBKR order, from a record or an error of TWS about it.
#include "ibkr/order_end.hpp"

#include "core/records.hpp"

namespace orvantix::ibkr {

namespace {

constexpr int kRejected = 201;
constexpr int kCancelled = 202;

// The status an error gives the order it names, when it ends the order.
std::optional<std::string> ending_of(const tws::TwsMessage& error, bool acknowledged) {
  if (error.code == kRejected) return "REJECTED";
  if (error.code == kCancelled) return "CANCELLED";
  // Once TWS has acknowledged the order, its refusals answer a later request about it (a
  // cancel sent too fast or too late), and the order lives on.
  if (acknowledged || ibkr_order_warning(error.code)) return std::nullopt;
  return "REJECTED";
}

}  // namespace

bool ibkr_order_warning(int code) {
  constexpr int kOrderMessageWarning = 399;
  constexpr int kShortSaleLocating = 404;
  constexpr int kOutsideHoursIgnored = 2109;
  constexpr int kTifSetByPreset = 10349;
  constexpr int kWarningsFirst = 2100;
  constexpr int kWarningsLast = 2169;
  if (code >= kWarningsFirst && code <= kWarningsLast) return true;  // 2109 among them
  return code == kOrderMessageWarning || code == kShortSaleLocating ||
         code == kOutsideHoursIgnored || code == kTifSetByPreset;
}

OrderCourse ibkr_order_course(OrderCourse known, const OrderNews& news) {
  if (const auto* reported = std::get_if<OrderReported>(&news)) {
    known.acknowledged = true;
    if (known.end && known.end->before_acknowledgement) known.end.reset();
    if (!known.end && core::is_final_status(reported->status)) {
      known.end = OrderEnd{.status = reported->status};
    }
    return known;
  }
  const auto& error = std::get<tws::TwsMessage>(news);
  auto status = ending_of(error, known.acknowledged);
  if (!status) return known;
  if (known.end) {
    // TWS's reason often follows the record that ended the order; nothing explains a fill.
    if (!known.end->error && known.end->status != "FILLED") known.end->error = error;
    return known;
  }
  known.end =
      OrderEnd{.status = *status, .error = error, .before_acknowledgement = !known.acknowledged};
  return known;
}

}  // namespace orvantix::ibkr
