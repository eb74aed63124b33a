// Runs answered by a model: the built vesk-local started with --model-url pointing at a
// scripted chat-completions server on loopback, driven by the built `vesk` as a user would; and
// the workspace tools on their own, over a small workspace with links in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent_tools.h"
#include "common.h"
#include "db.h"
#include "digest.h"
#include "fake_service.h"
#include "local_server.h"
#include "temp_dir.h"
#include "tool_runner.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "wire.h"

namespace vesk::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeService;
using test::TempDir;
using test::ToolResult;
using Reply = test::Reply;
using RunRecord = vesk::Run;

// The path left after PrepareModel strips the slash from the base address ending in /v1/ and Ask
// appends /chat/completions.
constexpr const char* kChat = "/v1/chat/completions";
// Given to vesk-local in its secrets file and echoed by the scripted glossary tool, so a search
// for it in the log shows whether redaction works.
constexpr const char* kSecret = "s3cr3t-glossary-token";

// A JSON string literal with its quotes and escapes, ready to be spliced into the raw JSON the
// tests put together.
std::string Q(const std::string& s) { return json::Marshal(s); }

// One tool call for Answer to put in the model's message. The arguments are quoted once more
// there, as the protocol carries them as text: {"path":"input"} travels as "{\"path\":\"input\"}".
struct Call {
  std::string id, name, arguments;  // arguments: the JSON text the model wrote
};

// A chat-completions reply whose message says `text` and makes `calls`, with `usage` (the
// members of "usage", or none).
Reply Answer(const std::string& text, const std::vector<Call>& calls = {},
             const std::string& usage = "") {
  std::string tool_calls;
  for (const Call& c : calls) {
    tool_calls += std::string(tool_calls.empty() ? "" : ",") + R"({"id":)" + Q(c.id) +
                  R"(,"type":"function","function":{"name":)" + Q(c.name) + R"(,"arguments":)" +
                  Q(c.arguments) + "}}";
  }
  // An empty text is sent as null content, the form of a message that only calls tools, so
  // Conversation's case of a content that is no string gets exercised too.
  std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","choices":[{"index":0,)"
                     R"("message":{"role":"assistant","content":)" +
                     (text.empty() ? "null" : Q(text)) +
                     (calls.empty() ? "" : R"(,"tool_calls":[)" + tool_calls + "]") +
                     R"(},"finish_reason":)" + (calls.empty() ? R"("stop")" : R"("tool_calls")") +
                     "}]" + (usage.empty() ? "" : R"(,"usage":{)" + usage + "}") + "}";
  return Reply::Json(200, body);
}

// A text that does not parse is recorded as a failure without ending the test, so the caller still
// gets a value to look at.
json::Value Parse(const std::string& text) {
  json::Value v;
  EXPECT_TRUE((json::Unmarshal(text, v)).ok()) << text;
  return v;
}

// A missing key gives a shared null instead of an exception. The result is a reference into v, so
// v has to be a value that outlives its use; the null is static for the same reason.
const json::Value& At(const json::Value& v, const std::string& key) {
  static const json::Value kNull;
  auto it = v.object().find(key);
  return it == v.object().end() ? kNull : it->second;
}

// A key of account "local", stored straight into a fresh data folder.
std::string MakeKey(const std::string& data) {
  // Goes around the sign-in pages by creating and approving a login in the database itself. This
  // must happen before vesk-local runs on the folder; db is released on return, ahead of the
  // server's start.
  fs::create_directories(data);
  chmod(data.c_str(), 0700);
  std::unique_ptr<Db> db;
  EXPECT_TRUE((Db::Open(data + "/vesk.db", db)).ok());
  if (!db) return "";
  std::string secret(wire::kSecretLength, 'k');
  // The row holds only the hash of the secret, while the plain secret goes into the key returned
  // below.
  LoginRow row{"lgn_model_test", Sha256Hex(secret), "model test", "TEST",
               UnixNow() + 600,  "pending",         "",           ""};
  bool approved = false;
  EXPECT_TRUE((db->CreateLogin(row)).ok());
  EXPECT_TRUE((db->ApproveLogin(row.id, "local", approved)).ok());
  // Read back because the account and key identifiers are taken from the stored login after its
  // approval, not from the row made above.
  std::optional<LoginRow> login = db->GetLogin(row.id);
  if (!login) return "";
  // The first four characters of both identifiers are dropped and the rest joined with the secret:
  // vesk_, account, key, secret, with underscores between them.
  return "vesk_" + login->account.substr(4) + "_" + login->key.substr(4) + "_" + secret;
}

