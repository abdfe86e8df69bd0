// The scripted DXtrade stream peer: upgrade checks, scripted frames, recording and pushes.
#include "tests/fakes/dxtrade_stream.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <set>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace orvantix::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Copies the text and lowercases it byte by byte; each byte goes through unsigned char so
// std::tolower never sees a negative value for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits a comma-separated header value, trims spaces (not tabs) from each item and compares it
// case-insensitively. For "keep-alive, Upgrade" and token "upgrade": the first item is
// "keep-alive", then start moves past the comma and " Upgrade" trims to "Upgrade", which matches.
// The `<=` bound means an empty list, or a trailing comma, still yields one empty item to compare.
bool has_token(std::string_view list, std::string_view token) {
  std::string wanted = lower(token);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (lower(item) == wanted) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Linear scan in stored order; the first case-insensitive match wins, and nullopt means no header
// of that name.
std::optional<std::string> find_header(const HeaderPairs& headers, std::string_view name) {
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return std::nullopt;
}

std::optional<std::string> StreamUpgrade::header(std::string_view name) const {
  return find_header(headers, name);
}

// check_upgrade requires exactly this query after the expected path, byte for byte, so a client
// that orders or encodes the parameters differently is reported.
std::string connector_query() {
  return "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
         "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
         "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
         "&sessionState=dx-new&guest-mode=false";
}

// Collects every problem as a readable message instead of stopping at the first; an empty result
// means the request met every rule. The host, origin and cookie checks apply only when the
// expectation sets them.
std::vector<std::string> check_upgrade(const StreamRequest& request,
                                       const StreamExpectations& expected) {
  std::vector<std::string> problems;
  if (request.method() != http::verb::get) problems.push_back("method is not GET");
  std::string target(request.target());
  std::string wanted_target = expected.path + "?" + connector_query();
  if (target != wanted_target) problems.push_back("target is " + target);

  // Lowercase names of the only headers a request may carry; any other, including common optional
  // WebSocket or client headers, is reported as unexpected.
  static const std::set<std::string> kAllowed = {"host",
                                                 "cookie",
                                                 "origin",
                                                 "connection",
                                                 "upgrade",
                                                 "sec-websocket-version",
                                                 "sec-websocket-key"};
  // Counts each lowercased name; the message fires only when the count reaches exactly 2, so three
  // copies of one header give a single "repeated" problem.
  std::map<std::string, int> seen;
  for (const auto& field : request) {
    std::string name = lower(std::string(field.name_string()));
    if (!kAllowed.contains(name))
      problems.push_back("unexpected header " + std::string(field.name_string()));
    if (++seen[name] == 2)
      problems.push_back("repeated header " + std::string(field.name_string()));
  }
  // Beast's field lookup ignores letter case, and returns the first value when a name repeats.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    auto it = request.find(beast::string_view(name.data(), name.size()));
    if (it == request.end()) return std::nullopt;
    return std::string(it->value());
  };
  for (const char* name : {"Host", "Cookie", "Origin", "Connection", "Upgrade",
                           "Sec-WebSocket-Version", "Sec-WebSocket-Key"})
    if (!value(name)) problems.push_back(fmt::format("missing header {}", name));

  // The Connection value may list other tokens as long as one of them is "upgrade".
  if (auto connection = value("Connection"); connection && !has_token(*connection, "upgrade"))
    problems.push_back("Connection is " + *connection);
  if (auto upgrade = value("Upgrade"); upgrade && lower(*upgrade) != "websocket")
    problems.push_back("Upgrade is " + *upgrade);
  if (auto version = value("Sec-WebSocket-Version"); version && *version != "13")
    problems.push_back("Sec-WebSocket-Version is " + *version);
  // A 16-byte nonce encodes to 22 base64 characters plus two '=' pads, 24 in all, and decodes back
  // to 16 bytes; any other length, or a decode that stops early or writes a different count, is
  // reported.
  if (auto key = value("Sec-WebSocket-Key")) {
    std::string decoded(beast::detail::base64::decoded_size(key->size()), '\0');
    auto [written, read] = beast::detail::base64::decode(decoded.data(), key->data(), key->size());
    if (key->size() != 24 || read < 22 || written != 16)
      problems.push_back("Sec-WebSocket-Key is not 16 bytes in base64");
  }
  // Both sides are optionals, so a missing Host never equals a set expectation; the message then
  // shows an empty value.
  if (expected.host && value("Host") != expected.host)
    problems.push_back("Host is " + value("Host").value_or(""));
  if (expected.origin && value("Origin") != expected.origin)
    problems.push_back("Origin is " + value("Origin").value_or(""));
  if (expected.cookie && value("Cookie") != expected.cookie)
    problems.push_back("Cookie is " + value("Cookie").value_or(""));
  return problems;
}

