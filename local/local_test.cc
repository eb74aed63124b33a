// End-to-end tests of vesk-local: the built server started on a free loopback port with a
// fresh data folder, spoken to over plain HTTP as the client and a browser would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "digest.h"
#include "fake_service.h"
#include "file.h"
#include "http_client.h"
#include "local_server.h"
#include "owner_browser.h"
#include "raw_connection.h"
#include "tar.h"
#include "temp_dir.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "vesk/version.h"
#include "wire.h"

namespace vesk::local {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RunRecord = vesk::Run;

using test::TempDir;

// The vesk-local process under test.
struct Server : test::LocalServer {
  Server() : LocalServer(VESK_LOCAL_BIN) {}
};

// Holds the status and body alone, since the helpers below look at nothing else of an answer.
struct Reply {
  int status = 0;
  std::string body;
};

// One request to an absolute address, with an optional bearer key.
Reply Call(const std::string& method, const std::string& url, const std::string& key = "",
           const std::string& body = "", const std::string& type = "application/json") {
  std::vector<std::pair<std::string, std::string>> headers;
  // An empty key leaves the Authorization header out altogether instead of sending an empty one.
  // Signed storage addresses are called this way: the signature in their query is what admits
  // them.
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  if (method != "GET") headers.emplace_back("Content-Type", type);
  test::HttpReply res = test::Fetch(method, url, headers, body);
  return {res.status, res.body};
}

// A body that does not parse is recorded as a failure but does not end the test, and the caller
// still gets `v` as far as it was filled. Callers that go on to dereference an optional field or
// index a list should assert on it first.
template <class T>
T Decode(const Reply& r) {
  T v;
  EXPECT_TRUE(json::Unmarshal(r.body, v).ok()) << r.body;
  return v;
}

// The parse result is ignored and a missing "error" entry reads as "", so an empty return means
// that the body carried no usable error text. That is why several tests check that the result is
// not empty before they look at its wording.
std::string ErrorOf(const Reply& r) {
  std::map<std::string, std::string> e;
  (void)json::Unmarshal(r.body, e);
  return e["error"];
}

// Opens a sign-in with a fresh secret and returns the opened record and the secret.
std::pair<wire::SignInOpened, std::string> OpenLogin(const std::string& api,
                                                     const std::string& name) {
  // 32 random bytes make 43 base64url characters without padding: 256 bits at 6 a character is
  // 42.7, rounded up. The server is sent only the SHA-256 of that text, so the caller has to keep
  // the secret to be able to compose a key later.
  std::string raw;
  EXPECT_TRUE(RandomBytes(32, raw).ok());
  std::string secret = Base64URL(raw);
  std::map<std::string, std::string> body{{"key_hash", Sha256Hex(secret)}, {"name", name}};
  Reply r = Call("POST", api + "/v1/cli-logins", "", json::Marshal(body));
  EXPECT_EQ(r.status, 200) << r.body;
  return {Decode<wire::SignInOpened>(r), secret};
}

// Signs in to `account` through the approval page's form, as the data folder's owner, and
// returns the composed key.
std::string SignIn(const std::string& api, const std::string& account) {
  // The order is open, approve, then poll. The poll is made once and not repeated, so the approval
  // has to have taken effect by the time ApproveAsOwner returns; an empty string from it stands
  // for success.
  auto [login, secret] = OpenLogin(api, "cli test");
  EXPECT_EQ(test::ApproveAsOwner(test::DataFolderOf(api), login.URL, account), "");
  wire::SignInState poll =
      Decode<wire::SignInState>(Call("GET", api + "/v1/cli-logins/" + login.ID));
  EXPECT_EQ(poll.State, "approved");
  // Each identifier loses its first four characters, its prefix: one of the form abc_12 would
  // contribute 12. The key reads vesk_, account, key, secret, with underscores between. The secret
  // comes last and may itself contain underscores, as base64url allows them, so tests that take a
  // key apart cut 43 characters from its end instead of splitting it.
  return "vesk_" + poll.Account.substr(4) + "_" + poll.Key.substr(4) + "_" + secret;
}

// A definition the server accepts, used as the starting point by most tests. Size stays unset and
// a `timeout` of 0 asks for no particular limit, so the server fills in both; the publishing test
// below expects "small" and 15 minutes.
NamedDefinition Example(std::vector<std::string> setup = {}, int64_t timeout = 0) {
  NamedDefinition d;
  d.Name = "summarise";
  d.Base = "debian-12";
  d.Setup = json::List<std::string>::Of(std::move(setup));
  d.Environment = json::List<EnvVar>::Of({{"GREETING", "hello", "", ""}});
  d.TimeoutMinutes = timeout;
  return d;
}

// Takes the 201 as an expectation, not an assertion: after a refusal the test goes on with an
// empty Version, and the calls that use its Function fail in turn.
Version Create(const std::string& api, const std::string& key, const NamedDefinition& d) {
  Reply r = Call("POST", api + "/v1/functions", key, json::Marshal(d));
  EXPECT_EQ(r.status, 201) << r.body;
  return Decode<Version>(r);
}

// Tests fill `req` by position: version, prompt, input upload, webhook address, external
// reference. A version of 0 is passed where the test does not pick one. The record returned is the
// run as it was accepted, normally still queued, so its outcome has to be fetched with WaitDone.
RunRecord Start(const std::string& api, const std::string& key, const std::string& fn,
                const RunRequest& req) {
  Reply r = Call("POST", api + "/v1/functions/" + fn + "/runs", key, json::Marshal(req));
  EXPECT_EQ(r.status, 201) << r.body;
  return Decode<RunRecord>(r);
}

// Polls every 100 ms for at most 30 seconds. Running out of time is not reported here: the last
// record seen is returned as it is, so a caller has to check State to tell a finished run from one
// that is still going.
RunRecord WaitDone(const std::string& api, const std::string& key, const std::string& id) {
  RunRecord run;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    run = Decode<RunRecord>(Call("GET", api + "/v1/runs/" + id, key));
    if (run.Done()) break;
  }
  return run;
}

// Publishes a function with the setup commands `setup` and runs it once to its end.
RunRecord RunSetup(const std::string& api, const std::string& key, std::vector<std::string> setup) {
  Version v = Create(api, key, Example(std::move(setup)));
  return WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
}

using UploadSlot = wire::Slot;

// Declares the size and hash of a transfer before it happens; the later PUT to the slot's address
// is held to both. The body is written out by hand, so `sha` goes in unescaped and must be plain
// text such as a hex digest.
UploadSlot OpenSlot(const std::string& api, const std::string& key, int64_t bytes,
                    const std::string& sha) {
  std::string body = "{\"bytes\":" + std::to_string(bytes) + ",\"sha256\":\"" + sha + "\"}";
  Reply r = Call("POST", api + "/v1/files", key, body);
  EXPECT_EQ(r.status, 200) << r.body;
  return Decode<UploadSlot>(r);
}

// Uploads `bytes` and returns the upload identifier.
std::string Upload(const std::string& api, const std::string& key, const std::string& bytes) {
  UploadSlot slot = OpenSlot(api, key, static_cast<int64_t>(bytes.size()), Sha256Hex(bytes));
  EXPECT_EQ(slot.Method, "PUT");
  // No key is sent with the transfer, because the slot's address is signed. The identifier
  // returned is what a run request takes as its input.
  Reply r = Call("PUT", slot.URL, "", bytes, "application/x-tar");
  EXPECT_EQ(r.status, 200) << r.body;
  return slot.ID;
}

