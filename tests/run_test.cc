// End-to-end tests of `vesk run` against the fake service.
#include <gtest/gtest.h>

#include <string>

#include "digest.h"
#include "fake_service.h"
#include "tar_builder.h"
#include "tool_runner.h"

namespace vesk::test {
namespace {

const std::string kRunListing =
    "Usage of run:\n"
    "  -detach\n    \tprint the run's id and return\n"
    "  -in string\n    \tthe input folder\n"
    "  -out string\n    \twhere to put the output folder\n"
    "  -p string\n    \tthe agent's first message\n"
    "  -prompt string\n    \tthe agent's first message\n"
    "  -ref string\n    \tyour id for this run\n"
    "  -version int\n    \tthe version (default: the latest)\n"
    "  -webhook string\n    \twhere to send the result\n";

const std::string kUsage =
    "vesk: usage: vesk run NAME|fnc_\u2026 --prompt PROMPT [--in DIR] [--out DIR]\n";

// `extra` is spliced in just before the closing brace, so when not empty it must begin with a
// comma, as kTimes does.
std::string RunJSON(const std::string& state, const std::string& extra = "") {
  return R"({"id":"run_1","function":"fnc_1","version":3,"state":")" + state +
         R"(","created_at":"2026-03-01T10:00:00Z")" + extra + "}";
}

// A succeeded run that took 4.249 s.
const std::string kTimes =
    R"(,"started_at":"2026-03-01T10:00:01+01:00","ended_at":"2026-03-01T09:00:05.249Z")";

// Scripts the start, the poll and a one-part log.
void Script(FakeService& fake, const std::string& polled, const std::string& log) {
  // The start answers queued, version 3; what the run becomes is decided by `polled`. Calling this
  // again on the same fake, or On for one of these paths, replaces the earlier reply.
  fake.On("POST", "/v1/functions/fnc_1/runs", Reply::Json(200, RunJSON("queued")));
  fake.On("GET", "/v1/runs/run_1", Reply::Json(200, polled));
  fake.On("GET", "/v1/runs/run_1/log",
          Reply::Json(200, R"({"parts":[")" + fake.URL() + R"(/store/log/1"]})"));
  fake.On("GET", "/store/log/1", Reply::Text(200, log));
}

const std::string kLog =
    R"({"kind":"setup","at":"2026-03-01T10:00:01Z","command":"npm  ci","exit_code":0})"
    "\n"
    R"({"kind":"text","at":"2026-03-01T10:00:02Z","text":"Reading\nthe files"})"
    "\n"
    R"({"kind":"tool_call","name":"read","arguments":"{\"path\": \"a\"}"})"
    "\n"
    R"({"kind":"tool_output","name":"read","output":"fine","error":false})"
    "\n"
    R"({"kind":"tool_output","name":"read","output":"no such file","error":true})"
    "\n"
    R"({"kind":"usage","tokens":5})"
    "\n";

// Four lines for the six events of kLog. Runs of whitespace become one space, so "npm  ci" and the
// newline in "Reading\nthe files" both close up. A tool output is shown when it is an error and
// left out otherwise, and the kind "usage" prints nothing.
const std::string kLogLines =
    "setup  npm ci  \u2192 0\n"
    "agent  Reading the files\n"
    "agent  read {\"path\": \"a\"}\n"
    "       read \u2192 no such file\n";