// Prefixes the body with its length. With tracking id "abc" the body is "abc|0|X|", 8 characters,
// so the frame is "8|abc|0|X|".
std::string handshake_frame(std::string_view tracking_id) {
  std::string body = fmt::format("{}|0|X|", tracking_id);
  return fmt::format("{}|{}", body.size(), body);
}

std::string heartbeat_frame() { return "1|X"; }

// Each envelope gets its byte length and a '|' before it and a '|' after it: {"ab", "c"} gives
// "2|ab|1|c|". No envelopes give an empty frame.
std::string burst_frame(const std::vector<std::string>& envelopes) {
  std::string frame;
  for (const auto& one : envelopes) frame += fmt::format("{}|{}|", one.size(), one);
  return frame;
}

// The doubled braces are fmt's literal braces; body_json is pasted in verbatim and type and
// account_id are not escaped. The accountId member appears only when account_id is non-empty.
std::string envelope(std::string_view type, std::string_view body_json,
                     std::string_view account_id) {
  if (account_id.empty()) return fmt::format(R"({{"type":"{}","body":{}}})", type, body_json);
  return fmt::format(R"({{"accountId":"{}","type":"{}","body":{}}})", account_id, type, body_json);
}

// The control surface a connection offers to the stream and its tests.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // Queues a text message (Text), a ping (Ping) or raw bytes (Raw) behind what is already queued.
  virtual void send(StreamStep::Kind kind, std::string data) = 0;
  // Ends the connection; both virtual calls only post to the session's executor and return before
  // the work is done.
  virtual void drop() = 0;
};

// State shared by the stream object and all of its sessions; every member is read and written
// under mutex, and each change is followed by notify_all on changed so the wait_for_* methods
// re-check their conditions.
struct DxtradeStream::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  StreamExpectations expected;
  std::deque<StreamScript> scripts;
  StreamScript default_script;
  std::vector<StreamUpgrade> upgrades;
  std::vector<StreamClientFrame> frames;
  // Counts successful WebSocket accepts and hands out connection indexes; refused upgrades take no
  // index, and it never decreases.
  std::size_t accepted = 0;
  // Weak pointers, so this list never keeps a session alive; a session removes its own entry, and
  // any expired ones, in finish().
  std::vector<std::pair<std::size_t, std::weak_ptr<StreamSession>>> open;  // by connection index
};

namespace {

// One connection on `Next`, driven on the socket's executor (run by one thread).
template <class Next>
class ScriptedSession final : public StreamSession,
                              public std::enable_shared_from_this<ScriptedSession<Next>> {
 public:
  // All three timers use the WebSocket stream's executor, so every handler of one session runs on
  // the same single-threaded executor and the plain members need no lock.
  ScriptedSession(std::shared_ptr<DxtradeStream::Shared> shared, Next next, StreamRequest request)
      : shared_(std::move(shared)), ws_(std::move(next)), timer_(ws_.get_executor()),
        hold_(ws_.get_executor()), beat_(ws_.get_executor()), request_(std::move(request)) {}

  // The object must already be owned by a shared_ptr for shared_from_this; start() guarantees
  // that. begin() then runs on the session's executor.
  void run() {
    net::dispatch(ws_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  // finished_ is read on the executor rather than here, so a send that arrives after the session
  // ended is dropped quietly.
  void send(StreamStep::Kind kind, std::string data) override {
    net::post(ws_.get_executor(),
              [self = this->shared_from_this(), kind, data = std::move(data)]() mutable {
                if (!self->finished_) self->enqueue({kind, std::move(data)}, nullptr);
              });
  }

  void drop() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop_now(); });
  }