using Listing = wire::FunctionList;
using Page = wire::RunList;
using LogParts = wire::LogListing;

// Every event of a run's log as (kind, whole line), in order.
std::vector<std::pair<std::string, json::Value::Object>> ReadLog(const std::string& api,
                                                                 const std::string& key,
                                                                 const std::string& run,
                                                                 size_t* parts = nullptr) {
  std::vector<std::pair<std::string, json::Value::Object>> events;
  // The listing needs the key, but each part is then fetched from its own address without one.
  // Parts are read in the order listed and lines in the order they stand, which gives the log's
  // own order.
  LogParts log = Decode<LogParts>(Call("GET", api + "/v1/runs/" + run + "/log", key));
  if (parts) *parts = log.Parts.size();
  for (const std::string& url : log.Parts.items) {
    Reply part = Call("GET", url);
    EXPECT_EQ(part.status, 200);
    size_t start = 0;
    // Every event is a line ended by a newline. For "a\nb\n" the pieces start at 0 and 2, and the
    // search from 4 finds nothing and ends the loop. Text after the last newline would be left
    // out, so the tests that count events count complete lines only.
    for (size_t nl; (nl = part.body.find('\n', start)) != std::string::npos; start = nl + 1) {
      json::Value::Object o;
      EXPECT_TRUE(json::Unmarshal(part.body.substr(start, nl - start), o).ok());
      events.emplace_back(o["kind"].str(), o);
    }
  }
  return events;
}

// The whole file at `path`; "" when it cannot be read.
std::string Contents(const std::string& path) {
  std::string data;
  (void)ReadFile(path, data);
  return data;
}

// Whether a live process has exactly the command line `argv` (a zombie has none).
bool Running(const std::vector<std::string>& argv) {
  // The kernel shows a command line with a zero byte after every argument, so the wanted text is
  // built the same way: {"sleep", "5"} becomes sleep, zero, 5, zero. Comparing the whole text
  // keeps "sleep 5" from matching "sleep 55".
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Process folders in /proc are named by number alone; entries such as "self" or "net" are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read (ESRCH): it is not running then.
    std::string got;
    if (ReadFile(e.path() / "cmdline", got).ok() && got == want) return true;
  }
  return false;
}

// Waits up to `limit` for `running` to become `want`; whether it did.
bool AwaitRunning(const std::vector<std::string>& argv, bool want,
                  std::chrono::milliseconds limit) {
  // The state is looked at before the clock, so even a limit of zero gets one check. With `want`
  // false this waits for a process to end, which is how the tests see that nothing outlives its
  // run.
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(50ms)) {
    if (Running(argv) == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// A sleep that no other test starts: its command line finds it among all processes.
std::vector<std::string> UniqueSleep(int n) {
  // For process 12345 and n = 3 the argument is 100000 + 2345 * 10 + 3 = 123453. Keep `n` between
  // 0 and 9, or it runs into the numbers of the next process identifier. At 100000 seconds or
  // more, over a day, the sleep does not end by itself during a test, so its disappearance means
  // that something killed it.
  return {"sleep", std::to_string(100000 + (getpid() % 10000) * 10 + n)};
}

// Gives every test its own server process on a new data folder. Derived fixtures change the
// command line by overriding flags(), which replaces this list and does not add to it, so they
// also lose the small log parts set here.
class LocalService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Started here and not in a constructor, because a virtual call made while the base is being
    // constructed would not reach a derived fixture's flags().
    api = server.Start(data.path(), flags());
    ASSERT_TRUE(api.starts_with("http://127.0.0.1:")) << api;
  }
  // Three events to a log part make even a short run's log span several parts, so ReadLog's
  // joining of them gets exercised. RunSucceedsWithOutputLogAndUsage counts on the number: its
  // nine events must come in three parts.
  virtual std::vector<std::string> flags() { return {"--log-part-events", "3"}; }

  // Declared before `server` on purpose: members are destroyed in reverse order, so the server
  // object goes first and the folder it works in afterwards.
  TempDir data;
  Server server;
  std::string api;
};

TEST_F(LocalService, WrongOrMissingKeyIsRefused) {
  std::string key = SignIn(api, "alice");
  std::string other = SignIn(api, "bob");
  // The last 43 characters are the secret, and what stands before them, including the final
  // underscore, is the identifiers. Joining Bob's identifiers to Alice's secret gives a key that
  // is well formed but belongs to nobody.
  std::string secret = key.substr(key.size() - 43);
  std::string bob_ids = other.substr(0, other.size() - 43);
  std::string flipped = key;
  // Picks a replacement that is sure to differ: 'A' becomes 'B' and anything else becomes 'A'. The
  // hash registered at sign-in is of the secret's text, so a single changed character makes
  // another secret.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string header;
  } cases[] = {
      {"no header", ""},
      {"another scheme", "Basic " + key},
      {"wrong secret", "Bearer " + flipped},
      {"secret under another account's identifiers", "Bearer " + bob_ids + secret},
      {"no identifiers", "Bearer vesk_" + secret},
      {"short secret", "Bearer " + key.substr(0, key.size() - 1)},
  };
  for (const Case& c : cases) {
    // Goes to test::Fetch directly, since Call can only send a Bearer key and these cases need
    // another scheme, or no header at all.
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.header.empty()) h.emplace_back("Authorization", c.header);
    for (const char* path : {"/v1/bases", "/v1/functions", "/v1/runs"}) {
      test::HttpReply res = test::Fetch("GET", api + path, h);
      EXPECT_EQ(res.status, 401) << c.what << " " << path;
      EXPECT_FALSE(ErrorOf({res.status, res.body}).empty()) << c.what;
    }
  }
  // The body is invalid too, with an empty hash, yet the answer is 401 and not 400: the key is
  // judged before the body.
  EXPECT_EQ(Call("POST", api + "/v1/files", "", "{\"bytes\":1,\"sha256\":\"\"}").status, 401);
  // The control for everything above: the unaltered key is accepted, so the refusals came from
  // what was changed in it.
  EXPECT_EQ(Call("GET", api + "/v1/bases", key).status, 200);
}

