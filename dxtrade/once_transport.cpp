// The once-only transport: the keeper of the ready connection, the request written once, and
// its answer read with Beast's parser.
#include "dxtrade/once_transport.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "dxtrade/body_decoding.hpp"

namespace orvantix::dxtrade::transport {
namespace {

// The request target (path and query) of `url`, and the Host header's value: the port is
// left out when it is the scheme's own, as libcurl writes it.
struct RequestLine {
  std::string target;
  std::string host;
};

std::optional<RequestLine> request_line_of(const std::string& url, const Origin& origin) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<RequestLine> line;
  char* path = nullptr;
  char* query = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
    line.emplace();
    line->target = path;
    if (curl_url_get(handle, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) {
      line->target += '?';
      line->target += query;
    }
    const bool own_port = (origin.scheme == "https" && origin.port == "443") ||
                          (origin.scheme == "http" && origin.port == "80");
    line->host = own_port ? origin.host : origin.host + ":" + origin.port;
  }
  curl_free(path);
  curl_free(query);
  curl_url_cleanup(handle);
  return line;
}

// The hop as it goes on the wire: the request line, Host, the headers both transports send
// (request_headers) in their order, and the body's length for a hop that sends one. Written
// here, not by Beast's serializer: Beast's fields put a repeated name beside its first
// occurrence, so the caller's order of headers would not be the order sent.
std::string request_bytes(const Hop& hop, const RequestLine& line, const std::string& user_agent) {
  std::string text =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", hop.method, line.target, line.host);
  for (const auto& header : request_headers(hop, user_agent)) {
    // An empty value as libcurl writes it: the name and its colon.
    text += header.value.empty() ? fmt::format("{}:\r\n", header.name)
                                 : fmt::format("{}: {}\r\n", header.name, header.value);
  }
  if (sends_body(hop))
    text += fmt::format("Content-Length: {}\r\n", hop.body ? hop.body->size() : 0);
  text += "\r\n";
  if (hop.body) text += *hop.body;
  return text;
}

long long waited_ms(LinkClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(LinkClock::now() - since).count();
}

}  // namespace

LinkEndpoint endpoint_of(const Origin& origin) {
  return {origin.scheme == "https", origin.host, origin.port};
}

// ---- ReadyConnections ---------------------------------------------------------------------------

ReadyConnections::ReadyConnections(const ConnectionMaker& maker,
                                   std::chrono::milliseconds connect_timeout,
                                   std::chrono::milliseconds lifetime)
    : maker_(maker), connect_timeout_(connect_timeout), lifetime_(lifetime),
      ending_fd_(eventfd(0, EFD_CLOEXEC)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadyConnections::~ReadyConnections() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  signal_event(ending_fd_);
  if (keeper_.joinable()) keeper_.join();
  if (ending_fd_ >= 0) close(ending_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void ReadyConnections::keep(LinkEndpoint endpoint) {
  {
    std::lock_guard lock(mutex_);
    if (endpoint_ != endpoint) held_.reset();
    endpoint_ = std::move(endpoint);
    if (!keeper_.joinable() && ending_fd_ >= 0 && wake_fd_ >= 0)
      keeper_ = std::thread([this] { run(); });
  }
  wake();
}

void ReadyConnections::stop() {
  std::unique_ptr<UnusedConnection> closing;
  {
    std::lock_guard lock(mutex_);
    endpoint_.reset();
    closing = std::move(held_);
  }
  wake();
}

bool ReadyConnections::wait_for_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_ != nullptr; });
}

std::unique_ptr<UnusedConnection> ReadyConnections::take(const LinkEndpoint& endpoint) {
  std::unique_ptr<UnusedConnection> taken;
  {
    std::lock_guard lock(mutex_);
    if (!held_ || endpoint_ != endpoint) return nullptr;
    taken = std::move(held_);
    quick_closes_ = 0;
  }
  wake();  // the keeper stops watching its socket
  return taken;
}

