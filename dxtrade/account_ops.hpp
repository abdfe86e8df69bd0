// Account switch and the short-locate calls of DXtrade.
#pragma once

#include <string>
#include <string_view>

#include "core/broker_error.hpp"
#include "dxtrade/cookies.hpp"
#include "dxtrade/http_agent.hpp"

namespace orvantix::dxtrade {

// The server's answer to an account switch.
struct SwitchAnswer {
  long status = 0;
  std::string url;   // the URL that answered
  std::string body;  // as text; empty when it could not be read
  // A redirect that would have sent the switch again: the server did not take it here.
  bool redirect_not_followed = false;

  bool refused() const { return status >= 400 || redirect_not_followed; }
};

// POST "{base_url}/api/accounts/switch?accountId={id}" with the switch header set and no
// body, sent once. The answer's cookies are captured whatever its status; an error status
// also writes the "[auth]" line. Only a request that got no answer fails here, with the
// account switch's unanswered_change_error: the open goes on after a refused switch, while
// Broker::switch_account turns the refusal into its error.
core::BrokerResult<SwitchAnswer> switch_account_request(const HttpAgent& agent,
                                                        std::string_view base_url,
                                                        std::string_view csrf_token,
                                                        std::string_view account_id,
                                                        SessionCookies& cookies);

}  // namespace orvantix::dxtrade
