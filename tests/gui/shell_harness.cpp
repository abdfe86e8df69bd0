// A test program: the real start-up and window shell serving the test page, with a few
// commands of its own in front of the program's dispatcher.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "core/json_write.hpp"
#include "gui/program.hpp"

namespace {

using orvantix::app::CommandContext;
using orvantix::app::Responder;
using orvantix::core::JsonValue;
using orvantix::core::JsonWriter;

std::string json_text(const JsonValue& value) {
  std::string out;
  JsonWriter(out).value(value);
  return out;
}

bool harness_commands(const CommandContext& context, std::string_view name, JsonValue args,
                      Responder& respond) {
  if (name == "harness.report") {
    // The test reads these lines; the handler runs on the main thread, one line at a time.
    std::printf("REPORT %s\n", json_text(args).c_str());
    std::fflush(stdout);
    respond(std::string("null"));
    return true;
  }
  if (name == "harness.emit") {
    // `count` events {"n": 0, 1, ...} named `event` ("tick" when none), then "hotkeys-updated";
    // those whose n is in `replaceable` may give way to a newer one of their name.
    std::string event = args.value("event", "tick");
    int count = args.value("count", 0);
    std::vector<int> replaceable = args.value("replaceable", std::vector<int>{});
    // From a worker thread, as the event pump emits.
    std::thread([shell = context.shell, event, count, replaceable,
                 respond = std::move(respond)]() mutable {
      using orvantix::app::Delivery;
      for (int n = 0; n < count; ++n) {
        std::string payload;
        JsonWriter(payload).begin_object().member("n", n).end_object();
        const bool may_give_way =
            std::find(replaceable.begin(), replaceable.end(), n) != replaceable.end();
        shell->emit(event, payload, may_give_way ? Delivery::Replaceable : Delivery::Always);
      }
      shell->emit("hotkeys-updated", std::nullopt, Delivery::Always);
      std::string result;
      JsonWriter(result).value(count);
      respond(result);
    }).detach();
    return true;
  }
  if (name == "harness.delayed") {
    std::thread([args = std::move(args), respond = std::move(respond)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
      respond(json_text(args.value("value", JsonValue())));
    }).detach();
    return true;
  }
  if (name == "harness.close") {
    context.shell->close_window();
    respond(std::string("null"));
    return true;
  }
  return orvantix::app::dispatch_command(context, name, std::move(args), respond);
}

}  // namespace

int main(int argc, char** argv) {
  // A test of the window's answer to a hung web process shrinks the wait before the shell ends
  // it, in milliseconds.
  orvantix::gui::PageRecoverySettings recovery;
  if (const char* limit = std::getenv("ORVANTIX_HARNESS_UNRESPONSIVE_MS"))
    recovery.unresponsive_limit = std::chrono::milliseconds(std::atoi(limit));
  return orvantix::gui::program_main(argc, argv, harness_commands, recovery);
}
