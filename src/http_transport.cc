#include "http_transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vesk {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns a curl_slist.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* l = curl_slist_append(list, line.c_str());
    if (!l) return false;
    list = l;
    return true;
  }
};

// Owns a parsed URL.
struct UrlHandle {
  CURLU* u = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(u); }
};

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// What the callbacks fill while one exchange runs.
struct Exchange {
  CURL* easy = nullptr;
  HttpResponse* resp = nullptr;
  size_t max_body = 0;
  bool body_only_on_200 = false;
  bool body_unless_200 = false;
  BodySink* sink = nullptr;
  bool stopped_on_purpose = false;  // a callback ended the transfer by design
  bool out_of_memory = false;       // the body's storage could not grow; thrown again after curl
  std::string reason;               // reason phrase of the last status line seen
  bool saw_status_line = false;
  bool saw_location = false;   // the headers being read hold a Location
  std::string location;        // its value
  bool final_headers = false;  // the headers of the reply that is returned are all in
  bool redirect = false;       // the reply is a redirect to follow
};

// Whether a reply sends the request on to its Location: only the five redirect statuses do, as
// in the platform's default. Any other 3xx is the reply that is returned.
bool Redirects(long status, bool location) {
  return location &&
         (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * n);
  // Each response of a redirect chain starts with its status line; the last one wins.
  if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
    ex->saw_status_line = true;
    ex->saw_location = false;
    ex->location.clear();
    ex->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) {
        std::string_view reason = rest.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                                   reason.back() == ' ' || reason.back() == '\t'))
          reason.remove_suffix(1);
        ex->reason = std::string(reason);
      }
    }
  } else if (line.size() >= 9 && strncasecmp(line.data(), "Location:", 9) == 0) {
    ex->saw_location = true;
    std::string_view value = line.substr(9);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t'))
      value.remove_suffix(1);
    ex->location = std::string(value);
  } else if (line == "\r\n" || line == "\n") {
    // The end of one reply's headers. A redirect's body is not wanted: the request goes on to its
    // Location. Unless an interim reply, any other is the reply that is returned, and its status
    // alone may decide that its body is not wanted.
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (Redirects(code, ex->saw_location)) {
      ex->redirect = true;
      ex->stopped_on_purpose = true;
      return 0;
    }
    if (code >= 200) {
      ex->final_headers = true;
      if ((ex->body_only_on_200 && code != 200) || (ex->body_unless_200 && code == 200)) {
        ex->stopped_on_purpose = true;
        return 0;
      }
    }
  }
  return size * n;
}

size_t TakeBody(Exchange* ex, char* data, size_t len) {
  if (ex->body_only_on_200) {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      ex->stopped_on_purpose = true;
      return 0;  // the body of a failed download is not read
    }
  }
  if (ex->sink) {
    curl_off_t announced = -1;
    curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return ex->sink->Take({data, len}, announced) ? len : 0;
  }
  std::string& body = ex->resp->body;
  size_t room = ex->max_body - std::min(ex->max_body, body.size());
  if (len >= room) {
    body.append(data, room);
    ex->stopped_on_purpose = true;
    return 0;  // the cap is reached: what lies beyond is not read, nor waited for
  }
  body.append(data, len);
  return len;
}

// No exception may pass through curl's frames: running out of memory ends the transfer here,
// and Send throws it again once curl has let go of the handle.
size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  try {
    return TakeBody(ex, data, size * n);
  } catch (const std::bad_alloc&) {
    ex->out_of_memory = true;
    return 0;
  }
}

}  // namespace

struct HttpClient::Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds limit) : limit_(limit) { GlobalInit(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::Give(std::unique_ptr<Handle> h) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(h));
}

namespace {

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
  std::string url;
  std::string method;
  std::optional<std::string_view> body;
  bool credentials = true;  // the Authorization and Cookie headers go along
};

// How one request ended.
struct HopEnd {
  CURLcode code = CURLE_OK;
  Status ctx_err;  // the context ended first
  long status = 0;
  bool not_http = false;  // the reply had no well-formed status line
  std::string location;   // of a redirect to follow: the absolute address it leads to
};

// The scheme, host and port of an absolute address, to tell whether a redirect leaves the
// host the credentials were given for; "" when the address does not parse.
std::string Origin(const std::string& url) {
  UrlHandle u;
  if (!u.u || curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.u, part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    origin.append(v).append(" ");
    curl_free(v);
  }
  return origin;
}

