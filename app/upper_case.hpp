// Upper-casing symbols the way every command that looks one up does it.
#pragma once

#include <string>
#include <string_view>

namespace orvantix::app {

// The full Unicode upper-case mapping in the root locale: every script, one character may
// become several ("ß" gives "SS"), and no language's special rules ("i" gives "I", never the
// Turkish dotted capital). Nothing is trimmed. Bytes that are not UTF-8 become U+FFFD.
std::string upper_case(std::string_view text);

}  // namespace orvantix::app
