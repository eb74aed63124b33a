// Signing in: the handshake of the library against the fake service, and `vesk login` as a user
// meets it, down to the key file it leaves behind.
#include "vesk/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "digest.h"
#include "fake_service.h"
#include "tool_runner.h"
#include "vesk/context.h"

namespace vesk::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The id here must be the one OpenReply hands out, because a sign-in polls the path built from the
// id it was given.
const std::string kPoll = "/v1/cli-logins/cli_7";

// Unix seconds, 600 ahead of now: far enough that the expiry never cuts short a test that polls
// for a few seconds.
int64_t InTenMinutes() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         600;
}

// The expiry is pasted in without quotes, so it reaches the client as a JSON number. Taking it as
// text lets a test send extremes such as 9223372036854775807 digit for digit.
std::string OpenReply(const std::string& expiresAt) {
  return R"({"id":"cli_7","code":"ABCD-1234","url":"https://vesk.example/approve/cli_7",)"
         R"("expires_at":)" +
         expiresAt + "}";
}

// Both values go in unescaped, so they must not contain quotes or backslashes.
std::string Approved(const std::string& account, const std::string& key) {
  return R"({"state":"approved","account":")" + account + R"(","key":")" + key + R"("})";
}

const std::string kPending = R"({"state":"pending"})";

