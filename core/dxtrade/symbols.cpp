// Symbol suggestions, instrument information and the two quote-subscription requests.
#include "core/dxtrade/symbols.hpp"

#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/diagnostics.hpp"
#include "core/dxtrade/broker.hpp"
#include "core/dxtrade/json_value_text.hpp"
#include "core/dxtrade/rest_call.hpp"
#include "core/dxtrade/text_cut.hpp"
#include "core/json_read.hpp"

namespace orvantix::dxtrade {
namespace {

// A suggestion's "id" may be any JSON value; it is kept as its display text.
struct SuggestIdKind {
  using Value = std::string;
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
constexpr core::RecordReader<core::DxTradeSuggest> kSuggestReader{"struct DxTradeSuggest", kSuggestFields};

struct SuggestResponse {
  std::vector<core::DxTradeSuggest> suggests;
};

using SuggestList = core::kind::ListOf<core::kind::Nested<kSuggestReader>>;
constexpr core::FieldReader<SuggestResponse> kSuggestResponseFields[] = {
    core::defaulted_field<SuggestList, &SuggestResponse::suggests>("suggests"),
};
constexpr core::RecordReader<SuggestResponse> kSuggestResponseReader{"struct SuggestResponse",
                                                                     kSuggestResponseFields};

// A pointer into the text that records how far the parser has read, so that a repeated key
// can name its place.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// Finds, in text order, the first field of a suggestion (an object directly inside the
// outermost object's "suggests" array) that is given twice. Keys the suggestion does not
// read may repeat, as they may anywhere else. Syntax faults are left to the record reader.
class RepeatedFieldFinder final : public nlohmann::json_sax<core::JsonValue> {
 public:
  RepeatedFieldFinder(std::string_view text, const char** reached) : text_(text), reached_(reached) {}

  std::optional<std::string> found() && { return std::move(found_); }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    open(Level::Object);
    if (levels_.size() == 3 && levels_[1] == Level::SuggestsArray) seen_.clear();
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open(levels_.size() == 1 && last_key_ == "suggests" ? Level::SuggestsArray : Level::Array);
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (levels_.size() == 1) last_key_ = key;
    if (levels_.size() == 3 && levels_[1] == Level::SuggestsArray &&
        core::fields_detail::field_index(kSuggestReader, key) < kSuggestReader.fields.size()) {
      if (!seen_.insert(key).second) {
        found_ = place(core::duplicate_field(key));
        return false;  // the first one is the one reported
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Level { Object, Array, SuggestsArray };

  void open(Level level) { levels_.push_back(level); }
  bool close() {
    if (!levels_.empty()) levels_.pop_back();
    return true;
  }
  bool value() { return true; }

  // "{message} at line {} column {}": the line and column of the last byte read, from 1.
  std::string place(const std::string& message) const {
    std::size_t consumed = static_cast<std::size_t>(*reached_ - text_.data());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, consumed - line_start);
  }

  std::string_view text_;
  const char** reached_;
  std::vector<Level> levels_;
  std::string last_key_;
  std::set<std::string> seen_;
  std::optional<std::string> found_;
};

std::optional<std::string> repeated_suggestion_field(std::string_view text) {
  const char* reached = text.data();
  RepeatedFieldFinder finder(text, &reached);
  core::JsonValue::sax_parse(TrackingIterator(text.data(), &reached),
                             TrackingIterator(text.data() + text.size(), &reached), &finder);
  return std::move(finder).found();
}

core::BrokerError unreadable_json(const std::string& message) {
  return core::BrokerError::io(fmt::format("Failed to read JSON: {}", message));
}

// GET one reply and read it; the HTTP failure or the reader's text becomes the error.
template <class Read>
auto get_and_read(const DxTradeBroker& broker, const std::string& url, Read read)
    -> core::BrokerResult<typename decltype(read(std::string_view()))::value_type> {
  auto text = answer_text(broker.agent().send({"GET", url, broker.xhr_headers(), std::nullopt}));
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = read(*text);
  if (!value) return std::unexpected(unreadable_json(value.error()));
  return std::move(*value);
}

void log_put_outcome(const HttpResult& result, std::string_view success_line, std::string_view failure_line) {
  if (!core::debug_enabled()) return;
  if (call_failed(result)) {
    core::diag_line(fmt::format("{}{}", failure_line, failure_text(result)));
  } else {
    core::diag_line(fmt::format("{}{}", success_line, cut_chars(answer_text_or_empty(result), 500)));
  }
}

}  // namespace

std::expected<std::vector<core::DxTradeSuggest>, std::string> read_suggest_response(std::string_view text) {
  auto response = core::read_record_text(text, kSuggestResponseReader);
  if (!response) return std::unexpected(std::move(response.error()));
  // The record reader sees repeated keys of the outermost object only; a suggestion that
  // names one of its fields twice makes the reply unreadable as well.
  if (auto repeated = repeated_suggestion_field(text)) return std::unexpected(std::move(*repeated));
  return std::move(response->suggests);
}

std::string instrument_subscription_body(const std::vector<std::string>& symbols) {
  return compact_json_text({{"instruments", symbols}});
}

std::string market_data_subscription_body(const std::vector<std::string>& symbols) {
  return compact_json_text({{"symbolsToAdd", symbols}, {"symbolsToRemove", core::JsonValue::array()}});
}

core::BrokerResult<std::vector<core::DxTradeSuggest>> DxTradeBroker::search_symbol(const std::string& query) {
  return get_and_read(*this, rest_url(base_url_, "/api/suggest", {{"text", query}}), read_suggest_response);
}

core::BrokerResult<core::Instrument> DxTradeBroker::get_instrument_info(const std::string& symbol) {
  std::string url = rest_url(base_url_, "/api/instruments/info",
                             {{"symbol", symbol}, {"timezoneOffset", "-300"}, {"withExDividends", "true"}});
  return get_and_read(*this, url, core::read_instrument_text);
}

core::BrokerResult<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  // Both requests go out whatever the first one's outcome; failures only reach the log.
  std::string instruments_url = rest_url(base_url_, "/api/instruments/subscribeInstrumentSymbols");
  std::string instruments_body = instrument_subscription_body(symbols);
  core::debug_log("[instruments] PUT {} body={}", instruments_url, instruments_body);
  HttpResult instruments = agent_->send({"PUT", instruments_url, xhr_headers(), std::move(instruments_body)});
  log_put_outcome(instruments, "[instruments] subscribe response: ", "[instruments] subscribe failed: ");

  std::string market_url = rest_url(base_url_, "/api/marketdata");
  std::string market_body = market_data_subscription_body(symbols);
  core::debug_log("[quotes] PUT {} body={}", market_url, market_body);
  HttpResult market = agent_->send({"PUT", market_url, xhr_headers(), std::move(market_body)});
  log_put_outcome(market, "[quotes] marketdata subscribe response: ", "[quotes] marketdata subscribe failed: ");
  return {};
}

}  // namespace orvantix::dxtrade
