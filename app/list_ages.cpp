// ListAges: the newest age applied per kind and account, and the check of a list against it.
#include "app/list_ages.hpp"

#include <algorithm>

namespace orvantix::app {

bool ListAges::admit(ListKind kind, const std::string& account_id,
                     const std::optional<Clock::time_point>& taken_at) const {
  if (!taken_at) return true;
  auto newest = newest_.find({kind, account_id});
  return newest == newest_.end() || *taken_at >= newest->second;
}

void ListAges::applied(ListKind kind, const std::string& account_id,
                       const std::optional<Clock::time_point>& taken_at) {
  if (!taken_at) return;
  auto [it, first] = newest_.try_emplace({kind, account_id}, *taken_at);
  if (!first) it->second = std::max(it->second, *taken_at);
}

}  // namespace orvantix::app