// Everything here belongs to Alice and is asked for with Bob's valid key. The answer is 404, not
// 403, which does not confirm to Bob that the identifier exists.
TEST_F(LocalService, AnotherAccountsRecordsAnswer404) {
  std::string alice = SignIn(api, "alice");
  std::string bob = SignIn(api, "bob");
  Version v = Create(api, alice, Example());
  RunRecord run = Start(api, alice, v.Function, {0, "hi", "", "", ""});
  std::string up = Upload(api, alice, "some bytes");

  EXPECT_EQ(Call("GET", api + "/v1/runs/" + run.ID, bob).status, 404);
  EXPECT_EQ(Call("GET", api + "/v1/runs/" + run.ID + "/log", bob).status, 404);
  // The cast marshals the example as a plain Definition, the form in which a new version is sent
  // for a function that already has its name.
  EXPECT_EQ(Call("POST", api + "/v1/functions/" + v.Function + "/versions", bob,
                 json::Marshal(static_cast<const Definition&>(Example())))
                .status,
            404);
  EXPECT_EQ(
      Call("POST", api + "/v1/functions/" + v.Function + "/runs", bob, "{\"prompt\":\"x\"}").status,
      404);
  // Compared as exact text, so that an empty list is sent as [] and the cursor as "", not as null
  // or a missing field.
  EXPECT_EQ(Call("GET", api + "/v1/runs", bob).body, "{\"runs\":[],\"next\":\"\"}");
  EXPECT_EQ(Call("GET", api + "/v1/functions", bob).body, "{\"functions\":[]}");
  // Bob's function cannot take Alice's upload as input.
  Version bobs = Create(api, bob, Example());
  // The function is Bob's own, so the route is found and the fault lies in the input: 400, where
  // the calls on Alice's function gave 404.
  EXPECT_EQ(Call("POST", api + "/v1/functions/" + bobs.Function + "/runs", bob,
                 "{\"prompt\":\"x\",\"input\":\"" + up + "\"}")
                .status,
            400);
  EXPECT_EQ(Call("GET", api + "/v1/runs/" + run.ID, alice).status, 200);
}

TEST_F(LocalService, FunctionsAreCreatedPublishedAndListed) {
  std::string key = SignIn(api, "alice");
  // Example names neither a size nor a time limit here, so the "small" and 15 checked below are
  // what the server filled in.
  Version v1 = Create(api, key, Example({"true"}));
  EXPECT_TRUE(v1.Function.starts_with("fnc_"));
  EXPECT_EQ(v1.Version, 1);
  EXPECT_EQ(v1.Size, "small");
  EXPECT_EQ(v1.TimeoutMinutes, 15);

  NamedDefinition d = Example({"echo two"});
  // The third field of an EnvVar is its secret value, where Example sets the second, the plain
  // one. The raw reply is searched for it below, so a leak under any field name would be noticed.
  d.Environment = json::List<EnvVar>::Of({{"TOKEN", "", "s3cret", ""}});
  Reply r = Call("POST", api + "/v1/functions/" + v1.Function + "/versions", key,
                 json::Marshal(static_cast<const Definition&>(d)));
  ASSERT_EQ(r.status, 201) << r.body;
  Version v2 = Decode<Version>(r);
  EXPECT_EQ(v2.Version, 2);
  EXPECT_EQ(v2.Function, v1.Function);
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << "secrets are never sent back";

  Listing list = Decode<Listing>(Call("GET", api + "/v1/functions", key));
  ASSERT_EQ(list.Functions.size(), 1u);
  EXPECT_EQ(list.Functions.items[0].Latest, 2);
  EXPECT_EQ(list.Functions.items[0].Definition.Setup.items, std::vector<std::string>{"echo two"});
  // A function that has never run has no last run. The same field is looked at again after Start,
  // when it must name that run even though it may not have finished.
  EXPECT_FALSE(list.Functions.items[0].Last.has_value());

  // Asks for version 1 while 2 is the latest, so the reply shows that an explicit version is
  // honoured. Version 9 of the same function, which was never published, answers 404 below.
  RunRecord run = Start(api, key, v1.Function, {1, "first", "", "", ""});
  EXPECT_EQ(run.Version, 1);
  list = Decode<Listing>(Call("GET", api + "/v1/functions", key));
  ASSERT_TRUE(list.Functions.items[0].Last.has_value());
  EXPECT_EQ(list.Functions.items[0].Last->ID, run.ID);
  EXPECT_EQ(Call("POST", api + "/v1/functions/" + v1.Function + "/runs", key,
                 "{\"version\":9,\"prompt\":\"x\"}")
                .status,
            404);
}

