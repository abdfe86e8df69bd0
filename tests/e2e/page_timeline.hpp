// Main-thread time of the page from WebKit's Timeline records, split by kind of work.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvantix::e2e {

// Milliseconds of main-thread work by kind, over the records summed so far.
struct TimelineTotals {
  double script = 0;  // script run by the page, the native side's deliveries and its timers
  double style = 0;   // style recalculation
  double layout = 0;  // layout
  double paint = 0;   // painting and compositing on the main thread
  double other = 0;   // the rest of the rendering frames and every other record
  // Self time per record type, rendering frames also by what ran them ("RenderingFrame
  // [WebKit] RunLoop work"), which tells the frames' untimed work apart.
  std::map<std::string, double> by_type;
  int rendering_frames = 0;

  double total() const { return script + style + layout + paint + other; }
};

// The kind of work a record type stands for.
inline double* timeline_bucket(TimelineTotals& totals, const std::string& type) {
  static const std::map<std::string, double TimelineTotals::*> kinds{
      {"EvaluateScript", &TimelineTotals::script},
      {"FunctionCall", &TimelineTotals::script},
      {"EventDispatch", &TimelineTotals::script},
      {"TimerFire", &TimelineTotals::script},
      {"FireAnimationFrame", &TimelineTotals::script},
      {"ObserverCallback", &TimelineTotals::script},
      {"RecalculateStyles", &TimelineTotals::style},
      {"Layout", &TimelineTotals::layout},
      {"Paint", &TimelineTotals::paint},
      {"Composite", &TimelineTotals::paint},
  };
  auto kind = kinds.find(type);
  return kind == kinds.end() ? &totals.other : &(totals.*(kind->second));
}

// Adds one record and its children. Records nest (a layout forced inside a script, the
// style and layout inside a rendering frame), so each adds only its self time: its span
// less its children's spans. Times of the records are in seconds.
inline double add_timeline_record(TimelineTotals& totals, const nlohmann::json& record) {
  if (!record.is_object()) return 0;
  std::string type = record.value("type", "");
  if (type == "RenderingFrame") ++totals.rendering_frames;
  double start = record.value("startTime", 0.0);
  double end = record.contains("endTime") && record["endTime"].is_number()
                   ? record["endTime"].get<double>()
                   : start;
  double span = end > start ? (end - start) * 1000.0 : 0;
  double children = 0;
  if (record.contains("children") && record["children"].is_array())
    for (const auto& child : record["children"]) children += add_timeline_record(totals, child);
  double self = span > children ? span - children : 0;
  *timeline_bucket(totals, type) += self;
  std::string name;
  if (type == "RenderingFrame" && record.contains("data") && record["data"].is_object())
    name = record["data"].value("name", "");
  totals.by_type[name.empty() ? type : type + " " + name] += self;
  return span;
}

}  // namespace orvantix::e2e
