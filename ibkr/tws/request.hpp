// The one way a request that waits for its whole answer runs: register, send, collect, cancel,
// release.
#pragma once

#include <functional>
#include <string_view>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/routing.hpp"
#include "ibkr/tws/types.hpp"
#include "ibkr/tws/wire.hpp"

namespace orvantix::ibkr::tws {

// What differs between the requests.
struct Request {
  std::string_view name;  // as the time-out texts name it: "positions", "symbol search"
  Fields message;         // what goes out
  // Sent after the answer is in or given up, while the connection is up: the cancel of a
  // subscription TWS would otherwise keep streaming. Empty for none.
  Fields cancel = {};
};

// Reads the answer one message at a time: true once it is whole, false for more to come, or
// an error that ends the request.
using AnswerHandler = std::function<ClientResult<bool>(Incoming&)>;

// Runs a request whose answers carry no id: waits its turn for the kind's slot, sends, hands
// every message routed to the slot to `handle` until the answer is whole, sends the cancel,
// and frees the slot, fencing it off when something of this request may still come. The
// turn and the answer together get the connection's request time limit.
ClientResult<void> run_request(Connection& connection, Slot slot, const Request& request,
                               const AnswerHandler& handle);

// The same for a request whose answers carry `req_id`; requests of this kind run side by side.
ClientResult<void> run_request(Connection& connection, int req_id, const Request& request,
                               const AnswerHandler& handle);

}  // namespace orvantix::ibkr::tws
