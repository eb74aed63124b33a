// The tool's entry point as a user meets it: usage, help words, unknown commands, the error line
// and where the key comes from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_service.h"
#include "tool_runner.h"

namespace vesk::test {
namespace {

const std::string kUsage =
    "vesk: run agent work as a call.\n"
    "\n"
    "  vesk login\n"
    "  vesk bases\n"
    "  vesk functions\n"
    "  vesk publish function.json\n"
    "  vesk run NAME|fnc_\u2026 --prompt PROMPT [--in DIR] [--out DIR] [--version N] "
    "[--webhook URL] [--ref REF] [--detach]\n"
    "  vesk runs [--function NAME|fnc_\u2026] [--state active|succeeded|failed]\n"
    "  vesk show run_\u2026\n"
    "  vesk logs run_\u2026 [--follow]\n"
    "  vesk output run_\u2026 --out DIR\n"
    "\n"
    "The key comes from VESK_KEY, else ~/.config/vesk/key. Docs: https://docs.vesk.dev/cli\n";

TEST(Entry, UsageHelpWordsAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{}, "", kUsage, 2},
      {{"help"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"help", "bases"}, kUsage, "", 0},
      {{"-help"}, "", "vesk: no command \"-help\"\n\n" + kUsage, 2},
      {{"HELP"}, "", "vesk: no command \"HELP\"\n\n" + kUsage, 2},
      {{"Bases"}, "", "vesk: no command \"Bases\"\n\n" + kUsage, 2},
      {{""}, "", "vesk: no command \"\"\n\n" + kUsage, 2},
  };
  FakeService fake;
  Tool tool(&fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : "\"" + c.args[0] + "\"");
    ToolResult r = tool.Run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// A library error already carries the prefix and is printed with it once; an error from the
// platform (here the network) gets it put in front.
TEST(Entry, ErrorLineHasOnePrefix) {
  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Json(404, R"({"error":"vesk: x"})"));
  Tool tool(&fake);
  ToolResult r = tool.Run({"bases", "ignored", "--words"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: 404: vesk: x\n");
  EXPECT_EQ(r.status, 1);

  std::string closed;
  {
    FakeService gone;
    closed = gone.URL();
  }
  tool.Set("VESK_API", closed);
  r = tool.Run({"bases"});
  EXPECT_EQ(r.err, "vesk: GET \"" + closed + "/v1/bases\": Couldn't connect to server\n");
  EXPECT_EQ(r.status, 1);
}

TEST(Entry, KeyResolution) {
  struct Case {
    const char* name;
    std::optional<std::string> env_key;   // VESK_KEY
    std::optional<std::string> key_file;  // contents of the key file
    std::optional<std::string> auth;      // Authorization header sent; nullopt: none
  };
  const Case cases[] = {
      {"env wins over file", "env-key", "file-key\n", "Bearer env-key"},
      // (A server drops trailing blanks of a header value, so only the leading ones show.)
      {"env kept with its blanks", "  k e y ", std::nullopt, "Bearer   k e y"},
      {"file trimmed", std::nullopt, " \tfile-key\n  \r\n", "Bearer file-key"},
      {"empty env falls back to file", "", "file-key\n", "Bearer file-key"},
      {"white-space-only file: no header", std::nullopt, " \n\t \n", std::nullopt},
      {"empty file: no header", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.On("GET", "/v1/bases", Reply::Json(500, "boom"));
    Tool tool(&fake);
    tool.Set("VESK_KEY", c.env_key);
    if (c.key_file) tool.WriteKeyFile(*c.key_file);
    ToolResult r = tool.Run({"bases"});
    EXPECT_EQ(r.err, "vesk: 500: boom\n");
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Has("Authorization"), c.auth.has_value());
    if (c.auth) {
      EXPECT_EQ(reqs[0].Header("Authorization"), *c.auth);
    }
  }
}

TEST(Entry, KeyFileFollowsConfigFolder) {
  FakeService fake;
  fake.On("GET", "/v1/bases", Reply::Json(500, "boom"));
  Tool tool(&fake);
  tool.Set("VESK_KEY", std::nullopt);
  tool.home().Write("elsewhere/vesk/key", "xdg-key\n");
  tool.home().Write(".config/vesk/key", "home-key\n");
  tool.home().Write("work/vesk/key", "relative-key\n");
  tool.SetDir(tool.home().path() + "/work");

  tool.Set("XDG_CONFIG_HOME", tool.home().path() + "/elsewhere");
  (void)tool.Run({"bases"});
  tool.Set("XDG_CONFIG_HOME", std::nullopt);
  (void)tool.Run({"bases"});
  tool.Set("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
  (void)tool.Run({"bases"});
  tool.Set("HOME", std::nullopt);
  tool.Set("XDG_CONFIG_HOME", std::nullopt);  // nothing names the folder: "vesk/key" here
  (void)tool.Run({"bases"});

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer xdg-key");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer home-key");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer home-key");
  EXPECT_EQ(reqs[3].Header("Authorization"), "Bearer relative-key");
}

TEST(Entry, NoKeyAnywhere) {
  FakeService fake;
  Tool tool(&fake);
  tool.Set("VESK_KEY", std::nullopt);
  ToolResult r = tool.Run({"bases"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: no key: run vesk login, or set VESK_KEY\n");
  EXPECT_EQ(r.status, 1);

  tool.home().Write(".config/vesk/key/inside", "a folder is not a key file");
  r = tool.Run({"bases"});
  EXPECT_EQ(r.err, "vesk: no key: run vesk login, or set VESK_KEY\n");
  EXPECT_TRUE(fake.Requests().empty());
}

// The interrupt stays captured until the process ends: a second, third, … Ctrl-C while the tool
// winds down (prints its error line, returns from main, runs `exit`) neither ends it by the
// signal nor touches state that is already gone. Under the sanitizer build an interrupt that
// reaches freed state is a report on standard error, so the exact comparison catches it.
TEST(Entry, RepeatedInterruptsWhileWindingDownEndCleanly) {
  const std::string queued = R"({"id":"run_1","function":"fnc_1","version":3,"state":"queued"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;  // err: "%s" stands for the fake's address
  } cases[] = {
      {"logs following a queued run",
       {"logs", "run_1", "--follow"},
       "",
       "vesk: context canceled\n"},
      {"run following its queued run",
       {"run", "fnc_1", "--prompt", "go"},
       "run_1 queued \u00b7 fnc_1 v3\n",
       "vesk: context canceled\n"},
      {"login polling",
       {"login"},
       "Open https://vesk.example/approve/cli_7\nCheck that it shows ABCD-1234, then approve.\n",
       "vesk: context canceled\n"},
      {"a request in flight", {"bases"}, "", "vesk: GET \"%s/v1/bases\": context canceled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.On("GET", "/v1/runs/run_1", Reply::Json(200, queued));
    fake.On("POST", "/v1/functions/fnc_1/runs", Reply::Json(200, queued));
    fake.On(
        "POST", "/v1/cli-logins",
        Reply::Json(200, R"({"id":"cli_7","code":"ABCD-1234",)"
                         R"("url":"https://vesk.example/approve/cli_7","expires_at":4000000000})"));
    fake.On("GET", "/v1/cli-logins/cli_7", Reply::Json(200, R"({"state":"pending"})"));
    fake.On("GET", "/v1/bases", Reply::Blocked());
    Tool tool(&fake);
    if (c.args[0] == "bases") {
      tool.InterruptOn("GET", "/v1/bases");
    } else {
      tool.InterruptAfter(std::chrono::milliseconds(700));  // inside a pause between polls
    }
    tool.KeepInterrupting();
    ToolResult r = tool.Run(c.args);
    std::string err = c.err;
    if (size_t at = err.find("%s"); at != std::string::npos) err.replace(at, 2, fake.URL());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
  }
}

}  // namespace
}  // namespace vesk::test
