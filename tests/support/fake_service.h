// A scripted stand-in for the service, for end-to-end tests: an HTTP server on 127.0.0.1 (a free
// port, its own thread) that answers each request from the replies a test scripted for its
// method and raw path (query string included), and records every request it receives. It serves
// API paths and "storage" addresses alike; anything unscripted gets 404 {"error":"not scripted"}.
// It records; it does not judge.
//
//   FakeService fake;
//   fake.On("GET", "/v1/bases", Reply::Json(200, R"({"bases":[]})"));
//   ... run the tool with VESK_API=fake.URL() ...
//   EXPECT_EQ(fake.Requests()[0].Header("Authorization"), "Bearer KEY");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::test {

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// One request as the fake received it.
struct Request {
  std::string method;
  std::string path;  // raw target: path and query exactly as sent, e.g. "/v1/runs?state=failed"
  Headers headers;
  std::string body;
  int remote_port = 0;  // the client's port: equal ports mean a reused connection

  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header, or "" when absent.
  std::string Header(const std::string& name) const;
};

// One scripted reply.
struct Reply {
  int status = 200;
  std::string body;
  // Extra headers. Content-Type is "application/json" unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool block = false;                  // wait until Release() (or the fake's end) before answering
  // When larger than the body: Content-Length announces this many bytes, the body is sent, and
  // the connection is closed, so the reply arrives cut short.
  size_t announced = 0;

  static Reply Json(int status, std::string body) { return Reply{status, std::move(body), {}}; }
  static Reply Text(int status, std::string body) {
    return Reply{status, std::move(body), {{"Content-Type", "text/plain"}}};
  }
  // A redirect to `location` (an absolute address or a path).
  static Reply Redirect(std::string location, int status = 302) {
    return Reply{status, "", {{"Location", std::move(location)}}};
  }
  // A reply whose Content-Length announces `announced` bytes but carries only `body`.
  static Reply Cut(int status, std::string body, size_t announced) {
    Reply r = Text(status, std::move(body));
    r.announced = announced;
    return r;
  }
  // Never answers until Release(): for interrupt tests.
  static Reply Blocked() {
    Reply r;
    r.block = true;
    return r;
  }
};

using Handler = std::function<Reply(const Request&)>;

class FakeService {
 public:
  // Starts listening at once; URL() is valid when the constructor returns.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // The base address, "http://127.0.0.1:PORT", without a trailing slash.
  std::string URL() const;
  int port() const { return port_; }

  // Scripts the reply for `method` and the raw `path` (with its query, exactly as it will be
  // sent). A later script for the same pair replaces the earlier one.
  void On(const std::string& method, const std::string& path, Reply reply);
  void On(const std::string& method, const std::string& path, Handler handler);
  // Answers successive requests with the replies in order; the last one repeats.
  void OnSequence(const std::string& method, const std::string& path, std::vector<Reply> replies);

  // Every request received so far, in order of arrival.
  std::vector<Request> Requests() const;
  // Those for one method and raw path.
  std::vector<Request> Requests(const std::string& method, const std::string& path) const;
  // Waits until a request for `method` and `path` has arrived; false on timeout.
  bool WaitFor(const std::string& method, const std::string& path,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Lets every blocked reply (and every later one) go.
  void Release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace vesk::test