TEST_F(LocalService, BadBodiesAreRefusedWith400) {
  std::string key = SignIn(api, "alice");
  Version v = Create(api, key, Example());
  // An empty `error_part` is found in any text, so those rows only require that there is some
  // error message; they are the malformed or wrongly typed bodies, whose wording is left open. The
  // other rows pin the part that tells the user what to correct.
  struct Case {
    std::string path, body, error_part;
  } cases[] = {
      {"/v1/functions", "", ""},
      {"/v1/functions", "{\"name\":", ""},
      {"/v1/functions", "{\"name\":\"\",\"base\":\"debian-12\"}", "name is required"},
      {"/v1/functions", "{\"name\":\"x\"}", "base is required"},
      {"/v1/functions", "{\"name\":\"x\",\"base\":\"windows\"}", "unknown base \"windows\""},
      {"/v1/functions", "{\"name\":\"x\",\"base\":\"debian-12\",\"size\":\"huge\"}",
       "unknown size"},
      {"/v1/functions", "{\"name\":\"x\",\"base\":\"debian-12\",\"timeout_minutes\":-1}",
       "timeout_minutes"},
      {"/v1/functions", "{\"name\":\"x\",\"base\":\"debian-12\",\"timeout_minutes\":\"5\"}", ""},
      {"/v1/functions",
       "{\"name\":\"x\",\"base\":\"debian-12\",\"environment\":[{\"name\":\"A-B\"}]}",
       "invalid environment variable name"},
      {"/v1/functions", "{\"name\":\"x\",\"base\":\"debian-12\",\"setup\":[\" \"]}",
       "setup command 1 is empty"},
      {"/v1/functions/" + v.Function + "/versions", "{\"base\":\"nope\"}", "unknown base"},
      {"/v1/functions/" + v.Function + "/runs", "[1]", ""},
      {"/v1/functions/" + v.Function + "/runs", "{\"prompt\":\"x\",\"input\":\"upl_0\"}",
       "no upload upl_0"},
      {"/v1/functions/" + v.Function + "/runs", "{\"prompt\":\"x\",\"webhook\":\"ftp://x\"}",
       "webhook"},
      {"/v1/files", "{\"bytes\":1}", "sha256"},
      {"/v1/files", "{\"bytes\":-1,\"sha256\":\"" + Sha256Hex("") + "\"}", "bytes"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", api + c.path, key, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body << " → " << r.body;
    std::string err = ErrorOf(r);
    EXPECT_FALSE(err.empty()) << r.body;
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }
  // Listing parameters are checked as strictly as bodies: a state that does not exist, a limit of
  // zero or one that is not a number, and a cursor that names no run are each refused instead of
  // ignored.
  struct QueryCase {
    std::string query;
  } queries[] = {{"state=done"}, {"limit=0"}, {"limit=x"}, {"before=run_nosuch"}};
  for (const auto& q : queries) {
    EXPECT_EQ(Call("GET", api + "/v1/runs?" + q.query, key).status, 400) << q.query;
  }
}

TEST_F(LocalService, UploadSlotsTakeExactlyTheirBytes) {
  std::string key = SignIn(api, "alice");
  std::string bytes = "the input archive";

  // The declared size is 17 bytes, the length of "the input archive"; the 16 and 18 in the error
  // texts below are that number with one byte taken off or added.
  UploadSlot slot = OpenSlot(api, key, static_cast<int64_t>(bytes.size()), Sha256Hex(bytes));
  EXPECT_TRUE(slot.ID.starts_with("upl_"));
  EXPECT_EQ(slot.Headers["Content-Type"], "application/x-tar");
  size_t q = slot.URL.find('?');
  // The address is split at the question mark so that the cases can tamper with one half at a
  // time: the path without its query, the query with another expiry, or this slot's query on
  // another slot's path.
  std::string path = slot.URL.substr(0, q), query = slot.URL.substr(q);

  // The order of the rows matters. All but the last two must be refused and leave the slot open,
  // because "the bytes" then has to succeed on that same slot; once it has, sending them again is
  // a conflict, 409. A new row that expects a refusal belongs before "the bytes".
  struct Case {
    const char* what;
    std::string url, body;
    int status;
    std::string error_part;
  } cases[] = {
      {"same length, other bytes", slot.URL, "THE input archive", 400, "SHA-256"},
      {"one byte short", slot.URL, bytes.substr(1), 400, "expects 17 bytes, not 16"},
      {"one byte more", slot.URL, bytes + "!", 400, "not 18"},
      {"no signature", path, bytes, 403, "signature"},
      {"altered signature",
       slot.URL.substr(0, slot.URL.size() - 1) + (slot.URL.back() == 'A' ? "B" : "A"), bytes, 403,
       "signature"},
      {"later expiry", path + "?expires=99999999999" + query.substr(query.find("&sig")), bytes, 403,
       "signature"},
      {"another slot's path",
       api + "/storage/uploads/" + OpenSlot(api, key, 1, Sha256Hex("x")).ID + query, "x", 403,
       "signature"},
      {"the bytes", slot.URL, bytes, 200, ""},
      {"the bytes again", slot.URL, bytes, 409, "stored already"},
  };
  for (const Case& c : cases) {
    Reply r = Call("PUT", c.url, "", c.body, "application/x-tar");
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(ErrorOf(r).find(c.error_part), std::string::npos) << c.what << ": " << r.body;
  }
  // A refused transfer leaves the slot unfilled: a run cannot take it as input.
  UploadSlot bad = OpenSlot(api, key, 3, Sha256Hex("abc"));
  // "abd" has the declared three bytes, so the length passes and only the hash can refuse it.
  EXPECT_EQ(Call("PUT", bad.URL, "", "abd").status, 400);
  Version v = Create(api, key, Example());
  Reply r = Call("POST", api + "/v1/functions/" + v.Function + "/runs", key,
                 "{\"prompt\":\"x\",\"input\":\"" + bad.ID + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(ErrorOf(r).find("has not been transferred"), std::string::npos) << r.body;
}

TEST_F(LocalService, RunSucceedsWithOutputLogAndUsage) {
  std::string key = SignIn(api, "alice");
  TempDir in;
  fs::create_directories(in.path() + "/notes");
  // The sizes are checked in the answer further down: a.txt is 10 + 1 + 16 + 1 = 28 bytes in 2
  // lines and 5 words, and b.txt adds 3 for a total of 31. Changing either text means changing
  // those expectations.
  std::ofstream(in.path() + "/notes/a.txt") << "First line\nsecond line here\n";
  std::ofstream(in.path() + "/b.txt") << "bee";
  std::string archive;
  ASSERT_TRUE(PackFolder(in.path(), archive).ok());
  std::string upload = Upload(api, key, archive);

  // Each command checks one thing about the place it runs in: that the function's environment is
  // set, that the input archive was unpacked under input/, and that a file a command leaves in
  // output/ becomes part of the run's output.
  NamedDefinition def = Example({"echo \"$GREETING from $(pwd)\"", "test -f input/notes/a.txt",
                                 "echo made > output/setup.txt"});
  // The manifest's path is where the agent's answer must land. It lies in a folder that no setup
  // command creates, so the listing below also shows "reports" itself.
  def.OutputManifest = json::List<ManifestEntry>::Of({{"reports/summary.md", "the answer", 0}});
  Version v = Create(api, key, def);
  RunRecord run = Start(api, key, v.Function, {0, "Summarise <these> notes", upload, "", "ref-1"});
  EXPECT_EQ(run.State, "queued");
  EXPECT_TRUE(run.ID.starts_with("run_"));
  EXPECT_EQ(run.Input, upload);
  EXPECT_EQ(run.ExternalReference, "ref-1");

  run = WaitDone(api, key, run.ID);
  ASSERT_EQ(run.State, "succeeded") << run.Failure << ": " << run.Detail;
  // Asserted together because the lines that follow dereference these optional fields without a
  // further check.
  ASSERT_TRUE(run.StartedAt && run.EndedAt && run.Output && run.Usage);
  EXPECT_EQ(run.Usage->Compute.Size, "small");
  EXPECT_GE(run.Usage->Compute.Seconds, 1);
  EXPECT_EQ(run.Usage->Model.Calls, 2);
  EXPECT_GT(run.Usage->Model.OutputTokens, 0);

  // Folders are listed with their files but not counted: there are three entries here, and
  // FileCount is 2.
  std::vector<std::pair<std::string, bool>> files;
  for (const FileEntry& f : run.Output->Files) files.emplace_back(f.Path, f.Dir);
  EXPECT_EQ(files, (std::vector<std::pair<std::string, bool>>{
                       {"reports", true}, {"reports/summary.md", false}, {"setup.txt", false}}));
  EXPECT_EQ(run.Output->FileCount, 2);

  // Fetched without a key, as the address is signed. The hash and size in the run's record must
  // describe exactly the bytes that the download gives.
  Reply download = Call("GET", run.Output->URL);
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(Sha256Hex(download.body), run.Output->SHA256);
  EXPECT_EQ(static_cast<int64_t>(download.body.size()), run.Output->Bytes);
  TempDir out;
  ASSERT_TRUE(ExtractArchive(download.body, out.path()).ok());
  std::ifstream answer_file(out.path() + "/reports/summary.md");
  std::string answer((std::istreambuf_iterator<char>(answer_file)), {});
  EXPECT_NE(answer.find("Summarise <these> notes"), std::string::npos) << answer;
  EXPECT_NE(answer.find("- `notes/a.txt`: 28 bytes, 2 lines, 5 words; begins \"First line\""),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("2 files, 31 bytes in all."), std::string::npos) << answer;

  size_t parts = 0;
  auto events = ReadLog(api, key, run.ID, &parts);
  std::vector<std::string> kinds;
  for (auto& [kind, _] : events) kinds.push_back(kind);
  // The notice comes first, then one event for each of the three setup commands, two tool calls
  // each followed by its output, and the closing text. That makes nine events, and at three to a
  // part, three parts.
  EXPECT_EQ(kinds, (std::vector<std::string>{"notice", "setup", "setup", "setup", "tool_call",
                                             "tool_output", "tool_call", "tool_output", "text"}));
  EXPECT_EQ(parts, 3u) << "three events to a part";
  ASSERT_EQ(events.size(), 9u);
  // With the notice removed, indexes 0 to 2 are the setup commands, 3 is the first tool call and 4
  // its output.
  events.erase(events.begin());  // the limits of the run
  auto& first = events[0].second;
  EXPECT_EQ(first["command"].str(), "echo \"$GREETING from $(pwd)\"");
  EXPECT_EQ(first["exit_code"].number(), 0);
  EXPECT_TRUE(first["output"].str().starts_with("hello from /")) << first["output"].str();
  EXPECT_TRUE(first["at"].is_string());
  EXPECT_EQ(events[3].second["name"].str(), "list_files");
  EXPECT_EQ(events[4].second["output"].str(), "b.txt (3 bytes)\nnotes/a.txt (28 bytes)\n");
  EXPECT_FALSE(events[4].second["error"].boolean());

  // The workspace is gone; the output stays.
  EXPECT_FALSE(fs::exists(data.path() + "/work/" + run.ID));
}

TEST_F(LocalService, FailingSetupCommandFailsTheRun) {
  std::string key = SignIn(api, "alice");
  Version v = Create(api, key, Example({"echo before", "echo oops >&2; exit 3", "echo never"}));
  RunRecord run = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
  EXPECT_EQ(run.State, "failed");
  EXPECT_EQ(run.Failure, "setup");
  EXPECT_EQ(run.Detail, "setup command 2 exited with code 3");
  EXPECT_FALSE(run.Output.has_value());
  auto events = ReadLog(api, key, run.ID);
  // Four events: the notice, the two commands that ran and the error. "echo never" leaves none,
  // which shows that the first failing command ends the setup. Event 2 is the failing one, and its
  // output holds what it wrote to standard error.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "notice");
  EXPECT_EQ(events[2].second["exit_code"].number(), 3);
  EXPECT_EQ(events[2].second["output"].str(), "oops\n");
  EXPECT_EQ(events[3].first, "error");
}

// Shrinks the server's minute, so that a limit of one minute strikes within seconds while messages
// still speak of minutes.
class ShortMinute : public LocalService {
  std::vector<std::string> flags() override { return {"--minute", "1"}; }
};

TEST_F(ShortMinute, TimeLimitEndsTheRunAsFailed) {
  std::string key = SignIn(api, "alice");
  // The background child holds the output pipe open; it must not keep the run alive either.
  Version v = Create(api, key, Example({"sleep 30 & sleep 30"}, 1));
  auto start = std::chrono::steady_clock::now();
  RunRecord run = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
  // Ten seconds is well under the 30 that both sleeps last, so a run that ends in time was cut off
  // by its limit and did not simply finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(run.State, "failed");
  EXPECT_EQ(run.Failure, "timeout");
  EXPECT_EQ(run.Detail, "the run exceeded its time limit of 1 minute");
}

TEST_F(LocalService, RunListingFiltersAndPages) {
  std::string key = SignIn(api, "alice");
  Version a = Create(api, key, Example());
  Version b = Create(api, key, Example({"exit 1"}));
  std::vector<std::string> ids;  // oldest first
  // Odd turns start `b`, whose setup exits with 1. So ids[1] and ids[3] fail and ids[0], ids[2]
  // and ids[4] succeed, which is what the filters below are checked against.
  for (int i = 0; i < 5; i++) {
    ids.push_back(Start(api, key, (i % 2 ? b : a).Function, {0, "p", "", "", ""}).ID);
  }
  // All runs have to be over before the listing is queried; one still under way would turn up
  // under state=active and be missing from the others.
  for (auto& id : ids) WaitDone(api, key, id);

  auto list = [&](const std::string& query) {
    Page page = Decode<Page>(Call("GET", api + "/v1/runs?" + query, key));
    std::vector<std::string> got;
    for (auto& r : page.Runs) got.push_back(r.ID);
    return std::pair(got, page.Next);
  };
  EXPECT_EQ(list("").first, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(list("").second, "");
  EXPECT_EQ(list("function=" + b.Function).first, (std::vector<std::string>{ids[3], ids[1]}));
  EXPECT_EQ(list("state=failed").first, (std::vector<std::string>{ids[3], ids[1]}));
  EXPECT_EQ(list("state=succeeded&function=" + b.Function).first, std::vector<std::string>{});
  EXPECT_EQ(list("state=active").first, std::vector<std::string>{});

  // The five runs come in pages of 2, 2 and 1, newest first. Next is the last identifier on the
  // page, and `before` excludes the run it names: after ids[4] and ids[3] the cursor is ids[3],
  // and the next page starts at ids[2]. An empty cursor marks the last page.
  auto [page1, next1] = list("limit=2");
  EXPECT_EQ(page1, (std::vector<std::string>{ids[4], ids[3]}));
  EXPECT_EQ(next1, ids[3]);
  auto [page2, next2] = list("limit=2&before=" + next1);
  EXPECT_EQ(page2, (std::vector<std::string>{ids[2], ids[1]}));
  auto [page3, next3] = list("limit=2&before=" + next2);
  EXPECT_EQ(page3, (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(next3, "");
}

TEST_F(LocalService, WebhookReceivesTheFinalRun) {
  std::string key = SignIn(api, "alice");
  test::FakeService hook;
  hook.On("POST", "/done", test::Reply::Json(200, ""));
  // An output manifest that points outside the output folder is not followed.
  NamedDefinition def = Example();
  def.OutputManifest = json::List<ManifestEntry>::Of({{"../escape.md", "", 0}});
  Version v = Create(api, key, def);
  std::string url = hook.URL() + "/done";
  RunRecord run = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", url, ""}).ID);
  EXPECT_EQ(run.State, "succeeded");
  EXPECT_EQ(run.Message, "");
  ASSERT_TRUE(hook.WaitFor("POST", "/done", 5s));
  std::this_thread::sleep_for(200ms);  // a second delivery would come at once
  std::vector<test::Request> bodies = hook.Requests("POST", "/done");
  ASSERT_EQ(bodies.size(), 1u);
  // The webhook's body is the run record itself, decoded with the same type as the API's answers.
  RunRecord sent;
  ASSERT_TRUE(json::Unmarshal(bodies[0].body, sent).ok());
  EXPECT_EQ(sent.ID, run.ID);
  EXPECT_EQ(sent.State, "succeeded");
  ASSERT_TRUE(sent.Output.has_value());
  // The record delivered carries a signed output address of its own, so the receiver can fetch the
  // output without holding a key.
  EXPECT_EQ(Sha256Hex(Call("GET", sent.Output->URL).body), sent.Output->SHA256);
  // The manifest's path leads out of the output folder, so the answer goes to answer.md and is the
  // only file.
  ASSERT_EQ(sent.Output->Files.size(), 1u);
  EXPECT_EQ(sent.Output->Files.items[0].Path, "answer.md");

  // A webhook that cannot be reached is noted on the run, which still succeeded. The note
  // comes from the delivery, after the run's end.
  RunRecord lost =
      WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "http://127.0.0.1:1/x", ""}).ID);
  // Allows up to 5 seconds, 50 rounds of 100 ms, and stops as soon as a message appears. WaitDone
  // cannot be used for this, because it returns when the run is done and the note may come later.
  for (int i = 0; i < 50 && lost.Message.empty(); i++) {
    std::this_thread::sleep_for(100ms);
    lost = Decode<RunRecord>(Call("GET", api + "/v1/runs/" + lost.ID, key));
  }
  EXPECT_EQ(lost.State, "succeeded");
  EXPECT_TRUE(lost.Message.starts_with("the webhook could not be delivered: ")) << lost.Message;
}

// Makes signed addresses last one second, short enough for a test to outwait them.
class ShortAddresses : public LocalService {
  std::vector<std::string> flags() override { return {"--url-ttl", "1"}; }
};

TEST_F(ShortAddresses, ExpiredAddressesAreRefused) {
  std::string key = SignIn(api, "alice");
  UploadSlot slot = OpenSlot(api, key, 1, Sha256Hex("x"));
  Version v = Create(api, key, Example());
  RunRecord run = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
  ASSERT_TRUE(run.Output.has_value());
  LogParts log = Decode<LogParts>(Call("GET", api + "/v1/runs/" + run.ID + "/log", key));
  ASSERT_FALSE(log.Parts.empty());
  // Twice the lifetime and a little more, so the addresses are past their expiry even if it was
  // rounded to a whole second.
  std::this_thread::sleep_for(2100ms);
  for (const std::string& url : {run.Output->URL, log.Parts.items[0]}) {
    Reply r = Call("GET", url);
    EXPECT_EQ(r.status, 403) << url;
    EXPECT_EQ(ErrorOf(r), "the address has expired");
  }
  Reply r = Call("PUT", slot.URL, "", "x");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), "the address has expired");
  // Fresh addresses come with every fetch.
  RunRecord again = Decode<RunRecord>(Call("GET", api + "/v1/runs/" + run.ID, key));
  // This download has to follow its fetch closely, as the new address lasts no longer than the old
  // ones did.
  EXPECT_EQ(Call("GET", again.Output->URL).status, 200);
}

