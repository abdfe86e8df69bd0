// The look-ups' transport: one hop on libcurl, with its pool of easy handles.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "dxtrade/http_hop.hpp"

namespace orvantix::dxtrade::transport {

// Easy handles are not safe across threads, so each call takes one of its own from here and
// hands it back afterwards; a handle keeps its open connection, which is how calls reuse
// connections. DNS answers and TLS sessions are shared through a curl share under locks.
class CurlHandles {
 public:
  explicit CurlHandles(std::size_t keep);
  ~CurlHandles();
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;

  CURL* acquire();  // null when libcurl cannot make one
  void release(CURL* handle);
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  const std::size_t keep_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;  // guarded by idle_mutex_
};

// One hop on `handle` within `time_left`, the rest of its request's whole limit; libcurl may
// send it again by itself (a reused connection that died, a refused HTTP/2 stream), so only
// calls that may repeat come here.
HopOutcome perform_curl_hop(CURL* handle, CURLSH* share, const HttpAgentSettings& settings,
                            const Hop& hop, std::chrono::milliseconds connect_limit,
                            std::chrono::milliseconds time_left);

}  // namespace orvantix::dxtrade::transport