// The secret is the last 43 characters of a composed key; the service only ever saw its hash.
std::string SecretOf(const std::string& key) {
  // The size check comes first because key.size() - 43 is unsigned: for a shorter key it would
  // wrap and substr would throw.
  return key.size() < 43 ? "" : key.substr(key.size() - 43);
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A missing
// path gives 0, which matches none of the expected modes. stat follows links, so for a link this
// is the mode of its target.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// --- The handshake -------------------------------------------------------------------------

TEST(Login, OpensWithHashOfFreshSecretAndComposesKey) {
  FakeService fake;
  fake.On("POST", "/v1/cli-logins", Reply::Json(201, OpenReply("1700000000")));
  fake.On("GET", kPoll, Reply::Json(200, Approved("acc_A1", "key_K1")));
  Context ctx;

  auto [first, err] = StartLogin(ctx, fake.URL(), "cli my \"host\"");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(first.ID, "cli_7");
  EXPECT_EQ(first.Code, "ABCD-1234");
  EXPECT_EQ(first.URL, "https://vesk.example/approve/cli_7");
  EXPECT_EQ(first.ExpiresAt, 1700000000);
  // The expiry scripted above is long past, yet this succeeds: Wait itself heeds only the context.
  // Turning the expiry into a deadline is the command's job, see ExpiryBoundsTheWait.
  auto [key, waitErr] = first.Wait(ctx, fake.URL());
  ASSERT_TRUE(waitErr.ok()) << waitErr.message();

  std::string secret = SecretOf(key);
  // "acc_A1" gives "A1" and "key_K1" gives "K1". This also pins the length of the secret: with 42
  // characters, SecretOf would take in the underscore before it and the two sides would differ.
  EXPECT_EQ(key, "vesk_A1_K1_" + secret);
  EXPECT_EQ(
      secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << secret;

  auto opens = fake.Requests("POST", "/v1/cli-logins");
  ASSERT_EQ(opens.size(), 1u);
  // The hash is computed from the end of the finished key, which ties the secret hashed at the
  // start to the one handed out after approval. The raw string keeps its backslashes, so the
  // quotes in the name must arrive escaped.
  EXPECT_EQ(opens[0].body,
            R"({"key_hash":")" + Sha256Hex(secret) + R"(","name":"cli my \"host\""})");
  EXPECT_EQ(opens[0].Header("Content-Type"), "application/json");
  for (const Request& r : fake.Requests()) {
    EXPECT_FALSE(r.Has("Authorization")) << r.method << " " << r.path;
    EXPECT_EQ(r.Header("User-Agent"), "vesk-sdk");
  }

  // Each sign-in draws its own secret.
  auto [second, err2] = StartLogin(ctx, fake.URL(), "cli x");
  ASSERT_TRUE(err2.ok());
  auto [key2, waitErr2] = second.Wait(ctx, fake.URL());
  ASSERT_TRUE(waitErr2.ok());
  EXPECT_NE(SecretOf(key2), secret);
}

// Each part loses a leading "acc_" or "key_" once: "acc_acc_1" leaves "acc_1". Empty parts keep
// their underscores, hence "vesk___".
TEST(Login, KeyPartsLoseOnePrefixOnly) {
  struct Case {
    std::string account, key, start;
  } cases[] = {
      {"acc_", "key_", "vesk___"},
      {"", "", "vesk___"},
      {"acc_acc_1", "key_key_2", "vesk_acc_1_key_2_"},
      {"ACC_1", "Key_2", "vesk_ACC_1_Key_2_"},  // case-sensitive
      {"ac", "ke", "vesk_ac_ke_"},
      {"x_acc_1", "2key_", "vesk_x_acc_1_2key__"},  // only at the start
  };
  FakeService fake;
  fake.On("POST", "/v1/cli-logins", Reply::Json(200, OpenReply("0")));
  Context ctx;
  // One sign-in serves all the cases: Wait can be called again on it, and each round scripts a new
  // poll reply.
  auto [login, err] = StartLogin(ctx, fake.URL(), "cli");
  ASSERT_TRUE(err.ok());
  for (const Case& c : cases) {
    fake.On("GET", kPoll, Reply::Json(200, Approved(c.account, c.key)));
    auto [key, waitErr] = login.Wait(ctx, fake.URL());
    ASSERT_TRUE(waitErr.ok()) << waitErr.message();
    EXPECT_EQ(key, c.start + SecretOf(key)) << c.account << " " << c.key;
    // Needed beside the check above: for a bare start with no secret, SecretOf returns "" and that
    // comparison would still hold.
    EXPECT_EQ(key.size(), c.start.size() + 43);
  }
}

// Only "approved" in lower case ends the wait; the next poll goes out 2 seconds after a reply.
TEST(Login, PollsUntilApprovedExactly) {
  FakeService fake;
  fake.On("POST", "/v1/cli-logins", Reply::Json(200, OpenReply("0")));
  // The first reply carries a full account and key, so a client that ignored case or looked only
  // for the key would stop after one poll.
  fake.OnSequence("GET", kPoll,
                  {Reply::Json(200, R"({"state":"Approved","account":"acc_a","key":"key_b"})"),
                   Reply::Json(200, Approved("acc_a", "key_b"))});
  Context ctx;
  auto [login, err] = StartLogin(ctx, fake.URL(), "cli");
  ASSERT_TRUE(err.ok());
  auto start = steady_clock::now();
  auto [key, waitErr] = login.Wait(ctx, fake.URL());
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(waitErr.ok()) << waitErr.message();
  EXPECT_EQ(key.substr(0, 9), "vesk_a_b_");
  EXPECT_EQ(fake.Requests("GET", kPoll).size(), 2u);
  EXPECT_GE(took, milliseconds(2000));
  // Two polls have one pause between them. A pause before the first poll as well would take at
  // least 4 seconds and fail here.
  EXPECT_LT(took, milliseconds(3500));
}

TEST(Login, PollFailuresEndTheWaitAtOnce) {
  struct Case {
    const char* name;
    Reply reply;
    // Empty where only the failure counts and its wording is left open.
    std::string err;
  } cases[] = {
      {"refused", Reply::Json(404, R"({"error":"no such sign-in"})"), "vesk: 404: no such sign-in"},
      {"not JSON", Reply::Json(200, "<html>"), ""},
      {"wrong kind", Reply::Json(200, R"({"state":["approved"]})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, so that the request count below covers this case alone.
    FakeService fake;
    fake.On("POST", "/v1/cli-logins", Reply::Json(200, OpenReply("0")));
    fake.On("GET", kPoll, c.reply);
    Context ctx;
    auto [login, err] = StartLogin(ctx, fake.URL(), "cli");
    ASSERT_TRUE(err.ok());
    auto [key, waitErr] = login.Wait(ctx, fake.URL());
    EXPECT_FALSE(waitErr.ok());
    if (!c.err.empty()) {
      EXPECT_EQ(waitErr.message(), c.err);
    }
    EXPECT_EQ(key, "");
    EXPECT_EQ(fake.Requests("GET", kPoll).size(), 1u);  // no retry
  }
}

TEST(Login, ContextEndsTheWait) {
  FakeService fake;
  fake.On("POST", "/v1/cli-logins", Reply::Json(200, OpenReply("0")));
  fake.On("GET", kPoll, Reply::Json(200, kPending));
  Context ctx;
  auto [login, err] = StartLogin(ctx, fake.URL(), "cli");
  ASSERT_TRUE(err.ok());

  // A deadline already past: the first poll fails at once.
  auto [key, waitErr] =
      login.Wait(ctx.WithDeadline(steady_clock::now() - milliseconds(1)), fake.URL());
  EXPECT_EQ(waitErr.kind(), Status::Kind::kDeadlineExceeded) << waitErr.message();
  EXPECT_NE(waitErr.message().find("context deadline exceeded"), std::string::npos);
  EXPECT_EQ(key, "");

  // Cancelled during the pause between polls: ends at once with the context's own error.
  std::thread canceller([ctx] {
    // Late enough for the first poll to be answered, and well inside the 2-second pause. The
    // lambda holds a copy of the context, so cancelling a copy has to reach the Wait that uses the
    // original.
    std::this_thread::sleep_for(milliseconds(500));
    ctx.Cancel();
  });
  auto start = steady_clock::now();
  auto [key2, waitErr2] = login.Wait(ctx, fake.URL());
  auto took = steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(waitErr2.message(), "context canceled");
  EXPECT_EQ(key2, "");
  // Less than the 2-second pause, so a Wait that slept it out before noticing the cancel would
  // fail.
  EXPECT_LT(took, milliseconds(1500));
}

// --- The command ---------------------------------------------------------------------------

class LoginCommand : public ::testing::Test {
 protected:
  void Script(const std::string& expiresAt, std::vector<Reply> polls) {
    fake_.On("POST", "/v1/cli-logins", Reply::Json(201, OpenReply(expiresAt)));
    fake_.OnSequence("GET", kPoll, std::move(polls));
  }
  std::string KeyPath() const { return tool_.config_dir() + "/vesk/key"; }

  // All that standard output holds until approval: failed sign-ins print just this, successful
  // ones add a line. The address and code are those in OpenReply and must change with it.
  static constexpr const char* kInstructions =
      "Open https://vesk.example/approve/cli_7\nCheck that it shows ABCD-1234, then approve.\n";

  // Declared before the tool, which takes its address: members are destroyed in reverse order, so
  // the fake outlives it.
  FakeService fake_;
  Tool tool_{&fake_};
};

TEST_F(LoginCommand, SignsInAndStoresKeyOwnerOnly) {
  Script(std::to_string(InTenMinutes()), {Reply::Json(200, Approved("acc_A", "key_K"))});
  ToolResult r = tool_.Run({"login", "ignored"});
  EXPECT_EQ(r.out, std::string(kInstructions) + "Signed in. The key is in " + KeyPath() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  std::optional<std::string> stored = tool_.home().Read(".config/vesk/key");
  ASSERT_TRUE(stored);
  // 10 + 43 = 53 characters. It is an ASSERT because substr below would throw on a text shorter
  // than 9.
  ASSERT_EQ(stored->size(), std::string("vesk_A_K_\n").size() + 43);
  // Skips the 9 characters of "vesk_A_K_". SecretOf would be off by one here, since the file ends
  // in a newline.
  std::string secret = stored->substr(9, 43);
  EXPECT_EQ(*stored, "vesk_A_K_" + secret + "\n");
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(tool_.config_dir() + "/vesk"), 0700u);

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /v1/cli-logins");
  EXPECT_EQ(reqs[0].body, R"({"key_hash":")" + Sha256Hex(secret) + R"(","name":")" +
                              cli::signInName(cli::hostName()) + R"("})");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET " + kPoll);
  for (const Request& q : reqs) EXPECT_FALSE(q.Has("Authorization"));  // VESK_KEY is set
}

