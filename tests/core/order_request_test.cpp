// How the page's words for side, order type and time in force are read into an order.
#include "core/order_request.hpp"

#include <gtest/gtest.h>

namespace orvantix::core {
namespace {

template <class E>
void expect_every_word_reads_back(const char* what) {
  for (E known : every_value(E{})) {
    const OrderWord<E> word{std::string(order_word(known))};
    SCOPED_TRACE(std::string(what) + " " + word.text);
    EXPECT_EQ(word.value, known);
    EXPECT_EQ(OrderWord<E>(known), word);
  }
}

TEST(OrderWord, EachValueIsReadFromTheWordItIsSentAs) {
  expect_every_word_reads_back<OrderSide>("side");
  expect_every_word_reads_back<OrderType>("type");
  expect_every_word_reads_back<TimeInForce>("tif");
}

// Only the exact word names a value: the back ends refuse the rest in their own words, which
// quote the word as it was sent.
TEST(OrderWord, ANearMissNamesNothingAndIsKeptAsSent) {
  for (const char* text : {"buy", "Sell", " BUY", "BUY ", "", "SELL_SHORT"}) {
    const OrderWord<OrderSide> word(text);
    EXPECT_FALSE(word.value) << text;
    EXPECT_EQ(word.text, text);
  }
  for (const char* text : {"market", "STOPLIMIT", "STOP LIMIT", "TRAILING_STOP"}) {
    EXPECT_FALSE(OrderWord<OrderType>(text).value) << text;
  }
  for (const char* text : {"gtc", "GTD", "FOK"})
    EXPECT_FALSE(OrderWord<TimeInForce>(text).value) << text;
}

}  // namespace
}  // namespace orvantix::core
