// HttpAgent on libcurl: pooled easy handles, a redirect loop of our own, decoded bodies; the
// calls that must go out once on connections made ready ahead of them.
#include "dxtrade/http_agent.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "dxtrade/body_decoding.hpp"
#include "dxtrade/unused_connection.hpp"

namespace orvantix::dxtrade {
namespace {

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

// Headers that prove who the caller is: never sent to an origin other than the first URL's.
bool is_credential_header(std::string_view name) {
  return iequals(name, "Cookie") || iequals(name, "X-CSRF-Token") || iequals(name, "Authorization");
}

// A header line breaks the request apart at CR, LF or NUL; nothing we send may hold one.
bool fits_on_header_line(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return origin;
}

// A host as libcurl gives it back: names in lower case, IPv6 addresses in brackets.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.starts_with('[') && host.ends_with(']')) {
    std::string address(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  std::string address(host);
  in_addr v4{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop of a request sends.
struct Hop {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
};

// Filled by libcurl's callbacks while one hop runs.
struct Transfer {
  std::size_t body_limit = 0;
  bool body_too_large = false;
  HeaderList headers;
  std::string body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (transfer->body.size() + length > transfer->body_limit) {
    transfer->body_too_large = true;
    return 0;  // a short count makes libcurl end the transfer
  }
  transfer->body.append(data, length);
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer came before; keep only the last answer's.
    transfer->headers.clear();
    return length;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous header's value.
    if (!transfer->headers.empty()) {
      auto& value = transfer->headers.back().value;
      value += ' ';
      value += trim(line);
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // the blank line that ends the headers
  transfer->headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return length;
}

int lock_index(curl_lock_data data) { return static_cast<int>(data); }

LinkEndpoint endpoint_of(const Origin& origin) {
  return {origin.scheme == "https", origin.host, origin.port};
}

// The one connection held open for the next Repeat::Never call, and the thread that keeps it:
// it opens one while none is held and no such call runs, replaces one that has waited
// `lifetime`, and drops one at once when the server closes it (its socket turns readable with
// nothing for us on it), opening the next one then. The thread ends when the agent is
// destroyed: the event on ending_fd_ cuts short whatever it waits for, a connect included, and
// every connection it opened is closed before it returns.
class ReadyConnections {
 public:
  ReadyConnections(const ConnectionMaker& maker, std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds lifetime)
      : maker_(maker), connect_timeout_(connect_timeout), lifetime_(lifetime),
        ending_fd_(eventfd(0, EFD_CLOEXEC)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~ReadyConnections() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    signal(ending_fd_);
    if (keeper_.joinable()) keeper_.join();
    if (ending_fd_ >= 0) close(ending_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void keep(LinkEndpoint endpoint) {
    {
      std::lock_guard lock(mutex_);
      if (endpoint_ != endpoint) held_.reset();
      endpoint_ = std::move(endpoint);
      if (!keeper_.joinable() && ending_fd_ >= 0 && wake_fd_ >= 0)
        keeper_ = std::thread([this] { run(); });
    }
    wake();
  }

  void stop() {
    std::unique_ptr<UnusedConnection> closing;
    {
      std::lock_guard lock(mutex_);
      endpoint_.reset();
      closing = std::move(held_);
    }
    wake();
  }

  bool wait_for_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ != nullptr; });
  }

  // The held connection when it goes to `endpoint`; the caller owns it from here.
  std::unique_ptr<UnusedConnection> take(const LinkEndpoint& endpoint) {
    std::unique_ptr<UnusedConnection> taken;
    {
      std::lock_guard lock(mutex_);
      if (!held_ || endpoint_ != endpoint) return nullptr;
      taken = std::move(held_);
    }
    wake();  // the keeper stops watching its socket
    return taken;
  }

  // A Repeat::Never call runs from begin to end; no connection is opened meanwhile, so the
  // next one is ready after it rather than competing with it.
  void begin_change() {
    std::lock_guard lock(mutex_);
    ++running_changes_;
  }
  void end_change() {
    {
      std::lock_guard lock(mutex_);
      --running_changes_;
    }
    wake();
  }

 private:
  static void signal(int fd) {
    if (fd < 0) return;
    std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }

  void wake() {
    changed_.notify_all();
    signal(wake_fd_);
  }

  // Waits, without the lock, until a wake, the agent's end, `watched` turning readable (the
  // server closed or spoke on the held connection) or `until`. True when `watched` turned so.
  bool pause(std::unique_lock<std::mutex>& lock, int watched, LinkClock::time_point until) {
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

  void run() {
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
          held_.reset();  // closed by the server (its idle limit) or spoken on: the next one now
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
        const auto retry = LinkClock::now() + kRetryPause;
        while (!stopping_ && LinkClock::now() < retry) pause(lock, -1, retry);
      }
    }
    held_.reset();  // nothing this thread opened outlives it
  }

  static constexpr std::chrono::seconds kRetryPause{1};
  const ConnectionMaker& maker_;
  const std::chrono::milliseconds connect_timeout_;
  const std::chrono::milliseconds lifetime_;
  const int ending_fd_;  // signalled once, by the destructor; never drained
  const int wake_fd_;    // signalled at every change the keeper must look at; drained by it
  std::mutex mutex_;
  std::condition_variable changed_;         // for callers waiting for a held connection
  std::optional<LinkEndpoint> endpoint_;    // guarded by mutex_
  std::unique_ptr<UnusedConnection> held_;  // guarded by mutex_
  LinkClock::time_point held_since_;        // guarded by mutex_
  int running_changes_ = 0;                 // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread keeper_;
};

}  // namespace

// Easy handles are not safe across threads, so each call takes one of its own from here and
// hands it back afterwards; a handle keeps its open connection, which is how calls reuse
// connections. DNS answers and TLS sessions are shared through a curl share under locks.
struct HttpAgent::Pool {
  explicit Pool(const HttpAgentSettings& settings)
      : keep(settings.idle_connections),
        maker(settings.trusted_ca_pem, settings.keepalive, settings.host_addresses),
        ready(maker, settings.connect_timeout, settings.ready_connection_lifetime) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Pool() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    curl_share_cleanup(share);
  }