TEST_F(LocalService, RestartKeepsEverything) {
  std::string key = SignIn(api, "alice");
  Version v = Create(api, key, Example({"echo hi"}));
  Reply published = Call("POST", api + "/v1/functions/" + v.Function + "/versions", key,
                         json::Marshal(static_cast<const Definition&>(Example({"echo v2"}))));
  ASSERT_EQ(published.status, 201);
  RunRecord done = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
  ASSERT_EQ(done.State, "succeeded");
  // Read before the service is killed, to compare the number of events with what the restarted
  // service gives back.
  auto log_before = ReadLog(api, key, done.ID);
  std::string old_output_url = done.Output->URL;
  // A run still in its setup when the service dies cannot be resumed: it fails. What its
  // command started dies with the service, also when it left the command's session.
  std::vector<std::string> sleeper = UniqueSleep(3);
  // setsid takes the process out of the command's session, the trap makes it ignore TERM, which
  // carries over exec, and exec turns the shell into the sleep itself, so that its command line is
  // exactly what Running looks for. The "sleep 30" after the ampersand keeps the setup command,
  // and so the run, from finishing before the kill.
  Version slow = Create(api, key,
                        Example({"setsid sh -c \"trap '' TERM; exec " + sleeper[0] + " " +
                                 sleeper[1] + "\" & sleep 30"}));
  RunRecord cut = Start(api, key, slow.Function, {0, "x", "", "", ""});
  // Without this wait the service might be killed before the sleep exists, and its absence
  // afterwards would show nothing.
  ASSERT_TRUE(AwaitRunning(sleeper, true, 10s)) << "the setup command did not start";
  // And a transfer is cut short: its bytes so far wait in the temporary area.
  std::string bytes(1 << 20, 'p');
  UploadSlot slot = OpenSlot(api, key, static_cast<int64_t>(bytes.size()), Sha256Hex(bytes));
  test::RawConnection partial(api);
  // A raw connection, because the request has to stop halfway: it announces all 1048576 bytes and
  // sends 1000. `partial` stays open until the test ends, so the transfer is cut by the service's
  // death and not by the client.
  ASSERT_TRUE(partial.Send("PUT " + slot.URL.substr(slot.URL.find("/storage/")) +
                           " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                           bytes.substr(0, 1000)));
  for (int i = 0; i < 100 && fs::is_empty(data.path() + "/tmp"); i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(fs::is_empty(data.path() + "/tmp"));

  // SIGKILL cannot be caught, so the service gets no chance to tidy up. Marking the run as
  // interrupted and emptying the temporary folder must therefore be done by the next start.
  server.Stop(SIGKILL);
  EXPECT_TRUE(AwaitRunning(sleeper, false, 5s)) << "the run's processes outlived the service";
  std::string again = server.Start(data.path());
  ASSERT_TRUE(again.starts_with("http://127.0.0.1:")) << again;
  // The restarted server may listen on another port, so every later call needs the new address.
  // For the same reason only the path and query of the old output address are reused below.
  api = again;

  EXPECT_EQ(Call("GET", api + "/v1/bases", key).status, 200) << "the key still works";
  Reply fns = Call("GET", api + "/v1/functions", key);
  EXPECT_NE(fns.body.find("\"latest\":2"), std::string::npos) << fns.body;
  EXPECT_NE(fns.body.find("echo v2"), std::string::npos);
  RunRecord after = Decode<RunRecord>(Call("GET", api + "/v1/runs/" + done.ID, key));
  EXPECT_EQ(after.State, "succeeded");
  ASSERT_TRUE(after.Output.has_value());
  EXPECT_EQ(Sha256Hex(Call("GET", after.Output->URL).body), done.Output->SHA256);
  // Addresses signed before the restart stay good: the signing key is kept in the data folder.
  std::string old_path = old_output_url.substr(old_output_url.find("/storage/"));
  EXPECT_EQ(Sha256Hex(Call("GET", api + old_path).body), done.Output->SHA256);
  EXPECT_EQ(ReadLog(api, key, done.ID).size(), log_before.size());

  // This run was in its setup at the kill. It must come back as failed, with a reason of its own,
  // and not stay active for ever.
  RunRecord failed = Decode<RunRecord>(Call("GET", api + "/v1/runs/" + cut.ID, key));
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Failure, "interrupted");
  EXPECT_TRUE(fs::is_empty(data.path() + "/tmp")) << "the cut transfer is still there";
  // And the service takes new runs.
  EXPECT_EQ(WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID).State,
            "succeeded");
}

TEST_F(LocalService, SetupCommandsSeeOnlyTheSystemAndTheirWorkspace) {
  std::string key = SignIn(api, "alice");
  TempDir outside;
  // Every line is a command that exits with 0 when the confinement holds; those that start with !
  // succeed because the touch fails. As separate commands they let the run's detail and log say
  // which of them did not hold.
  std::vector<std::string> setup = {
      "test ! -e " + outside.path(),                              // the rest of /tmp
      "test -z \"$(ls -A /tmp)\" || test \"$(ls -A /tmp)\" = " +  // an empty /tmp, but for
          fs::path(data.path()).filename().string(),              // the way to the workspace
      "test ! -e " + data.path() + "/vesk.db",                    // the data folder
      "test ! -e " + data.path() + "/signing.key",
      "test \"$(ls " + data.path() + "/work)\" = \"$VESK_RUN\"",  // other runs
      "! touch /usr/vesk-sandbox-probe 2>/dev/null",              // the system, read-only
      "! touch /etc/vesk-sandbox-probe 2>/dev/null",
      "echo written > output/written.txt && echo t > /tmp/t",  // the workspace and /tmp
      "test \"$(ls /proc | grep -c '^[0-9]')\" -lt 10",        // its own processes only
  };
  // The home folder is checked only if HOME is set and longer than one character: a home of "/"
  // exists inside the sandbox as well, and the check would fail for no good reason.
  if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
    setup.push_back("test ! -e " + std::string(home));
  }
  RunRecord run = RunSetup(api, key, setup);
  EXPECT_EQ(run.State, "succeeded") << run.Detail;
  // The run's detail gives only the number and exit code of the failing command, so the log is
  // searched for its text and output, to make a failure readable without a second run.
  if (run.State != "succeeded") {
    for (auto& [kind, e] : ReadLog(api, key, run.ID)) {
      if (kind == "setup" && e["exit_code"].number() != 0) {
        ADD_FAILURE() << e["command"].str() << ": " << e["output"].str();
      }
    }
  }
  // Looks from outside the sandbox as well: the probe file must not have reached the real system.
  EXPECT_FALSE(fs::exists("/usr/vesk-sandbox-probe"));
}