TEST(RunCommand, UsageErrorsComeBeforeAnyKeyOrRequest) {
  FakeService fake;
  Tool tool(&fake);
  // With the key unset, a tool that looked for it first would report that instead of the usage
  // text.
  tool.Set("VESK_KEY", std::nullopt);
  // The second command does have a name, but after the options. The name must come straight after
  // `run`, so this too is a usage error.
  for (auto args : {std::vector<std::string>{"run"}, {"run", "--prompt", "x", "fnc_1"}}) {
    ToolResult r = tool.Run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(RunCommand, OptionErrorsPrintMessageListingAndErrorLine) {
  FakeService fake;
  Tool tool(&fake);
  tool.Set("VESK_KEY", std::nullopt);  // option errors come before the missing key
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The message is printed twice, before the listing and again on the last line, except for -help,
  // which has just the last. Options are named with one dash however they were typed, while the
  // malformed ---in is quoted as given. Asking for help also ends with status 1.
  const Case cases[] = {
      {{"run", "fnc_1", "--nope"},
       "flag provided but not defined: -nope\n" + kRunListing +
           "vesk: flag provided but not defined: -nope\n"},
      {{"run", "fnc_1", "--version=1.5"},
       "invalid value \"1.5\" for flag -version: parse error\n" + kRunListing +
           "vesk: invalid value \"1.5\" for flag -version: parse error\n"},
      {{"run", "fnc_1", "-detach=maybe"},
       "invalid boolean value \"maybe\" for -detach: parse error\n" + kRunListing +
           "vesk: invalid boolean value \"maybe\" for -detach: parse error\n"},
      {{"run", "fnc_1", "--prompt"},
       "flag needs an argument: -prompt\n" + kRunListing +
           "vesk: flag needs an argument: -prompt\n"},
      {{"run", "fnc_1", "---in", "x"},
       "bad flag syntax: ---in\n" + kRunListing + "vesk: bad flag syntax: ---in\n"},
      {{"run", "fnc_1", "-p", "x", "-help"}, kRunListing + "vesk: flag: help requested\n"},
  };
  for (const Case& c : cases) {
    ToolResult r = tool.Run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(RunCommand, DetachPrintsQueuedLineAndSendsTheOptions) {
  FakeService fake;
  fake.On("POST", "/v1/functions/fnc_1/runs",
          Reply::Json(200, R"({"id":"run_9","version":16,"state":"queued"})"));
  Tool tool(&fake);
  // -p and --prompt set the same option and the later one wins, so "first" is gone from the body.
  // 0x10 is read as hexadecimal, 16. --out is accepted along with --detach but has no effect.
  ToolResult r = tool.Run({"run", "fnc_1", "-p", "first", "--prompt", "a <b> & c", "--version=0x10",
                           "-webhook", "https://hook", "--ref=mine", "--out", "o", "--detach"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "run_9 queued \u00b7 fnc_1 v16\n");
  EXPECT_EQ(r.status, 0);
  auto starts = fake.Requests("POST", "/v1/functions/fnc_1/runs");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body,
            R"({"version":16,"prompt":"a \u003cb\u003e \u0026 c","webhook":"https://hook",)"
            R"("external_reference":"mine"})");
  EXPECT_EQ(fake.Requests().size(), 1u);  // nothing followed, nothing downloaded
}

TEST(RunCommand, DetachFollowedByAWordStopsTheOptions) {
  FakeService fake;
  fake.On("POST", "/v1/functions/fnc_1/runs", Reply::Json(200, RunJSON("queued")));
  Tool tool(&fake);
  // "false" is not the switch's value: it ends the options, so the prompt is never read.
  ToolResult r = tool.Run({"run", "fnc_1", "-detach", "false", "--prompt", "x"});
  EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(fake.Requests().size(), 1u);
  // The prompt is sent even when empty, while version, webhook and reference are left out when not
  // given.
  EXPECT_EQ(fake.Requests()[0].body, R"({"prompt":""})");
}

TEST(RunCommand, FollowsASucceededRunWithoutPausing) {
  FakeService fake;
  // kTimes starts at 10:00:01+01:00, which is 09:00:01Z, and ends at 09:00:05.249Z: 4.249 s,
  // printed as 4.2s. Ignoring the offset would put the end before the start.
  Script(fake, RunJSON("succeeded", kTimes), kLog);
  Tool tool(&fake);
  auto start = std::chrono::steady_clock::now();
  ToolResult r = tool.Run({"run", "fnc_1", "--prompt", "go", "-detach=false"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(r.err, "");
  // The running line appears though no poll said running: a first poll of succeeded is enough to
  // print it.
  EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n" + kLogLines +
                       "\u2713 succeeded in 4.2s\n");
  EXPECT_EQ(r.status, 0);
  // Start, poll, log listing and part download share one connection.
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const Request& q : requests) EXPECT_EQ(q.remote_port, requests[0].remote_port) << q.path;
}

TEST(RunCommand, SucceededWithoutTimesHasEmptyDuration) {
  FakeService fake;
  Script(fake, RunJSON("succeeded"), "");
  Tool tool(&fake);
  ToolResult r = tool.Run({"run", "fnc_1"});
  // With no start and end times the duration is empty, not zero, which leaves the space after
  // "in".
  EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n\u2713 succeeded in \n");
  EXPECT_EQ(r.status, 0);
}

TEST(RunCommand, FailedRunNamesCodeAndDetail) {
  struct Case {
    std::string extra, err;
  };
  // A record without failure and detail prints both as empty but keeps the colons. In both cases
  // the log goes to stdout and the reason to stderr.
  const Case cases[] = {
      {R"(,"failure":"timeout","detail":"ran for 30m")",
       "vesk: run_1 failed: timeout: ran for 30m\n"},
      {"", "vesk: run_1 failed: : \n"},
  };
  for (const Case& c : cases) {
    FakeService fake;
    Script(fake, RunJSON("failed", c.extra), kLog);
    Tool tool(&fake);
    ToolResult r = tool.Run({"run", "fnc_1", "--prompt", "go"});
    EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n" + kLogLines);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

TEST(RunCommand, FailedFetchesPrintNothingOfTheirPoll) {
  {  // the run cannot be fetched: not even the running line
    FakeService fake;
    Script(fake, "", "");
    fake.On("GET", "/v1/runs/run_1", Reply::Json(404, R"({"error":"no such run"})"));
    Tool tool(&fake);
    ToolResult r = tool.Run({"run", "fnc_1"});
    EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\n");
    EXPECT_EQ(r.err, "vesk: 404: no such run\n");
    EXPECT_EQ(r.status, 1);
  }
  {  // the second of two log parts fails: none of the events are printed
    FakeService fake;
    Script(fake, RunJSON("succeeded"), kLog);
    // Lists two parts in place of Script's one. /store/log/1 still serves kLog, yet its events
    // stay unprinted, because printing waits until both parts have been fetched.
    fake.On("GET", "/v1/runs/run_1/log",
            Reply::Json(200, R"({"parts":[")" + fake.URL() + R"(/store/log/1",")" + fake.URL() +
                                 R"(/store/log/2"]})"));
    fake.On("GET", "/store/log/2", Reply::Text(403, "expired"));
    Tool tool(&fake);
    ToolResult r = tool.Run({"run", "fnc_1"});
    EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n");
    EXPECT_EQ(r.err, "vesk: download: 403 Forbidden\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(RunCommand, InterruptDuringThePauseEndsAtOnce) {
  FakeService fake;
  Script(fake, RunJSON("queued"), kLog);
  Tool tool(&fake);
  // The run stays queued, so the tool goes on polling and pausing until interrupted; 1.5 s leaves
  // time for the start and the first poll.
  tool.InterruptAfter(std::chrono::milliseconds(1500));
  ToolResult r = tool.Run({"run", "fnc_1", "--prompt", "go"});
  EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\n");
  // A cancelled request names its method and address in the message. Their absence shows that it
  // was the pause that was interrupted.
  EXPECT_EQ(r.err, "vesk: context canceled\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.after_interrupt, std::chrono::milliseconds(1000));
  // While the run is queued the log is never asked for.
  EXPECT_TRUE(fake.Requests("GET", "/v1/runs/run_1/log").empty());
}

// The one test that spans real pauses: the follower prints each event once, across a log that
// shrinks between polls and then grows again.
TEST(RunCommand, FollowerPrintsOnlyNewEventsAcrossPolls) {
  auto texts = [](int from, int to) {
    std::string out;
    for (int i = from; i <= to; i++)
      out += R"({"kind":"text","text":"e)" + std::to_string(i) + "\"}\n";
    return out;
  };
  FakeService fake;
  Script(fake, "", "");
  fake.OnSequence("GET", "/v1/runs/run_1",
                  {Reply::Json(200, RunJSON("running")), Reply::Json(200, RunJSON("running")),
                   Reply::Json(200, RunJSON("succeeded"))});
  fake.OnSequence("GET", "/store/log/1",
                  {Reply::Text(200, texts(1, 10)), Reply::Text(200, texts(1, 7)),
                   Reply::Text(200, texts(1, 9))});
  Tool tool(&fake);
  ToolResult r = tool.Run({"run", "fnc_1"});
  std::string want = "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n";
  // The follower goes by count, not content. After 10 printed events, the log of 7 prints nothing
  // but sets the count back to 7, so the log of 9 prints the 8th and 9th again.
  for (int i = 1; i <= 10; i++) want += "agent  e" + std::to_string(i) + "\n";
  want += "agent  e8\nagent  e9\n\u2713 succeeded in \n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake.Requests("GET", "/v1/runs/run_1").size(), 3u);
}

TEST(RunCommand, SucceededRunIsDownloadedAndItsFilesListed) {
  using namespace vesk::testing;
  // The 1024 zero bytes are the two empty 512-byte blocks that end a tar archive. b.txt sits at
  // the top level, not in sub, and there is no missing.bin.
  const std::string archive = File("a.txt", "hello") + Folder("sub/") +
                              File("b.txt", std::string(1500, 'b')) + std::string(1024, '\0');
  FakeService fake;
  // The digest is computed from the archive itself, so the two agree. The printed files come from
  // the record's list, not the archive: the directory is skipped, sub/../b.txt is cleaned to
  // b.txt, and missing.bin is printed though the archive lacks it. Sizes count in thousands: 1500
  // is 1.5 KB and 2000000 is 2.0 MB.
  const std::string output = R"(,"output":{"sha256":")" + Sha256Hex(archive) +
                             R"(","bytes":2000,"url":")" + fake.URL() +
                             R"(/store/out.tar","files":[{"path":"a.txt","bytes":5},)"
                             R"({"path":"sub","bytes":0,"dir":true},)"
                             R"({"path":"sub/../b.txt","bytes":1500},)"
                             R"({"path":"missing.bin","bytes":2000000}]})";
  Script(fake, RunJSON("succeeded", kTimes + output), "");
  fake.On("GET", "/store/out.tar", Reply::Text(200, archive));
  Tool tool(&fake);
  const std::string out = tool.home().path() + "/out";
  ToolResult r = tool.Run({"run", "fnc_1", "--out", out});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n\u2713 succeeded in 4.2s\n" + out +
                       "/a.txt 5 B\n" + out + "/b.txt 1.5 KB\n" + out + "/missing.bin 2.0 MB\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tool.home().Read("out/a.txt"), "hello");

  // A reader of the lines that has gone away does not stop the download.
  Tool gone(&fake);
  gone.CloseOutput();
  r = gone.Run({"run", "fnc_1", "--out", gone.home().path() + "/out"});
  // Writing to a pipe whose reader has gone raises SIGPIPE, which kills a process by default;
  // signal 0 means that the tool was not killed.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(gone.home().Read("out/a.txt"), "hello");

  // Without an output in the record there is nothing to download.
  Script(fake, RunJSON("succeeded", kTimes), "");
  r = tool.Run({"run", "fnc_1", "--out", out});
  EXPECT_EQ(r.out, "run_1 queued \u00b7 fnc_1 v3\nrun_1 running\n\u2713 succeeded in 4.2s\n");
  // The run itself succeeded and stdout says so; the missing output is a separate error that turns
  // the status to 1.
  EXPECT_EQ(r.err, "vesk: the run has no output\n");
  EXPECT_EQ(r.status, 1);
}

TEST(RunCommand, NameIsResolvedBeforeAnyUpload) {
  FakeService fake;
  fake.On("GET", "/v1/functions",
          Reply::Json(200, R"({"functions":[{"id":"fnc_7","name":"other"}]})"));
  Tool tool(&fake);
  tool.home().Write("in/a.txt", "data");
  // hello has no fnc_ prefix, so it is looked up in the function list, which holds just "other".
  // That lookup is the one request counted below.
  ToolResult r = tool.Run({"run", "hello", "--in", tool.home().path() + "/in"});
  EXPECT_EQ(r.err, "vesk: no function is named hello\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fake.Requests().size(), 1u);
}

}  // namespace
}  // namespace vesk::test
