/*
 * Checks the owner rules and the rate limiter through their public functions, with tables of cases
 * for the string checks and real folders for the secret. Tests that need an owner load it from a
 * fresh temporary folder, so two folders stand for two owners with different secrets. What one
 * call yields is fed to the next: the secret is cut out of the link, the cookie out of the
 * Set-Cookie value, and both go back into the checks. The limiter is given its times as arguments,
 * so nothing here sleeps.
 */
#include "owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "file.h"
#include "temp_dir.h"

namespace vesk::local {
namespace {

using test::TempDir;

TEST(Owner, LoopbackHostNamesThisServiceAndItsPort) {
  const Address http{"http", 8790};
  struct Case {
    std::string host;
    Address address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8790", http, true},
      {"localhost:8790", http, true},
      {"LocalHost:8790", http, true},
      {"[::1]:8790", http, true},
      {"127.0.0.1:8791", http, false},   // another service on this machine
      {"127.0.0.1:08790", http, false},  // not how a browser writes the port
      {"127.0.0.1", http, false},        // port 80 is implied
      {"[::1]", {"http", 80}, true},
      {"localhost", {"https", 443}, true},
      {"localhost", {"https", 80}, false},
      {"rebind.attacker.example:8790", http, false},
      {"127.0.0.1.attacker.example:8790", http, false},
      {"localhost.:8790", http, false},
      {"127.0.0.2:8790", http, false},
      {"127.0.0.1:8790:8790", http, false},
      {"", http, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host, c.address), c.loopback)
        << c.host << " for " << c.address.scheme << " on " << c.address.port;
  }
}

// Only a header that is not there counts as absent. An empty one was sent and names no service, so
// it is foreign. An origin has no path either, so the form with a trailing slash is refused
// although scheme, host and port are right.
TEST(Owner, OriginIsAbsentOrThisService) {
  const Address http{"http", 8790};
  struct Case {
    std::optional<std::string_view> origin;
    bool own;
  } cases[] = {
      {std::nullopt, true},  // not a browser
      {"http://127.0.0.1:8790", true},
      {"http://localhost:8790", true},
      {"https://127.0.0.1:8790", false},
      {"http://127.0.0.1:8791", false},
      {"http://rebind.attacker.example:8790", false},
      {"null", false},  // a sandboxed frame, a data: page
      {"", false},
      {"http://127.0.0.1:8790/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOwnOrigin(c.origin, http), c.own) << c.origin.value_or("(absent)");
  }
}

// Spaces around the name and the value and a pair of quotes around the value are dropped. The name
// must match as a whole: port 10's cookie must not pass for port 1's, neither may a longer name
// that ends the same way. A name without "=" is no cookie.
TEST(Owner, CookieValueFindsTheNamedCookieOnly) {
  struct Case {
    std::string header, name;
    std::optional<std::string_view> value;
  } cases[] = {
      {"a=1; vesk_owner_1=xyz; b=2", "vesk_owner_1", "xyz"},
      {"vesk_owner_1=\"xyz\"", "vesk_owner_1", "xyz"},
      {"  vesk_owner_1 = xyz ;", "vesk_owner_1", "xyz"},
      {"vesk_owner_10=xyz", "vesk_owner_1", std::nullopt},
      {"xvesk_owner_1=xyz", "vesk_owner_1", std::nullopt},
      {"vesk_owner_1", "vesk_owner_1", std::nullopt},
      {"", "vesk_owner_1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieValue(c.header, c.name), c.value) << c.header;
}

TEST(Owner, SecretIsMadeOnceOwnerOnlyAndKept) {
  TempDir dir;
  Owner first;
  ASSERT_TRUE((Owner::Load(dir.path(), first)).ok());
  std::string path = dir.path() + "/owner-secret";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text;
  ASSERT_TRUE((ReadFile(path, text)).ok());
  // 43 characters of secret and the line end. The link must carry the first 43 only, as a line end
  // would break the URL.
  ASSERT_EQ(text.size(), 44u) << text;
  EXPECT_EQ(first.Link("http://127.0.0.1:1"),
            "http://127.0.0.1:1/owner?secret=" + text.substr(0, 43));
  EXPECT_TRUE(first.IsSecret(text.substr(0, 43)));
  // A secret short of one character is refused, and so is an empty one, which is what a link
  // without a secret would give.
  EXPECT_FALSE(first.IsSecret(text.substr(0, 42)));
  EXPECT_FALSE(first.IsSecret(""));

  Owner again;
  ASSERT_TRUE((Owner::Load(dir.path(), again)).ok());
  // With an empty origin the link is just the path and the secret, so equal links mean equal
  // secrets: the second load read the file instead of making a new one.
  EXPECT_EQ(again.Link(""), first.Link(""));

  // A damaged file is replaced by a fresh secret, never taken as one.
  ASSERT_TRUE((WriteFileAtomic(path, "short\n")).ok());
  Owner fresh;
  ASSERT_TRUE((Owner::Load(dir.path(), fresh)).ok());
  EXPECT_FALSE(fresh.IsSecret("short"));
  EXPECT_NE(fresh.Link(""), first.Link(""));

  ASSERT_TRUE((fresh.WriteLink("http://127.0.0.1:9")).ok());
  ASSERT_EQ(stat((dir.path() + "/owner-link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((ReadFile(dir.path() + "/owner-link", text)).ok());
  EXPECT_EQ(text, fresh.Link("http://127.0.0.1:9") + "\n");

  // Load makes the secret file but not the data folder, so a missing folder is an error.
  Owner none;
  EXPECT_FALSE((Owner::Load(dir.path() + "/missing", none)).ok());
}

TEST(Owner, CookieIsHttpOnlyStrictAndNotTheSecret) {
  TempDir dir;
  Owner owner;
  ASSERT_TRUE((Owner::Load(dir.path(), owner)).ok());
  // The class has no accessor for the secret, so the test takes what follows the path in the link.
  std::string secret = owner.Link("").substr(std::string("/owner?secret=").size());

  std::string set = owner.SetCookie({"http", 8790});
  EXPECT_TRUE(set.starts_with("vesk_owner_8790=")) << set;
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  }
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  EXPECT_NE(owner.SetCookie({"https", 8790}).find("; Secure"), std::string::npos);
  EXPECT_EQ(set.find(secret), std::string::npos);

  // A browser sends back only the name=value pair, which ends at the first semicolon; the
  // attributes stay with it.
  std::string cookie = set.substr(0, set.find(';'));
  EXPECT_TRUE(owner.HasOwnerCookie("theme=dark; " + cookie, 8790));
  EXPECT_FALSE(owner.HasOwnerCookie(cookie, 8791));  // another port's service
  // The cookie's value is derived from the secret, so the secret itself in its place must not be
  // accepted.
  EXPECT_FALSE(owner.HasOwnerCookie("vesk_owner_8790=" + secret, 8790));
  EXPECT_FALSE(owner.HasOwnerCookie("", 8790));

  TempDir other_dir;
  Owner other;
  ASSERT_TRUE((Owner::Load(other_dir.path(), other)).ok());
  EXPECT_FALSE(other.HasOwnerCookie(cookie, 8790));
}

TEST(Owner, ApprovalChecksHostOriginOwnerAndToken) {
  TempDir dir, other_dir;
  Owner owner, other;
  ASSERT_TRUE((Owner::Load(dir.path(), owner)).ok());
  ASSERT_TRUE((Owner::Load(other_dir.path(), other)).ok());
  const Address address{"http", 8790};
  std::string set = owner.SetCookie(address);
  // ApprovalRequest holds views, not copies. The cookies and tokens therefore live in named
  // strings that outlast the requests below; a view of a temporary would dangle.
  std::string cookie = set.substr(0, set.find(';'));
  std::string token = owner.Token("lgn_1");
  std::string token_2 = owner.Token("lgn_2");
  std::string others_token = other.Token("lgn_1");
  std::string others_set = other.SetCookie(address);
  std::string others_cookie = others_set.substr(0, others_set.find(';'));
  EXPECT_NE(token, token_2);

  ApprovalRequest rightful{"127.0.0.1:8790", "http://127.0.0.1:8790", cookie, token};
  EXPECT_EQ(owner.Check(rightful, address, "lgn_1"), Refusal::kNone);
  ApprovalRequest no_origin = rightful;
  no_origin.origin = std::nullopt;
  EXPECT_EQ(owner.Check(no_origin, address, "lgn_1"), Refusal::kNone);

  // Each case spoils one thing in an otherwise good request, so the refusal can only come from the
  // check it names. The later cases leave the Origin out, which is allowed.
  struct Case {
    const char* what;
    ApprovalRequest req;
    Refusal why;
  } cases[] = {
      {"foreign Host",
       {"rebind.attacker.example:8790", "http://127.0.0.1:8790", cookie, token},
       Refusal::kForeignHost},
      {"foreign Origin",
       {"127.0.0.1:8790", "http://rebind.attacker.example:8790", cookie, token},
       Refusal::kForeignOrigin},
      {"no cookie", {"127.0.0.1:8790", std::nullopt, "", token}, Refusal::kNotOwner},
      {"another owner's cookie",
       {"127.0.0.1:8790", std::nullopt, others_cookie, token},
       Refusal::kNotOwner},
      {"no token", {"127.0.0.1:8790", std::nullopt, cookie, ""}, Refusal::kBadToken},
      {"another sign-in's token",
       {"127.0.0.1:8790", std::nullopt, cookie, token_2},
       Refusal::kBadToken},
      {"another owner's token",
       {"127.0.0.1:8790", std::nullopt, cookie, others_token},
       Refusal::kBadToken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner.Check(c.req, address, "lgn_1"), c.why) << c.what;
    Page page = RefusalPage(c.why);
    EXPECT_TRUE(page.status == 400 || page.status == 403) << c.what;
  }
  // The refusal a stranger meets says where the owner finds the link.
  EXPECT_NE(RefusalPage(Refusal::kNotOwner).body.find("owner-link"), std::string::npos);
}

TEST(RateLimiter, BurstThenOneAtTheRate) {
  // At 0.5 openings a second, one opening takes 2 seconds to come back; the bucket starts full
  // with 3.
  RateLimiter limiter(0.5, 3);
  auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
  int64_t retry = -1;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(limiter.Allow(t0, retry)) << i;
  EXPECT_FALSE(limiter.Allow(t0, retry));
  EXPECT_EQ(retry, 2);
  EXPECT_FALSE(limiter.Allow(t0 + std::chrono::seconds(1), retry));
  // After 1 second half an opening is back, and the other half takes 1 more second. The refused
  // attempts cost nothing, or the wait would be longer.
  EXPECT_EQ(retry, 1);
  EXPECT_TRUE(limiter.Allow(t0 + std::chrono::seconds(2), retry));
  EXPECT_FALSE(limiter.Allow(t0 + std::chrono::seconds(2), retry));
  // A long pause refills to the burst, no further.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(limiter.Allow(t0 + std::chrono::hours(1), retry)) << i;
  // The pause of nearly an hour would earn about 1800 openings, but the bucket holds 3, so the
  // fourth is refused.
  EXPECT_FALSE(limiter.Allow(t0 + std::chrono::hours(1), retry));
  // A clock read out of order takes nothing back.
  EXPECT_FALSE(limiter.Allow(t0, retry));
}

}  // namespace
}  // namespace vesk::local