TEST_F(ShortMinute, ProcessesThatLeaveTheirSessionEndWithTheirCommand) {
  std::string key = SignIn(api, "alice");
  // Ends in an ampersand, so the command goes on at once. With nothing after it, the command is
  // over while the sleep still runs; followed by " sleep 30", it is still busy when the limit
  // strikes. The two cases below differ in just that.
  auto escape = [](const std::vector<std::string>& sleep) {
    return "setsid sh -c \"trap '' TERM; exec " + sleep[0] + " " + sleep[1] + "\" &";
  };
  struct Case {
    const char* what;
    std::vector<std::string> sleep;
    std::string command, state, failure;
  } cases[] = {
      {"left behind by a command that ended", UniqueSleep(1), "", "succeeded", ""},
      {"running when the time limit struck", UniqueSleep(2), " sleep 30", "failed", "timeout"},
  };
  for (const Case& c : cases) {
    Version v = Create(api, key, Example({escape(c.sleep) + c.command}, 1));
    RunRecord run = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
    EXPECT_EQ(run.State, c.state) << c.what << ": " << run.Detail;
    EXPECT_EQ(run.Failure, c.failure) << c.what;
    // The record already says that the run is over, so two seconds are enough for its processes to
    // be gone.
    EXPECT_TRUE(AwaitRunning(c.sleep, false, 2s)) << c.what << ": " << c.sleep[1] << " still runs";
  }
}