  CURL* acquire() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    {
      std::lock_guard guard(idle_mutex);
      if (idle.size() < keep) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->share_locks[lock_index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->share_locks[lock_index(data)].unlock();
  }

  std::size_t keep;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  ConnectionMaker maker;
  ReadyConnections ready;  // declared after maker, which it uses until its thread ends
};

namespace {

struct HopResult {
  HttpResponse response;
  std::optional<std::string> location;  // absolute, for a 3xx answer with a Location header
};

// Opened sockets get the agent's keepalive; a socket that refuses it is still used, as any
// connection was before keepalive existed.
int on_socket_opened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN)
    (void)apply_tcp_keepalive(fd, *static_cast<const TcpKeepalive*>(user));
  return CURL_SOCKOPT_OK;
}

// One hop within `time_left`, the rest of its request's whole limit.
std::expected<HopResult, TransportFailure> perform_hop(CURL* handle, CURLSH* share,
                                                       const HttpAgentSettings& settings,
                                                       const Hop& hop,
                                                       std::chrono::milliseconds connect_limit,
                                                       std::chrono::milliseconds time_left) {
  Transfer transfer{.body_limit = settings.body_limit};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* header_lines = nullptr;
  for (const auto& header : hop.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    header_lines = curl_slist_append(header_lines, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  header_lines = curl_slist_append(header_lines, "Expect:");

  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_lines);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // also ignores the *_proxy variables
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SHARE, share);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  // The whole-request limit also cuts the connect time-out short.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                   std::max<long>(1, static_cast<long>(time_left.count())));
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &settings.keepalive);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob ca_blob{};
  if (settings.trusted_ca_pem) {
    ca_blob = {const_cast<char*>(settings.trusted_ca_pem->data()), settings.trusted_ca_pem->size(),
               CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_slist* resolve = nullptr;
  if (!settings.host_addresses.empty()) {
    if (auto origin = origin_of(hop.url)) {
      std::string host = origin->host;
      if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
      if (auto fixed = settings.host_addresses.find(host); fixed != settings.host_addresses.end()) {
        std::string line = fmt::format("{}:{}:", host, origin->port);
        for (std::size_t i = 0; i < fixed->second.size(); ++i)
          line += (i == 0 ? "" : ",") + fixed->second[i];
        resolve = curl_slist_append(resolve, line.c_str());
      }
    }
  }
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);

  static const std::string kNoBody;
  const std::string& body = hop.body ? *hop.body : kNoBody;
  if (hop.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // POST always carries a body (an empty one has Content-Length 0); others only when given.
    if (hop.method == "POST" || hop.body) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }
  }

