// Symbol search ("search_symbol") and quote subscription ("subscribe_quotes").
#include <fmt/format.h>

#include "app/borrow_status.hpp"
#include "app/command_support.hpp"
#include "app/commands.hpp"
#include "app/payloads.hpp"
#include "app/upper_case.hpp"
#include "core/debug_text.hpp"
#include "core/diagnostics.hpp"

namespace orvantix::app::commands {
namespace {

using core::debug_arg;

// The page's answer for one instrument: a missing symbol or description becomes an empty string,
// and the borrow status is read from the instrument's additional fields, so a snapshot hit and an
// instrument-info hit answer in the same shape.
SymbolInfo symbol_info(const core::Instrument& instrument) {
  return SymbolInfo{
      .symbol = instrument.symbol.value_or(""),
      .description = instrument.description.value_or(""),
      .borrow_status = borrow_status_from_attributes(instrument.additional_fields),
  };
}

// The snapshot's instrument for `key`: an exact symbol first, else the first whose symbol,
// upper-cased like the query, begins with it.
const core::Instrument* find_local(const core::AppState& state, const std::string& key) {
  // Exact matches are looked for across the whole list before any prefix match, so with key "AB"
  // and instruments "ABC" then "AB", the second is returned. An instrument with no symbol never
  // equals the key.
  for (const auto& instrument : state.instruments) {
    if (instrument.symbol == key) return &instrument;
  }
  // The stored symbol is upper-cased here because the key already is, so a stored "abc" matches
  // the query "ab". The first instrument in list order wins.
  for (const auto& instrument : state.instruments) {
    if (instrument.symbol && upper_case(*instrument.symbol).starts_with(key)) return &instrument;
  }
  return nullptr;
}

}  // namespace

// Three sources in turn: the snapshot, the broker's suggestions, then the broker's instrument
// info. Each later one is asked only when the earlier one found nothing. A snapshot hit answers
// even without a session, and only a failed instrument-info lookup gives a null answer.
CommandReply search_symbol(const CommandContext& context, const CommandArgs& args) {
  auto query = args.text("query");
  if (!query) return std::unexpected(query.error());
  // Upper-cased once; the same key drives the local match and both broker calls, so "aapl" is sent
  // to the broker as "AAPL".
  const std::string key = upper_case(*query);

  {
    // The snapshot's lock covers only the local search: the block ends before any broker call, so
    // nobody waits on the snapshot during a network round trip. With no snapshot yet, the search
    // goes straight to the broker.
    auto state = context.gui->app_state.lock();
    if (*state) {
      core::debug_log("[search] looking for '{}' in {} local instruments", key,
                      (*state)->instruments.size());
      if (const core::Instrument* found = find_local(**state, key)) {
        core::debug_log("[search] found locally: {} additionalFields={}", debug_arg(found->symbol),
                        debug_arg(found->additional_fields));
        return json_text(symbol_info(*found));
      }
      core::debug_log("[search] not found locally, falling back to REST");
    }
  }

  // Checked only after the local search, so a symbol already in the snapshot is found without a
  // session.
  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();

  // Two layers of result: `searched` fails when the job itself fails, and that becomes the
  // command's error; `suggestions` is the broker's own answer, whose failure only moves the search
  // on.
  auto searched = broker_job([&] { return broker->search_symbol(key); });
  if (!searched) return std::unexpected(searched.error());
  const auto& suggestions = *searched;
  // A failed or empty suggestion list is logged and falls through to the instrument-info lookup
  // instead of answering.
  if (!suggestions) {
    core::debug_log("[search] /api/suggest failed: {}, trying /api/instruments/info",
                    suggestions.error().display());
  } else if (suggestions->empty()) {
    core::debug_log("[search] /api/suggest returned empty for '{}'", key);
  } else {
    // An exact name match is preferred over the first suggestion: with key "AB" and suggestions
    // "ABC", "AB", the answer is "AB". Names are compared as the broker returned them, without
    // upper-casing.
    const core::DxTradeSuggest* chosen = &suggestions->front();
    for (const auto& suggestion : *suggestions) {
      if (suggestion.name == key) {
        chosen = &suggestion;
        break;
      }
    }
    core::debug_log("[search] /api/suggest found: {}", debug_arg(chosen->name));
    // Suggestions carry no attributes, so they never carry a borrow status.
    return json_text(SymbolInfo{.symbol = chosen->name.value_or(""),
                                .description = chosen->description.value_or("")});
  }

  auto looked_up = broker_job([&] { return broker->get_instrument_info(key); });
  if (!looked_up) return std::unexpected(looked_up.error());
  const auto& instrument = *looked_up;
  // A failed lookup answers null rather than an error, so the page sees the symbol as not found.
  if (!instrument) {
    core::debug_log("[search] REST get_instrument_info failed: {}", instrument.error().display());
    return null_reply();
  }
  core::debug_log("[search] REST instruments/info found: {} additionalFields={}",
                  debug_arg(instrument->symbol), debug_arg(instrument->additional_fields));
  return json_text(symbol_info(*instrument));
}

// Two failure layers again: a failed job is passed on as it stands, and a broker refusal is
// prefixed with "Subscribe failed: ".
CommandReply subscribe_quotes(const CommandContext& context, const CommandArgs& args) {
  auto symbols = args.text_list("symbols");
  if (!symbols) return std::unexpected(symbols.error());
  auto broker = session_broker(*context.gui);
  if (!broker) return not_connected();
  // Passed on as received: same order, same case, duplicates and an empty list included.
  auto subscribed = broker_job([&] { return broker->subscribe_quotes(*symbols); });
  if (!subscribed) return std::unexpected(subscribed.error());
  if (!*subscribed)
    return std::unexpected(fmt::format("Subscribe failed: {}", subscribed->error().display()));
  return null_reply();
}

}  // namespace orvantix::app::commands
