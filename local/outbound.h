// Requests that vesk-local itself sends to addresses outside it: webhook deliveries, a model
// server, a function's custom tools. One POST of a JSON body through libcurl, bounded in time
// as a whole (connection, upload and reply together) and in the size of the reply it keeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vesk::local {

struct OutboundRequest {
  std::string url;   // http or https; redirects are not followed
  std::string body;  // sent as application/json
  // Extra header lines, name and value. Values holding CR, LF or NUL are refused.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10'000};  // the whole exchange
  size_t max_reply = size_t{1} << 20;         // bytes of the reply body kept; more is an error
  // Checked while the exchange runs: once true, the exchange ends as "canceled".
  const std::atomic<bool>* cancel = nullptr;
};

struct OutboundReply {
  int status = 0;      // 0 when no reply arrived
  std::string body;    // the reply body, at most max_reply bytes
  std::string error;   // empty when a whole reply arrived, whatever its status
  bool timed_out = false;
};

// Sends `req` and waits for the whole reply or the end of its time. Safe to call from several
// threads at once; each call uses a handle of its own.
OutboundReply Post(const OutboundRequest& req);

}  // namespace vesk::local