void ReadyConnections::begin_change() {
  std::lock_guard lock(mutex_);
  ++running_changes_;
}
void ReadyConnections::end_change() {
  {
    std::lock_guard lock(mutex_);
    --running_changes_;
  }
  wake();
}

void ReadyConnections::wake() {
  changed_.notify_all();
  signal_event(wake_fd_);
}

// Waits, without the lock, until a wake, the agent's end, `watched` turning readable (the
// server closed or spoke on the held connection) or `until`. True when `watched` turned so.
void ReadyConnections::rest(std::unique_lock<std::mutex>& lock) {
  const auto retry = LinkClock::now() + kRetryPause;
  while (!stopping_ && LinkClock::now() < retry) pause(lock, -1, retry);
}

bool ReadyConnections::pause(std::unique_lock<std::mutex>& lock, int watched,
                             LinkClock::time_point until) {
  lock.unlock();
  pollfd fds[3] = {
      {wake_fd_, POLLIN, 0}, {ending_fd_, POLLIN, 0}, {watched, POLLIN | POLLRDHUP, 0}};
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - LinkClock::now());
  const int count = poll(fds, watched >= 0 ? 3 : 2,
                         static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
  std::uint64_t drained = 0;
  (void)!read(wake_fd_, &drained, sizeof drained);
  lock.lock();
  return count > 0 && watched >= 0 && fds[2].revents != 0;
}

void ReadyConnections::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = LinkClock::now();
    if (!endpoint_ || running_changes_ > 0) {
      pause(lock, -1, now + std::chrono::minutes(1));
      continue;
    }
    if (held_ && now < held_since_ + lifetime_) {
      const UnusedConnection* watched = held_.get();
      // The socket is only polled: a call that takes the connection meanwhile wakes this
      // wait first, and what turned readable is looked at only while it is still held here.
      if (pause(lock, watched->fd(), held_since_ + lifetime_) && held_.get() == watched &&
          !held_->still_unused()) {
        // Closed by the server (its idle limit) or spoken on: the next one now. A server that
        // drops them as soon as they are made must not turn this into a loop of connects:
        // after the second such close in a row, the next waits kRetryPause.
        held_.reset();
        quick_closes_ = LinkClock::now() < held_since_ + kRetryPause ? quick_closes_ + 1 : 0;
        if (quick_closes_ >= 2) {
          rest(lock);
        }
      }
      continue;
    }
    LinkEndpoint target = *endpoint_;
    lock.unlock();
    auto opened = maker_.open(target, LinkClock::now() + connect_timeout_, ending_fd_);
    lock.lock();
    if (opened && endpoint_ == target && !stopping_) {
      held_ = std::move(*opened);  // an aged one it replaces is closed here
      held_since_ = LinkClock::now();
      changed_.notify_all();
    } else if (!opened && !stopping_) {
      rest(lock);
    }
  }
  held_.reset();  // nothing this thread opened outlives it
}

// ---- One hop, sent once
// ---------------------------------------------------------------------------

