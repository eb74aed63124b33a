// The transport against a loopback fake: what goes on the wire, redirects, caps, limits and the
// end of the context.
#include "http_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fake_service.h"

namespace vesk {
namespace {

using test::FakeService;
using test::Reply;
using namespace std::chrono_literals;

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

TEST(HttpClient, SendsOnlyWhatItIsGiven) {
  FakeService fake;
  fake.On("PUT", "/up/../x?sig=a%2Fb", Reply::Json(200, "stored"));
  HttpClient http(60s);
  HttpRequest req;
  req.method = "PUT";
  req.url = fake.URL() + "/up/../x?sig=a%2Fb";
  req.headers = {{"X-Slot", "1"}, {"Content-Length", "999"}};
  std::string bytes("tar\0bytes", 9);
  req.body = bytes;
  HttpResult r = http.Send(Context(), req);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.status_text, "200 OK");
  EXPECT_EQ(r.response.body, "stored");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, bytes);
  EXPECT_EQ(reqs[0].Header("Content-Length"), "9");
  EXPECT_EQ(reqs[0].Header("X-Slot"), "1");
  // curl's own additions (a form content type, Accept, Expect, a User-Agent) are not sent.
  for (const char* h : {"Content-Type", "Accept", "Expect", "User-Agent", "Authorization"})
    EXPECT_FALSE(reqs[0].Has(h)) << h;
}

TEST(HttpClient, ReusesConnections) {
  FakeService fake;
  fake.On("GET", "/a", Reply::Json(200, "{}"));
  HttpClient http(60s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http.Send(Context(), Get(fake.URL() + "/a")).err.ok());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[2].remote_port);
}

TEST(HttpClient, StatusAndBodyOptions) {
  FakeService fake;
  fake.On("GET", "/missing", Reply::Json(404, "not here"));
  fake.On("GET", "/long", Reply::Json(200, std::string(100000, 'x')));
  HttpClient http(60s);

  HttpResult r = http.Send(Context(), Get(fake.URL() + "/missing"));
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.response.status_text, "404 Not Found");
  EXPECT_EQ(r.response.body, "not here");

  HttpRequest only200 = Get(fake.URL() + "/missing");
  only200.body_only_on_200 = true;
  r = http.Send(Context(), only200);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.response.status, 404);
  EXPECT_EQ(r.response.body, "");

  // A cut body is not an error, and the client stays usable afterwards.
  HttpRequest capped = Get(fake.URL() + "/long");
  capped.max_body = 10;
  r = http.Send(Context(), capped);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.response.body, std::string(10, 'x'));
  r = http.Send(Context(), Get(fake.URL() + "/long"));
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.response.body.size(), 100000u);
}

TEST(HttpClient, FollowsRedirectsButCredentialsStayWithTheirHost) {
  FakeService api, storage;
  const std::string other = "http://localhost:" + std::to_string(storage.port());
  api.On("GET", "/same", Reply::Redirect("/final"));
  api.On("GET", "/final", Reply::Json(200, "here"));
  api.On("GET", "/away", Reply::Redirect(other + "/obj", 307));
  api.On("GET", "/loop", Reply::Redirect("/loop"));
  storage.On("GET", "/obj", Reply::Json(200, "there"));
  HttpClient http(60s);
  auto with_key = [](std::string url) {
    HttpRequest r = Get(std::move(url));
    r.headers = {{"Authorization", "Bearer secret"}};
    return r;
  };

  HttpResult r = http.Send(Context(), with_key(api.URL() + "/same"));
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.response.body, "here");
  EXPECT_EQ(api.Requests("GET", "/final").at(0).Header("Authorization"), "Bearer secret");

  r = http.Send(Context(), with_key(api.URL() + "/away"));
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.response.body, "there");
  ASSERT_EQ(storage.Requests().size(), 1u);
  EXPECT_FALSE(storage.Requests()[0].Has("Authorization"));

  r = http.Send(Context(), with_key(api.URL() + "/loop"));
  EXPECT_EQ(r.err.message(),
            "GET \"" + api.URL() + "/loop\": Number of redirects hit maximum amount");
  EXPECT_EQ(api.Requests("GET", "/loop").size(), 11u);  // the request and ten redirects
}