  CURLcode code = curl_easy_perform(handle);
  curl_slist_free_all(header_lines);
  curl_slist_free_all(resolve);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Bytes of the request handed to the connection: none means the server cannot have seen it.
  long request_bytes = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &request_bytes);
  std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  std::optional<std::string> location;
  char* redirect_url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK && redirect_url) {
    location = redirect_url;
  }
  // The handle goes back to the pool with its connection: it must keep no pointer into this
  // frame. A reset clears the options and keeps the connection.
  curl_easy_reset(handle);
  if (code != CURLE_OK && status == 0) {
    return std::unexpected(
        TransportFailure{.text = fmt::format("request to {} failed: {}", hop.url, detail),
                         .request_sent = request_bytes > 0,
                         .timed_out = code == CURLE_OPERATION_TIMEDOUT});
  }

  HopResult result;
  result.response.status = status;
  result.response.url = hop.url;
  result.response.headers = std::move(transfer.headers);
  if (code == CURLE_OK) {
    result.response.body = std::move(transfer.body);
  } else if (transfer.body_too_large) {
    result.response.body_error =
        fmt::format("response body from {} is larger than {} bytes", hop.url, settings.body_limit);
  } else {
    result.response.body_error =
        fmt::format("error reading response body from {}: {}", hop.url, detail);
  }
  result.location = std::move(location);
  return result;
}

// ---- Calls that go out once
// ----------------------------------------------------------------------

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

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const HttpHeader& header) { return iequals(header.name, name); });
}

// The request as libcurl would write it for the same hop: Host, User-Agent, its default
// Accept and Accept-Encoding where the caller sets none, the caller's headers in order, then
// the body's length (and libcurl's default Content-Type) for a POST or a hop with a body.
std::string request_bytes(const Hop& hop, const RequestLine& line, const std::string& user_agent) {
  std::string text =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", hop.method, line.target, line.host);
  if (!has_header(hop.headers, "User-Agent")) text += fmt::format("User-Agent: {}\r\n", user_agent);
  if (!has_header(hop.headers, "Accept")) text += "Accept: */*\r\n";
  if (!has_header(hop.headers, "Accept-Encoding"))
    text += "Accept-Encoding: deflate, gzip, br, zstd\r\n";
  for (const auto& header : hop.headers) {
    text += header.value.empty() ? fmt::format("{}:\r\n", header.name)
                                 : fmt::format("{}: {}\r\n", header.name, header.value);
  }
  const bool with_body = hop.method == "POST" || hop.body;
  if (with_body) {
    text += fmt::format("Content-Length: {}\r\n", hop.body ? hop.body->size() : 0);
    if (!has_header(hop.headers, "Content-Type"))
      text += "Content-Type: application/x-www-form-urlencoded\r\n";
  }
  text += "\r\n";
  if (hop.body) text += *hop.body;
  return text;
}

// A Location resolved against the URL that answered, as libcurl's redirect URL is.
std::optional<std::string> resolved_location(const std::string& url, std::string_view location) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> resolved;
  char* text = nullptr;
  std::string relative(location);
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, relative.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(handle);
  return resolved;
}

long long waited_ms(LinkClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(LinkClock::now() - since).count();
}

// One hop of a Repeat::Never call, sent once: on the ready connection when it goes to the
// hop's origin and is still unused, else on one opened for it within `connect_limit`.
std::expected<HopResult, TransportFailure> perform_once_hop(
    ReadyConnections& ready, const ConnectionMaker& maker, const HttpAgentSettings& settings,
    const Hop& hop, const Origin& origin, LinkClock::time_point call_started,
    LinkClock::time_point deadline, std::chrono::milliseconds connect_limit) {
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

}  // namespace

HttpAgent::HttpAgent(HttpAgentSettings settings) : settings_(std::move(settings)) {
  global_curl_init();
  pool_ = std::make_unique<Pool>(settings_);
}

void HttpAgent::keep_ready_connection(std::string_view base_url) {
  auto origin = origin_of(std::string(base_url));
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return;
  pool_->ready.keep(endpoint_of(*origin));
}

void HttpAgent::stop_ready_connection() { pool_->ready.stop(); }

bool HttpAgent::wait_for_ready_connection(std::chrono::milliseconds limit) const {
  return pool_->ready.wait_for_held(limit);
}

HttpAgent::~HttpAgent() = default;

const HttpAgentSettings& HttpAgent::settings() const { return settings_; }

