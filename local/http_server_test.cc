// The HTTP server on its own, in process, with limits and deadlines short enough to watch:
// hostile requests and their refusals, the deadlines, the connection caps, bodies streamed to a
// sink and replies streamed from a file.
#include "http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http_client.h"
#include "raw_connection.h"
#include "temp_dir.h"

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// What the upload route's sinks saw.
struct SinkLog {
  std::atomic<int64_t> bytes = 0;
  std::atomic<int> finished = 0;
  std::atomic<int> dropped = 0;  // destroyed without Finish
};

class CountingSink : public BodySink {
 public:
  explicit CountingSink(SinkLog& log) : log_(log) {}
  ~CountingSink() override {
    if (!finished_) log_.dropped++;
  }
  bool Write(std::string_view piece) override {
    log_.bytes += static_cast<int64_t>(piece.size());
    return true;
  }
  void Finish(const Request&, Response& res) override {
    finished_ = true;
    log_.finished++;
    res.SetContent(std::to_string(log_.bytes.load()), "text/plain");
  }

 private:
  SinkLog& log_;
  bool finished_ = false;
};

// A server with a JSON-like route that echoes its body's size, an upload route of at most
// kUploadLimit bytes, and a file route.
class HttpServerTest : public ::testing::Test {
 protected:
  static constexpr int64_t kUploadLimit = 4 << 20;

  void Serve(ServerOptions options = {}) {
    Router r;
    r.Post("/echo", [](const Request& req, Response& res) {
      res.SetContent(std::to_string(req.body.size()), "text/plain");
    });
    r.Get("/hello/([a-z]+)", [](const Request& req, Response& res) {
      res.SetContent("hello " + req.matches[1] + " " + req.Param("q"), "text/plain");
    });
    r.Stream("PUT", "/upload", kUploadLimit, [this](const Request& req, Response& res) {
      if (req.HasHeader("X-Refuse")) {
        res.status = 403;
        res.SetContent("no", "text/plain");
        return std::unique_ptr<BodySink>();
      }
      return std::unique_ptr<BodySink>(std::make_unique<CountingSink>(sinks));
    });
    r.Get("/file", [this](const Request&, Response& res) {
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      res.SetFile(fd, file_size, "application/octet-stream");
    });
    server = std::make_unique<Server>(std::move(r), std::move(options));
    ASSERT_TRUE(server->Listen().ok());
    server->Start();
    api = "http://127.0.0.1:" + std::to_string(server->port());
  }

  bool Responsive() { return test::Fetch("GET", api + "/hello/x").status == 200; }

  SinkLog sinks;
  test::TempDir dir;
  std::string file;
  int64_t file_size = 0;
  std::unique_ptr<Server> server;
  std::string api;
};

