// The function commands (`functions`, `publish`) run as the built tool against the fake service,
// and the function calls and name resolution of the library against the same fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "fake_service.h"
#include "tool_runner.h"
#include "vesk/client.h"
#include "vesk/context.h"

namespace vesk::test {
namespace {

// Follows a function definition from a file to the service, and the list of functions back to the
// terminal. `publish` reads and checks the file first, then needs a key, then resolves the name
// through the listing unless it is already an identifier, and last posts either a new function or
// a new version. The command tests run that whole path through Tool and judge it by output, status
// and the requests the fake recorded; the FunctionCalls tests call the name lookup and the client
// directly, where kinds of error and partly read values can be seen.
const std::string kExamples =
    (std::filesystem::path(VESK_SOURCE_DIR) / "examples").string();

// The body of a publish request for a definition with no members set.
const std::string kEmptyDefinition =
    R"({"base":"","setup":null,"provider":"","system_prompt":"","tools":null,"custom_tools":null,)"
    R"("input_manifest":null,"output_manifest":null,"environment":null,"size":"",)"
    R"("timeout_minutes":0})";

// Lists the requests in the order the fake recorded them, so one comparison proves the order of
// calls and that nothing else was sent.
std::vector<std::string> Paths(const FakeService& fake) {
  std::vector<std::string> out;
  for (const Request& r : fake.Requests()) out.push_back(r.method + " " + r.path);
  return out;
}

// "Résumé des notes" has 16 code points but 18 bytes in UTF-8, so padding by bytes would pull its
// version two columns to the left. A name or version wider than its column is not cut; it pushes
// the rest of its row to the right.
TEST(FunctionsCommand, PadsByCodePointsAndShowsTheArrivalOffset) {
  FakeService fake;
  fake.On("GET", "/v1/functions", Reply::Json(200, R"({"functions":[
    {"id":"fnc_1","name":"summarise","latest":3,"updated_at":"2024-05-01T10:00:00Z","last":null},
    {"id":"fnc_2","name":"Résumé des notes","latest":12,"definition":{"version":12},
     "last":{"id":"run_1","state":"succeeded","created_at":"2024-05-07T01:02:03.999+02:00"}},
    {"id":"fnc_3","name":"a-rather-long-function-name-35-char","latest":12345,
     "last":{"id":"run_2","state":"running","created_at":"2024-05-06T21:30:00Z"}}],
    "next":"ignored"})"));
  Tool tool(&fake);
  tool.Set("TZ", "America/New_York");  // the local zone must not matter
  ToolResult r = tool.Run({"functions", "ignored", "words"});
  // The time is shown with the clock and date it arrived with: 01:02:03.999+02:00 prints as
  // 01:02:03 on May 7, where UTC would give 23:02:03 on May 6. The fraction is dropped, not
  // rounded up to 01:02:04. A null `last` and an absent one both read as never run.
  EXPECT_EQ(r.out,
            "fnc_1                        summarise                      v3    never run\n"
            "fnc_2                        Résumé des notes               v12   "
            "last run succeeded 2024-05-07 01:02:03\n"
            "fnc_3                        a-rather-long-function-name-35-char v12345 "
            "last run running 2024-05-06 21:30:00\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /v1/functions");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].Has("Content-Type"));
}