// "" when the address parses and is http or https, else what is wrong with it.
std::string CheckUrl(const std::string& address) {
  UrlHandle url;
  if (!url.u) return "out of memory";
  if (CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, address.c_str(), 0))
    return curl_url_strerror(rc);
  char* scheme = nullptr;
  if (curl_url_get(url.u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "no scheme";
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return "unsupported protocol scheme \"" + s + "\"";
  return "";
}

// The header lines of a request, exactly as given, without the credentials unless `credentials`;
// "" or what is wrong with them.
std::string BuildHeaders(const HttpRequest& req, bool with_body, bool credentials,
                         HeaderList& headers) {
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || HasControl(name) || HasControl(value) ||
        name.find(':') != std::string::npos || name.find(' ') != std::string::npos)
      return "invalid header field \"" + name + "\"";
    if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding")) continue;
    if (!credentials && (IEquals(name, "Authorization") || IEquals(name, "Cookie"))) continue;
    if (IEquals(name, "Content-Type")) has_content_type = true;
    // curl drops a header with an empty value unless it is written "Name;".
    if (!headers.Add(value.empty() ? name + ";" : name + ": " + value)) return "out of memory";
  }
  // curl would add these on its own; this transport sends only what it was given.
  if (!headers.Add("Accept:") || !headers.Add("Expect:")) return "out of memory";
  if (with_body && !has_content_type && !headers.Add("Content-Type:")) return "out of memory";
  return "";
}

// Sets every option of one request on `easy`, which was reset; curl itself follows nothing.
void Configure(CURL* easy, const HttpRequest& req, const Hop& hop, const HeaderList& headers,
               std::chrono::milliseconds left, Exchange& ex) {
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The address goes out exactly as given: no removal of "." and ".." segments, which would
  // change a request path built from an identifier, or break a pre-signed address.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f)
    curl_easy_setopt(easy, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d)
    curl_easy_setopt(easy, CURLOPT_CAPATH, d);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);

  // Large bodies move in larger pieces: fewer system calls, fewer callbacks.
  if (req.sink) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L << 10);
  if (hop.body && hop.body->size() > (size_t{1} << 20))
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
  if (hop.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// Runs the transfer added to `multi`, waking on curl's sockets, on the context's descriptor, and
// at least once a second; a cancelled or expired context abandons the transfer at once.
void Perform(CURLM* multi, CURL* easy, const Context& ctx, const HttpRequest& req, HopEnd& end) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      end.code = CURLE_FAILED_INIT;
      return;
    }
    if (req.on_sent) {
      curl_off_t sent = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      req.on_sent(static_cast<int64_t>(sent));
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) end.code = msg->data.result;
      return;
    }
    if (!(end.ctx_err = ctx.Err()).ok()) return;
    int wait_ms = 1000;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
    }
    // A progress display keeps moving while the peer is quiet.
    if (req.on_sent) wait_ms = std::min(wait_ms, 100);
    curl_waitfd extra{};
    extra.fd = ctx.wake_fd();
    extra.events = CURL_WAIT_POLLIN;
    curl_multi_poll(multi, &extra, extra.fd >= 0 ? 1 : 0, wait_ms, nullptr);
    if (!(end.ctx_err = ctx.Err()).ok()) return;
  }
}