TEST_F(HttpServerTest, HostileRequestsAreRefusedAndTheConnectionEnds) {
  Serve();
  std::string fields;
  for (int i = 0; i < 101; i++) fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string status;
  } cases[] = {
      {"a header over 64 KiB",
       "GET /hello/x HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "431"},
      {"101 fields", "GET /hello/x HTTP/1.1\r\n" + fields + "\r\n", "431"},
      {"Content-Length, then Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"Transfer-Encoding, then Content-Length",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", "400"},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab", "400"},
      {"a coding other than chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "400"},
      {"a body announced over 1 MiB", "POST /echo HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       "413"},
      {"a chunk over 1 MiB", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       "413"},
      {"an upload announced over its limit",
       "PUT /upload HTTP/1.1\r\nContent-Length: " + std::to_string(kUploadLimit + 1) + "\r\n\r\n",
       "413"},
      {"an upload refused by its route before its body",
       "PUT /upload HTTP/1.1\r\nX-Refuse: 1\r\nContent-Length: 1000000\r\n\r\n", "403"},
  };
  for (const Case& c : cases) {
    RawConnection conn(api);
    ASSERT_TRUE(conn.Send(c.request)) << c.what;
    std::string answer = conn.Receive(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.what << ": " << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    EXPECT_TRUE(conn.Closed(5s)) << c.what << ": the connection goes on";
    EXPECT_TRUE(Responsive()) << c.what;
  }
  EXPECT_EQ(sinks.finished, 0);
}

// Chunked bodies are counted as they arrive, in small chunks too: refused once past the limit,
// long before the client has sent everything.
TEST_F(HttpServerTest, ChunkedBodiesAreCountedWhileRead) {
  Serve();
  for (std::string path : {"/echo", "/upload"}) {
    SCOPED_TRACE(path);
    RawConnection conn(api);
    ASSERT_TRUE(conn.Send((path == "/echo" ? "POST " : "PUT ") + path +
                          " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
    std::string answer;
    // Up to 64 MiB, far over either limit; the refusal comes first.
    for (int i = 0; i < 16384 && answer.empty(); i++) {
      if (!conn.Send(chunk)) break;
      if (i % 16 == 15) answer = conn.Receive(1ms);
    }
    if (answer.empty()) answer = conn.Receive(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_TRUE(conn.Closed(5s));
  }
  EXPECT_EQ(sinks.finished, 0);
  EXPECT_EQ(sinks.dropped, 1);
  EXPECT_LE(sinks.bytes, kUploadLimit);
  EXPECT_TRUE(Responsive());
}

TEST_F(HttpServerTest, BodiesReachTheirRoutesWithinTheirLimits) {
  Serve();
  // In memory: up to 1 MiB, with a length or chunked.
  test::HttpReply r = test::Fetch("POST", api + "/echo", {}, std::string(1 << 20, 'j'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(1 << 20));
  RawConnection conn(api);
  ASSERT_TRUE(
      conn.Send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                "GET /hello/again?q=a%20b HTTP/1.1\r\n\r\n"));
  std::string answers;
  while (answers.find("hello again a b") == std::string::npos) {
    std::string more = conn.Receive(5s);
    if (more.empty()) break;
    answers += more;
  }
  EXPECT_NE(answers.find("\r\n\r\n5"), std::string::npos) << answers;
  EXPECT_NE(answers.find("hello again a b"), std::string::npos) << "a pipelined request";

  // To the sink: the whole limit, with "100 Continue" for a client that waits for it.
  RawConnection up(api);
  ASSERT_TRUE(up.Send("PUT /upload HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                      std::to_string(kUploadLimit) + "\r\n\r\n"));
  EXPECT_EQ(up.Receive(5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(up.Send(std::string(kUploadLimit, 'u')));
  // The reply's header and body may arrive apart.
  std::string answer;
  while (!answer.ends_with("\r\n\r\n" + std::to_string(kUploadLimit))) {
    std::string more = up.Receive(5s);
    if (more.empty()) break;
    answer += more;
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::to_string(kUploadLimit))) << answer;
  EXPECT_EQ(sinks.finished, 1);
}

TEST_F(HttpServerTest, FileRepliesAreStreamedWhole) {
  file = dir.path() + "/f";
  std::string content;
  for (int i = 0; content.size() < (3u << 20); i++) content += std::to_string(i) + "\n";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  file_size = static_cast<int64_t>(content.size()) - 3;  // a reply may serve a file's head
  Serve();
  test::HttpReply r = test::Fetch("GET", api + "/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(r.body == content.substr(0, static_cast<size_t>(file_size)));
}

TEST_F(HttpServerTest, SlowClientsAreClosedByTheirDeadlines) {
  ServerOptions o;
  o.header_timeout = 500ms;
  o.idle_timeout = 300ms;
  o.body_grace = 500ms;
  o.min_body_rate = 1000;
  Serve(o);
  // Each sends a byte every 100 ms, more often than any timeout but too slowly for a deadline.
  struct Case {
    const char* what;
    std::string start;
  } cases[] = {
      {"a header a byte at a time", "GET /hello/x HTTP/1.1\r\nX-Slow: "},
      {"a body a byte at a time", "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"},
      {"an upload a byte at a time", "PUT /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RawConnection conn(api);
    ASSERT_TRUE(conn.Send(c.start)) << c.what;
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) {
      conn.Send("x");
      closed = conn.Closed(100ms);
    }
    EXPECT_TRUE(closed) << c.what;
    // Generous: the deadline is half a second (the body's about a second).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.what;
  }
  // The sink goes once the connection's end has been noticed, a moment after the close.
  for (int i = 0; i < 100 && sinks.dropped == 0; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sinks.dropped, 1);

  // A kept-alive connection that sends nothing more is closed after the idle limit.
  RawConnection idle(api);
  ASSERT_TRUE(idle.Send("GET /hello/x HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(idle.Receive(5s).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(idle.Closed(5s));
  EXPECT_TRUE(Responsive());
}

TEST_F(HttpServerTest, ConnectionsOverACapAreTurnedAway) {
  struct Case {
    const char* what;
    int total, per_address;
  } cases[] = {{"overall", 2, 10}, {"from one address", 10, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions o;
    o.max_connections = c.total;
    o.max_connections_per_address = c.per_address;
    server.reset();
    Serve(o);
    auto a = std::make_unique<RawConnection>(api);
    RawConnection b(api);
    ASSERT_TRUE(a->Send("GET /hello/a HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(a->Receive(5s).starts_with("HTTP/1.1 200 "));
    RawConnection third(api);
    EXPECT_TRUE(third.Receive(5s).starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(third.Closed(5s));
    // A place that frees up is taken again.
    a.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Responsive());
  }
}

TEST_F(HttpServerTest, StopsAtOnceWhateverItsConnectionsDo) {
  Serve();
  test::SlowClients slow(api, 20);
  RawConnection half(api);
  ASSERT_TRUE(half.Send("PUT /upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(half.Closed(2s));
  EXPECT_EQ(sinks.dropped, 1);
}

}  // namespace
}  // namespace vesk::http
