// What the shell harness's test page reports: one "REPORT {topic, value}" line on standard
// output per report, read into a map by topic.
#pragma once

#include <map>
#include <string>

#include "core/records.hpp"
#include "gui_process.hpp"

namespace orvantix::gui::test {

using Reports = std::multimap<std::string, core::JsonValue>;

// Reads the run's reports into `into` until one of `topic` arrives; false when none did by the
// deadline.
inline bool read_reports_until(Child& child, const std::string& topic, Clock::time_point deadline,
                               Reports& into) {
  while (auto line = child.next_line(deadline)) {
    if (!line->starts_with("REPORT ")) continue;
    core::JsonValue report = core::JsonValue::parse(line->substr(7), nullptr, false);
    if (report.is_discarded()) continue;
    std::string seen = report.value("topic", "");
    into.emplace(seen, report.value("value", core::JsonValue()));
    if (seen == topic) return true;
  }
  return false;
}

}  // namespace orvantix::gui::test