TEST(HttpClient, ErrorsNameMethodAddressAndCause) {
  HttpClient http(60s);
  std::string closed;
  {
    FakeService gone;
    closed = gone.URL() + "/v1/bases";
  }
  struct Case {
    std::string method, url, message;
  };
  const Case cases[] = {
      {"GET", closed, "GET \"" + closed + "\": Couldn't connect to server"},
      {"POST", "ftp://127.0.0.1/x",
       "POST \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "127.0.0.1/x", "GET \"127.0.0.1/x\": Bad scheme"},
      {"GET", "http://127.0.0.1:1/a b", "GET \"http://127.0.0.1:1/a b\": Bad path"},
  };
  for (const Case& c : cases) {
    HttpRequest req = Get(c.url);
    req.method = c.method;
    HttpResult r = http.Send(Context(), req);
    EXPECT_EQ(r.err.message(), c.message);
    EXPECT_EQ(r.err.kind(), Status::Kind::kOther);
  }
  HttpRequest injected = Get(closed);
  injected.headers = {{"X", "a\r\nEvil: 1"}};
  EXPECT_EQ(http.Send(Context(), injected).err.message(),
            "GET \"" + closed + "\": invalid header field \"X\"");
}

// A loopback server that answers every connection with the same raw bytes, whatever they are,
// and closes it: for replies that no HTTP server library would send.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "raw server: cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);  // ends the accept below
    thread_.join();
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // After the reply, the connection stays open (until the client closes it or ten seconds
  // pass), as a server that has more to send but sends nothing.
  void HoldOpen() { hold_ = true; }

 private:
  void Serve() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::string head;
      char buf[4096];
      for (ssize_t n;
           head.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0;)
        head.append(buf, static_cast<size_t>(n));
      (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      pollfd p{c, POLLIN, 0};
      while (hold_ && poll(&p, 1, 10000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    }
  }

  std::string reply_;
  std::atomic<bool> hold_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A reply that does not begin with an HTTP status line is reported as such, not as curl's
// "Unsupported protocol", which would point at the address's scheme.
TEST(HttpClient, ReplyThatIsNotHttp) {
  std::string binary;
  for (int i = 0; i < 1024; i++) binary += static_cast<char>(i * 7 % 256);
  struct Case {
    const char* name;
    std::string reply;
    std::string cause;
  } cases[] = {
      {"status code not a number", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nhi",
       "the reply was not HTTP"},
      {"status code too short", "HTTP/1.1 20 OK\r\n\r\n", "the reply was not HTTP"},
      {"no status line", "hello there\r\n\r\n", "the reply was not HTTP"},
      {"binary bytes", binary, "the reply was not HTTP"},
      {"version that does not exist", "HTTP/1.7 200 OK\r\nContent-Length: 0\r\n\r\n",
       "the reply was not HTTP"},
      // Other faults keep curl's words.
      {"nothing at all", "", "Server returned nothing (no headers, no data)"},
  };
  HttpClient http(60s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.reply);
    HttpResult r = http.Send(Context(), Get(raw.URL() + "/v1/bases"));
    EXPECT_EQ(r.err.message(), "GET \"" + raw.URL() + "/v1/bases\": " + c.cause);
    EXPECT_EQ(r.err.kind(), Status::Kind::kOther);
  }

  // After a redirect: the reply of the second address is the one that was not HTTP. (A client
  // made after the fake, so that its kept connection is closed before the fake stops.)
  RawServer broken("HTTP/1.1 2x0 OK\r\n\r\n");
  FakeService fake;
  fake.On("GET", "/moved", Reply::Redirect(broken.URL() + "/here"));
  fake.On("GET", "/to-ftp", Reply::Redirect("ftp://127.0.0.1/x"));
  HttpClient redirected(60s);
  EXPECT_EQ(redirected.Send(Context(), Get(fake.URL() + "/moved")).err.message(),
            "GET \"" + fake.URL() + "/moved\": the reply was not HTTP");
  // A redirect to another scheme is refused in curl's words, which name the scheme.
  std::string refused = redirected.Send(Context(), Get(fake.URL() + "/to-ftp")).err.message();
  EXPECT_EQ(refused.find("not HTTP"), std::string::npos) << refused;
}

