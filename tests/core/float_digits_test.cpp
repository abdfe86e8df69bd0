// Shortest round-trip digits and their plain layout.
#include "core/float_digits.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

// FloatDigits holds a sign flag, the significant digits, and the number of digits before the
// decimal point. The value equals 0.digits × 10^point. For example, 100.0 is "1" with point 3,
// 0.05 is "5" with point -1, and 5e-324 is "5" with point -323.
TEST(ShortestDigits, DigitsAndPoint) {
  struct Case {
    double value;
    FloatDigits expected;
  };
  // -0.0 keeps its sign. 0.1 + 0.2 needs all 17 digits, because no shorter digit string reads back
  // as the same double.
  const Case cases[] = {
      {0.0, {false, "0", 1}},       {-0.0, {true, "0", 1}},
      {100.0, {false, "1", 3}},     {0.05, {false, "5", -1}},
      {1.5, {false, "15", 1}},      {-123.456, {true, "123456", 3}},
      {1e16, {false, "1", 17}},     {0.1 + 0.2, {false, "30000000000000004", 0}},
      {5e-324, {false, "5", -323}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shortest_digits(c.value), c.expected);
  }
}

// For NaN and both infinities the result tests false, so there are no digits to lay out.
TEST(ShortestDigits, NotFiniteHasNone) {
  EXPECT_FALSE(shortest_digits(std::nan("")));
  EXPECT_FALSE(shortest_digits(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(shortest_digits(-std::numeric_limits<double>::infinity()));
}

// plain_decimal never uses an exponent. Its cases show that 1e20 is written with all 20 zeros and
// that whole numbers get ".0". Small values get leading zeros, as in 1.5e-6 becoming 0.0000015.
TEST(PlainDecimal, AlwaysHasAPointAndAFractionDigit) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},
      {100.0, "100.0"},     {0.05, "0.05"},
      {0.00001, "0.00001"}, {1.5e-6, "0.0000015"},
      {123.456, "123.456"}, {1e20, "100000000000000000000.0"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(plain_decimal(*shortest_digits(c.value)), c.expected);
  }
}

}  // namespace
}  // namespace orvantix::core
