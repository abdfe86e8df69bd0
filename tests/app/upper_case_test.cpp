// The one upper-casing every symbol look-up uses: full Unicode mapping, root locale.
#include "app/upper_case.hpp"

#include <gtest/gtest.h>

namespace orvantix::app {
namespace {

TEST(UpperCase, FullMappingInTheRootLocale) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"aapl", "AAPL"},
      {"brk.b", "BRK.B"},
      {"  msft ", "  MSFT "},  // nothing trimmed
      {"stra\xc3\x9f"
       "e",
       "STRASSE"},                                               // ß becomes two letters
      {"istanbul", "ISTANBUL"},                                  // no Turkish dotted capital I
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},                // été
      {"\xd0\xb3\xd0\xb0\xd0\xb7", "\xd0\x93\xd0\x90\xd0\x97"},  // Cyrillic газ
      {"\xef\xac\x81", "FI"},                                    // the ligature ﬁ
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(upper_case(c.input), c.expected);
  }
}

}  // namespace
}  // namespace orvantix::app