TEST_F(LoginCommand, SecondSignInReplacesKeyAndTightensMode) {
  // The old file has 94 bytes and the new one 53, so overwriting without truncating would leave a
  // tail that the size check below catches.
  tool_.WriteKeyFile("vesk_old_old_" + std::string(80, 'o') + "\n");
  // The mode given when opening a file applies only if it is created, so writing into this one
  // would leave it at 0644.
  ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
  Script(std::to_string(InTenMinutes()), {Reply::Json(200, Approved("acc_B", "key_2"))});
  ASSERT_EQ(tool_.Run({"login"}).status, 0);
  std::optional<std::string> stored = tool_.home().Read(".config/vesk/key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("vesk_B_2_", 0), 0u) << *stored;
  EXPECT_EQ(stored->size(), 9u + 43 + 1);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
}

// The deadline is the sign-in's expiry, whatever number the service sends.
TEST_F(LoginCommand, ExpiryBoundsTheWait) {
  struct Case {
    std::string expiresAt;
    bool signedIn;
  } cases[] = {{"0", false}, {"-86400", false}, {"9223372036854775807", true}};
  // The case that signs in must stay last: it leaves a key file in the shared home, and the others
  // check that there is none. Zero counts as a moment in the past, not as "no expiry". The largest
  // int64 must not overflow into the past when converted to a deadline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresAt);
    Script(c.expiresAt, {Reply::Json(200, Approved("acc_A", "key_K"))});
    ToolResult r = tool_.Run({"login"});
    if (c.signedIn) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.out, kInstructions);
    EXPECT_EQ(r.err.rfind("vesk: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tool_.home().Read(".config/vesk/key"));
  }
}

TEST_F(LoginCommand, InterruptDuringWaitKeepsOldKey) {
  const std::string old = "vesk_old_old_secret\n";
  tool_.WriteKeyFile(old);
  Script(std::to_string(InTenMinutes()), {Reply::Json(200, kPending)});
  tool_.InterruptAfter(milliseconds(1000));  // inside the 2-second pause after the first poll
  ToolResult r = tool_.Run({"login"});
  EXPECT_EQ(r.out, kInstructions);
  EXPECT_EQ(r.err, "vesk: context canceled\n");
  EXPECT_EQ(r.status, 1);
  // About a second of the pause is left at the interrupt, so sleeping it out would exceed this.
  EXPECT_LT(r.after_interrupt, milliseconds(500));
  // The old file must stay untouched until a new key has arrived.
  EXPECT_EQ(tool_.home().Read(".config/vesk/key"), old);
}

TEST_F(LoginCommand, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    Reply open, poll;
    std::string out, err;
  } cases[] = {
      {"open refused", Reply::Json(503, R"({"error":"closed"})"), Reply::Json(200, kPending), "",
       "vesk: 503: closed\n"},
      {"poll refused", Reply::Json(200, OpenReply(std::to_string(InTenMinutes()))),
       Reply::Json(410, R"({"error":"expired"})"), kInstructions, "vesk: 410: expired\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.On("POST", "/v1/cli-logins", c.open);
    fake.On("GET", kPoll, c.poll);
    // Its own tool, and so its own home, keeps one case from leaving files for the next.
    Tool tool(&fake);
    ToolResult r = tool.Run({"login"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(tool.home().Read(".config/vesk"));
  }
}

TEST_F(LoginCommand, UnwritableKeyFolderIsReportedWithoutTheKey) {
  tool_.home().Write(".config/vesk", "a file where the folder should be");
  Script(std::to_string(InTenMinutes()), {Reply::Json(200, Approved("acc_A", "key_K"))});
  ToolResult r = tool_.Run({"login"});
  EXPECT_EQ(r.out, kInstructions);
  // A plain mkdir over an existing file reports "File exists", so the command has to tell a file
  // from a folder at that path. Comparing both streams whole shows that the key is in neither.
  EXPECT_EQ(r.err, "vesk: mkdir " + tool_.config_dir() + "/vesk: Not a directory\n");
  EXPECT_EQ(r.status, 1);
}

// A key file that is a link into a dotfile tree stays a link; its target gets the new key.
TEST_F(LoginCommand, KeyFileThatIsALinkKeepsTheLink) {
  tool_.home().Write("dotfiles/vesk-key", "vesk_old_old_secret\n");
  // Creates the folder that the link is placed in.
  tool_.home().Write(".config/vesk/.keep", "");
  const std::string target = tool_.home().path() + "/dotfiles/vesk-key";
  // A relative link resolves from its own folder, so two steps up from .config/vesk is the home.
  ASSERT_EQ(symlink("../../dotfiles/vesk-key", KeyPath().c_str()), 0);
  Script(std::to_string(InTenMinutes()), {Reply::Json(200, Approved("acc_A", "key_K"))});
  ToolResult r = tool_.Run({"login"});
  EXPECT_EQ(r.out, std::string(kInstructions) + "Signed in. The key is in " + KeyPath() + "\n");
  EXPECT_EQ(r.status, 0) << r.err;

  struct stat st {};
  // lstat looks at the link itself. Renaming a new file over the path would have replaced the link
  // and fail here.
  ASSERT_EQ(lstat(KeyPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::optional<std::string> stored = tool_.home().Read("dotfiles/vesk-key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("vesk_A_K_", 0), 0u) << *stored;
  EXPECT_EQ(Mode(target), 0600u);
}

TEST_F(LoginCommand, NoConfigFolderWritesRelativeKeyFile) {
  // With both variables unset there is no config folder to find, and the key path becomes relative
  // to the working directory.
  tool_.Set("HOME", std::nullopt);
  tool_.Set("XDG_CONFIG_HOME", std::nullopt);
  tool_.home().Write("work/.keep", "");
  tool_.SetDir(tool_.home().path() + "/work");
  Script(std::to_string(InTenMinutes()), {Reply::Json(200, Approved("acc_A", "key_K"))});
  ToolResult r = tool_.Run({"login"});
  EXPECT_EQ(r.out, std::string(kInstructions) + "Signed in. The key is in vesk/key\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // Found under "work", the directory the command ran in.
  std::optional<std::string> stored = tool_.home().Read("work/vesk/key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rfind("vesk_A_K_", 0), 0u);
}

}  // namespace
}  // namespace vesk::test
