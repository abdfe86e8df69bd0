// BrokerError: the one failure value of every back-end operation, open and settings service.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace orvantix::core {

class BrokerError {
 public:
  enum class Kind { Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard };

  static BrokerError config(std::string text) { return {Kind::Config, std::move(text)}; }
  // The Interactive Brokers form of http_fate_unknown: that back end's failures are all of
  // the configuration kind.
  static BrokerError config_fate_unknown(std::string text) {
    BrokerError error{Kind::Config, std::move(text)};
    error.fate_unknown_ = true;
    return error;
  }
  static BrokerError login(std::string text) { return {Kind::Login, std::move(text)}; }
  static BrokerError http(std::string text) { return {Kind::Http, std::move(text)}; }
  // A call that changes something at the broker went out and no answer came: it may have
  // taken effect. Its text says so; callers must neither send it again nor count it refused.
  static BrokerError http_fate_unknown(std::string text) {
    BrokerError error{Kind::Http, std::move(text)};
    error.fate_unknown_ = true;
    return error;
  }
  static BrokerError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  // `message` is the JSON reader's or writer's own description of the failure.
  static BrokerError json(std::string message) { return {Kind::Json, std::move(message)}; }
  // `message` is the operating system's own description of the failure.
  static BrokerError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static BrokerError live_account_guard(std::string account, std::optional<bool> paper_money) {
    BrokerError error{Kind::LiveAccountGuard, std::move(account)};
    error.paper_money_ = paper_money;
    return error;
  }

  Kind kind() const { return kind_; }
  // The carried text; for the live-account guard, the account id.
  const std::string& text() const { return text_; }
  const std::optional<bool>& paper_money() const { return paper_money_; }
  // True for an error made by http_fate_unknown or config_fate_unknown.
  bool fate_unknown() const { return fate_unknown_; }

  // The only text form of an error: what the trader reads and what log lines show.
  std::string display() const;

  bool operator==(const BrokerError&) const = default;

 private:
  BrokerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<bool> paper_money_;
  bool fate_unknown_ = false;
};

template <class T>
using BrokerResult = std::expected<T, BrokerError>;

// How an HTTP request failed, as the HTTP client reports it: either a transport failure
// (no answer at all) or an error status with the answer that carried it.
struct HttpFailure {
  std::string transport_error;      // set when there was no answer
  std::optional<long> status;       // set when an answer came with an error status
  std::string url;                  // the URL that the answer reports
  std::optional<std::string> body;  // absent when the body could not be read as text
};

// "HTTP {status} from {url}: {body}", or the transport's own description.
BrokerError http_status_error(HttpFailure failure);

}  // namespace orvantix::core
