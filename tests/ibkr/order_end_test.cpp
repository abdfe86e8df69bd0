// Tests of the decision that ends an IBKR order, from what is known of it and TWS's newest word.
#include "ibkr/order_end.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvantix::ibkr {
namespace {

// Builds a TWS error message with id 40, the given code and optional text. The course under test
// is fed it as news about the order.
tws::TwsMessage error(int code, const char* text = "") {
  return tws::TwsMessage{.id = 40, .code = code, .text = text};
}

// Nothing known yet: not acknowledged and no end.
OrderCourse unknown() { return {}; }
OrderCourse acknowledged() { return {.acknowledged = true}; }
// acknowledged is the negation of before_acknowledgement, so an end given before acknowledgement
// always comes with acknowledged false. That is the pairing the random test checks.
OrderCourse ended(const char* status, std::optional<tws::TwsMessage> by = std::nullopt,
                  bool before_acknowledgement = false) {
  return {.acknowledged = !before_acknowledgement,
          .end = OrderEnd{
              .status = status, .error = by, .before_acknowledgement = before_acknowledgement}};
}
// A REJECTED end carrying the error, given before TWS acknowledged the order.
OrderCourse refused_unacknowledged(int code) { return ended("REJECTED", error(code), true); }

TEST(IbkrOrderCourse, WhatEachWordOfTwsDoesToWhatIsKnown) {
  const auto read_only =
      error(321,
            "Error validating request:-'bN' : cause - The API interface is currently in Read-Only "
            "mode.");
  // Each case feeds one piece of news to ibkr_order_course on top of the known course and compares
  // the whole result.
  struct Case {
    const char* name;
    OrderCourse known;
    OrderNews news;
    OrderCourse expected;
  } cases[] = {
      // Before TWS acknowledged it, an error naming the order refuses it, unless it warns.
      {"read-only API", unknown(), read_only, ended("REJECTED", read_only, true)},
      {"size below the minimum", unknown(), error(388), refused_unacknowledged(388)},
      {"pacing", unknown(), error(100), refused_unacknowledged(100)},
      {"duplicate id", unknown(), error(103), refused_unacknowledged(103)},
      {"price off the tick grid", unknown(), error(110), refused_unacknowledged(110)},
      {"no such contract", unknown(), error(200), refused_unacknowledged(200)},
      {"a code no list names", unknown(), error(12345), refused_unacknowledged(12345)},
      {"past the warning range", unknown(), error(2170), refused_unacknowledged(2170)},
      {"rejected", unknown(), error(201), refused_unacknowledged(201)},
      {"cancelled", unknown(), error(202), ended("CANCELLED", error(202), true)},
      {"order message warning", unknown(), error(399), unknown()},
      {"short-sale shares being located", unknown(), error(404), unknown()},
      {"outside-hours attribute ignored", unknown(), error(2109), unknown()},
      {"time in force set by the preset", unknown(), error(10349), unknown()},
      {"first of the warning range", unknown(), error(2100), unknown()},
      {"last of the warning range", unknown(), error(2169), unknown()},
      // Once acknowledged, only 201 and 202 end it: the rest answer a later request.
      {"validation after the acknowledgement", acknowledged(), read_only, acknowledged()},
      {"pacing after the acknowledgement", acknowledged(), error(100), acknowledged()},
      {"not cancellable", acknowledged(), error(10148), acknowledged()},
      {"rejected after the acknowledgement", acknowledged(), error(201),
       ended("REJECTED", error(201))},
      {"cancelled after the acknowledgement", acknowledged(), error(202),
       ended("CANCELLED", error(202))},
      // Records.
      {"working", unknown(), OrderReported{"WORKING"}, acknowledged()},
      {"pending", unknown(), OrderReported{"PENDING"}, acknowledged()},
      {"filled at once", unknown(), OrderReported{"FILLED"}, ended("FILLED")},
      {"inactive", unknown(), OrderReported{"REJECTED"}, ended("REJECTED")},
      {"the reason after an inactive record", ended("REJECTED"), error(201, "no permissions"),
       ended("REJECTED", error(201, "no permissions"))},
      {"a warning after an inactive record", ended("REJECTED"), error(399), ended("REJECTED")},
      {"a second reason", ended("REJECTED", error(201, "first")), error(202),
       ended("REJECTED", error(201, "first"))},
      {"nothing explains a fill", ended("FILLED"), error(202), ended("FILLED")},
      // A record after a refusal before the acknowledgement: the order is live after all.
      {"live after its refusal", refused_unacknowledged(321), OrderReported{"WORKING"},
       acknowledged()},
      {"cancelled after its refusal", refused_unacknowledged(110), OrderReported{"CANCELLED"},
       ended("CANCELLED")},
      // The first end stands.
      {"an older record after a rejection", ended("REJECTED", error(201)), OrderReported{"WORKING"},
       ended("REJECTED", error(201))},
      {"a fill after a cancel", ended("CANCELLED"), OrderReported{"FILLED"}, ended("CANCELLED")},
      {"a cancel after a fill", ended("FILLED"), OrderReported{"CANCELLED"}, ended("FILLED")},
  };
  // Before acknowledgement, any error rejects except 202, which cancels, and the warnings 399,
  // 404, 2109, 10349 and 2100 through 2169, which leave the course as it was. Error 2170 already
  // lies past that range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ibkr_order_course(c.known, c.news), c.expected);
  }
}

// Whatever TWS says in whatever order: a fill stays a fill, an end given after the
// acknowledgement never changes, and an order TWS has reported stays acknowledged.
TEST(IbkrOrderCourse, RandomSequencesKeepTheFirstEndAfterTheAcknowledgement) {
  // The words mix records with errors: final and refusing codes, warnings, and codes that only
  // refuse before acknowledgement.
  const std::vector<OrderNews> words = {
      OrderReported{"PENDING"},
      OrderReported{"WORKING"},
      OrderReported{"FILLED"},
      OrderReported{"REJECTED"},
      OrderReported{"CANCELLED"},
      error(201),
      error(202),
      error(321),
      error(399),
      error(2109),
      error(110),
      error(10148),
  };
  // The fixed seed 54 makes the 500 runs of 12 steps the same on every run, so a failure can be
  // reproduced.
  std::mt19937 random(54);
  for (int run = 0; run < 500; ++run) {
    OrderCourse course;
    for (int step = 0; step < 12; ++step) {
      const OrderNews& news = words[random() % words.size()];
      const OrderCourse before = course;
      course = ibkr_order_course(course, news);
      // Once acknowledged, no later word takes the acknowledgement back, not even a refusal code.
      if (before.acknowledged) {
        EXPECT_TRUE(course.acknowledged);
      }
      // An end given after acknowledgement must keep its status, whether a later word is a record
      // or an error. A refusal given before acknowledgement is left out, because a later record
      // may revive the order.
      if (before.end && !before.end->before_acknowledgement) {
        ASSERT_TRUE(course.end.has_value());
        EXPECT_EQ(course.end->status, before.end->status);
        EXPECT_FALSE(course.end->before_acknowledgement);
      }
      // An end before acknowledgement never coexists with acknowledged true, so a record that
      // revives the order must clear that end.
      if (course.end && course.end->before_acknowledgement) {
        EXPECT_FALSE(course.acknowledged);
      }
    }
  }
}

}  // namespace
}  // namespace orvantix::ibkr
