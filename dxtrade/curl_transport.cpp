// The look-ups' transport on libcurl: pooled easy handles, callbacks that collect one answer.
#include "dxtrade/curl_transport.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "dxtrade/tcp_keepalive.hpp"

namespace orvantix::dxtrade::transport {
namespace {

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

// Opened sockets get the agent's keepalive; a socket that refuses it is still used, as any
// connection was before keepalive existed.
int on_socket_opened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN)
    (void)apply_tcp_keepalive(fd, *static_cast<const TcpKeepalive*>(user));
  return CURL_SOCKOPT_OK;
}

}  // namespace

CurlHandles::CurlHandles(std::size_t keep) : keep_(keep) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandles::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandles::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlHandles::~CurlHandles() {
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
  curl_share_cleanup(share_);
}

CURL* CurlHandles::acquire() {
  {
    std::lock_guard guard(idle_mutex_);
    if (!idle_.empty()) {
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void CurlHandles::release(CURL* handle) {
  {
    std::lock_guard guard(idle_mutex_);
    if (idle_.size() < keep_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void CurlHandles::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlHandles*>(user)->share_locks_[lock_index(data)].lock();
}

void CurlHandles::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlHandles*>(user)->share_locks_[lock_index(data)].unlock();
}

HopOutcome perform_curl_hop(CURL* handle, CURLSH* share, const HttpAgentSettings& settings,
                            const Hop& hop, std::chrono::milliseconds connect_limit,
                            std::chrono::milliseconds time_left) {
  Transfer transfer{.body_limit = settings.body_limit};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* header_lines = nullptr;
  for (const auto& header : request_headers(hop, settings.user_agent)) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    header_lines = curl_slist_append(header_lines, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  header_lines = curl_slist_append(header_lines, "Expect:");

  curl_easy_setopt(handle, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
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
    if (sends_body(hop)) {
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

}  // namespace orvantix::dxtrade::transport
