// Symbol suggestions, instrument information and the two quote-subscription requests.
#include "dxtrade/symbols.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics.hpp"
#include "core/text_cut.hpp"
#include "dxtrade/broker.hpp"
#include "dxtrade/json_value_text.hpp"
#include "dxtrade/record_readers.hpp"
#include "dxtrade/rest_call.hpp"

namespace orvantix::dxtrade {
namespace {

// A suggestion's "id" may be any JSON value; it is kept as its display text.
struct SuggestIdKind {
  using Value = std::string;
  // Any JSON value is accepted for "id" and turned into its display text by json_value_text.
  static constexpr bool kLenient = true;
  static std::optional<std::string> read_lenient(const core::JsonValue& value) {
    return json_value_text(value);
  }
};

constexpr core::FieldReader<core::DxTradeSuggest> kSuggestFields[] = {
    core::optional_field<SuggestIdKind, &core::DxTradeSuggest::id>("id"),
    core::optional_field<core::kind::Text, &core::DxTradeSuggest::name>("name"),
    core::optional_field<core::kind::Text, &core::DxTradeSuggest::description>("description"),
    core::optional_field<core::kind::Text, &core::DxTradeSuggest::suggestion_type>("type"),
};
constexpr core::RecordReader<core::DxTradeSuggest> kSuggestReader{"struct DxTradeSuggest",
                                                                  kSuggestFields};

struct SuggestResponse {
  std::vector<core::DxTradeSuggest> suggests;
};

using SuggestList = core::kind::ListOf<core::kind::Nested<kSuggestReader>>;
// "suggests" is the only key the reply reader looks at, and it is read through defaulted_field
// rather than optional_field like the record fields elsewhere.
constexpr core::FieldReader<SuggestResponse> kSuggestResponseFields[] = {
    core::defaulted_field<SuggestList, &SuggestResponse::suggests>("suggests"),
};
constexpr core::RecordReader<SuggestResponse> kSuggestResponseReader{"struct SuggestResponse",
                                                                     kSuggestResponseFields};

// The reader's failure text is prefixed with "Failed to read JSON: " and returned as
// BrokerError::io.
core::BrokerError unreadable_json(const std::string& message) {
  return core::BrokerError::io(fmt::format("Failed to read JSON: {}", message));
}

// GET one reply and read it; the HTTP failure or the reader's text becomes the error.
template <class Read>
auto get_and_read(const DxTradeBroker& broker, const std::string& url, Read read)
    -> core::BrokerResult<typename decltype(read(std::string_view()))::value_type> {
  // The GET is sent with Repeat::Safe. The result type comes from what `read` returns for a
  // string_view, so a reader that returns expected<T, string> yields BrokerResult<T>.
  auto text = answer_text(
      broker.agent().send({"GET", url, broker.xhr_headers(), std::nullopt, Repeat::Safe}));
  // An HTTP failure is passed through exactly as answer_text built it.
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = read(*text);
  // Only a reader failure is wrapped by unreadable_json.
  if (!value) return std::unexpected(unreadable_json(value.error()));
  return std::move(*value);
}

void log_put_outcome(const HttpResult& result, std::string_view success_line,
                     std::string_view failure_line) {
  // Nothing is formatted or read unless debugging is on.
  if (!core::debug_enabled()) return;
  if (call_failed(result)) {
    core::diag_line(fmt::format("{}{}", failure_line, failure_text(result)));
  } else {
    // A successful answer is logged with its body cut to 500 characters; an unreadable body logs
    // as empty.
    core::diag_line(
        fmt::format("{}{}", success_line, core::cut_chars(answer_text_or_empty(result), 500)));
  }
}

}  // namespace

std::expected<std::vector<core::DxTradeSuggest>, std::string> read_suggest_response(
    std::string_view text) {
  // The text reader refuses a field of the reply or of a suggestion given twice; keys the
  // records do not read may repeat.
  auto response = core::read_record_text(text, kSuggestResponseReader);
  if (!response) return std::unexpected(std::move(response.error()));
  // Only the list is kept; the wrapper record is dropped.
  return std::move(response->suggests);
}

std::string instrument_subscription_body(const std::vector<std::string>& symbols) {
  // The body is an object whose "instruments" key holds the symbols in the given order.
  return compact_json_text({{"instruments", symbols}});
}

std::string market_data_subscription_body(const std::vector<std::string>& symbols) {
  // The body sends every symbol under "symbolsToAdd" and an always-empty array under
  // "symbolsToRemove", so this request never removes a subscription.
  return compact_json_text(
      {{"symbolsToAdd", symbols}, {"symbolsToRemove", core::JsonValue::array()}});
}

core::BrokerResult<std::vector<core::DxTradeSuggest>> DxTradeBroker::search_symbol(
    const std::string& query) {
  // The query text is percent-encoded by rest_url as the "text" parameter.
  return get_and_read(*this, rest_url(base_url_, "/api/suggest", {{"text", query}}),
                      read_suggest_response);
}

core::BrokerResult<core::Instrument> DxTradeBroker::get_instrument_info(const std::string& symbol) {
  // Besides the symbol, the request carries two fixed parameters, timezoneOffset "-300" and
  // withExDividends "true".
  std::string url =
      rest_url(base_url_, "/api/instruments/info",
               {{"symbol", symbol}, {"timezoneOffset", "-300"}, {"withExDividends", "true"}});
  // Reading from the text through read_instrument_text means an instrument key repeated in the
  // reply fails the call.
  return get_and_read(*this, url, read_instrument_text);
}

core::BrokerResult<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Both requests go out whatever the first one's outcome; failures only reach the log. A
  // subscription sent twice subscribes the same symbols: both may reuse a connection.
  std::string instruments_url = rest_url(base_url_, "/api/instruments/subscribeInstrumentSymbols");
  std::string instruments_body = instrument_subscription_body(symbols);
  core::debug_log("[instruments] PUT {} body={}", instruments_url, instruments_body);
  HttpResult instruments = agent_->send(
      {"PUT", instruments_url, xhr_headers(), std::move(instruments_body), Repeat::Safe});
  // Only the log sees this outcome; the second PUT follows regardless.
  log_put_outcome(instruments,
                  "[instruments] subscribe response: ", "[instruments] subscribe failed: ");

  std::string market_url = rest_url(base_url_, "/api/marketdata");
  std::string market_body = market_data_subscription_body(symbols);
  core::debug_log("[quotes] PUT {} body={}", market_url, market_body);
  HttpResult market =
      agent_->send({"PUT", market_url, xhr_headers(), std::move(market_body), Repeat::Safe});
  log_put_outcome(
      market, "[quotes] marketdata subscribe response: ", "[quotes] marketdata subscribe failed: ");
  // The call reports success even when both PUTs failed or got no answer.
  return {};
}

}  // namespace orvantix::dxtrade