TEST(FunctionsCommand, EmptyRefusedAndPartlyRead) {
  struct Case {
    const char* name;
    Reply reply;
    std::string out, err;
    int status;
  };
  // In the partly read case the text "two" leaves `latest` at its default, hence v0, and the row
  // after it is still read.
  const Case cases[] = {
      {"no functions", Reply::Json(200, R"({"functions":[]})"), "", "", 0},
      {"no functions member", Reply::Json(200, R"({})"), "", "", 0},
      {"refused", Reply::Json(500, R"({"error":"down"})"), "", "vesk: 500: down\n", 1},
      // The rows read before a member of the wrong kind are printed, then the reader's error.
      {"partly read", Reply::Json(200, R"({"functions":[{"id":"fnc_1","name":"a","latest":"two"},
                                        {"id":"fnc_2","name":"b","latest":2}]})"),
       "fnc_1                        a                              v0    never run\n"
       "fnc_2                        b                              v2    never run\n",
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    fake.On("GET", "/v1/functions", c.reply);
    ToolResult r = Tool(&fake).Run({"functions"});
    EXPECT_EQ(r.out, c.out);
    // Status 1 with an empty `err` marks a case whose exact wording is left open: only the prefix
    // and the name of the offending member are checked. A new failing case that has to print
    // nothing would land in this branch too.
    if (c.err.empty() && c.status == 1) {
      EXPECT_EQ(r.err.substr(0, 6), "vesk: ") << r.err;  // the reader's own wording
      EXPECT_NE(r.err.find("latest"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.status, c.status);
  }
}

// A name that no function has (here only a differently-cased one) creates the function. The
// file's keys match without regard to case, text after the first value is ignored, and the
// body carries every member in order with nulls, omitted empties and escaped < > &.
TEST(PublishCommand, CreatesWhenNoFunctionHasTheName) {
  FakeService fake;
  fake.On("GET", "/v1/functions",
          Reply::Json(200, R"({"functions":[{"id":"fnc_x","name":"Notes <v2>"}]})"));
  fake.On("POST", "/v1/functions",
          Reply::Json(201, R"({"function":"fnc_new","version":1,"name":"stored-name"})"));
  Tool tool(&fake);
  // The tool is started in its home folder, so the relative path given to `publish` below finds
  // this file.
  tool.home().Write("dir/f.json", R"({"Name":"notes <v2>","BASE":"debian-12","setup":[],
    "system_prompt":"a < b && c > d",
    "custom_tools":[{"name":"t","parameters":{ "x" : [1, 2] ,
      "a":null, "anything":"goes here"}}],
    "environment":[{"name":"K","secret_id":"s1"}],"timeout_minutes":5}
    and then {{ whatever follows, even "version": 3)");
  ToolResult r = tool.Run({"publish", "dir/f.json"});
  // The name printed is the one from the file, not the "stored-name" of the reply; the identifier
  // and version are the reply's.
  EXPECT_EQ(r.out, "\u2192 notes <v2> fnc_new v1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  EXPECT_EQ(Paths(fake), (std::vector<std::string>{"GET /v1/functions", "POST /v1/functions"}));
  auto posts = fake.Requests("POST", "/v1/functions");
  ASSERT_EQ(posts.size(), 1u);
  // An empty list and an absent one stay distinct: "setup":[] is sent as [], while the missing
  // "tools" goes out as null. The parameters are passed through as JSON with only their white
  // space removed, so their member order, their null and names unknown to the tool all survive.
  EXPECT_EQ(posts[0].body,
            R"({"name":"notes \u003cv2\u003e","base":"debian-12","setup":[],"provider":"",)"
            R"("system_prompt":"a \u003c b \u0026\u0026 c \u003e d","tools":null,)"
            R"("custom_tools":[{"name":"t","description":"",)"
            R"("parameters":{"x":[1,2],"a":null,"anything":"goes here"},"url":"",)"
            R"("timeout_seconds":0}],"input_manifest":null,"output_manifest":null,)"
            R"("environment":[{"name":"K","secret_id":"s1"}],"size":"","timeout_minutes":5})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  // No key is set in this test, so this is the one that Tool supplies by default.
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer test-key");
}

// A name that exactly one function has publishes a version to that function's identifier,
// escaped as one path segment, with no "name" in the body.
TEST(PublishCommand, PublishesToTheOneFunctionWithTheName) {
  FakeService fake;
  // "notes2" is listed first to show that the whole name is compared, not just its beginning.
  fake.On("GET", "/v1/functions", Reply::Json(200, R"({"functions":[
    {"id":"fnc_other","name":"notes2"},{"id":"fnc_a/b c?d","name":"notes"}]})"));
  // Left unescaped, the "/" would start another path segment and the "?" a query, and the request
  // would reach a different route. Only the address is escaped; the output line shows the
  // identifier as it is.
  const std::string versions = "/v1/functions/fnc_a%2Fb%20c%3Fd/versions";
  fake.On("POST", versions, Reply::Json(200, R"({"function":"fnc_a/b c?d","version":7})"));
  Tool tool(&fake);
  tool.home().Write("f.json", R"({"name":"notes"})");
  ToolResult r = tool.Run({"publish", "f.json"});
  EXPECT_EQ(r.out, "\u2192 notes fnc_a/b c?d v7\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Paths(fake), (std::vector<std::string>{"GET /v1/functions", "POST " + versions}));
  auto posts = fake.Requests("POST", versions);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, kEmptyDefinition);
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
}

// The "fnc_" prefix alone decides that the name is an identifier. The service is not asked whether
// it exists, and since it serves as both name and identifier it appears twice in the output line.
TEST(PublishCommand, NameThatIsAnIdentifierPublishesWithoutLookup) {
  FakeService fake;
  fake.On("POST", "/v1/functions/fnc_direct/versions",
          Reply::Json(200, R"({"function":"fnc_direct","version":4})"));
  Tool tool(&fake);
  tool.home().Write("f.json", R"({"name":"fnc_direct"})");
  ToolResult r = tool.Run({"publish", "f.json"});
  EXPECT_EQ(r.out, "\u2192 fnc_direct fnc_direct v4\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Paths(fake), (std::vector<std::string>{"POST /v1/functions/fnc_direct/versions"}));
}

// Failures of the lookup other than "no function" send nothing; failures of the create or
// publish call are reported unchanged.
TEST(PublishCommand, LookupAndServiceFailures) {
  struct Case {
    const char* name;
    Reply listing;
    std::string err;
    std::vector<std::string> sent;
  };
  // For a shared name the message counts and lists only the functions that match, in listing
  // order: fnc_1 and fnc_3, not fnc_2. In the last two cases the listing succeeds, and what it
  // holds decides which of the two POST routes answers.
  const Case cases[] = {
      {"shared name",
       Reply::Json(200, R"({"functions":[{"id":"fnc_1","name":"notes"},
         {"id":"fnc_2","name":"other"},{"id":"fnc_3","name":"notes"}]})"),
       "vesk: 2 functions are named notes; use an id: fnc_1, fnc_3\n",
       {"GET /v1/functions"}},
      {"listing refused",
       Reply::Json(503, R"({"error":"try later"})"),
       "vesk: 503: try later\n",
       {"GET /v1/functions"}},
      {"create refused",
       Reply::Json(200, R"({"functions":[]})"),
       "vesk: 400: unknown base\n",
       {"GET /v1/functions", "POST /v1/functions"}},
      {"publish refused",
       Reply::Json(200, R"({"functions":[{"id":"fnc_1","name":"notes"}]})"),
       "vesk: 404: gone\n",
       {"GET /v1/functions", "POST /v1/functions/fnc_1/versions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    // All three routes are registered for every case, so a POST sent by mistake gets an answer and
    // then shows up in the comparison of paths.
    fake.On("GET", "/v1/functions", c.listing);
    fake.On("POST", "/v1/functions", Reply::Json(400, R"({"error":"unknown base"})"));
    fake.On("POST", "/v1/functions/fnc_1/versions", Reply::Json(404, R"({"error":"gone"})"));
    Tool tool(&fake);
    tool.home().Write("f.json", R"({"name":"notes"})");
    ToolResult r = tool.Run({"publish", "f.json"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Paths(fake), c.sent);
  }
}

// Usage and file errors come before the key is looked for: these run with no key at all.
TEST(PublishCommand, UsageAndFileErrorsComeFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string file;  // written as f.json when non-empty
    std::string err;   // exact, or a prefix when it ends with "…"
  };
  const std::string kNoKey = "vesk: no key: run vesk login, or set VESK_KEY\n";
  // Unknown members are refused at every depth of the definition, but not inside "parameters",
  // whose content is free: {"p":1} passes and "retries" beside it does not. "Value" is accepted
  // because case is ignored, so the error names "secrett" alone. A blank file gives EOF, while one
  // that ends inside a value gives unexpected EOF. The last case has broken text after its first
  // value and still gets as far as the key.
  const Case cases[] = {
      {{"publish"}, "", "vesk: usage: vesk publish function.json\n"},
      // Nothing is read: the missing first file would otherwise be reported.
      {{"publish", "missing.json", "f.json"}, "{}", "vesk: usage: vesk publish function.json\n"},
      {{"publish", "missing.json"}, "", "vesk: open missing.json: No such file or directory\n"},
      {{"publish", "."}, "", "vesk: read .: Is a directory\n"},
      {{"publish", "f.json"}, " \n\t", "vesk: f.json: EOF\n"},
      {{"publish", "f.json"}, R"({"name":"x")", "vesk: f.json: unexpected EOF\n"},
      {{"publish", "f.json"},
       R"({"name":"x","version":3})",
       "vesk: f.json: json: unknown field \"version\"\n"},
      {{"publish", "./f.json"},
       R"({"custom_tools":[{"name":"t","parameters":{"p":1},"retries":2}]})",
       "vesk: ./f.json: json: unknown field \"retries\"\n"},
      {{"publish", "f.json"},
       R"({"environment":[{"name":"A","Value":"b","secrett":"c"}]})",
       "vesk: f.json: json: unknown field \"secrett\"\n"},
      {{"publish", "f.json"},
       R"({"input_manifest":[{"path":"a","max_bytes":1,"min_bytes":0}]})",
       "vesk: f.json: json: unknown field \"min_bytes\"\n"},
      {{"publish", "f.json"}, R"({"name":"x","timeout_minutes":1.5})", "vesk: f.json: …"},
      {{"publish", "f.json"}, R"(["not","an","object"])", "vesk: f.json: …"},
      // A sound file gets as far as the key.
      {{"publish", "f.json"}, R"({"name":"x"} {"name":)", kNoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.file);
    FakeService fake;
    Tool tool(&fake);
    tool.Set("VESK_KEY", std::nullopt);
    if (!c.file.empty()) tool.home().Write("f.json", c.file);
    ToolResult r = tool.Run(c.args);
    EXPECT_EQ(r.out, "");
    const std::string ellipsis = "…";
    // The mark is several bytes long in UTF-8, so its own size is used to strip it from the
    // expected text.
    if (c.err.ends_with(ellipsis)) {
      const std::string prefix = c.err.substr(0, c.err.size() - ellipsis.size());
      EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
      // Asks for at least two bytes after the prefix, so that a lone newline does not pass for an
      // error text.
      EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fake.Requests().empty());
  }
}

// The example file the README uses is accepted and sent whole.
TEST(PublishCommand, AcceptsTheExampleFunctionFile) {
  FakeService fake;
  fake.On("GET", "/v1/functions", Reply::Json(200, R"({"functions":[]})"));
  fake.On("POST", "/v1/functions", Reply::Json(201, R"({"function":"fnc_s","version":1})"));
  Tool tool(&fake);
  ToolResult r = tool.Run({"publish", kExamples + "/summarise.json"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "\u2192 summarise fnc_s v1\n");
  EXPECT_EQ(r.status, 0);
  auto posts = fake.Requests("POST", "/v1/functions");
  ASSERT_EQ(posts.size(), 1u);
  const std::string& body = posts[0].body;
  // Only fragments are compared, so the rest of the example can change without touching this test.
  // They pin the order of the first members, the nested parameters passed through whole, the
  // escaped & and an environment entry that has a secret_id and no value.
  for (const char* part : {
           R"({"name":"summarise","base":"debian-12","setup":["mkdir -p scratch",)",
           R"("parameters":{"type":"object","properties":{"term":{"type":"string",)"
           R"("description":"The term or acronym to look up"}},"required":["term"]},)",
           R"(open questions \u0026 owners)",
           R"({"name":"GLOSSARY_TOKEN","secret_id":"sec_glossary_token"}])",
       }) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\nin " << body;
  }
  EXPECT_TRUE(std::filesystem::is_directory(kExamples + "/input"));
}

// functionID and the function calls, in process against the fake.
class FunctionCalls : public ::testing::Test {
 protected:
  FunctionCalls() : client_(New("KEY")) { client_->BaseURL = fake_.URL(); }
  // Declared before client_ and so destroyed after it: the address the client holds stays served
  // for as long as the client lives.
  FakeService fake_;
  std::shared_ptr<Client> client_;
  Context ctx_;
};

TEST_F(FunctionCalls, FunctionIDResolution) {
  fake_.On("GET", "/v1/functions", Reply::Json(200, R"({"functions":[
    {"id":"fnc_1","name":"a"},{"id":"fnc_2","name":"Summarise"},{"id":"fnc_3","name":"a"},
    {"id":"fnc_4","name":"FNC_up"},{"id":"fnc_5","name":"summarise "},{"id":"fnc_6","name":""}]})"));
  // Anything that starts with "fnc_" comes back unchanged and without a request, even with nothing
  // after the prefix. The prefix is case-sensitive, so "FNC_up" is looked up as a name. Names must
  // match exactly: "summarise" finds neither "Summarise" nor "summarise " with its trailing blank,
  // and "" finds the function whose name is empty.
  struct Case {
    std::string in, id, err;
    Status::Kind kind;
    size_t requests;
  } cases[] = {
      {"fnc_", "fnc_", "", Status::Kind::kOk, 0},
      {"fnc_anything/at all", "fnc_anything/at all", "", Status::Kind::kOk, 0},
      {"FNC_up", "fnc_4", "", Status::Kind::kOk, 1},
      {"", "fnc_6", "", Status::Kind::kOk, 1},
      {"summarise", "", "no function is named summarise", Status::Kind::kNoFunction, 1},
      {"a", "", "2 functions are named a; use an id: fnc_1, fnc_3", Status::Kind::kOther, 1},
  };
  // The cases share one fake whose record keeps growing, so each is judged by the difference:
  // "FNC_up" takes the count from 0 to 1 and "" from 1 to 2, one request each.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [id, err] = cli::functionID(ctx_, *client_, c.in);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(err.message(), c.err);
    // The kind lets a caller tell a free name from an ambiguous one without reading the message:
    // `publish` creates a function in the first situation and must stop in the second. The
    // messages carry no "vesk: " here; the tool puts it in front when it prints them.
    EXPECT_EQ(err.kind(), c.kind);
    const size_t now = fake_.Requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
}

TEST_F(FunctionCalls, FunctionIDPassesAListingFailureOn) {
  fake_.On("GET", "/v1/functions", Reply::Json(401, R"({"error":"bad key"})"));
  auto [id, err] = cli::functionID(ctx_, *client_, "notes");
  EXPECT_EQ(id, "");
  // A refused listing must not look like kNoFunction, or a bad key would be taken for a name that
  // is free.
  EXPECT_EQ(err.kind(), Status::Kind::kRefused);
  EXPECT_EQ(err.message(), "vesk: 401: bad key");
}

TEST_F(FunctionCalls, RepliesIntoVersion) {
  fake_.On("POST", "/v1/functions/fnc_1/versions", Reply::Json(404, R"({"error":"no such"})"));
  fake_.On("POST", "/v1/functions",
           Reply::Json(200, R"({"function":"fnc_9","version":"7","base":"b"})"));

  auto refused = client_->Publish(ctx_, "fnc_1", Definition{});
  // Has to be an ASSERT: the next line dereferences the pointer, which a mere EXPECT would let
  // through when null.
  ASSERT_NE(refused.err.refusal(), nullptr);
  EXPECT_EQ(refused.err.refusal()->Status, 404);
  EXPECT_EQ(refused.err.message(), "vesk: 404: no such");
  EXPECT_EQ(refused.value.Function, "");

  // A reply member of the wrong kind is an error, returned with what could be read.
  auto partial = client_->CreateFunction(ctx_, "", Definition{});
  EXPECT_FALSE(partial.err.ok());
  // "base" comes after the bad "version" in the reply and is read all the same, so one wrong
  // member costs only its own value.
  EXPECT_EQ(partial.value.Function, "fnc_9");
  EXPECT_EQ(partial.value.Base, "b");
  // The text "7" is not converted to a number; the member keeps its default.
  EXPECT_EQ(partial.value.Version, 0);
  // The empty name is sent as it is.
  auto posts = fake_.Requests("POST", "/v1/functions");
  ASSERT_EQ(posts.size(), 1u);
  // substr(1) drops the opening brace, so the members of the empty definition follow directly
  // after the name.
  EXPECT_EQ(posts[0].body, R"({"name":"",)" + kEmptyDefinition.substr(1));
}

}  // namespace
}  // namespace vesk::test