// What the finished transfer left in `easy`: the status, where a redirect leads, and whether the
// reply was HTTP at all.
void Conclude(CURL* easy, const Exchange& ex, const std::string& url, HopEnd& end) {
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &end.status);
  if (ex.redirect) {
    // The Location, resolved against the address that answered with it.
    UrlHandle u;
    char* resolved = nullptr;
    if (u.u && curl_url_set(u.u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u.u, CURLUPART_URL, ex.location.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(u.u, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
      end.location = resolved;
      curl_free(resolved);
    }
  }
  // curl reports a reply without a well-formed status line (none at all, "HTTP/1.1 2x0", binary
  // bytes) as an unsupported protocol, which would send the user to the address's scheme. The
  // scheme is http or https all along here.
  end.not_http = end.code == CURLE_UNSUPPORTED_PROTOCOL;
}

// At most this many redirects are followed for one request.
constexpr int kMaxRedirects = 10;

// The request that follows a redirect with `status` to `location`: 303 turns every method but
// HEAD into a GET, 301 and 302 turn a POST into one (the body stays behind then); 307 and 308
// repeat the request as it was. Credentials go along only to the host they were given for.
Hop Follow(const Hop& hop, long status, std::string location, const std::string& origin) {
  Hop next = hop;
  next.url = std::move(location);
  if ((status == 303 && hop.method != "HEAD") ||
      ((status == 301 || status == 302) && hop.method == "POST")) {
    next.method = "GET";
    next.body.reset();
  }
  next.credentials = Origin(next.url) == origin;
  return next;
}

// The result of the exchange from how its last request ended.
HttpResult Finish(const HttpRequest& req, const Exchange& ex, HopEnd& end,
                  const std::string& prefix, HttpResult result) {
  if (ex.out_of_memory) throw std::bad_alloc();
  if ((!end.ctx_err.ok() || end.code != CURLE_OK) && ex.final_headers && req.body_errors_ignored) {
    end.ctx_err = Status();
    end.code = CURLE_OK;
  }
  if (!end.ctx_err.ok()) {
    result.err = end.ctx_err.WithMessage(prefix + end.ctx_err.message());
    return result;
  }
  if (end.code == CURLE_WRITE_ERROR && ex.stopped_on_purpose) end.code = CURLE_OK;
  if (end.not_http) {
    result.err = Status::Other(prefix + "the reply was not HTTP");
    return result;
  }
  if (end.code != CURLE_OK) {
    result.err = Status::Other(prefix + curl_easy_strerror(end.code));
    return result;
  }
  result.response.status = end.status;
  std::string_view reason = ex.reason;
  if (reason.empty()) reason = ReasonPhrase(end.status);
  result.response.status_text = std::to_string(end.status) + " " + std::string(reason);
  return result;
}

}  // namespace

HttpResult HttpClient::Send(const Context& ctx, const HttpRequest& req) {
  HttpResult result;
  const std::string prefix = req.method + " \"" + req.url + "\": ";
  auto fail = [&](std::string cause) {
    result.err = Status::Other(prefix + cause);
    return std::move(result);
  };

  if (std::string bad = CheckUrl(req.url); !bad.empty()) return fail(bad);
  if (req.method.empty() || HasControl(req.method) || req.method.find(' ') != std::string::npos)
    return fail("invalid method");
  {
    HeaderList check;
    if (std::string bad = BuildHeaders(req, req.body.has_value(), true, check); !bad.empty())
      return fail(bad);
  }
  if (Status s = ctx.Err(); !s.ok()) {
    result.err = s.WithMessage(prefix + s.message());
    return result;
  }

  std::unique_ptr<Handle> h = Take();
  if (!h->multi || !h->easy) return fail("out of memory");
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  const std::string origin = Origin(req.url);
  Hop hop{req.url, req.method, req.body, true};
  HopEnd end;
  Exchange ex;
  for (int redirects = 0;; redirects++) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    HeaderList headers;
    if (std::string bad = BuildHeaders(req, hop.body.has_value(), hop.credentials, headers);
        !bad.empty()) {
      Give(std::move(h));
      return fail(bad);
    }
    CURL* easy = h->easy;
    // Keeps live connections, the DNS cache and TLS sessions; clears every option.
    curl_easy_reset(easy);
    result.response.body.clear();
    ex = Exchange();
    ex.easy = easy;
    ex.resp = &result.response;
    ex.max_body = req.max_body;
    ex.body_only_on_200 = req.body_only_on_200;
    ex.body_unless_200 = req.body_unless_200;
    ex.sink = req.sink;
    Configure(easy, req, hop, headers, left, ex);
    if (curl_multi_add_handle(h->multi, easy) != CURLM_OK) {
      Give(std::move(h));
      return fail("out of memory");
    }
    end = HopEnd();
    Perform(h->multi, easy, ctx, req, end);
    Conclude(easy, ex, hop.url, end);
    curl_multi_remove_handle(h->multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    if (ex.out_of_memory || !end.ctx_err.ok() || !ex.redirect || end.location.empty()) break;
    if (redirects == kMaxRedirects) {
      end.code = CURLE_TOO_MANY_REDIRECTS;
      break;
    }
    if (std::string bad = CheckUrl(end.location); !bad.empty()) {
      Give(std::move(h));
      return fail(bad);
    }
    hop = Follow(hop, end.status, std::move(end.location), origin);
  }
  Give(std::move(h));
  return Finish(req, ex, end, prefix, std::move(result));
}

std::string_view ReasonPhrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace vesk