TEST_F(LocalService, TheAgentFollowsNoLinkOutOfTheWorkspace) {
  std::string key = SignIn(api, "alice");
  TempDir outside;
  std::ofstream(outside.path() + "/secret.txt") << "secret words\n";
  // `manifest` is where the agent will try to write its answer. Where a folder on the way there is
  // a link, the run fails in the agent; where only the file's own name is a link, or the input
  // folder is one, the run succeeds without following it. The links can be made from inside the
  // sandbox because ln -s does not need its target to exist there.
  struct Case {
    const char* what;
    std::string setup, manifest, state, failure;
  } cases[] = {
      {"a link in the output folder", "ln -s " + outside.path() + " output/lnk", "lnk/pwn.md",
       "failed", "agent"},
      {"the output folder replaced by a link",
       "rm -r output && ln -s " + outside.path() + " output", "pwn.md", "failed", "agent"},
      {"a link at the answer's name", "ln -s " + outside.path() + "/pwn.md output/pwn.md", "pwn.md",
       "succeeded", ""},
      {"the input folder replaced by a link", "rm -r input && ln -s " + outside.path() + " input",
       "pwn.md", "succeeded", ""},
  };
  for (const Case& c : cases) {
    NamedDefinition def = Example({c.setup});
    def.OutputManifest = json::List<ManifestEntry>::Of({{c.manifest, "", 0}});
    Version v = Create(api, key, def);
    RunRecord run = WaitDone(api, key, Start(api, key, v.Function, {0, "x", "", "", ""}).ID);
    EXPECT_EQ(run.State, c.state) << c.what << ": " << run.Detail;
    EXPECT_EQ(run.Failure, c.failure) << c.what << ": " << run.Detail;
    // The folder outside is shared by all the cases and must hold its one file after each of them;
    // an answer written through a link would show up here as pwn.md.
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(outside.path())) {
      there.push_back(e.path().filename().string());
    }
    EXPECT_EQ(there, std::vector<std::string>{"secret.txt"}) << c.what;
    for (auto& [kind, e] : ReadLog(api, key, run.ID)) {
      // These runs are given no input, so the tool has nothing to list. When input/ is a link to
      // the folder outside, the same answer shows that secret.txt was not listed through it.
      if (kind == "tool_output" && e["name"].str() == "list_files") {
        EXPECT_EQ(e["output"].str(), "no input files\n") << c.what;
      }
    }
  }
}

