// What ends an IBKR order: one pure decision from what is known of the order and TWS's newest
// word on it, which the order stream and the placement's wait both follow.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ibkr/tws/types.hpp"

namespace orvantix::ibkr {

// How an order ended.
struct OrderEnd {
  std::string status;  // "FILLED", "CANCELLED" or "REJECTED"
  // TWS's error that ended it, or that told why after a record had ended it; none when only
  // its records speak.
  std::optional<tws::TwsMessage> error;
  // Given by an error before TWS acknowledged the order: a record of the order arriving after
  // it proves the order live after all.
  bool before_acknowledgement = false;

  bool operator==(const OrderEnd&) const = default;
};

// What is known of one order on its way to its end.
struct OrderCourse {
  // TWS has reported the order (an open-order record or a status): from then on a refusal
  // that names its id answers a later request about it, not the order.
  bool acknowledged = false;
  // The first end it was given; none while it may still work.
  std::optional<OrderEnd> end;

  bool operator==(const OrderCourse&) const = default;
};

// A record of the order: its status in the system's words as its records now show it
// ("WORKING", "FILLED", "REJECTED" for TWS's Inactive, ...).
struct OrderReported {
  std::string status;
};

// TWS's newest word on one order: one of its records, or an error naming its id.
using OrderNews = std::variant<OrderReported, tws::TwsMessage>;

// The order's course after `news`. A record acknowledges the order, undoes an end given before
// its acknowledgement, and ends the order when its status is final. An error ends it by 201
// (REJECTED) or 202 (CANCELLED); before the acknowledgement every other error ends it as
// REJECTED too, as TWS refuses a placement with many codes and then says nothing more of it,
// unless the code is one of TWS's warnings about an order that goes on
// (ibkr_order_warning). The first end stands: a later record or error never replaces it, and
// a fill is never undone; an error that would have ended it is kept as the reason of a refusal
// or cancel its records gave without one. Pure.
OrderCourse ibkr_order_course(OrderCourse known, const OrderNews& news);

// True for TWS's codes that warn about an order and leave it going: 399 (order message
// warning), 404 (shares for a short sale not yet available: held while they are located), 2109
// (outside-hours attribute ignored), 10349 (time in force set by the order preset) and TWS's
// warning range 2100 to 2169. Pure.
bool ibkr_order_warning(int code);

}  // namespace orvantix::ibkr