// vesk-local answering runs through the scripted model `chat_`, and a user of it.
class ModelRun : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test's body from running, so no test starts a server
  // without a usable key.
  void SetUp() override {
    key_ = MakeKey(dir_ / "data");
    ASSERT_FALSE(key_.empty());
    user_.Set("VESK_KEY", key_);
  }

  // Starts vesk-local with the model flags and `flags`.
  void Serve(std::vector<std::string> flags = {}) {
    // The variable is set only around the start, when vesk-local reads it, and removed so that
    // later child processes do not inherit it.
    setenv("VESK_LOCAL_MODEL_KEY", "model-key", 1);
    // The slash at the end of the address is deliberate: requests reach kChat only if PrepareModel
    // strips it.
    flags.insert(flags.begin(), {"--model-url", chat_.URL() + "/v1/", "--model", "tiny"});
    std::string api = server_.Start(dir_ / "data", flags);
    unsetenv("VESK_LOCAL_MODEL_KEY");
    // A fatal assertion in a helper returns from the helper alone, which is why the tests look at
    // HasFatalFailure after Serve and Publish.
    ASSERT_TRUE(api.starts_with("http://127.0.0.1:")) << api;
    user_.Set("VESK_API", api);
  }

  // Publishes the function "fn" with these members besides its name and base.
  void Publish(const std::string& members) {
    // The members are spliced in as raw JSON behind a comma, so they must be at least one member
    // and must not end in a comma.
    user_.home().Write("fn.json", R"({"name":"fn","base":"debian-12",)" + members + "}");
    ToolResult r = user_.Run({"publish", "fn.json"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Starts a run of "fn" without following it and waits for its end; the final record.
  RunRecord RunToEnd(const std::string& prompt = "go") {
    ToolResult r = user_.Run({"run", "fn", "--prompt", prompt, "--detach"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output starts with the run's identifier, followed by a space.
    std::string id = r.out.substr(0, r.out.find(' '));
    RunRecord run;
    // Polls about every 100 ms for up to 20 seconds. That leaves room for the retry case, whose
    // pauses alone take 3.5 s (0.5 + 1 + 2).
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until && !run.Done();) {
      std::this_thread::sleep_for(100ms);
      // Each poll starts from a blank record, so no field of an earlier answer lingers in the
      // final one.
      run = RunRecord{};
      EXPECT_TRUE((json::Unmarshal(user_.Run({"show", id}).out, run)).ok());
    }
    EXPECT_TRUE(run.Done()) << id << " did not end";
    return run;
  }

  // Holds one entry per request the server saw, retries included, so an index matches a turn only
  // in tests whose calls succeed at the first try.
  std::vector<json::Value> ChatBodies() const {
    std::vector<json::Value> bodies;
    for (const auto& r : chat_.Requests("POST", kChat)) bodies.push_back(Parse(r.body));
    return bodies;
  }

  // Members are destroyed in reverse order, so the server object goes before the scripted model it
  // talks to and the folder that holds its data.
  TempDir dir_;
  FakeService chat_;
  test::LocalServer server_{VESK_LOCAL_BIN};
  test::Tool user_;
  std::string key_;
};

// Walks through four turns: a listing, a read plus a custom tool, two writes plus a command, and
// the final answer. The same exchange is then checked from each side: the user's output, the
// requests to the model, the request to the custom tool, the stored log and the usage.
TEST_F(ModelRun, ConversationWithBuiltInAndCustomToolsIsLoggedSentBackAndCounted) {
  std::string secrets = dir_ / "secrets.json";
  {
    FILE* f = fopen(secrets.c_str(), "w");
    fprintf(f, R"({"sec_glossary": "%s"})", kSecret);
    fclose(f);
    // The mode matters: vesk-local refuses a secrets file that others can read, as
    // BadSettingsStopTheStart shows.
    chmod(secrets.c_str(), 0600);
  }
  Serve({"--secrets", secrets});
  if (HasFatalFailure()) return;
  const std::string params =
      R"({"type":"object","properties":{"term":{"type":"string"}},"required":["term"]})";
  // web_search is listed although vesk-local has no such tool, which must lead to a notice in the
  // log and its absence from the offer, not to a failure.
  Publish(R"("system_prompt":"You summarise notes.",)"
          R"("tools":["list_files","read_file","write_file","run_command","web_search"],)"
          R"("custom_tools":[{"name":"glossary","description":"Looks a term up.","parameters":)" +
          params + R"(,"url":)" + Q(chat_.URL() + "/glossary") +
          R"(,"secret_id":"sec_glossary","timeout_seconds":5}],)"
          R"("output_manifest":[{"path":"summary.md","description":"the summary"}],)"
          R"("timeout_minutes":10)");
  if (HasFatalFailure()) return;
  user_.home().Write("in/notes.txt", "ACME ships on Friday.\n");
  // The tool echoes its key: the secret must still never reach the log or the model.
  chat_.On("POST", "/glossary",
           Reply::Text(
               200, std::string("ACME: A Company Making Everything (asked with ") + kSecret + ")"));
  // 33 bytes: 9 for the heading, 2 line breaks, 21 for the sentence and a last line break. The
  // listing of downloaded files is checked against this size.
  const std::string summary = "# Summary\n\nACME ships on Friday.\n";
  // One reply per request, in this order. The usage figures differ from turn to turn, so the
  // totals checked at the end come out right only if each reply is added once.
  chat_.OnSequence(
      "POST", kChat,
      {Answer("", {{"c1", "list_files", R"({"path":"input"})"}},
              R"("prompt_tokens":100,"completion_tokens":10,"total_tokens":110)"),
       Answer("Reading the note.",
              {{"c2", "read_file", R"({"path":"input/notes.txt"})"},
               {"c3", "glossary", R"({"term":"ACME"})"}},
              R"("prompt_tokens":200,"completion_tokens":20,)"
              R"("prompt_tokens_details":{"cached_tokens":50})"),
       Answer("",
              {{"c4", "write_file",
                json::Marshal(std::map<std::string, std::string>{{"path", "output/summary.md"},
                                                                 {"content", summary}})},
               {"c5", "write_file", R"({"path":"input/evil.md","content":"x"})"},
               {"c6", "run_command", R"({"command":"echo hi > output/cmd.txt; exit 3"})"}},
              R"("prompt_tokens":300,"completion_tokens":30)"),
       Answer("I wrote summary.md.", {}, R"("prompt_tokens":400,"completion_tokens":40)")});

  ToolResult r =
      user_.Run({"run", "fn", "--prompt", "Summarise the notes", "--in", "in", "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string run = r.out.substr(0, r.out.find(' '));
  // The first write_file shows "content" before "path" because its arguments were marshalled from
  // a sorted map; the second keeps the order of its raw text, as arguments are logged the way the
  // model wrote them. Of the tool outputs only the two failed ones appear here, and the notice is
  // not shown either, though the log holds it.
  std::string expected =
      run + " queued · fn v1\n" + run + " running\n" +
      "agent  list_files {\"path\":\"input\"}\n"
      "agent  Reading the note.\n"
      "agent  read_file {\"path\":\"input/notes.txt\"}\n"
      "agent  glossary {\"term\":\"ACME\"}\n"
      "agent  write_file {\"content\":\"# Summary\\n\\nACME ships on Friday.\\n\","
      "\"path\":\"output/summary.md\"}\n"
      "agent  write_file {\"path\":\"input/evil.md\",\"content\":\"x\"}\n"
      "       write_file → write_file writes only beneath output/, and input/evil.md is not "
      "beneath it\n"
      "agent  run_command {\"command\":\"echo hi > output/cmd.txt; exit 3\"}\n"
      "       run_command → exit code 3\n"
      "agent  I wrote summary.md.\n";
  EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
  // The duration varies, so it is matched by pattern. cmd.txt is among the files although its
  // command exited with 3: a failed tool call does not undo what it wrote.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n✓ succeeded in [0-9.]+m?s\nout/cmd.txt 3 B\nout/summary.md 33 B\n$")))
      << r.out;
  EXPECT_EQ(user_.home().Read("out/summary.md"), summary);
  EXPECT_EQ(user_.home().Read("out/cmd.txt"), "hi\n");

  // What the model was sent.
  std::vector<json::Value> bodies = ChatBodies();
  // Fatal, as the checks below index into the four bodies.
  ASSERT_EQ(bodies.size(), 4u);
  for (const auto& req : chat_.Requests("POST", kChat)) {
    EXPECT_EQ(req.Header("Authorization"), "Bearer model-key");
  }
  const json::Value& first = bodies[0];
  EXPECT_EQ(At(first, "model").str(), "tiny");
  const auto& messages = At(first, "messages").array();
  // The function's own system prompt, the workspace note and the user's prompt, in that order.
  ASSERT_EQ(messages.size(), 3u);
  // Marshalling a parsed value sorts its keys, so "content" precedes "role" here whatever order
  // was sent. The custom tool's schema, whose order has to be kept, is therefore searched for in
  // the raw body further down.
  EXPECT_EQ(json::Marshal(messages[0]), R"({"content":"You summarise notes.","role":"system"})");
  EXPECT_EQ(At(messages[1], "role").str(), "system");
  const std::string& note = At(messages[1], "content").str();
  // "10 minutes" comes from timeout_minutes, "50 model calls" from the default of max_calls, and
  // summary.md from the output manifest.
  for (const char* part : {"input/", "output/", "10 minutes", "50 model calls", "summary.md"}) {
    EXPECT_NE(note.find(part), std::string::npos) << part << " is not in: " << note;
  }
  EXPECT_EQ(json::Marshal(messages[2]), R"({"content":"Summarise the notes","role":"user"})");
  std::vector<std::string> offered;
  for (const json::Value& t : At(first, "tools").array()) {
    EXPECT_EQ(At(t, "type").str(), "function");
    offered.push_back(At(At(t, "function"), "name").str());
    EXPECT_TRUE(At(At(t, "function"), "parameters").is_object());
  }
  // Built-in tools keep the definition's order, with web_search left out, and the custom tool
  // follows them.
  EXPECT_EQ(offered, (std::vector<std::string>{"list_files", "read_file", "write_file",
                                               "run_command", "glossary"}));
  // The custom tool's schema goes out as the definition holds it.
  EXPECT_NE(
      chat_.Requests("POST", kChat)[0].body.find(
          R"({"name":"glossary","description":"Looks a term up.","parameters":)" + params + "}"),
      std::string::npos);

  // Each later request carries the conversation so far: the model's calls, then their results.
  const auto& second = At(bodies[1], "messages").array();
  // The three opening messages, the assistant's turn and one result. Later requests grow likewise:
  // 5 + 1 + 2 = 8, then 8 + 1 + 3 = 12.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(json::Marshal(At(second[3], "tool_calls")),
            R"([{"function":{"arguments":"{\"path\":\"input\"}","name":"list_files"},"id":"c1",)"
            R"("type":"function"}])");
  EXPECT_EQ(json::Marshal(second[4]),
            R"({"content":"input/notes.txt  22 bytes\n","role":"tool","tool_call_id":"c1"})");
  const auto& third = At(bodies[2], "messages").array();
  ASSERT_EQ(third.size(), 8u);
  // Index 5 is the assistant's second turn; 6 and 7 are its two results, in the order of the
  // calls.
  EXPECT_EQ(At(third[5], "content").str(), "Reading the note.");
  EXPECT_EQ(At(third[6], "content").str(), "ACME ships on Friday.\n");
  EXPECT_EQ(At(third[7], "tool_call_id").str(), "c3");
  // The echoed secret was replaced before the result entered the conversation, so the model sees
  // only the mark.
  EXPECT_EQ(At(third[7], "content").str(),
            "ACME: A Company Making Everything (asked with [secret])");
  const auto& fourth = At(bodies[3], "messages").array();
  ASSERT_EQ(fourth.size(), 12u);
  // Index 8 is the assistant's turn and 9 the write that worked. Conversation puts "error: "
  // before a failed output, which is how the model learns of the failure; the log has a separate
  // flag for it.
  EXPECT_EQ(At(fourth[10], "content").str(),
            "error: write_file writes only beneath output/, and input/evil.md is not beneath it");
  EXPECT_EQ(At(fourth[11], "content").str(), "error: exit code 3\n");

  // The custom tool got the arguments as its body and the secret as its key.
  auto tool_calls = chat_.Requests("POST", "/glossary");
  // The call must reach the tool exactly once, with the model's argument text unchanged as its
  // body.
  ASSERT_EQ(tool_calls.size(), 1u);
  EXPECT_EQ(tool_calls[0].body, R"({"term":"ACME"})");
  EXPECT_EQ(tool_calls[0].Header("Authorization"), std::string("Bearer ") + kSecret);

  // The log has every event, and the secret nowhere.
  ToolResult logs = user_.Run({"logs", run});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out.find(kSecret), std::string::npos) << logs.out;
  // The log keeps what the followed output left out: the notice and the successful outputs, each
  // with its error flag.
  for (
      const char* event :
      {R"(notice      {"text":"not offered to the model, as vesk-local has no such tool: web_search"})",
       R"x(tool_output {"error":false,"name":"glossary","output":"ACME: A Company Making Everything (asked with [secret])"})x",
       R"(tool_output {"error":true,"name":"run_command","output":"exit code 3\n"})",
       R"(text        {"text":"I wrote summary.md."})"}) {
    EXPECT_NE(logs.out.find(event), std::string::npos) << event << "\n" << logs.out;
  }

  // Usage as the server reported it.
  RunRecord shown;
  ASSERT_TRUE((json::Unmarshal(user_.Run({"show", run}).out, shown)).ok());
  ASSERT_TRUE(shown.Usage);
  // Sums over the four replies: 100 + 200 + 300 + 400 = 1000 tokens in and 10 + 20 + 30 + 40 = 100
  // out. Only the second reply reported cached tokens, hence 50.
  EXPECT_EQ(json::Marshal(shown.Usage->Model),
            R"({"calls":4,"input_tokens":1000,"cache_read_tokens":50,"cache_write_tokens":0,)"
            R"("output_tokens":100,"web_searches":0})");
}

// Puts seven calls that cannot succeed into a single reply. Each must come back as its own result,
// and the run must still reach the model's next answer and succeed.
TEST_F(ModelRun, BadCallsAreToolErrorsTheModelCanRecoverFrom) {
  Serve();
  if (HasFatalFailure()) return;
  // The extra members are spliced in before the closing brace, so they begin with a comma or are
  // empty.
  auto custom = [&](const std::string& name, const std::string& more) {
    return R"({"name":")" + name + R"(","description":"","url":)" + Q(chat_.URL() + "/" + name) +
           more + "}";
  };
  // Serve was given no secrets file, so the secret that "locked" asks for cannot be found.
  Publish(R"("tools":["read_file"],"custom_tools":[)" + custom("slow", R"(,"timeout_seconds":1)") +
          "," + custom("broken", "") + "," + custom("locked", R"(,"secret_id":"sec_unknown")") +
          R"(],"timeout_minutes":5)");
  if (HasFatalFailure()) return;
  Reply slow = Reply::Json(200, "{}");
  // Longer than the tool's limit of 1 second, so the call is given up before the reply arrives.
  slow.delay = 3s;
  chat_.On("POST", "/slow", slow);
  chat_.On("POST", "/broken", Reply::Json(500, R"({"error":"database down"})"));
  // In order: an unknown name, JSON that breaks off, an array instead of an object, a path leading
  // upwards, a tool that is too slow, one that answers 500, and one whose secret is missing.
  chat_.OnSequence("POST", kChat,
                   {Answer("", {{"a", "delete_everything", "{}"},
                                {"b", "read_file", R"({"path": "input/x)"},
                                {"c", "read_file", "[1,2]"},
                                {"d", "read_file", R"({"path":"../../etc/passwd"})"},
                                {"e", "slow", "{}"},
                                {"f", "broken", R"({"q":1})"},
                                {"g", "locked", "{}"}}),
                    Answer("Sorry, nothing to read.")});
  RunRecord run = RunToEnd();
  EXPECT_EQ(run.State, "succeeded") << run.Detail;
  // No usage reported: calls are counted, tokens are not guessed.
  ASSERT_TRUE(run.Usage);
  EXPECT_EQ(run.Usage->Model.Calls, 2);
  EXPECT_EQ(run.Usage->Model.InputTokens, 0);
  EXPECT_EQ(run.Usage->Model.OutputTokens, 0);

  std::vector<json::Value> bodies = ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto& messages = At(bodies[1], "messages").array();
  ASSERT_EQ(messages.size(), 10u);  // the note, the prompt, the calls and their 7 results
  std::vector<std::string> results;
  // Results start at index 3, after the note, the prompt and the assistant's turn; there is no
  // other system message, as the function has no system prompt.
  for (size_t i = 3; i < messages.size(); i++) results.push_back(At(messages[i], "content").str());
  EXPECT_EQ(results[0],
            "error: no tool is named delete_everything; the tools are read_file, slow, broken, "
            "locked");
  // Only the start is compared, because the parser's own wording follows it.
  EXPECT_TRUE(results[1].starts_with("error: the arguments are not valid JSON: ")) << results[1];
  EXPECT_EQ(results[2], "error: the arguments must be a JSON object");
  EXPECT_EQ(results[3],
            "error: ../../etc/passwd: \"..\" is not allowed; paths stay beneath the workspace");
  EXPECT_EQ(results[4], "error: slow did not answer within 1 second");
  EXPECT_EQ(results[5], "error: broken answered 500: database down");
  EXPECT_EQ(results[6],
            "error: the secret sec_unknown is not known: start vesk-local with --secrets FILE "
            "holding it");
  // The missing secret is noticed before anything is sent, so the tool's address is never
  // contacted.
  EXPECT_EQ(chat_.Requests("POST", "/locked").size(), 0u);
}

// Pairs each way a reply can end a run with the exact failure code, the detail and the number of
// requests. The number tells the cases apart that are retried from those that are not.
TEST_F(ModelRun, RepliesThatEndTheRun) {
  Serve();
  if (HasFatalFailure()) return;
  Publish(R"("timeout_minutes":5)");
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    // Served in order; once they run out, the last one repeats. That is why the single 503 below
    // answers all four tries.
    std::vector<Reply> replies;
    const char* failure;
    std::string detail;
    size_t calls;  // requests the server saw
  };
  const Case cases[] = {
      {"not JSON",
       {Reply::Text(200, "<html>oops</html>")},
       "model",
       "the model server's reply cannot be read: json: invalid character '<' looking for "
       "beginning of value at offset 0",
       1},
      {"no choice",
       {Reply::Json(200, R"({"choices":[]})")},
       "model",
       "the model server's reply cannot be read: the reply holds no choice",
       1},
      {"a choice without a message",
       {Reply::Json(200, R"({"choices":[{"finish_reason":"stop"}]})")},
       "model",
       "the model server's reply cannot be read: the reply's choice holds no message",
       1},
      {"refused, not retried",
       {Reply::Json(401, R"({"error":{"message":"bad key"}})")},
       "model",
       "the model server answered 401: bad key",
       1},
      {"failing after three retries",
       {Reply::Json(503, R"({"error":"loading model"})")},
       "model",
       "the model server failed 4 times in a row; the last time the model server answered 503: "
       "loading model",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one scripted server whose list of requests keeps growing, so each counts
    // only what it adds.
    size_t before = chat_.Requests("POST", kChat).size();
    chat_.OnSequence("POST", kChat, c.replies);
    RunRecord run = RunToEnd();
    EXPECT_EQ(run.State, "failed");
    EXPECT_EQ(run.Failure, c.failure);
    EXPECT_EQ(run.Detail, c.detail);
    EXPECT_EQ(chat_.Requests("POST", kChat).size() - before, c.calls);
  }
}

// Two passing failures of different kinds, then an answer: three requests for one turn, with
// pauses of 500 ms and 1 s between them, and a run that still succeeds.
TEST_F(ModelRun, RetriesOn429And5xxThenGoesOn) {
  Serve();
  if (HasFatalFailure()) return;
  Publish(R"("timeout_minutes":5)");
  if (HasFatalFailure()) return;
  chat_.OnSequence("POST", kChat,
                   {Reply::Json(429, R"({"error":{"message":"slow down"}})"),
                    Reply::Text(502, "bad gateway"), Answer("Hello.")});
  RunRecord run = RunToEnd();
  EXPECT_EQ(run.State, "succeeded") << run.Detail;
  EXPECT_EQ(chat_.Requests("POST", kChat).size(), 3u);
  ToolResult logs = user_.Run({"logs", run.ID});
  // The message is taken out of a JSON error body, while the plain text of the 502 is quoted as it
  // is.
  EXPECT_NE(logs.out.find(R"(retry       {"error":"the model server answered 429: slow down"})"),
            std::string::npos)
      << logs.out;
  EXPECT_NE(logs.out.find(R"(retry       {"error":"the model server answered 502: bad gateway"})"),
            std::string::npos)
      << logs.out;
}

// The one scripted reply repeats and calls a tool each time, so the conversation would go on
// without end. Run checks the count ahead of each request, so the 51st is never sent.
TEST_F(ModelRun, StepCapEndsARunThatNeverAnswers) {
  Serve();
  if (HasFatalFailure()) return;
  Publish(R"("tools":["list_files"],"timeout_minutes":5)");
  if (HasFatalFailure()) return;
  chat_.OnSequence("POST", kChat, {Answer("", {{"x", "list_files", R"({"path":""})"}})});
  RunRecord run = RunToEnd();
  EXPECT_EQ(run.State, "failed");
  EXPECT_EQ(run.Failure, "agent");
  EXPECT_EQ(run.Detail, "the model made 50 calls without a final answer, the most a run may make");
  EXPECT_EQ(chat_.Requests("POST", kChat).size(), 50u);
}

// The run's 2 seconds are far below the 300 seconds one call may take, so Ask waits just as long
// as the run has left and reports the run's time limit instead of a slow server.
TEST_F(ModelRun, TimeLimitEndsTheRunWhileTheServerStalls) {
  Serve({"--minute", "2"});  // a minute of the time limit lasts 2 seconds
  if (HasFatalFailure()) return;
  Publish(R"("timeout_minutes":1)");
  if (HasFatalFailure()) return;
  // The server takes the request but holds back its reply until Release.
  chat_.On("POST", kChat, Reply::Blocked());
  RunRecord run = RunToEnd();
  chat_.Release();
  EXPECT_EQ(run.State, "failed");
  EXPECT_EQ(run.Failure, "timeout");
  // The detail states the minutes as the definition gives them, not the shortened time that really
  // passed.
  EXPECT_EQ(run.Detail, "the run exceeded its time limit of 1 minute");
  EXPECT_EQ(chat_.Requests("POST", kChat).size(), 1u);  // a stall is not retried past the limit
}

// Each bad setting must end the start before an address is printed, with the reason at the
// beginning of standard error. PrepareModel runs ahead of the data folder's lock, so nothing there
// is needed.
TEST(ModelFlags, BadSettingsStopTheStart) {
  TempDir dir;
  const std::string open = dir / "open.json", list = dir / "list.json", none = dir / "none.json";
  dir.Write("open.json", R"({"id":"value"})");
  // Readable by others, which is refused whatever the file holds. The next file gets mode 0600 so
  // that its content is what fails.
  chmod(open.c_str(), 0644);
  dir.Write("list.json", R"(["not", "an", "object"])");
  chmod(list.c_str(), 0600);
  struct Case {
    std::vector<std::string> flags;
    std::string err;  // what standard error begins with
  };
  // Nothing has to listen here, since the start checks only the form of the address.
  const std::string url = "http://127.0.0.1:9/v1";
  const Case cases[] = {
      {{"--model-url", "ftp://127.0.0.1/v1"},
       "vesk-local: --model-url ftp://127.0.0.1/v1: not an http or https address\n"},
      {{"--model-url", url, "--secrets", open},
       "vesk-local: secrets " + open + ": mode 0644 lets others read it (chmod 600 " + open +
           ")\n"},
      {{"--model-url", url, "--secrets", list},
       "vesk-local: secrets " + list + ": not a JSON object from secret identifier to text: "},
      {{"--model-url", url, "--secrets", none},
       "vesk-local: secrets " + none + ": No such file or directory\n"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].flags.back());
    const std::string err = dir / ("err" + std::to_string(i));
    test::LocalServer server(VESK_LOCAL_BIN);
    // An empty string stands for a server that printed no address.
    EXPECT_EQ(server.Start(dir / "data", cases[i].flags, err), "");
    server.Stop(SIGKILL);
    std::string said = dir.Read("err" + std::to_string(i)).value_or("");
    // Compared as a beginning, because the usage of the parser's own words after "to text: " is
    // left open.
    EXPECT_TRUE(said.starts_with(cases[i].err)) << said;
  }
}

// The workspace tools over input/ and output/ with links that lead out of the workspace.
class WorkspaceTools : public ::testing::Test {
 protected:
  // Lays out a workspace with a folder beside it. One link leads to a file outside, and two lead
  // to the folder itself, from input/ for reading and from output/ for writing.
  void SetUp() override {
    ws_ = dir_ / "ws";
    dir_.Write("ws/input/notes.txt", "hello\n");
    // Ten bytes over the cap, 262144 + 10 = 262154, so a read has to cut the file and say so.
    dir_.Write("ws/input/big.txt", std::string(kReadCap + 10, 'b'));
    dir_.Write("outside/secret.txt", "not yours\n");
    fs::create_directories(ws_ + "/output");
    fs::create_symlink(dir_ / "outside/secret.txt", ws_ + "/input/link.txt");
    fs::create_symlink(dir_ / "outside", ws_ + "/input/away");
    fs::create_symlink(dir_ / "outside", ws_ + "/output/away");
    def_.Tools = json::List<std::string>::Of({"list_files", "read_file", "write_file"});
  }

  // A fresh Toolbox for each call, so no case depends on state kept by an earlier one. It has no
  // secrets, command runner or stop flag, which suits the three tools of def_: they work on files
  // alone.
  ToolOutput Call(const std::string& name, const std::string& args) {
    Toolbox tools({&def_, ws_, nullptr, nullptr, std::chrono::steady_clock::now() + 10s, nullptr});
    return tools.Call(name, args);
  }

  TempDir dir_;
  std::string ws_;
  Definition def_;
};

TEST_F(WorkspaceTools, PathsStayBeneathTheWorkspaceAndFollowNoLink) {
  // Runs each tool over plain paths, links, paths that leave the workspace and missing arguments,
  // and compares the whole output, as the model acts on that wording.
  struct Case {
    std::string tool, args;
    bool error;
    std::string text;  // the whole output, or its start when it ends in "*"
  };
  // An absolute path is accepted when it lies within the workspace; /etc/passwd below shows the
  // refusal of one that does not.
  const std::string abs = ws_ + "/input/notes.txt";
  // The big file is read without an error, only shortened. Links are listed but not entered, even
  // in the middle of a path, and a write creates the folders it needs beneath output/.
  const Case cases[] = {
      {"read_file", R"({"path":"input/notes.txt"})", false, "hello\n"},
      {"read_file", R"({"path":")" + abs + R"("})", false, "hello\n"},
      {"read_file", R"({"path":"./input//notes.txt"})", false, "hello\n"},
      {"read_file", R"({"path":"input/link.txt"})", true,
       "input/link.txt is a link, and links are not followed"},
      {"read_file", R"({"path":"input/away/secret.txt"})", true,
       "input/away is a link, and links are not followed"},
      {"read_file", R"({"path":"/etc/passwd"})", true,
       "/etc/passwd is not in the workspace; paths are relative to it"},
      {"read_file", R"({"path":"input"})", true, "input is not a regular file"},
      {"read_file", R"({"path":"input/none.txt"})", true,
       "open input/none.txt: No such file or directory"},
      {"read_file", R"({"path":"input/big.txt"})", false,
       std::string(kReadCap, 'b') +
           "\n[input/big.txt has 262154 bytes; only the first 262144 are shown]"},
      {"list_files", R"({"path":"input"})", false,
       "input/away  (a link, not followed)\ninput/big.txt  262154 bytes\n"
       "input/link.txt  (a link, not followed)\ninput/notes.txt  6 bytes\n"},
      {"list_files", R"({"path":"input/away"})", true,
       "input/away is a link, and links are not followed"},
      {"write_file", R"({"path":"output/a/b.md","content":"new"})", false,
       "wrote output/a/b.md (3 bytes)"},
      {"write_file", R"({"path":"notes.md","content":"x"})", true,
       "write_file writes only beneath output/, and notes.md is not beneath it"},
      {"write_file", R"({"path":"output/../input/x","content":"x"})", true,
       "output/../input/x: \"..\" is not allowed; paths stay beneath the workspace"},
      {"write_file", R"({"path":"output/away/secret.txt","content":"x"})", true,
       "write away/secret.txt: away is a link or not a folder"},
      {"write_file", R"({"path":"output/x"})", true,
       "write_file needs \"path\" and \"content\", both texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    ToolOutput out = Call(c.tool, c.args);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.text, c.text);
  }
  // The messages alone would not prove where data went, so the files are checked too: the good
  // write arrived, the file outside is unchanged and nothing appeared in input/.
  EXPECT_EQ(dir_.Read("ws/output/a/b.md"), "new");
  EXPECT_EQ(dir_.Read("outside/secret.txt"), "not yours\n");
  EXPECT_FALSE(fs::exists(dir_ / "ws/input/x"));
}

}  // namespace
}  // namespace vesk::local