TEST_F(LocalService, BodiesOverTheirRoutesLimitAreRefusedBeforeTheyAreRead) {
  std::string key = SignIn(api, "alice");
  std::string big(2 << 20, 'b');
  UploadSlot slot = OpenSlot(api, key, static_cast<int64_t>(big.size()), Sha256Hex(big));
  // Raw requests need the path and the signed query without the scheme and host.
  std::string upload = slot.URL.substr(slot.URL.find("/storage/"));
  // Only the head of each request is sent: an answer proves the body was not waited for.
  struct Case {
    // The announced sizes sit one byte over their limits where it matters: 1048577 is 1 MiB and
    // one, 1073741825 is 1 GiB and one, and the chunk size 100001 is hexadecimal for 1048577. The
    // request to /v1/files has no key and still gets 413, not 401, so the size is judged first; it
    // must also get 413 in place of the "100 Continue" it waits for.
    const char* what;
    std::string head, status;
  } cases[] = {
      {"a sign-in of 100 MB",
       "POST /v1/cli-logins HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "413"},
      {"a function of 1 MiB and a byte, with a key",
       "POST /v1/functions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + key +
           "\r\nContent-Length: 1048577\r\n\r\n",
       "413"},
      {"a client waiting for 100 Continue",
       "POST /v1/files HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
       "100000000\r\n\r\n",
       "413"},
      {"an upload over the upload cap",
       "PUT " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741825\r\n\r\n", "413"},
      {"a JSON body in a chunk over the limit",
       "POST /v1/cli-logins HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "100001\r\n",
       "413"},
  };
  for (const Case& c : cases) {
    test::RawConnection conn(api);
    ASSERT_TRUE(conn.Send(c.head)) << c.what;
    std::string answer = conn.Receive(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << c.what << ": " << answer;
    // The connection has to end with the refusal: a body that was never read would otherwise be
    // taken for the next request on it.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    EXPECT_TRUE(conn.Closed(5s)) << c.what << ": the connection goes on";
  }
  // Within their limits, bodies reach their routes: 2 MiB as an upload, 1 MiB as JSON.
  EXPECT_EQ(Call("PUT", slot.URL, "", big, "application/x-tar").status, 200);
  // The padding is 1048556 spaces and the object 12 characters, 1048568 in all and 8 under the
  // limit. JSON allows leading spaces, so the complaint about the missing base shows that the
  // whole body was read and parsed.
  std::string json = std::string((1 << 20) - 20, ' ') + "{\"name\":\"x\"}";
  Reply r = Call("POST", api + "/v1/functions", key, json);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "base is required");
}

TEST_F(LocalService, SlowClientsDoNotHoldUpOthers) {
  std::string key = SignIn(api, "alice");
  // 64 connections that send their header a byte at a time, never finishing it.
  auto slow = std::make_unique<test::SlowClients>(api, 64);
  // Makes sure that all 64 connections are open; with fewer, the timings below would say less.
  ASSERT_EQ(slow->size(), 64u);
  std::vector<double> millis;
  for (int i = 0; i < 40; i++) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Call("GET", api + "/v1/bases", key).status, 200);
    millis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  slow.reset();
  // Sorted so that the 95th percentile can be read by index: 40 * 95 / 100 = 38, the second
  // slowest of 40. One stray slow request is thus forgiven, two are not.
  std::sort(millis.begin(), millis.end());
  // A generous bound: held up, a request waits for a read timeout of seconds.
  EXPECT_LT(millis[millis.size() * 95 / 100], 1000) << "p95 of requests among slow clients";

  // A connection that stops sending in the middle of its header is closed once the header's
  // deadline has passed.
  test::RawConnection silent(api);
  // The blank line that would end the header is left out, so the server goes on waiting for more
  // of it.
  ASSERT_TRUE(silent.Send("GET /v1/bases HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent.Closed(15s));
}

TEST(LocalServiceLog, OneLinePerRequestUnlessQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "logging");
    TempDir dir;
    Server server;
    std::string err = dir.path() + "/stderr";
    std::string api =
        server.Start(dir.path() + "/data",
                     quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{}, err);
    ASSERT_FALSE(api.empty());
    // The query is there to be left out: the line expected below ends the path at /v1/runs, so
    // neither the parameters nor a signature among them reach the log.
    EXPECT_EQ(Call("GET", api + "/v1/runs?state=x&sig=secret").status, 401);
    EXPECT_EQ(Call("POST", api + "/no%20such/place").status, 404);
    // Stopped before the file is read, so that the lines of both requests have been written by
    // then.
    server.Stop(SIGTERM);
    std::ifstream in(err);
    std::vector<std::string> requests;
    for (std::string line; std::getline(in, line);) {
      // Keeps only lines with a method and a path after the program's name, as the service may
      // write other lines to standard error.
      if (std::regex_search(line, std::regex("^vesk-local: [A-Z]+ /"))) requests.push_back(line);
    }
    if (quiet) {
      EXPECT_EQ(requests, std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    // Each line is written once its reply has gone out, so a later request's line can come
    // first when the two are served on different threads.
    std::sort(requests.begin(), requests.end());
    // After sorting, GET stands before POST whichever was written first. The second path is
    // expected just as it was sent, with %20 undecoded.
    EXPECT_TRUE(
        std::regex_match(requests[0], std::regex("vesk-local: GET /v1/runs 401 [0-9]+\\.[0-9] ms")))
        << requests[0];
    EXPECT_TRUE(std::regex_match(
        requests[1], std::regex("vesk-local: POST /no%20such/place 404 [0-9]+\\.[0-9] ms")))
        << requests[1];
  }
}

// Runs under this fixture get a network of their own, with nothing in it but loopback.
class NoNetwork : public LocalService {
  std::vector<std::string> flags() override { return {"--no-network"}; }
};

TEST_F(NoNetwork, RunsHaveOnlyALoopbackInterface) {
  std::string key = SignIn(api, "alice");
  // /proc/net/dev has two heading lines without a colon and then one line with a colon for each
  // interface, so a count of 1 means that there is a single interface.
  RunRecord run = RunSetup(api, key, {"test \"$(grep -c : /proc/net/dev)\" = 1"});
  EXPECT_EQ(run.State, "succeeded") << run.Detail;
}

// Runs setup commands directly on the machine, so tests under this fixture should use harmless
// ones.
class NoSandbox : public LocalService {
  std::vector<std::string> flags() override { return {"--no-sandbox"}; }
};

TEST_F(NoSandbox, EveryRunSaysFirstThatItIsUnconfined) {
  std::string key = SignIn(api, "alice");
  RunRecord run = RunSetup(api, key, {"echo hi"});
  EXPECT_EQ(run.State, "succeeded") << run.Detail;
  auto events = ReadLog(api, key, run.ID);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].first, "notice");
  // The notice must say so in words a user will understand, and as the first event, ahead of the
  // output of any command.
  EXPECT_NE(events[0].second["text"].str().find("not confined"), std::string::npos);
}

TEST(LocalServiceSandbox, RefusesToStartWithoutASandboxUnlessToldTo) {
  TempDir dir;
  // No bubblewrap on this PATH.
  std::string command = "PATH=/nonexistent " VESK_LOCAL_BIN " --port 0 --data " + dir.path() +
                        "/data >" + dir.path() + "/out 2>" + dir.path() + "/err";
  // std::system waits for the command to end, so a service that did start would leave the test
  // hanging here and not fail it. The PATH is set for this one command and does not affect the
  // test's own process.
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string out = Contents(dir.path() + "/out"), err = Contents(dir.path() + "/err");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "vesk-local: bubblewrap (bwrap) is not installed\nvesk-local: runs need a sandbox; "
            "--no-sandbox runs them unconfined, with the whole machine in reach of their "
            "commands\n");
}

// The command line: reports of a bad one, with the usage text after them and status 2; help and
// the version on standard output with status 0.
TEST(LocalServiceFlags, ReportsAndAnswers) {
  const std::string kUsageStart = "usage: vesk-local [flags]\n";
  // An empty `out` or `err` requires that stream to stay empty; it does not mean "not checked".
  // `out` is compared as a prefix when it is the start of the usage text and exactly otherwise, as
  // for the version line.
  struct Case {
    std::string args;
    int status;
    std::string out;  // what standard output starts with
    std::string err;  // standard error's first line; the usage text follows it
  } cases[] = {
      {"--bogus", 2, "", "vesk-local: flag provided but not defined: -bogus"},
      {"--port", 2, "", "vesk-local: flag needs an argument: -port"},
      {"--workers=many", 2, "",
       "vesk-local: invalid value \"many\" for flag -workers: parse error"},
      {"--port=70000", 2, "",
       "vesk-local: invalid value \"70000\" for --port: a whole number from 0 to 65535"},
      {"--quiet extra --port 1", 2, "", "vesk-local: unexpected argument extra"},
      {"--tls-cert c.pem", 2, "", "vesk-local: --tls-cert and --tls-key go together"},
      {"--no-sandbox --no-network", 2, "",
       "vesk-local: --no-network needs the sandbox: it cannot go with --no-sandbox"},
      {"--version", 0, "vesk-local " VESK_VERSION_STRING "\n", ""},
      {"--help", 0, kUsageStart, ""},
      {"-h", 0, kUsageStart, ""},
      {"help", 0, kUsageStart, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The data folder is given ahead of the case's own flags, so parsing has accepted it before it
    // meets the bad one. The check at the end of the loop can then tell that the folder was not
    // created.
    std::string command = VESK_LOCAL_BIN " --data " + dir.path() + "/data " + c.args + " >" +
                          dir.path() + "/out 2>" + dir.path() + "/err";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::string out = Contents(dir.path() + "/out"), err = Contents(dir.path() + "/err");
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else if (c.out == kUsageStart) {
      EXPECT_TRUE(out.starts_with(kUsageStart)) << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      // Requires the report, a newline and the usage text directly after it, so nothing may be
      // printed before or between them.
      EXPECT_TRUE(err.starts_with(c.err + "\n" + kUsageStart)) << err;
    }
    // Bad flags, help and the version must all be dealt with before the service touches the disk.
    EXPECT_FALSE(fs::exists(dir.path() + "/data"));
  }
}

}  // namespace
}  // namespace vesk::local
