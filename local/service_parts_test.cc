// vesk-local's pure parts, in tables: the checks a definition must pass, where the built-in
// agent writes its answer, the signer of storage addresses, the values of the approval form, and
// the request log's line.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "agent.h"
#include "api.h"
#include "auth.h"
#include "http_server.h"
#include "service.h"
#include "storage.h"

namespace vesk::local {
namespace {

// CheckDefinition returns its refusal as text, with an empty string for a usable definition, and
// writes defaults into the definition it is given. The bases are the only part of the service set
// here, so the check must get by without a database.
TEST(CheckDefinition, RefusesWhatNoRunCouldUseAndFillsInDefaults) {
  Service svc;
  svc.bases = DefaultBases();
  ASSERT_FALSE(svc.bases.empty());
  // The name comes from the catalogue itself, so a change to the built-in bases cannot make the
  // later cases fail for the wrong reason.
  const std::string base = svc.bases[0].Name;
  struct Case {
    const char* what;
    Definition def;
    std::string refusal;  // "" when usable
  } cases[] = {
      {"no base", {}, "base is required"},
      {"unknown base",
       [] {
         Definition d;
         d.Base = "plan9";
         return d;
       }(),
       "unknown base \"plan9\""},
      {"sizes",
       [&] {
         Definition d;
         d.Base = base;
         d.Size = "huge";
         return d;
       }(),
       "unknown size \"huge\": use small, medium or large"},
      {"time limit too long",
       [&] {
         Definition d;
         d.Base = base;
         // One past the upper bound: 1440 minutes are 24 hours of 60 minutes.
         d.TimeoutMinutes = 1441;
         return d;
       }(),
       "timeout_minutes must be from 1 to 1440"},
      {"negative time limit",
       [&] {
         Definition d;
         d.Base = base;
         d.TimeoutMinutes = -1;
         return d;
       }(),
       "timeout_minutes must be from 1 to 1440"},
      {"blank setup command",
       [&] {
         Definition d;
         d.Base = base;
         // The message counts commands from 1, so the blank second entry is "setup command 2".
         // Spaces and tabs alone count as empty.
         d.Setup = json::List<std::string>::Of({"true", " \t"});
         return d;
       }(),
       "setup command 2 is empty"},
      {"variable name",
       [&] {
         Definition d;
         d.Base = base;
         EnvVar e;
         // An environment entry is stored as NAME=value, so a name with "=" in it would be read
         // back as the shorter name "A".
         e.Name = "A=B";
         d.Environment.items.push_back(e);
         return d;
       }(),
       "invalid environment variable name \"A=B\""},
      {"unnamed custom tool",
       [&] {
         Definition d;
         d.Base = base;
         d.CustomTools.items.push_back({});
         return d;
       }(),
       "a custom tool needs a name"},
      {"usable",
       [&] {
         Definition d;
         d.Base = base;
         return d;
       }(),
       ""},
  };
  for (Case& c : cases) {
    EXPECT_EQ(CheckDefinition(svc, c.def), c.refusal) << c.what;
  }
  // Only the base is set, so the size and time limit seen after the check are the defaults it
  // filled in.
  Definition d;
  d.Base = base;
  ASSERT_EQ(CheckDefinition(svc, d), "");
  EXPECT_EQ(d.Size, "small");
  EXPECT_GT(d.TimeoutMinutes, 0);
}

// A path that fails the check is not an error: the answer goes to "answer.md" instead. The refused
// rows cover empty, "." and ".." steps, an absolute path, a trailing slash, a space, letters
// outside ASCII and a name of 201 characters.
TEST(AnswerPath, KeepsOnlyPlainRelativePaths) {
  struct Case {
    std::string manifest_path, want;
  } cases[] = {
      {"summary.md", "summary.md"},
      {"notes/summary-1_a.txt", "notes/summary-1_a.txt"},
      {"", "answer.md"},
      {"../escape.md", "answer.md"},
      {"/etc/passwd", "answer.md"},
      {"a//b", "answer.md"},
      {"a/./b", "answer.md"},
      {"dir/", "answer.md"},
      {"with space.md", "answer.md"},
      {"\u00e9t\u00e9.md", "answer.md"},
      {std::string(201, 'a'), "answer.md"},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerPath(c.manifest_path), c.want) << c.manifest_path;
}

// The "expires" and "sig" values of a query the signer made.
std::map<std::string, std::string> QueryValues(const std::string& query) {
  // A query has the same name=value&name=value form as a form body, so FormValue can take it
  // apart. A missing value becomes "", which the caller's assertions catch.
  std::map<std::string, std::string> values;
  for (const char* name : {"expires", "sig"}) {
    values[name] = FormValue(query, name).value_or("");
  }
  return values;
}

TEST(Signer, AnAddressLetsThroughOnlyItsMethodAndPathUntilItExpires) {
  Signer signer("key", 3600);
  auto v = QueryValues(signer.Query("GET", "/storage/outputs/run_1.tar"));
  ASSERT_FALSE(v["expires"].empty());
  ASSERT_FALSE(v["sig"].empty());
  using Check = Signer::Check;
  // Each row after the first changes one thing about a valid address. Adding "0" to the expiry, as
  // from 1700003600 to 17000036000, still gives plain digits of an allowed length, so it is the
  // signature that must refuse it.
  struct Case {
    const char* what;
    std::string method, path, expires, sig;
    Check want;
  } cases[] = {
      {"as signed", "GET", "/storage/outputs/run_1.tar", v["expires"], v["sig"], Check::kOk},
      {"another method", "PUT", "/storage/outputs/run_1.tar", v["expires"], v["sig"],
       Check::kBadSignature},
      {"another path", "GET", "/storage/outputs/run_2.tar", v["expires"], v["sig"],
       Check::kBadSignature},
      {"a later expiry", "GET", "/storage/outputs/run_1.tar", v["expires"] + "0", v["sig"],
       Check::kBadSignature},
      {"no signature", "GET", "/storage/outputs/run_1.tar", v["expires"], "", Check::kBadSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signer.Verify(c.method, c.path, c.expires, c.sig), c.want) << c.what;
  }
  EXPECT_EQ(
      Signer("other key", 3600).Verify("GET", "/storage/outputs/run_1.tar", v["expires"], v["sig"]),
      Check::kBadSignature);
  // A negative lifetime puts the expiry ten seconds in the past, so the test need not wait. The
  // signature itself matches, which leaves the expiry as the only ground for refusal.
  Signer past("key", -10);
  auto old = QueryValues(past.Query("GET", "/x"));
  EXPECT_EQ(past.Verify("GET", "/x", old["expires"], old["sig"]), Check::kExpired);
}

// An absent field gives nullopt, while one present without a value gives "". Malformed escapes
// such as "%zz" stay as written, the first of two equal names wins, and "accounts" must not match
// "account".
TEST(FormValue, DecodesTheNamedField) {
  struct Case {
    std::string body, name;
    std::optional<std::string> want;
  } cases[] = {
      {"account=acc_1&code=AB-CD", "code", "AB-CD"},
      {"account=a+b%2Bc%2f", "account", "a b+c/"},
      {"account=%zz%4", "account", "%zz%4"},
      {"account=", "account", ""},
      {"account", "account", ""},
      {"accounts=x&account=y", "account", "y"},
      {"a=1&a=2", "a", "1"},
      {"", "a", std::nullopt},
      {"b=1", "a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormValue(c.body, c.name), c.want) << c.body;
}

// Escaping "%" as well keeps an escaped newline distinct from a path that literally held "%0A".
// Empty parts print as "-" so the line keeps its number of columns. The value 1.25 is exact in
// binary and its tie rounds to the even digit, giving 1.2.
TEST(RequestLine, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string method, path;
    int status;
    double millis;
    std::string want;
  } cases[] = {
      {"GET", "/v1/runs", 200, 1.25, "vesk-local: GET /v1/runs 200 1.2 ms\n"},
      {"GET", "/a b\n%", 404, 0, "vesk-local: GET /a%20b%0A%25 404 0.0 ms\n"},
      {"", "", 400, 12.06, "vesk-local: - - 400 12.1 ms\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::RequestLine(c.method, c.path, c.status, c.millis), c.want) << c.path;
  }
}

}  // namespace
}  // namespace vesk::local