HopOutcome perform_once_hop(ReadyConnections& ready, const ConnectionMaker& maker,
                            const HttpAgentSettings& settings, const Hop& hop, const Origin& origin,
                            LinkClock::time_point call_started, LinkClock::time_point deadline,
                            std::chrono::milliseconds connect_limit) {
  namespace http = boost::beast::http;
  auto failure = [&](std::string_view detail, bool request_sent, bool timed_out) {
    // A time-out names the whole wait of the call, from its start, redirects included.
    std::string text = fmt::format("request to {} failed: {}", hop.url, detail);
    if (timed_out) text += fmt::format(" within {} ms", waited_ms(call_started));
    return std::unexpected(TransportFailure{
        .text = std::move(text), .request_sent = request_sent, .timed_out = timed_out});
  };
  auto line = request_line_of(hop.url, origin);
  if (!line) return failure("the URL cannot be read", false, false);

  const LinkEndpoint endpoint = endpoint_of(origin);
  std::unique_ptr<UnusedConnection> connection = ready.take(endpoint);
  // Closed by the server meanwhile, or spoken on: dropped with nothing sent on it.
  if (connection && !connection->still_unused()) connection.reset();
  if (!connection) {
    auto opened = maker.open(endpoint, std::min(deadline, LinkClock::now() + connect_limit));
    if (!opened) return failure(opened.error().text, false, opened.error().timed_out);
    connection = std::move(*opened);
  }

  bool wrote_any = false;
  if (auto written = connection->write_all(request_bytes(hop, *line, settings.user_agent), deadline,
                                           wrote_any);
      !written) {
    return failure(written.error().text, wrote_any, written.error().timed_out);
  }

  HopResult result;
  result.response.url = hop.url;
  std::optional<http::response_parser<http::string_body>> parser;
  auto fresh_parser = [&] {
    parser.emplace();
    parser->eager(true);
    parser->header_limit(256 * 1024);
  };
  fresh_parser();
  std::string pending;
  std::array<char, 16 * 1024> chunk{};
  bool closed = false;
  std::optional<std::string> body_error;
  for (;;) {
    boost::system::error_code error;
    while (!pending.empty() && !parser->is_done()) {
      std::size_t used = parser->put(boost::asio::buffer(pending), error);
      pending.erase(0, used);
      if (error || used == 0) break;
    }
    if (error == http::error::need_more) error = {};
    if (!error && closed && !parser->is_done()) {
      if (!parser->got_some())
        return failure("the server closed the connection before an answer", true, false);
      parser->put_eof(error);
    }
    if (error) {
      if (!parser->is_header_done())
        return failure(fmt::format("the answer cannot be read: {}", error.message()), true, false);
      body_error = fmt::format("error reading response body from {}: {}", hop.url, error.message());
      break;
    }
    if (parser->is_done()) {
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        fresh_parser();  // an interim answer: the final one follows
        continue;
      }
      break;
    }
    // The agent's own count of the body: it stops reading at the limit, announced or not.
    if (parser->is_header_done() && (parser->content_length().value_or(0) > settings.body_limit ||
                                     parser->get().body().size() > settings.body_limit)) {
      body_error = fmt::format("response body from {} is larger than {} bytes", hop.url,
                               settings.body_limit);
      break;
    }
    if (closed) return failure("the server closed the connection before an answer", true, false);
    auto got = connection->read_some(chunk.data(), chunk.size(), deadline);
    if (!got) {
      if (!parser->is_header_done()) return failure(got.error().text, true, got.error().timed_out);
      body_error =
          fmt::format("error reading response body from {}: {}", hop.url, got.error().text);
      if (got.error().timed_out)
        *body_error += fmt::format(" within {} ms", waited_ms(call_started));
      break;
    }
    if (*got == 0) {
      closed = true;
    } else {
      pending.append(chunk.data(), *got);
    }
  }

  auto& message = parser->get();
  if (!body_error && message.body().size() > settings.body_limit) {
    body_error =
        fmt::format("response body from {} is larger than {} bytes", hop.url, settings.body_limit);
  }
  result.response.status = message.result_int();
  for (const auto& field : message) {
    result.response.headers.push_back(
        {std::string(field.name_string()), std::string(field.value())});
  }
  if (result.response.status >= 300 && result.response.status < 400) {
    if (auto location = message.find(http::field::location); location != message.end()) {
      auto value = location->value();
      result.location = resolved_location(hop.url, std::string_view(value.data(), value.size()));
    }
  }
  if (body_error) {
    result.response.body_error = std::move(body_error);
    return result;
  }
  auto coding = message[http::field::content_encoding];
  auto decoded = decode_body(std::string_view(coding.data(), coding.size()),
                             std::move(message.body()), settings.body_limit);
  if (!decoded) {
    result.response.body_error =
        fmt::format("error reading response body from {}: {}", hop.url, decoded.error());
  } else {
    result.response.body = std::move(*decoded);
  }
  return result;
}

}  // namespace orvantix::dxtrade::transport
