// The outbox of the page: the order of the messages and the replacement of stale events.
#include "gui/outbox.hpp"

#include <utility>

namespace orvantix::gui {

void Outbox::push_reply(PageMessage message, std::uint64_t page_load) {
  items_.push_back({std::move(message), page_load, {}, false});
}

std::vector<PageMessage> Outbox::push_event(std::string_view event, PageMessage message,
                                            app::Delivery delivery) {
  // Besides what must reach the page, the queue holds at most one replaceable event of each
  // name, so the look stays short.
  std::vector<PageMessage> replaced;
  for (auto item = items_.begin(); item != items_.end();) {
    if (item->replaceable && item->event == event) {
      replaced.push_back(std::move(item->message));
      item = items_.erase(item);
    } else {
      ++item;
    }
  }
  items_.push_back({std::move(message), std::nullopt, std::string(event),
                    delivery == app::Delivery::Replaceable});
  return replaced;
}

std::vector<PageMessage> Outbox::take(std::uint64_t page_load) {
  std::vector<PageMessage> messages;
  messages.reserve(items_.size());
  for (Item& item : items_) {
    if (item.page_load && *item.page_load != page_load) continue;
    messages.push_back(std::move(item.message));
  }
  items_.clear();
  return messages;
}

}  // namespace orvantix::gui
