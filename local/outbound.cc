/*
 * Sends one HTTP POST per call and turns curl's outcome into a status, a body and an error text.
 * Post sets up a fresh handle, and while curl_easy_perform blocks, curl calls back into Collect
 * with reply bytes and, when a cancel flag was given, into Progress. Collect reports an oversized
 * reply through the Sink on Post's stack, since curl's result code alone would not tell why
 * writing stopped.
 */
#include "outbound.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vesk::local {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

// A chunk that would pass the limit is dropped whole: with max 10 and 8 bytes held, 4 more make
// 12, so the body stays at 8. Exactly 10 is accepted.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->max) {
    sink->overflow = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;
}

bool HeaderSafe(const std::string& s) {
  // The length 3 keeps the NUL in the set, which a plain C string would lose.
  return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

OutboundReply Post(const OutboundRequest& req) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  OutboundReply reply;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    reply.error = "cannot start an HTTP client";
    return reply;
  }
  std::unique_ptr<curl_slist, ListDeleter> list(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  for (const auto& [name, value] : req.headers) {
    // A colon would move the border: name "A:B" with value "c" would arrive as header A with value
    // "B: c".
    if (!HeaderSafe(name) || !HeaderSafe(value) || name.find(':') != std::string::npos) {
      reply.error = "header " + name + " holds a character a header cannot carry";
      return reply;
    }
    list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
  }
  // Drops curl's own "Expect: 100-continue", which would cost a round trip.
  list.reset(curl_slist_append(list.release(), "Expect:"));

  Sink sink{&reply.body, req.max_reply};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only http and https: a URL from a definition must not reach files or other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl stores this pointer and the header list's without copying, so both must live until
  // curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // Zero would mean no limit to curl, so zero and negative times become 1 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count() > 0 ? req.timeout.count() : 1));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (req.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, req.cancel);
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Read before looking at rc, so a transfer that failed midway still reports the status it
  // received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  if (rc == CURLE_OK) return reply;
  if (sink.overflow) {
    reply.error = "reply larger than " + std::to_string(req.max_reply) + " bytes";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    reply.error = "canceled";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    reply.timed_out = true;
    reply.error = "no reply within " + std::to_string(req.timeout.count()) + " ms";
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  return reply;
}

}  // namespace vesk::local
