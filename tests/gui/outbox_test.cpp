// The outbox of the page: every reply and every event that must arrive is delivered in order,
// and an event marked replaceable gives way to a newer one of its name.
#include "gui/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvantix::gui {
namespace {

using app::Delivery;

// One push: an event (its name and mark) or, with no name, a reply to the page load given.
struct Push {
  std::string label;
  std::string event;
  Delivery delivery = Delivery::Always;
  std::uint64_t page_load = 1;
};

Push state(std::string label, Delivery delivery) {
  return {std::move(label), "state-update", delivery};
}
Push reply(std::string label, std::uint64_t page_load = 1) {
  return {std::move(label), "", Delivery::Always, page_load};
}

// The labels of what one delivery to page load 1 carries; each message's value is its label.
// Every event pushed is either delivered or handed back when a newer one replaced it.
std::vector<std::string> delivered(const std::vector<Push>& pushes) {
  Outbox outbox;
  std::vector<std::string> events;
  std::vector<std::string> replaced;
  for (const Push& push : pushes) {
    PageMessage message{"{\"x\":", push.label};
    if (push.event.empty()) {
      outbox.push_reply(std::move(message), push.page_load);
      continue;
    }
    events.push_back(push.label);
    for (const PageMessage& stale :
         outbox.push_event(push.event, std::move(message), push.delivery)) {
      replaced.push_back(stale.value);
    }
  }
  std::vector<std::string> labels;
  for (const PageMessage& message : outbox.take(1)) labels.push_back(message.value);
  EXPECT_TRUE(outbox.empty());
  std::vector<std::string> accounted = replaced;
  for (const std::string& label : labels) {
    if (std::find(events.begin(), events.end(), label) != events.end()) accounted.push_back(label);
  }
  std::sort(accounted.begin(), accounted.end());
  std::sort(events.begin(), events.end());
  EXPECT_EQ(accounted, events);
  return labels;
}

TEST(Outbox, OnlyReplaceableEventsGiveWayToNewerOnesOfTheirName) {
  struct Case {
    std::string name;
    std::vector<Push> pushes;
    std::vector<std::string> expected;
  };
  const Delivery kAlways = Delivery::Always;
  const Delivery kReplaceable = Delivery::Replaceable;
  const Case cases[] = {
      {"a price flood leaves the newest state",
       {state("1", kReplaceable), state("2", kReplaceable), state("3", kReplaceable)},
       {"3"}},
      // Order A filled, then order B working, within one frame: both lists reach the page.
      {"every order batch arrives",
       {state("A filled", kAlways), state("quote", kReplaceable), state("B working", kAlways),
        state("quote 2", kReplaceable)},
       {"A filled", "B working", "quote 2"}},
      {"a newer state of any kind replaces a replaceable one",
       {state("quote", kReplaceable), state("orders", kAlways)},
       {"orders"}},
      {"replies and other events keep their places",
       {state("1", kReplaceable),
        reply("r"),
        {"tick", "tick", kReplaceable},
        state("2", kReplaceable)},
       {"r", "tick", "2"}},
      {"an event of another name replaces nothing",
       {state("1", kReplaceable), {"locate", "short-locate-update", kAlways}},
       {"1", "locate"}},
      {"a reply to an earlier page load is dropped",
       {reply("old", 0), reply("new", 1), state("1", kAlways)},
       {"new", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delivered(c.pushes), c.expected);
  }
}

}  // namespace
}  // namespace orvantix::gui
