// The messages on their way to the page: replies and events in the order they were made, with
// the events that a newer one replaces dropped as soon as that one is queued.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.hpp"
#include "gui/bridge_messages.hpp"

namespace orvantix::gui {

// Not locked: the window shell guards it.
class Outbox {
 public:
  // Queues a reply to a call of the page load `page_load`.
  void push_reply(PageMessage message, std::uint64_t page_load);

  // Queues an event for whatever page is shown. Any queued event of the same name that was
  // marked Replaceable is taken out now, as this newer one holds everything the page would
  // take from it: a flood of price updates keeps one "state-update" waiting, never a backlog.
  // Answers the messages taken out.
  std::vector<PageMessage> push_event(std::string_view event, PageMessage message,
                                      app::Delivery delivery);

  bool empty() const { return items_.empty(); }

  // Takes every queued message, in order, for one delivery to the page load `page_load`:
  // replies to the calls of an earlier load are left out (that page is gone, and the new one
  // reuses its call ids).
  std::vector<PageMessage> take(std::uint64_t page_load);

 private:
  struct Item {
    PageMessage message;
    std::optional<std::uint64_t> page_load;  // a reply's; none for an event
    std::string event;                       // an event's name; empty for a reply
    bool replaceable = false;
  };

  std::deque<Item> items_;
};

}  // namespace orvantix::gui
