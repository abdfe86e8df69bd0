// Symbol search, instrument information and quote subscription on DXtrade: readers and bodies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/broker_error.hpp"
#include "core/records.hpp"

namespace orvantix::dxtrade {

// The suggestions of a search reply, in the reply's order. A missing "suggests" gives an empty
// list; a "suggests" that is not an array (null included), a value of the wrong kind or a key
// given twice anywhere fails with the reader's text, ending " at line {} column {}".
std::expected<std::vector<core::DxTradeSuggest>, std::string> read_suggest_response(
    std::string_view text);

// {"instruments":[...symbols]}
std::string instrument_subscription_body(const std::vector<std::string>& symbols);
// {"symbolsToAdd":[...symbols],"symbolsToRemove":[]}
std::string market_data_subscription_body(const std::vector<std::string>& symbols);

}  // namespace orvantix::dxtrade