TEST(HttpClient, OverallLimit) {
  FakeService fake;
  Reply slow = Reply::Json(200, "late");
  slow.delay = 3s;
  fake.On("GET", "/slow", slow);
  HttpClient http(200ms);
  auto start = std::chrono::steady_clock::now();
  HttpResult r = http.Send(Context(), Get(fake.URL() + "/slow"));
  EXPECT_EQ(r.err.message(), "GET \"" + fake.URL() + "/slow\": Timeout was reached");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A cancelled context ends a transfer in flight at once, and one that has ended stops a request
// before it starts.
TEST(HttpClient, EndOfContext) {
  FakeService fake;
  fake.On("GET", "/wait", Reply::Blocked());
  HttpClient http(60s);
  const std::string url = fake.URL() + "/wait";

  Context ctx;
  std::thread canceller([&] {
    fake.WaitFor("GET", "/wait");
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  HttpResult r = http.Send(ctx, Get(url));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.err.kind(), Status::Kind::kCanceled);
  EXPECT_EQ(r.err.message(), "GET \"" + url + "\": context canceled");
  EXPECT_EQ(http.Send(ctx, Get(url)).err.message(), "GET \"" + url + "\": context canceled");
  EXPECT_EQ(fake.Requests().size(), 1u);

  Context timed = Context().WithDeadline(Context::Clock::now() + 200ms);
  start = std::chrono::steady_clock::now();
  r = http.Send(timed, Get(url));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.err.kind(), Status::Kind::kDeadlineExceeded);
  EXPECT_EQ(r.err.message(), "GET \"" + url + "\": context deadline exceeded");
}

// A body that reaches the cap ends the reply there, though the server announced more and keeps
// the connection open: nothing waits for bytes that would not be kept.
TEST(HttpClient, CapReachedEndsTheBody) {
  struct Case {
    const char* what;
    std::string head;
    bool unless_200;
  } cases[] = {
      {"success", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n", false},
      {"refused upload", "HTTP/1.1 403 Forbidden\r\nContent-Length: 100000\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawServer raw(c.head + "0123456789");
    raw.HoldOpen();
    // A limit the test would otherwise meet: the exchange must end with the tenth byte.
    HttpClient http(5s);
    HttpRequest req = Get(raw.URL() + "/x");
    req.max_body = 10;
    req.body_unless_200 = c.unless_200;
    HttpResult r = http.Send(Context(), req);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.response.body, "0123456789");
  }
}

// Only 301, 302, 303, 307 and 308 send the request on; 303 turns it into a GET, 301 and 302 a
// POST into one; any other 3xx with a Location is the reply.
TEST(HttpClient, WhichRedirectsAreFollowed) {
  struct Case {
    int status;
    const char* method;
    const char* arrives;  // the request that reaches /to, or "" when none does
  } cases[] = {
      {301, "GET", "GET"}, {302, "GET", "GET"},   {303, "GET", "GET"},  {307, "GET", "GET"},
      {308, "GET", "GET"}, {301, "POST", "GET"},  {302, "POST", "GET"}, {303, "POST", "GET"},
      {303, "PUT", "GET"}, {307, "POST", "POST"}, {308, "PUT", "PUT"},  {302, "PUT", "PUT"},
      {300, "GET", ""},    {304, "GET", ""},      {305, "GET", ""},     {306, "GET", ""},
      {399, "POST", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    FakeService fake;
    fake.On(c.method, "/from", Reply::Redirect("/to", c.status));
    fake.On(c.arrives[0] ? c.arrives : "GET", "/to", Reply::Json(200, "there"));
    HttpClient http(60s);
    HttpRequest req = Get(fake.URL() + "/from");
    req.method = c.method;
    const std::string body = "data";
    if (std::string_view(c.method) != "GET") req.body = body;
    HttpResult r = http.Send(Context(), req);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    auto reqs = fake.Requests();
    if (!c.arrives[0]) {
      EXPECT_EQ(r.response.status, c.status);
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    EXPECT_EQ(r.response.body, "there");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, c.arrives);
    EXPECT_EQ(reqs[1].body, std::string_view(c.arrives) == "GET" ? "" : body);
  }
}

}  // namespace
}  // namespace vesk
