// The HTTP transport: one exchange at a time over libcurl, with an overall time limit per client,
// cancellation by context, redirects, the usual proxy variables and the system's certificates.
// This is the only unit that includes curl. It sets only the headers it is given, and never sends
// a credential header to a host other than the one it was addressed to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/context.h"
#include "vesk/status.h"

namespace vesk {

// Takes a reply body piece by piece as it arrives, in place of HttpResponse::body.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // One piece of the body. `announced` is the reply's Content-Length, or -1 when it has none.
  // False ends the exchange with a write error.
  virtual bool Take(std::string_view piece, int64_t announced) = 0;
};

struct HttpRequest {
  std::string method;  // sent as given: "GET", "POST", "PUT", …
  std::string url;     // absolute http or https address
  // Sent exactly as given, in this order. Content-Length and Transfer-Encoding are the
  // transport's own and are ignored here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a Content-Length when present (even when empty). The bytes must outlive Send.
  std::optional<std::string_view> body;

  // At most this many bytes of the reply body are kept; the rest is neither read nor reported.
  size_t max_body = std::numeric_limits<size_t>::max();
  // When set, the body of a reply whose status is not 200 is not read at all: the exchange ends
  // as soon as that status and its headers are in.
  bool body_only_on_200 = false;
  // When set, the body of a 200 reply is not read at all, in the same way.
  bool body_unless_200 = false;
  // When set, a failure while reading the body (a connection cut short, the time limit, the
  // context's end) is no error: the reply is returned with whatever of the body arrived.
  bool body_errors_ignored = false;
  // When set, the body goes here instead of into HttpResponse::body (max_body does not apply).
  // Must outlive Send.
  BodySink* sink = nullptr;
  // When set, told how many bytes of `body` have been sent, on the calling thread, after every
  // step of the exchange and at least ten times a second until it ends: for showing a long
  // upload's progress.
  std::function<void(int64_t sent)> on_sent;
};

struct HttpResponse {
  long status = 0;          // 200, 404, …
  std::string status_text;  // "404 Not Found": code, blank, reason phrase
  std::string body;         // possibly cut at max_body
};

struct [[nodiscard]] HttpResult {
  HttpResponse response;  // on a failure while reading, holds what arrived so far
  Status err;  // `METHOD "url": cause`; kCanceled / kDeadlineExceeded when the context ended
};

class HttpClient {
 public:
  // `limit` bounds each exchange as a whole: connecting, redirects and the whole body.
  explicit HttpClient(std::chrono::milliseconds limit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for its reply, the context's end or the limit. Any status is a
  // reply, not an error; errors are transport failures only. A reply of 301, 302, 303, 307 or
  // 308 with a Location is followed, up to ten times; every other reply is the one returned.
  HttpResult Send(const Context& ctx, const HttpRequest& req);

  std::chrono::milliseconds limit() const { return limit_; }

 private:
  struct Handle;  // a curl multi handle and its easy handle; keeps connections for reuse

  std::unique_ptr<Handle> Take();
  void Give(std::unique_ptr<Handle> h);

  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The standard reason phrase of an HTTP status code, or "" for an unknown one.
std::string_view ReasonPhrase(long status);

}  // namespace vesk