 private:
  struct Outgoing {
    StreamStep::Kind kind;
    std::string data;
  };

  // The upgrade is recorded and a script taken before the refuse-or-accept decision, so refused
  // requests are counted and also consume a queued script; with the queue empty the default script
  // is copied.
  void begin() {
    StreamUpgrade upgrade{std::string(request_.target())};
    for (const auto& field : request_)
      upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    {
      std::lock_guard lock(shared_->mutex);
      upgrade.problems = check_upgrade(request_, shared_->expected);
      shared_->upgrades.push_back(std::move(upgrade));
      if (!shared_->scripts.empty()) {
        script_ = std::move(shared_->scripts.front());
        shared_->scripts.pop_front();
      } else {
        script_ = shared_->default_script;
      }
    }
    shared_->changed.notify_all();

    // Refuses with the script's status, or 400 when the request is not a WebSocket upgrade at all.
    // refusal_ is a member because the response must outlive the asynchronous write; whether the
    // write succeeds or fails, the socket is then dropped.
    if (script_.refuse_status != 0 || !websocket::is_upgrade(request_)) {
      refusal_.version(11);
      refusal_.result(script_.refuse_status != 0 ? script_.refuse_status : 400);
      if (!script_.location.empty()) refusal_.set(http::field::location, script_.location);
      refusal_.body() = "refused";
      refusal_.prepare_payload();
      http::async_write(ws_.next_layer(), refusal_,
                        ([self = this->shared_from_this()](beast::error_code, std::size_t) {
                          self->drop_now();
                        }));
      return;
    }
    ws_.async_accept(request_, ([self = this->shared_from_this()](beast::error_code ec) {
                       self->on_accept(ec);
                     }));
  }

