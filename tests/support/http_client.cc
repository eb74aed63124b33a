/*
 * Sends one HTTP request with libcurl and gathers the whole answer. Fetch sets up a fresh handle,
 * so no connection or option carries over between calls, and two callbacks fill the reply while
 * curl_easy_perform runs. A transfer that fails comes back as status -1 with curl's error text as
 * the body, not as an exception.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace vesk::test {

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpReply Fetch(const std::string& method, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body, const std::string& ca_file, long timeout_seconds) {
  static const bool kInit = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  HttpReply reply;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(kInit ? curl_easy_init() : nullptr,
                                              curl_easy_cleanup);
  if (!curl) {
    reply.body = "curl_easy_init failed";
    return reply;
  }
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_seconds);
  // CUSTOMREQUEST changes just the method's name; without NOBODY curl would wait for a body that a
  // HEAD reply does not have.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (method != "GET" && method != "HEAD") {
    // curl keeps the pointer and does not copy, so body must live until the transfer ends. The
    // explicit size lets zero bytes through.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_slist* list = nullptr;
  bool typed = false;
  for (const auto& [k, v] : headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    if (strcasecmp(k.c_str(), "Content-Type") == 0) typed = true;
  }
  // A body goes as JSON unless the caller says otherwise; no "Expect: 100-continue" pause.
  if (!typed && !body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // The + turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning a count other than size * n would abort the transfer.
  auto on_body = +[](char* data, size_t size, size_t n, void* out) {
    static_cast<HttpReply*>(out)->body.append(data, size * n);
    return size * n;
  };
  auto on_header = +[](char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // For "X:\r\n" the search for the value's start lands on the \r, past the last character
      // kept, so the value is empty.
      size_t end = line.find_last_not_of("\r\n");
      size_t start = line.find_first_not_of(' ', colon + 1);
      std::string value =
          start == std::string::npos || end < start ? "" : line.substr(start, end - start + 1);
      static_cast<HttpReply*>(out)->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = curl_easy_perform(h);
  // curl does not copy the list, so it is freed after the transfer.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    reply.status = -1;
    reply.body = curl_easy_strerror(rc);
    return reply;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace vesk::test
