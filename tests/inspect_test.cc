// End-to-end tests of `vesk runs`, `show`, `logs` and `output` against the fake service.
#include <gtest/gtest.h>

#include <string>

#include "digest.h"
#include "fake_service.h"
#include "tar_builder.h"
#include "tool_runner.h"
#include "vesk/client.h"

namespace vesk::test {
namespace {

// Shared by the listing, show and logs tests, so an edit here changes expected text in all three.
// Started at 10:00:01 and ended at 10:00:05.25, the run lasted 4.25 seconds, which the listing
// prints as 4.3s. The prompt carries <, > and & to exercise the escaping in `show`.
const std::string kRun =
    R"({"id":"run_1","account":"acc_1","function":"fnc_1","version":3,"base":"py","size":"s",)"
    R"("provider":"p","prompt":"a <b> & c","state":"failed","created_at":"2026-03-01T10:00:00+02:00",)"
    R"("created_by":"key_1","started_at":"2026-03-01T10:00:01Z","ended_at":"2026-03-01T10:00:05.25Z",)"
    R"("failure":"timeout","detail":"too long","output":{"sha256":"ab","bytes":5,"files":[],)"
    R"("file_count":0,"url":"u"}})";

TEST(RunsCommand, ListsTheFirstPageWithoutFilters) {
  FakeService fake;
  // With no filter set, the request still ends in a bare "?". The "next" cursor in the reply must
  // not be followed.
  fake.On("GET", "/v1/runs?",
          Reply::Json(200, R"({"runs":[)" + kRun +
                               R"(,{"id":"run_2","function":"fnc_\u00e9\u00e9","version":1234,)"
                               R"("state":"running","created_at":"2026-12-31T23:59:59-05:00"}],)"
                               R"("next":"cursor"})"));
  Tool tool(&fake);
  // "stray" ends the options, so the --state after it is no filter and both command lines must
  // send the same request and print the same rows.
  for (auto args : {std::vector<std::string>{"runs"}, {"runs", "stray", "--state", "failed"}}) {
    ToolResult r = tool.Run(args);
    EXPECT_EQ(r.err, "");
    // Times are the stamp's own wall clock: 10:00:00+02:00 prints as 10:00:00, not 08:00:00. The
    // function column is padded to 28 characters, not bytes, so each two-byte é counts once. v1234
    // is one wider than its column and pushes the rest of its row right instead of being cut. A
    // run without an end has an empty duration.
    EXPECT_EQ(r.out,
              "run_1  fnc_1                        v3   failed    timeout         "
              "2026-03-01 10:00:00  4.3s\n"
              "run_2  fnc_\u00e9\u00e9                       v1234 running                   "
              "2026-12-31 23:59:59  \n");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(fake.Requests("GET", "/v1/runs?").size(), 2u);
}

TEST(RunsCommand, FiltersAreResolvedAndEncoded) {
  FakeService fake;
  fake.On("GET", "/v1/functions",
          Reply::Json(200, R"({"functions":[{"id":"fnc_7","name":"hello"}]})"));
  // The function name has become the id from the listing above, and function precedes state
  // although the command line had them the other way round. In the value, a space becomes +, /
  // becomes %2F and & becomes %26.
  fake.On("GET", "/v1/runs?function=fnc_7&state=a+b%2Fc%26", Reply::Json(200, R"({})"));
  Tool tool(&fake);
  ToolResult r = tool.Run({"runs", "--state", "a b/c&", "-function=hello"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  // An unknown name fails after the functions listing and before any request for runs, which the
  // count below relies on.
  r = tool.Run({"runs", "--function", "nobody"});
  EXPECT_EQ(r.err, "vesk: no function is named nobody\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fake.Requests().size(), 3u);  // two listings of functions, one of runs
}

TEST(RunsCommand, PrintsWhatItReceivedBeforeTheError) {
  FakeService fake;
  // A string where the version should be a number doesn't stop the decoding: that version stays 0,
  // run_2 after it is still read, and the error is reported once both rows are out.
  fake.On("GET", "/v1/runs?",
          Reply::Json(200, R"({"runs":[{"id":"run_1","version":"x","state":"queued",)"
                           R"("created_at":"2026-03-01T10:00:00Z"},{"id":"run_2",)"
                           R"("created_at":"2026-03-01T10:00:00Z"}]})"));
  Tool tool(&fake);
  ToolResult r = tool.Run({"runs"});
  EXPECT_EQ(r.out, "run_1  " + std::string(28, ' ') + " v0   queued    " + std::string(15, ' ') +
                       " 2026-03-01 10:00:00  \n"
                       "run_2  " +
                       std::string(28, ' ') + " v0             " + std::string(15, ' ') +
                       " 2026-03-01 10:00:00  \n");
  EXPECT_TRUE(r.err.starts_with("vesk: json: ")) << r.err;
  EXPECT_EQ(r.status, 1);
}

// Sanitizer builds reserve terabytes of shadow memory and cannot run under an address-space cap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for the feature sits in its own nested #if because a compiler without __has_feature
// could not parse the call, even behind a defined() check on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(RunsCommand, RunningOutOfMemoryIsOneErrorLine) {
  if (kSanitized) GTEST_SKIP() << "no address-space cap under a sanitizer";
  // 8 MiB of empty runs: millions of records, far more than the capped tool can hold.
  std::string body = R"({"runs":[{})";
  body.reserve(8 << 20);
  while (body.size() < (8 << 20)) body += ",{}";
  body += "]}";
  FakeService fake;
  fake.On("GET", "/v1/runs?", Reply::Json(200, body));
  Tool tool(&fake);
  // At three bytes a record the body holds about 2.8 million runs, so 512 MiB leaves some 192
  // bytes for each. If a decoded run took much less than that, the body would have to grow for the
  // cap to be reached.
  tool.LimitAddressSpace(512u << 20);
  ToolResult r = tool.Run({"runs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: out of memory\n");
  EXPECT_EQ(r.status, 1);
  // No signal means the tool caught the failure and exited by itself rather than being aborted.
  EXPECT_EQ(r.signal, 0);
}

TEST(RunCalls, ListingQueryAndReply) {
  FakeService fake;
  // Keys go out in alphabetical order, whatever the order of the arguments to Runs.
  fake.On("GET", "/v1/runs?before=c+1%3D&function=fnc_1&state=failed",
          Reply::Json(200, R"({"runs":[{"id":"run_1"}],"extra":1})"));
  fake.On("GET", "/v1/runs?function=fnc_%2F", Reply::Json(200, R"({"next":"n2"})"));
  std::shared_ptr<Client> c = New("k");
  c->BaseURL = fake.URL();
  Context ctx;

  auto [runs, next, err] = c->Runs(ctx, "fnc_1", "failed", "c 1=");
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ID, "run_1");
  EXPECT_EQ(next, "");

  // Empty arguments are left out of the query altogether. A reply without "runs" is an empty page,
  // not an error, and its cursor still comes through.
  auto [none, next2, err2] = c->Runs(ctx, "fnc_/", "", "");
  EXPECT_TRUE(err2.ok()) << err2.message();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(next2, "n2");
}

TEST(ShowCommand, PrintsTheIndentedRecord) {
  FakeService fake;
  // The id is escaped as a single path segment, so its slash and question mark can't split the
  // path or begin a query.
  fake.On("GET", "/v1/runs/run_1%2F..%3Fx", Reply::Json(200, kRun));
  Tool tool(&fake);
  ToolResult r = tool.Run({"show", "run_1/..?x"});
  EXPECT_EQ(r.err, "");
  // Unlike the listing, `show` leaves times as received, with offset and fraction, and keeps the
  // empty files list.
  EXPECT_EQ(r.out, R"({
  "id": "run_1",
  "account": "acc_1",
  "function": "fnc_1",
  "version": 3,
  "base": "py",
  "size": "s",
  "provider": "p",
  "prompt": "a \u003cb\u003e \u0026 c",
  "state": "failed",
  "created_at": "2026-03-01T10:00:00+02:00",
  "created_by": "key_1",
  "started_at": "2026-03-01T10:00:01Z",
  "ended_at": "2026-03-01T10:00:05.25Z",
  "failure": "timeout",
  "detail": "too long",
  "output": {
    "sha256": "ab",
    "bytes": 5,
    "files": [],
    "file_count": 0,
    "url": "u"
  }
}
)");
  EXPECT_EQ(r.status, 0);
}

TEST(ShowCommand, UsageAndRefusal) {
  FakeService fake;
  fake.On("GET", "/v1/runs/run_x", Reply::Json(404, R"({"error":"no run run_x"})"));
  Tool tool(&fake);
  for (auto args : {std::vector<std::string>{"show"}, {"show", "run_1", "run_2"}}) {
    ToolResult r = tool.Run(args);
    EXPECT_EQ(r.err, "vesk: usage: vesk show run_\u2026\n");
    EXPECT_EQ(r.status, 1);
  }
  // The argument count is checked before anything is sent.
  EXPECT_TRUE(fake.Requests().empty());
  ToolResult r = tool.Run({"show", "run_x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: 404: no run run_x\n");
  EXPECT_EQ(r.status, 1);
}

// Scripts run_1 in `state` with a one-part log.
void ScriptLog(FakeService& fake, const std::string& run, const std::string& log) {
  fake.On("GET", "/v1/runs/run_1", Reply::Json(200, run));
  fake.On("GET", "/v1/runs/run_1/log",
          Reply::Json(200, R"({"parts":[")" + fake.URL() + R"(/store/1"]})"));
  fake.On("GET", "/store/1", Reply::Text(200, log));
}

// One line for each case: an offset and a fraction in the time, no time at all, a null, an array,
// and a time that is a number on a line ending in CRLF.
const std::string kLog =
    R"({"kind":"text","at":"2026-03-01T23:04:05.9-07:00","text":"a <b>","z":1,"a":[1.5,true,null]})"
    "\n"
    R"({"kind":"tool_output","name":"ls","output":"x","error":false})"
    "\n"
    "null\n"
    "[1]\n"
    R"({"kind":"a_very_long_kind","at":12})"
    "\r\n";

TEST(LogsCommand, PrintsEveryEventWithCompactSortedFields) {
  FakeService fake;
  ScriptLog(fake, kRun, kLog);
  Tool tool(&fake);
  ToolResult r = tool.Run({"logs", "run_1"});
  EXPECT_EQ(r.err, "");
  // The kind, time and name of the columns aside, fields are sorted by key. The fraction .9 is
  // dropped, not rounded up. A missing or numeric time prints as 00:00:00, null keeps a row with
  // an empty kind, and [1] is skipped without an error.
  EXPECT_EQ(r.out,
            "23:04:05 text        {\"a\":[1.5,true,null],\"text\":\"a \\u003cb\\u003e\",\"z\":1}\n"
            "00:00:00 tool_output {\"error\":false,\"name\":\"ls\",\"output\":\"x\"}\n"
            "00:00:00             null\n"
            "00:00:00 a_very_long_kind {}\n");
  EXPECT_EQ(r.status, 0);

  // Scripting the same paths again has to replace the earlier replies.
  ScriptLog(fake, kRun, "");
  r = tool.Run({"logs", "run_1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

TEST(LogsCommand, FollowOnAnEndedRunPrintsEverythingAndTheFinalLine) {
  FakeService fake;
  ScriptLog(fake, kRun, R"({"kind":"text","text":"hello"})");
  Tool tool(&fake);
  auto start = std::chrono::steady_clock::now();
  ToolResult r = tool.Run({"logs", "run_1", "--follow"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(r.err, "");
  // The running line comes first even though the record already says failed. The log's only event
  // has no newline after it and must still be printed.
  EXPECT_EQ(r.out, "run_1 running\nagent  hello\nrun_1 failed timeout\n");
  EXPECT_EQ(r.status, 0);

  ScriptLog(fake, R"({"id":"run_1","state":"succeeded"})", "");
  r = tool.Run({"logs", "run_1", "-follow=true"});
  // The space after "succeeded" stays because the failure that would follow it is empty.
  EXPECT_EQ(r.out, "run_1 running\nrun_1 succeeded \n");
  EXPECT_EQ(r.status, 0);
}

TEST(LogsCommand, FirstArgumentIsAlwaysTheRun) {
  FakeService fake;
  fake.On("GET", "/v1/runs/--follow", Reply::Json(200, R"({"id":"--follow","state":"running"})"));
  fake.On("GET", "/v1/runs/--follow/log", Reply::Json(200, R"({})"));
  Tool tool(&fake);
  // --follow is taken as the run's id here, so nothing is followed and the command returns
  // although the run is still running.
  ToolResult r = tool.Run({"logs", "--follow", "run_1"});  // run_1 stops the options
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  r = tool.Run({"logs"});
  EXPECT_EQ(r.err, "vesk: usage: vesk logs run_\u2026 [--follow]\n");
  EXPECT_EQ(r.status, 1);

  r = tool.Run({"logs", "run_1", "-h"});
  EXPECT_EQ(r.err,
            "Usage of logs:\n  -follow\n    \tkeep printing until the run ends\n"
            "vesk: flag: help requested\n");
  EXPECT_EQ(r.status, 1);
}

TEST(LogsCommand, FailedPartPrintsNothing) {
  FakeService fake;
  ScriptLog(fake, kRun, kLog);
  // Replaces the one-part log: two good parts, then one that fails. Empty output shows that events
  // are held back until every part has arrived.
  fake.On("GET", "/v1/runs/run_1/log",
          Reply::Json(200, R"({"parts":[")" + fake.URL() + R"(/store/1",")" + fake.URL() +
                               R"(/store/2",")" + fake.URL() + R"(/store/3"]})"));
  fake.On("GET", "/store/2", Reply::Text(200, kLog));
  fake.On("GET", "/store/3", Reply::Text(500, "boom"));
  Tool tool(&fake);
  ToolResult r = tool.Run({"logs", "run_1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesk: download: 500 Internal Server Error\n");
  EXPECT_EQ(r.status, 1);
}

TEST(OutputCommand, UnpacksIntoTheCurrentFolderSilently) {
  // The 1024 zero bytes are the two empty blocks that end a tar. They are part of the archive, so
  // the digest in the record must cover them too.
  const std::string archive = vesk::testing::File("result.txt", "42") + std::string(1024, '\0');
  FakeService fake;
  fake.On("GET", "/v1/runs/run_1",
          Reply::Json(200, R"({"id":"run_1","state":"succeeded","output":{"sha256":")" +
                               Sha256Hex(archive) + R"(","url":")" + fake.URL() +
                               R"(/store/out.tar","files":[{"path":"result.txt","bytes":2}]}})"));
  fake.On("GET", "/store/out.tar", Reply::Text(200, archive));
  Tool tool(&fake);
  // Writing a file creates the work folder, which has to exist before the tool is started in it.
  tool.home().Write("work/.keep", "");
  tool.SetDir(tool.home().path() + "/work");
  ToolResult r = tool.Run({"output", "run_1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tool.home().Read("work/result.txt"), "42");
}

TEST(OutputCommand, OptionErrorsAndUsage) {
  FakeService fake;
  Tool tool(&fake);
  ToolResult r = tool.Run({"output", "run_1", "--out"});
  EXPECT_EQ(r.out, "");
  // The message appears twice: first from the option parser, above its usage text, then as the
  // command's own error line.
  EXPECT_EQ(
      r.err,
      "flag needs an argument: -out\n"
      "Usage of output:\n  -out string\n    \twhere to put the output folder (default \".\")\n"
      "vesk: flag needs an argument: -out\n");
  EXPECT_EQ(r.status, 1);

  r = tool.Run({"output"});
  EXPECT_EQ(r.err, "vesk: usage: vesk output run_\u2026 --out DIR\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fake.Requests().empty());
}

}  // namespace
}  // namespace vesk::test