  void on_accept(beast::error_code ec) {
    // A failed handshake ends the session without taking an index or appearing in the open list.
    if (ec) return finish();
    {
      std::lock_guard lock(shared_->mutex);
      index_ = shared_->accepted++;
      shared_->open.emplace_back(index_, this->weak_from_this());
    }
    shared_->changed.notify_all();
    // Only pongs are recorded from control frames. The callback runs only while a read is in
    // flight, and each read's handler holds a strong reference, so the raw this stays valid.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        record({index_, StreamClientFrame::Kind::Pong, std::string(payload)});
    });
    // A deaf session never reads, so nothing the client sends is recorded for it.
    if (script_.deaf) {
      // No read holds the session while it hangs; a wait that ends only with finish() does.
      hold_.expires_at(net::steady_timer::time_point::max());
      hold_.async_wait([self = this->shared_from_this()](beast::error_code) {});
    } else {
      read_next();
    }
    if (script_.heartbeat.count() > 0) beat();
    next_step();
  }

  // Re-arms itself after every heartbeat; finish() cancels the timer, and the error or finished_
  // check then ends the chain.
  void beat() {
    beat_.expires_after(script_.heartbeat);
    beat_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      self->enqueue({StreamStep::Kind::Text, heartbeat_frame()}, nullptr);
      self->beat();
    });
  }

  void read_next() {
    ws_.async_read(buffer_, ([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                     self->on_read(ec);
                   }));
  }

  // A clean close from the client is recorded with its reason and, when one was sent, its code;
  // every error, clean close included, then ends the session.
  void on_read(beast::error_code ec) {
    if (ec == websocket::error::closed) {
      auto code = ws_.reason().code;
      record({index_, StreamClientFrame::Kind::Close, std::string(ws_.reason().reason.c_str()),
              code == websocket::close_code::none
                  ? std::nullopt
                  : std::optional<std::uint16_t>(static_cast<std::uint16_t>(code))});
    }
    if (ec) return finish();
    bool text = ws_.got_text();
    record({index_, text ? StreamClientFrame::Kind::Text : StreamClientFrame::Kind::Binary,
            beast::buffers_to_string(buffer_.data())});
    buffer_.consume(buffer_.size());
    // Only text frames count toward AwaitText. Once the awaited count is reached the timer is
    // cancelled, which runs the AwaitText handler at once.
    if (text) {
      ++texts_seen_;
      if (awaiting_ && texts_seen_ >= await_target_) {
        awaiting_ = false;
        timer_.cancel();
      }
    }
    read_next();
  }

  // step_ advances before the step runs, so any re-entry moves on to the following step; the
  // script stops at its end or once the session finished.
  void next_step() {
    if (finished_ || step_ >= script_.steps.size()) return;
    const StreamStep& step = script_.steps[step_++];
    auto self = this->shared_from_this();
    switch (step.kind) {
      case StreamStep::Kind::Text:
      case StreamStep::Kind::Binary:
      case StreamStep::Kind::Ping:
      case StreamStep::Kind::Close:
      case StreamStep::Kind::Raw:
        // The write's own handler keeps the session alive; the continuation must not, or a
        // write that never completes would keep it alive for ever.
        enqueue({step.kind, step.data}, [this] { next_step(); });
        break;
      case StreamStep::Kind::Pause:
        timer_.expires_after(step.pause);
        // A cancelled pause (from finish) does not continue the script.
        timer_.async_wait(([self](beast::error_code ec) {
          if (!ec) self->next_step();
        }));
        break;
      case StreamStep::Kind::Drop: drop_now(); break;
      case StreamStep::Kind::AwaitText:
        // Each AwaitText waits for one more text than the previous one, counting every text since
        // accept. Example: the first AwaitText waits for 1 text, the second for 2; if the client
        // has already sent 2 by then, the step passes without waiting.
        await_target_ = ++awaited_;
        if (texts_seen_ >= await_target_) {
          // Posting rather than calling next_step directly returns to the executor first, so a run
          // of satisfied waits does not nest calls.
          net::post(ws_.get_executor(), [self] { self->next_step(); });
          break;
        }
        awaiting_ = true;
        timer_.expires_after(step.pause);
        // Either the text arrived (the wait is cancelled) or the time ran out: go on both ways.
        timer_.async_wait(([self](beast::error_code) {
          self->awaiting_ = false;
          self->next_step();
        }));
        break;
    }
  }

  // Beast allows one outstanding write per stream, so items wait in outbox_ and `then` runs only
  // after its own item's write completes.
  void enqueue(Outgoing item, std::function<void()> then) {
    outbox_.push_back({std::move(item), std::move(then)});
    if (!writing_) write_next();
  }

  void write_next() {
    if (finished_ || outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto& item = outbox_.front().first;
    // Write errors are not checked here; after a failure finish() normally sets finished_, and
    // write_next then stops. If the continuation already started a write, writing_ is true again
    // and no second write is begun.
    auto done = ([self = this->shared_from_this()](beast::error_code, std::size_t = 0) {
      auto then = std::move(self->outbox_.front().second);
      self->outbox_.pop_front();
      self->writing_ = false;
      if (then) then();
      if (!self->writing_) self->write_next();
    });
    switch (item.kind) {
      case StreamStep::Kind::Text:
        ws_.text(true);
        ws_.async_write(net::buffer(item.data), done);
        break;
      case StreamStep::Kind::Binary:
        ws_.binary(true);
        ws_.async_write(net::buffer(item.data), done);
        break;
      case StreamStep::Kind::Ping:
        ws_.async_ping(websocket::ping_data(item.data),
                       [done](beast::error_code ec) mutable { done(ec, 0); });
        break;
      case StreamStep::Kind::Raw:
        // Past the WebSocket layer, so that the bytes go out unframed and unchecked.
        net::async_write(ws_.next_layer(), net::buffer(item.data), done);
        break;
      // Close and any other kind that reaches this switch send a normal close frame.
      default:
        ws_.async_close(websocket::close_code::normal,
                        [done](beast::error_code ec) mutable { done(ec, 0); });
        break;
    }
  }

  // Appends under the lock and wakes the waiters so wait_for_client_frames and wait_for_pong see
  // the new frame.
  void record(StreamClientFrame frame) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->frames.push_back(std::move(frame));
    }
    shared_->changed.notify_all();
  }

  // Errors from shutdown and close are ignored; pending reads, writes and waits then complete with
  // errors, and their handlers release the session.
  void drop_now() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    finish();
  }

  // Runs at most once. Cancelling all timers lets their handlers release their references. The
  // outbox is cleared only when no write is in flight, because that write's handler still reads
  // the front item.
  void finish() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    hold_.cancel();
    beat_.cancel();
    if (!writing_) outbox_.clear();
    {
      std::lock_guard lock(shared_->mutex);
      std::erase_if(shared_->open, [this](const auto& entry) {
        auto alive = entry.second.lock();
        return !alive || alive.get() == this;
      });
    }
    shared_->changed.notify_all();
  }

  std::shared_ptr<DxtradeStream::Shared> shared_;
  websocket::stream<Next> ws_;
  net::steady_timer timer_;
  net::steady_timer hold_;  // keeps a deaf session alive
  net::steady_timer beat_;  // the script's heartbeat frames
  StreamRequest request_;
  http::response<http::string_body> refusal_;
  StreamScript script_;
  // Position of this connection among accepted upgrades, used to tag every recorded frame.
  std::size_t index_ = 0;
  std::size_t step_ = 0;
  beast::flat_buffer buffer_;
  std::deque<std::pair<Outgoing, std::function<void()>>> outbox_;
  bool writing_ = false;
  bool finished_ = false;
  bool awaiting_ = false;
  std::size_t texts_seen_ = 0;
  // How many AwaitText steps have run; await_target_ is the text count the current one needs.
  std::size_t awaited_ = 0;
  std::size_t await_target_ = 0;
};

}  // namespace

