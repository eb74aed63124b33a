// The request pipeline and plain downloads against a loopback fake.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "request.h"
#include "vesk/client.h"

namespace vesk {
namespace {

using test::FakeService;
using test::Reply;
using namespace std::chrono_literals;

// The client takes the fake's address as its BaseURL, so the fake has to stay alive while calls
// are made. Tests may change BaseURL or Key afterwards and expect the next call to use the new
// value.
std::shared_ptr<Client> ClientOf(const FakeService& fake, std::string key = "KEY") {
  auto c = New(std::move(key));
  c->BaseURL = fake.URL();
  return c;
}

// The body as the decoder saw it.
std::function<Status(std::string_view)> Keep(std::string& into) {
  // The string_view does not own its bytes, so they are copied out before the decoder returns.
  // `into` is captured by reference and must outlive the returned function.
  return [&into](std::string_view b) {
    into = std::string(b);
    return Status();
  };
}

TEST(ClientDo, AddressFromBaseURL) {
  struct Case {
    std::string suffix, path;
  };
  // One trailing slash of the base is dropped before the path is joined on, and no more: "/" +
  // "/v1/bases" gives "/v1/bases", while "//" leaves one behind and gives "//v1/bases". A path in
  // the base, as in "/api", is kept as a prefix.
  const Case cases[] = {
      {"", "/v1/bases"}, {"/", "/v1/bases"}, {"//", "//v1/bases"}, {"/api", "/api/v1/bases"}};
  for (const Case& c : cases) {
    FakeService fake;
    auto client = ClientOf(fake);
    client->BaseURL += c.suffix;
    (void)Do(*client, Context(), "GET", "/v1/bases", nullptr, nullptr);
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.suffix;
    EXPECT_EQ(reqs[0].path, c.path) << c.suffix;
  }
}

TEST(ClientDo, Headers) {
  FakeService fake;
  fake.On("POST", "/v1/functions", Reply::Json(201, "{}"));
  auto client = ClientOf(fake);
  std::string body = R"({"name":"x"})";
  ASSERT_TRUE(Do(*client, Context(), "POST", "/v1/functions", &body, nullptr).ok());
  // The same client without a key: the second call must leave Authorization out rather than send
  // an empty Bearer, and a GET with no body must carry no Content-Type.
  client->Key = "";
  (void)Do(*client, Context(), "GET", "/v1/bases", nullptr, nullptr);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer KEY");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "vesk-sdk");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_FALSE(reqs[1].Has("Authorization"));
  EXPECT_FALSE(reqs[1].Has("Content-Type"));
  EXPECT_EQ(reqs[1].Header("User-Agent"), "vesk-sdk");
}

TEST(ClientDo, Refusals) {
  struct Case {
    int status;
    std::string body, text;
    std::string location = "";  // sent as the reply's Location
  };
  // The text after the status is the JSON "error" field when that is a non-empty string, otherwise
  // the whole body with outer whitespace trimmed. So {"error":5} holds a number and is shown
  // whole, and " {"error":""} " loses just its outer spaces.
  const Case cases[] = {
      {404, R"({"error":"no such run"})", "vesk: 404: no such run"},
      {409, R"({"error":"taken","code":7})", "vesk: 409: taken"},
      {502, "  <html>bad gateway</html>\n", "vesk: 502: <html>bad gateway</html>"},
      {500, "", "vesk: 500: "},
      {400, R"({"error":5})", R"(vesk: 400: {"error":5})"},
      {400, R"({"error":{"m":1}})", R"(vesk: 400: {"error":{"m":1}})"},
      {403, R"( {"error":""} )", R"(vesk: 403: {"error":""})"},
      {301, "moved", "vesk: 301: moved"},  // a redirect without a Location is a refusal
      // Only 301, 302, 303, 307 and 308 are followed; every other 3xx is a refusal.
      {300, "choices", "vesk: 300: choices", "/v1/y"},
      {304, "", "vesk: 304: ", "/v1/y"},
      {305, "proxy", "vesk: 305: proxy", "/v1/y"},
      {306, "unused", "vesk: 306: unused", "/v1/y"},
      {399, "odd", "vesk: 399: odd", "/v1/y"},
  };
  for (const Case& c : cases) {
    FakeService fake;
    Reply reply = Reply::Json(c.status, c.body);
    if (!c.location.empty()) reply.headers.emplace_back("Location", c.location);
    fake.On("GET", "/v1/x", reply);
    // The redirect's target would answer 200, so following one of these statuses would show up as
    // a success and a second request.
    fake.On("GET", "/v1/y", Reply::Json(200, "{}"));
    bool decoded = false;
    Status s = Do(*ClientOf(fake), Context(), "GET", "/v1/x", nullptr, [&](std::string_view) {
      decoded = true;
      return Status();
    });
    EXPECT_EQ(s.message(), c.text) << c.body;
    EXPECT_EQ(s.kind(), Status::Kind::kRefused);
    ASSERT_NE(s.refusal(), nullptr);
    EXPECT_EQ(s.refusal()->Status, c.status);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(fake.Requests().size(), 1u) << c.status;
  }
}

TEST(ClientDo, SuccessBody) {
  FakeService fake;
  fake.On("GET", "/empty", Reply::Json(200, ""));
  // 64 MiB plus 100 bytes of spaces, made when the request arrives. The call still succeeds, and
  // the decoder is handed exactly 67108864 bytes, with the excess 100 cut off.
  fake.On("GET", "/huge", test::Handler([](const test::Request&) {
            return Reply::Json(200, std::string((64u << 20) + 100, ' '));
          }));
  auto client = ClientOf(fake);

  // Nothing to decode: the body is not looked at.
  EXPECT_TRUE(Do(*client, Context(), "GET", "/empty", nullptr, nullptr).ok());
  // A decoder's failure is the call's.
  Status s = Do(*client, Context(), "GET", "/empty", nullptr,
                [](std::string_view) { return Status::Other("decoder says no"); });
  EXPECT_EQ(s.message(), "decoder says no");

  std::string seen;
  ASSERT_TRUE(Do(*client, Context(), "GET", "/huge", nullptr, Keep(seen)).ok());
  EXPECT_EQ(seen.size(), 64u << 20);
}

TEST(ClientDo, TransportErrorsPassUnchanged) {
  std::string base;
  {
    // Taking the address of a fake that is then destroyed gives a port where nothing listens, so
    // the connection is refused.
    FakeService gone;
    base = gone.URL();
  }
  auto client = New("KEY");
  client->BaseURL = base;
  Status s = Do(*client, Context(), "GET", "/v1/bases", nullptr, nullptr);
  EXPECT_EQ(s.message(), "GET \"" + base + "/v1/bases\": Couldn't connect to server");

  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Blocked());
  client->BaseURL = fake.URL();
  Context ctx;
  // Cancelling waits until the fake has recorded the request, so it strikes a call that is already
  // waiting for its reply. WaitFor gives up after 10 s and Cancel then runs regardless, so the
  // join below is not held up for good.
  std::thread canceller([&] {
    fake.WaitFor("GET", "/v1/bases");
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  s = Do(*client, ctx, "GET", "/v1/bases", nullptr, nullptr);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(s.kind(), Status::Kind::kCanceled);
  EXPECT_EQ(s.message(), "GET \"" + fake.URL() + "/v1/bases\": context canceled");
}

// One Client serves several threads at once: calls only read its fields, and each takes a
// connection of its own from the shared pool.
TEST(ClientDo, OneClientServesSeveralThreads) {
  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Json(200, R"({"bases":[{"name":"debian-12"}]})"));
  fake.On("GET", "/v1/runs/run_1", Reply::Json(200, R"({"id":"run_1","state":"queued"})"));
  auto c = ClientOf(fake);
  // Atomic because four threads add to it. 4 threads times 10 rounds gives 40, and two requests a
  // round gives the 80 in the record, so a repeated or lost call would be noticed.
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        auto [bases, err] = c->Bases(Context());
        auto [run, run_err] = c->Run(Context(), "run_1");
        if (err.ok() && run_err.ok() && bases.size() == 1 && run.ID == "run_1") answered++;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(fake.Requests().size(), 80u);
}

TEST(ClientDo, KeyNeverLeavesTheAPIHost) {
  FakeService api, elsewhere;
  const std::string away = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/bases";
  api.On("GET", "/v1/bases", Reply::Redirect(away));
  elsewhere.On("GET", "/v1/bases", Reply::Json(200, "{}"));
  EXPECT_TRUE(Do(*ClientOf(api), Context(), "GET", "/v1/bases", nullptr, nullptr).ok());
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_FALSE(elsewhere.Requests()[0].Has("Authorization"));
  EXPECT_EQ(api.Requests()[0].Header("Authorization"), "Bearer KEY");
}

TEST(ClientGet, OnlyStatus200Succeeds) {
  FakeService fake;
  // The length 10 is given because a plain C string would end at the zero byte after "bytes". The
  // fake matches the raw target, so a client that decoded %2B to + would get a 404 instead.
  fake.On("GET", "/obj?X-Sig=a%2Bb", Reply::Json(200, std::string("bytes\0here", 10)));
  fake.On("GET", "/204", Reply::Json(204, ""));
  fake.On("GET", "/206", Reply::Json(206, "part"));
  fake.On("GET", "/403", Reply::Text(403, "AccessDenied"));
  fake.On("GET", "/300", Reply{300, "", {{"Location", "/obj?X-Sig=a%2Bb"}}});
  fake.On("GET", "/moved", Reply::Redirect("/obj?X-Sig=a%2Bb"));
  auto client = ClientOf(fake);

  auto [bytes, err] = Get(*client, Context(), fake.URL() + "/obj?X-Sig=a%2Bb");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(bytes, std::string("bytes\0here", 10));
  auto moved = Get(*client, Context(), fake.URL() + "/moved");
  EXPECT_EQ(moved.value, std::string("bytes\0here", 10));

  struct Case {
    std::string path, text;
  };
  // The text is the code with its standard reason phrase. The reply's body is left out:
  // "AccessDenied" does not appear, and the "part" of the 206 is not returned as a value either.
  const Case cases[] = {{"/204", "vesk: download: 204 No Content"},
                        {"/206", "vesk: download: 206 Partial Content"},
                        {"/403", "vesk: download: 403 Forbidden"},
                        {"/300", "vesk: download: 300 Multiple Choices"}};
  for (const Case& c : cases) {
    auto r = Get(*client, Context(), fake.URL() + c.path);
    EXPECT_EQ(r.err.message(), c.text);
    EXPECT_EQ(r.value, "");
  }
  // Storage addresses are fetched without the key or the library's own headers.
  for (const test::Request& r : fake.Requests()) {
    EXPECT_FALSE(r.Has("Authorization")) << r.path;
    EXPECT_FALSE(r.Has("User-Agent")) << r.path;
  }
}

}  // namespace
}  // namespace vesk
