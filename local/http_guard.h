// What keeps careless or hostile clients of vesk-local from holding it down: a request body
// over its route's limit is refused with 413 before any of it is read; reading a request's
// header or body times out after a few seconds without progress; the server's threads grow with
// the connections, so slow clients cannot take them all; and, unless quiet, every request is
// logged as one line on standard error.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string_view>

#include "service.h"

namespace vesk::local {

// The largest body of a JSON route (every route but the storage upload).
inline constexpr int64_t kMaxJSONBody = int64_t{1} << 20;
// Seconds a read of a request's header or body may wait for the next bytes.
inline constexpr int kReadTimeoutSeconds = 5;
// Threads serving connections at most; each open connection holds one.
inline constexpr size_t kMaxServerThreads = 512;

// The largest body a request to `method` `path` may carry: the upload cap for a storage
// upload, kMaxJSONBody for everything else.
int64_t BodyLimit(const Config& config, std::string_view method, std::string_view path);

// Applies the limits, the timeouts, the thread pool and (unless `config.quiet`) the request log
// to `server`. `config` must outlive it.
void Guard(httplib::Server& server, const Config& config);

// Widens the backlog of the process's one listening socket, once bound: httplib listens with a
// backlog of 5, and connections beyond it that arrive together wait a second or more.
void WidenBacklog();

// One line of the request log: method, path (control characters and blanks %-escaped),
// status and duration in milliseconds, e.g. "vesk-local: GET /v1/runs 200 1.3 ms".
std::string RequestLine(std::string_view method, std::string_view path, int status, double millis);

}  // namespace vesk::local