HttpResult HttpAgent::send(const HttpRequest& request) const {
  for (const auto& header : request.headers) {
    if (header.name.empty() || !fits_on_header_line(header.name) ||
        header.name.find_first_of(":;") != std::string::npos ||
        !fits_on_header_line(header.value)) {
      return std::unexpected(TransportFailure{
          fmt::format("request to {} not sent: header {:?} holds characters a header may not hold",
                      request.url, header.name)});
    }
  }
  auto first_origin = origin_of(request.url);
  if (!first_origin) {
    return std::unexpected(TransportFailure{fmt::format("invalid URL {:?}", request.url)});
  }

  using Clock = std::chrono::steady_clock;
  const auto limit = request.time_limit.value_or(settings_.request_timeout);
  const auto connect_limit = std::min(settings_.connect_timeout,
                                      request.connect_limit.value_or(settings_.connect_timeout));
  const bool once = request.repeat == Repeat::Never;
  struct ChangeTurn {
    ReadyConnections* ready;
    ~ChangeTurn() {
      if (ready != nullptr) ready->end_change();
    }
  } turn{once ? &pool_->ready : nullptr};
  if (once) pool_->ready.begin_change();
  const auto started = Clock::now();
  const auto deadline = started + limit;
  Hop hop{request.method, request.url, request.headers, request.body};
  Origin hop_origin = *first_origin;
  bool left_origin = false;
  // Once a hop was answered, the server has seen the request: whatever fails after that,
  // a redirect refused included, may have followed the call's taking effect.
  bool answered = false;
  for (int redirects = 0;; ++redirects) {
    auto failure = [&](std::string text, bool timed_out = false) {
      return std::unexpected(TransportFailure{
          .text = std::move(text), .request_sent = answered, .timed_out = timed_out});
    };
    auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (time_left.count() <= 0) {
      return failure(
          fmt::format("request to {} failed: no answer within {} ms", request.url, limit.count()),
          true);
    }
    std::expected<HopResult, TransportFailure> result;
    if (once) {
      result = perform_once_hop(pool_->ready, pool_->maker, settings_, hop, hop_origin, started,
                                deadline, connect_limit);
    } else {
      CURL* handle = pool_->acquire();
      if (handle == nullptr) return failure("cannot create an HTTP handle");
      result = perform_hop(handle, pool_->share, settings_, hop, connect_limit, time_left);
      pool_->release(handle);
    }
    if (!result) {
      result.error().request_sent = result.error().request_sent || answered;
      return std::unexpected(std::move(result.error()));
    }
    answered = true;

    HttpResponse& response = result->response;
    // A 1xx status that ends the exchange (101 to a request that asked for no upgrade) says
    // nothing of the request: what became of it is not known.
    if (response.status < 200) {
      return failure(
          fmt::format("request to {} failed: the server answered status {}, which is "
                      "no answer to the request",
                      hop.url, response.status));
    }
    if (!is_followed_redirect(response.status) || !result->location) {
      if (redirects > 0) response.redirected_from = request.url;
      response.from_other_origin = left_origin;
      return std::move(response);
    }
    if (redirects == settings_.max_redirects) {
      return failure(fmt::format("request to {} failed: more than {} redirects", request.url,
                                 settings_.max_redirects));
    }

    std::string next = std::move(*result->location);
    auto next_origin = origin_of(next);
    if (!next_origin || (next_origin->scheme != "http" && next_origin->scheme != "https")) {
      return failure(
          fmt::format("request to {} failed: redirect to {:?} refused", request.url, next));
    }
    if (hop_origin.scheme == "https" && next_origin->scheme == "http") {
      return failure(fmt::format("request to {} failed: redirect from https to http ({}) refused",
                                 request.url, next));
    }

    bool becomes_get =
        response.status == 303
            ? hop.method != "GET"
            : (response.status == 301 || response.status == 302) && hop.method == "POST";
    if (request.repeat == Repeat::Never && !becomes_get && hop.method != "GET") {
      // The same method again (with its body, for 307 and 308) would be the call's second
      // send; only a GET, which changes nothing, may follow it.
      if (redirects > 0) response.redirected_from = request.url;
      response.from_other_origin = left_origin;
      response.redirect_not_followed = true;
      return std::move(response);
    }
    if (becomes_get) {
      hop.method = "GET";
      hop.body.reset();
      std::erase_if(hop.headers,
                    [](const HttpHeader& h) { return iequals(h.name, "Content-Type"); });
    }
    if (*next_origin != *first_origin) left_origin = true;
    if (left_origin) {
      if (hop.body) {
        return failure(fmt::format(
            "request to {} failed: redirect to another origin ({}) would resend the body; refused",
            request.url, next));
      }
      std::erase_if(hop.headers, [](const HttpHeader& h) { return is_credential_header(h.name); });
    }
    hop.url = std::move(next);
    hop_origin = std::move(*next_origin);
  }
}

std::string query_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool plain_http_beyond_loopback(std::string_view url) {
  std::string text(url);
  auto origin = origin_of(text);
  if (!origin) return lower(text.substr(0, 5)) == "http:";
  return origin->scheme == "http" && !is_loopback_host(origin->host);
}

bool is_header_safe(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace orvantix::dxtrade
