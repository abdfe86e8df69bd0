// The paper desk of scripts/demo.sh answers the program's own locate calls: the DXtrade back
// end's accept and decline, each naming the locate its own way, meet the desk's standing offer.
#include "tests/e2e/paper_desk.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dxtrade/broker.hpp"
#include "tests/dxtrade/fake_session.hpp"

namespace orvantix::dxtrade {
namespace {

TEST(PaperDeskLocates, TheProgramsAnswersMeetTheStandingOffer) {
  using Call = std::function<core::BrokerResult<void>(DxTradeBroker&)>;
  struct Case {
    const char* name;
    Call call;
    bool taken;
  };
  const Call accept_offer = [](DxTradeBroker& b) { return b.accept_short_locate("L-1"); };
  const Call decline_offer = [](DxTradeBroker& b) { return b.decline_short_locate("L-1"); };
  const Case cases[] = {
      {"accept the GME offer", accept_offer, true},
      {"decline the GME offer", decline_offer, true},
      {"accept an offer never made", [](DxTradeBroker& b) { return b.accept_short_locate("L-9"); },
       false},
      {"decline an offer never made",
       [](DxTradeBroker& b) { return b.decline_short_locate("L-9"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::paper::PaperDesk desk;
    auto broker = testing_support::broker_at(desk.base_url(), {}, {.active_account = "A1"});
    auto first = c.call(*broker);
    if (c.taken) {
      EXPECT_TRUE(first) << first.error().display();
      // An answered offer is no longer open: the same answer again is refused.
      auto again = c.call(*broker);
      ASSERT_FALSE(again);
      EXPECT_NE(again.error().display().find("status code 400"), std::string::npos)
          << again.error().display();
    } else {
      ASSERT_FALSE(first);
      EXPECT_NE(first.error().display().find("status code 400"), std::string::npos)
          << first.error().display();
    }
  }
}

}  // namespace
}  // namespace orvantix::dxtrade