DxtradeStream::DxtradeStream() : shared_(std::make_shared<Shared>()) {}

// Sessions live on their owners' io_contexts and end with them; an io_context may already be
// gone here, so nothing is posted to them.
DxtradeStream::~DxtradeStream() = default;

void DxtradeStream::set_expectations(StreamExpectations expected) {
  std::lock_guard lock(shared_->mutex);
  shared_->expected = std::move(expected);
}

// Scripts are consumed in queue order, one per upgrade request, refused ones included.
void DxtradeStream::add_script(StreamScript script) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts.push_back(std::move(script));
}

void DxtradeStream::set_default_script(StreamScript script) {
  std::lock_guard lock(shared_->mutex);
  shared_->default_script = std::move(script);
}

// The session is kept alive only by the shared_ptrs its pending handlers hold; this returns at
// once.
void DxtradeStream::start(tcp::socket socket, StreamRequest request) {
  std::make_shared<ScriptedSession<tcp::socket>>(shared_, std::move(socket), std::move(request))
      ->run();
}

void DxtradeStream::start(ssl::stream<tcp::socket> stream, StreamRequest request) {
  std::make_shared<ScriptedSession<ssl::stream<tcp::socket>>>(shared_, std::move(stream),
                                                              std::move(request))
      ->run();
}

namespace {

// Picks the live session with the highest connection index. With open entries (0, expired), (2,
// live), (1, live) it returns index 2; with none alive it returns null.
std::shared_ptr<StreamSession> newest_session(DxtradeStream::Shared& shared) {
  std::shared_ptr<StreamSession> newest;
  std::lock_guard lock(shared.mutex);
  std::size_t best = 0;
  for (const auto& [index, weak] : shared.open) {
    if (auto alive = weak.lock(); alive && (!newest || index >= best)) {
      newest = std::move(alive);
      best = index;
    }
  }
  return newest;
}

// False only when no session is open; true means the data was queued, not that it was written.
bool send_to_newest(DxtradeStream::Shared& shared, StreamStep::Kind kind, std::string data) {
  auto newest = newest_session(shared);
  if (!newest) return false;
  newest->send(kind, std::move(data));
  return true;
}

}  // namespace

bool DxtradeStream::push(std::string text) {
  return send_to_newest(*shared_, StreamStep::Kind::Text, std::move(text));
}

bool DxtradeStream::ping(std::string data) {
  return send_to_newest(*shared_, StreamStep::Kind::Ping, std::move(data));
}

