// vesk-local's sign-in as its owner, a stranger and a hostile page meet it, and its data-folder
// lock as a second instance meets it: the built server on a free loopback port with a fresh data
// folder, spoken to in plain HTTP with every header chosen by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "db.h"
#include "digest.h"
#include "file.h"
#include "local_server.h"
#include "owner_browser.h"
#include "temp_dir.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {
namespace {

namespace fs = std::filesystem;
using test::Exchange;
using test::HeaderList;
using test::PageReply;
using test::TempDir;

std::string Slurp(const std::string& path) {
  std::string text;
  (void)ReadFile(path, text);
  return text;
}

// Sets a column of the sign-in `id` in the server's database, beside the running server.
void SetLogin(const std::string& data, const std::string& id, const std::string& assignment) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/vesk.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  std::string sql = "UPDATE logins SET " + assignment + " WHERE id = '" + id + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

int CountLogins(const std::string& data) {
  sqlite3* raw = nullptr;
  int n = -1;
  if (sqlite3_open((data + "/vesk.db").c_str(), &raw) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM logins", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      n = sqlite3_column_int(q, 0);
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(raw);
  return n;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    api = server.Start(data, {}, err);
    ASSERT_TRUE(api.starts_with("http://127.0.0.1:")) << api;
    host = api.substr(std::string("http://").size());
  }

  struct Opened {
    wire::SignInOpened login;
    std::string secret;
  };
  Opened Open(const std::string& name = "cli test") {
    std::string raw;
    EXPECT_TRUE((RandomBytes(32, raw)).ok());
    Opened o{{}, Base64URL(raw)};
    wire::SignInOpen body{Sha256Hex(o.secret), name};
    PageReply r = Exchange("POST", api + "/v1/cli-logins", {}, json::Marshal(body));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE((json::Unmarshal(r.body, o.login)).ok()) << r.body;
    return o;
  }

  wire::SignInState Poll(const std::string& id, int want_status = 200) {
    PageReply r = Exchange("GET", api + "/v1/cli-logins/" + id);
    EXPECT_EQ(r.status, want_status) << r.body;
    wire::SignInState state;
    if (r.status == 200) {
      EXPECT_TRUE((json::Unmarshal(r.body, state)).ok()) << r.body;
    }
    return state;
  }

  // The cookie that opening the owner link gives a browser.
  std::string OwnerCookie() {
    std::string link = Slurp(data + "/owner-link");
    link.pop_back();
    return test::CookieOf(Exchange("GET", link).headers["set-cookie"]);
  }

  // The approval form's fields, as the owner's browser is served them.
  std::map<std::string, std::string> Form(const std::string& url, const std::string& cookie) {
    PageReply page = Exchange("GET", url, {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 200) << page.body;
    return {{"token", test::FormField(page.body, "token")},
            {"code", test::FormField(page.body, "code")}};
  }

  TempDir dir;
  std::string data = dir.path() + "/data";
  std::string err = dir.path() + "/stderr";
  test::LocalServer server{VESK_LOCAL_BIN};
  std::string api, host;
};

TEST_F(SignIn, OwnerApprovesOnThePageAndTheKeyWorks) {
  Opened o = Open("cli <laptop>");
  EXPECT_EQ(o.login.URL, api + "/login/" + o.login.ID);

  std::string link = Slurp(data + "/owner-link");
  PageReply owner = Exchange("GET", link.substr(0, link.size() - 1));
  EXPECT_EQ(owner.status, 200) << owner.body;
  std::string set_cookie = owner.headers["set-cookie"];
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr << " in " << set_cookie;
  }
  std::string cookie = test::CookieOf(set_cookie);

  PageReply page = Exchange("GET", o.login.URL, {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("cli &lt;laptop&gt;"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<strong id=\"code\">" + o.login.Code + "</strong>"), std::string::npos);
  EXPECT_NE(page.body.find(">Approve</button>"), std::string::npos);
  EXPECT_EQ(Poll(o.login.ID).State, "pending");

  // The form as the page's Approve button posts it, with the browser's Origin.
  std::string form = "token=" + test::FormField(page.body, "token") +
                     "&code=" + test::FormField(page.body, "code") + "&account=local";
  HeaderList headers = {
      {"Cookie", cookie}, {"Origin", api}, {"Content-Type", "application/x-www-form-urlencoded"}};
  PageReply approved = Exchange("POST", o.login.URL, headers, form);
  EXPECT_EQ(approved.status, 200) << approved.body;
  wire::SignInState poll = Poll(o.login.ID);
  EXPECT_EQ(poll.State, "approved");
  ASSERT_TRUE(poll.Account.starts_with("acc_") && poll.Key.starts_with("key_"));
  std::string key = "vesk_" + poll.Account.substr(4) + "_" + poll.Key.substr(4) + "_" + o.secret;
  EXPECT_EQ(Exchange("GET", api + "/v1/bases", {{"Authorization", "Bearer " + key}}).status, 200);

  // Once is enough; a second sign-in for the same account name joins the same account.
  EXPECT_EQ(Exchange("POST", o.login.URL, headers, form).status, 409);
  Opened again = Open();
  EXPECT_EQ(test::ApproveAsOwner(data, again.login.URL, "local", again.login.Code), "");
  EXPECT_EQ(Poll(again.login.ID).Account, poll.Account);
}

TEST_F(SignIn, ApprovalWithoutEverythingTheOwnersPageSendsIsRefused) {
  Opened o = Open();
  Opened other = Open();
  std::string cookie = OwnerCookie();
  auto form = Form(o.login.URL, cookie);
  std::string token = form["token"], code = form["code"];
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(code, o.login.Code);
  std::string other_token = Form(other.login.URL, cookie)["token"];

  struct Attempt {
    const char* what;
    HeaderList headers;
    std::string body;
    int status;
  } attempts[] = {
      // A page of another site reaching the port by a rebound name: the browser sends its own
      // Host, and not the owner's cookie.
      {"foreign Host",
       {{"Host", "rebind.attacker.example:" + api.substr(api.rfind(':') + 1)}, {"Cookie", cookie}},
       "token=" + token + "&code=" + code,
       403},
      {"loopback Host with another port",
       {{"Host", "127.0.0.1:1"}, {"Cookie", cookie}},
       "token=" + token + "&code=" + code,
       403},
      // A page of another site posting the form in the owner's browser.
      {"foreign Origin",
       {{"Origin", "http://rebind.attacker.example"}, {"Cookie", cookie}},
       "token=" + token + "&code=" + code,
       403},
      {"opaque Origin",
       {{"Origin", "null"}, {"Cookie", cookie}},
       "token=" + token + "&code=" + code,
       403},
      {"no token", {{"Origin", api}, {"Cookie", cookie}}, "code=" + code, 403},
      {"another sign-in's token",
       {{"Origin", api}, {"Cookie", cookie}},
       "token=" + other_token + "&code=" + code,
       403},
      {"no owner cookie", {{"Origin", api}}, "token=" + token + "&code=" + code, 403},
      {"made-up owner cookie",
       {{"Origin", api}, {"Cookie", cookie.substr(0, cookie.find('=') + 1) + "x"}},
       "token=" + token + "&code=" + code,
       403},
      {"wrong code",
       {{"Origin", api}, {"Cookie", cookie}},
       "token=" + token + "&code=AAAA-AAAA",
       400},
      {"no code", {{"Origin", api}, {"Cookie", cookie}}, "token=" + token, 400},
      {"bad account name",
       {{"Origin", api}, {"Cookie", cookie}},
       "token=" + token + "&code=" + code + "&account=bad%20name",
       400},
  };
  for (Attempt& a : attempts) {
    a.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    PageReply r = Exchange("POST", o.login.URL, a.headers, a.body);
    EXPECT_EQ(r.status, a.status) << a.what << ": " << r.body;
    EXPECT_EQ(r.headers["content-security-policy"], "frame-ancestors 'none'") << a.what;
    EXPECT_NE(r.body.find("<p>"), std::string::npos) << a.what << ": says what to do";
    EXPECT_EQ(Poll(o.login.ID).State, "pending") << a.what;
  }

  // A stranger is told where the owner finds the link; no page shows the code to a stranger.
  PageReply stranger = Exchange("GET", o.login.URL);
  EXPECT_EQ(stranger.status, 403);
  EXPECT_NE(stranger.body.find("owner-link"), std::string::npos) << stranger.body;
  EXPECT_EQ(stranger.body.find(code), std::string::npos);
  EXPECT_EQ(
      Exchange("GET", o.login.URL, {{"Host", "localhost.attacker.example"}, {"Cookie", cookie}})
          .status,
      403);
  EXPECT_EQ(Exchange("GET", api + "/login/lgn_nosuch").status, 403);
  EXPECT_EQ(Exchange("GET", api + "/login/lgn_nosuch", {{"Cookie", cookie}}).status, 404);

  // Every page refuses to be framed: the approval page itself, the owner link's.
  PageReply page = Exchange("GET", o.login.URL, {{"Cookie", cookie}});
  EXPECT_EQ(page.headers["content-security-policy"], "frame-ancestors 'none'");
  EXPECT_EQ(page.headers["x-frame-options"], "DENY");

  // Then the rightful approval, under every loopback name, goes through.
  PageReply ok = Exchange("POST", o.login.URL,
                          {{"Host", "localhost:" + api.substr(api.rfind(':') + 1)},
                           {"Origin", "http://localhost:" + api.substr(api.rfind(':') + 1)},
                           {"Cookie", "theme=dark; " + cookie},
                           {"Content-Type", "application/x-www-form-urlencoded"}},
                          "account=local&token=" + token + "&code=" + code);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Poll(o.login.ID).State, "approved");
}

TEST_F(SignIn, OwnerLinkNeedsTheSecretAndTheFilesAreTheOwners) {
  std::string secret = Slurp(data + "/owner-secret");
  ASSERT_EQ(secret.size(), 44u);
  secret.pop_back();
  EXPECT_EQ(Slurp(data + "/owner-link"), api + "/owner?secret=" + secret + "\n");
  for (const char* file : {"/owner-secret", "/owner-link"}) {
    struct stat st {};
    ASSERT_EQ(stat((data + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  for (const std::string& wrong : {api + "/owner", api + "/owner?secret=" + secret.substr(1),
                                   api + "/owner?secret=" + Sha256Hex(secret)}) {
    PageReply r = Exchange("GET", wrong);
    EXPECT_EQ(r.status, 403) << wrong;
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << wrong;
  }
  PageReply rebound =
      Exchange("GET", api + "/owner?secret=" + secret, {{"Host", "rebind.attacker.example"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.headers.count("set-cookie"), 0u);
}

TEST_F(SignIn, ExpiredSignInIsRefusedAndDeleted) {
  Opened o = Open();
  std::string cookie = OwnerCookie();
  auto form = Form(o.login.URL, cookie);
  SetLogin(data, o.login.ID, "expires_at = 1");
  PageReply r =
      Exchange("POST", o.login.URL,
               {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}},
               "token=" + form["token"] + "&code=" + form["code"]);
  EXPECT_EQ(r.status, 410) << r.body;
  EXPECT_NE(r.body.find("vesk login"), std::string::npos) << r.body;
  Poll(o.login.ID, 404);  // gone, not merely refused
  EXPECT_EQ(CountLogins(data), 0);

  // Opening a sign-in sweeps out the others that have expired, approved ones too.
  Opened pending = Open(), approved = Open();
  EXPECT_EQ(test::ApproveAsOwner(data, approved.login.URL, "local"), "");
  SetLogin(data, pending.login.ID, "expires_at = 1");
  SetLogin(data, approved.login.ID, "expires_at = 1");
  Opened fresh = Open();
  EXPECT_EQ(CountLogins(data), 1);
  EXPECT_EQ(Poll(fresh.login.ID).State, "pending");
}

TEST_F(SignIn, OpeningSignInsWithoutAKeyIsRateLimited) {
  std::string body = json::Marshal(wire::SignInOpen{std::string(64, 'a'), "cli flood"});
  int opened = 0;
  PageReply r;
  for (int i = 0; i < 100; i++) {
    r = Exchange("POST", api + "/v1/cli-logins", {}, body);
    if (r.status != 200) break;
    opened++;
  }
  EXPECT_GE(opened, 10) << "a few sign-ins in a row are ordinary";
  EXPECT_LT(opened, 100);
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_GE(std::stoi(r.headers["retry-after"]), 1);
  EXPECT_EQ(Exchange("GET", api + "/v1/bases").status, 401) << "the rest of the API answers";
}

TEST_F(SignIn, StartLinesNameTheAddressTheToolSettingAndTheOwnerLink) {
  server.Stop(SIGTERM);
  std::string text = Slurp(err);
  std::string link = Slurp(data + "/owner-link");
  EXPECT_NE(text.find("vesk-local: serving " + api + " with data in " + data + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("VESK_API=" + api), std::string::npos) << text;
  EXPECT_NE(text.find(link.substr(0, link.size() - 1)), std::string::npos) << text;
}

// Runs vesk-local to its end; its standard output, standard error and exit status.
struct Ended {
  std::string out, err;
  int status = -1;
};
Ended RunToEnd(const std::vector<std::string>& args, const TempDir& scratch) {
  std::string out = scratch.path() + "/second.out", err = scratch.path() + "/second.err";
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return {Slurp(out), Slurp(err), WIFEXITED(ws) ? WEXITSTATUS(ws) : -1};
}

TEST_F(SignIn, SecondInstanceOnTheSameDataChangesNothing) {
  // What a second instance that cleaned up would destroy: a transfer under way in the
  // temporary area, and a run the first has under way.
  ASSERT_TRUE((WriteFileAtomic(data + "/tmp/upload-in-flight", "bytes")).ok());
  {
    std::unique_ptr<Db> db;
    ASSERT_TRUE((Db::Open(data + "/vesk.db", db)).ok());
    vesk::Run run;
    run.ID = "run_live";
    run.Account = "acc_1";
    run.Function = "fnc_1";
    run.State = "running";
    ASSERT_TRUE((db->InsertRun(run)).ok());
  }
  std::string link = Slurp(data + "/owner-link");

  // On a free port, and on the first's own: the lock is taken before the port is bound.
  for (const std::string& port : {std::string("0"), host.substr(host.find(':') + 1)}) {
    SCOPED_TRACE("--port " + port);
    Ended second = RunToEnd({VESK_LOCAL_BIN, "--port", port, "--data", data}, dir);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "vesk-local: " + data + " is in use by process " +
                              std::to_string(server.pid()) + "\n");
  }
  EXPECT_EQ(Slurp(data + "/tmp/upload-in-flight"), "bytes");
  EXPECT_EQ(Slurp(data + "/owner-link"), link);
  std::unique_ptr<Db> db;
  ASSERT_TRUE((Db::Open(data + "/vesk.db", db)).ok());
  std::vector<vesk::Run> running;
  ASSERT_TRUE((db->RunningRuns(running)).ok());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].ID, "run_live");
  EXPECT_EQ(Exchange("GET", api + "/v1/bases").status, 401) << "the first still serves";

  // Once the first has gone, the next one takes the folder and clears what was left.
  server.Stop(SIGKILL);
  ASSERT_TRUE(server.Start(data).starts_with("http://127.0.0.1:"));
  EXPECT_FALSE(fs::exists(data + "/tmp/upload-in-flight"));
}

}  // namespace
}  // namespace vesk::local