bool DxtradeStream::push_raw(std::string bytes) {
  return send_to_newest(*shared_, StreamStep::Kind::Raw, std::move(bytes));
}

// Strong references are taken under the lock, and drop() is called after it is released; the
// actual drops happen later on each session's executor.
void DxtradeStream::drop_all() {
  std::vector<std::shared_ptr<StreamSession>> sessions;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& entry : shared_->open)
      if (auto alive = entry.second.lock()) sessions.push_back(std::move(alive));
  }
  for (const auto& session : sessions) session->drop();
}

// Returns a copy, so the caller can read it without holding the lock.
std::vector<StreamUpgrade> DxtradeStream::upgrades() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->upgrades;
}

std::vector<StreamClientFrame> DxtradeStream::client_frames() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->frames;
}

std::vector<std::string> DxtradeStream::client_texts() const {
  std::vector<std::string> texts;
  for (const auto& frame : client_frames())
    if (frame.kind == StreamClientFrame::Kind::Text) texts.push_back(frame.data);
  return texts;
}

std::size_t DxtradeStream::open_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open.size();
}

bool DxtradeStream::wait_for_upgrades(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout,
                                   [&] { return shared_->upgrades.size() >= count; });
}

bool DxtradeStream::wait_for_client_frames(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->frames.size() >= count; });
}

// Waits for exactly `count`, not at least, so it can also wait for connections to close down to a
// number such as zero.
bool DxtradeStream::wait_for_open_connections(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] { return shared_->open.size() == count; });
}

// True once any connection has recorded a pong whose payload equals `data` exactly.
bool DxtradeStream::wait_for_pong(std::string_view data, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, timeout, [&] {
    return std::ranges::any_of(shared_->frames, [&](const StreamClientFrame& frame) {
      return frame.kind == StreamClientFrame::Kind::Pong && frame.data == data;
    });
  });
}

namespace {

// Reads the upgrade request of one accepted connection, then hands the connection over.
template <class Next>
class Handover : public std::enable_shared_from_this<Handover<Next>> {
 public:
  // Keeps a reference to the stream, which has to outlive every pending read.
  Handover(DxtradeStream& stream, Next next) : stream_(stream), next_(std::move(next)) {}

  // Any complete HTTP request is passed on, upgrade or not; the session decides whether to refuse
  // it. On a read error the handover and its connection are simply released.
  void read_request() {
    http::async_read(next_, buffer_, request_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec)
                         self->stream_.start(std::move(self->next_), std::move(self->request_));
                     });
  }

  Next& next() { return next_; }

 private:
  DxtradeStream& stream_;
  Next next_;
  beast::flat_buffer buffer_;
  StreamRequest request_;
};

}  // namespace

StreamListener::StreamListener(DxtradeStream& stream, ssl::context* tls)
    : stream_(stream), tls_(tls),
      acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_next();
  // Runs until the destructor stops the io_context.
  thread_ = std::thread([this] { ioc_.run(); });
}

// Drops every session, closes the acceptor on the listener's own thread, allows 50 ms for the
// drops to reach their sockets, then stops the io_context and joins its thread.
StreamListener::~StreamListener() {
  stream_.drop_all();
  net::post(ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  // Give the drops a moment to reach their sockets, then stop.
  net::steady_timer grace(ioc_, std::chrono::milliseconds(50));
  grace.async_wait([this](beast::error_code) { ioc_.stop(); });
  thread_.join();
}

std::string StreamListener::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

// Any accept error, such as the acceptor being closed, ends the accept loop; otherwise the
// connection is handed off and the next accept is armed. A failed TLS handshake just releases the
// handover.
void StreamListener::accept_next() {
  acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (tls_) {
      auto handover = std::make_shared<Handover<ssl::stream<tcp::socket>>>(
          stream_, ssl::stream<tcp::socket>(std::move(socket), *tls_));
      handover->next().async_handshake(ssl::stream_base::server,
                                       [handover](beast::error_code error) {
                                         if (!error) handover->read_request();
                                       });
    } else {
      std::make_shared<Handover<tcp::socket>>(stream_, std::move(socket))->read_request();
    }
    accept_next();
  });
}

}  // namespace orvantix::fakes
