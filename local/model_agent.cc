/*
 * Drives one run's conversation with a chat-completions server. Settings are completed once at
 * start-up; after that a short-lived Conversation serves a single run. It keeps the whole exchange
 * in one request and sends all of it again on each turn, through Ask, which handles time limits
 * and retries, and then passes the calls of each reply to the Toolbox in order. Run and Ask share
 * out_: Ask records there why it gave up and returns nothing, and Run hands out_ back, so the
 * calls and tokens counted so far survive a failure.
 */
#include "model_agent.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "chat.h"
#include "outbound.h"
#include "text.h"

namespace vesk::local {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Retries come on top of the first try, so one request goes out at most 4 times. With the default
// retry_pause the waits between them are 500 ms, 1 s and 2 s.
constexpr int kRetries = 3;
// A tool's output in the log: enough to follow the run, never a whole file.
constexpr size_t kLogOutputCap = 4096;
// The model's text and a call's arguments in the log.
constexpr size_t kLogTextCap = 16384;
// The largest conversation sent: tool outputs and written files pile up in it.
constexpr size_t kConversationCap = size_t{32} << 20;
// The largest reply of the model server.
constexpr size_t kModelReplyCap = size_t{8} << 20;

// `s` cut to at most `cap` bytes at a character's start, with "…" when something was cut.
std::string Capped(std::string s, size_t cap) {
  if (s.size() <= cap) return s;
  // The string is longer than cap here, so s[n] exists. A byte of the form 10xxxxxx continues a
  // UTF-8 character, so the cut moves back to the byte that starts it: with cap 4, "abc€" has such
  // a byte at index 4 and its start at 3, which gives "abc…". The mark comes on top of cap.
  size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s + "…";
}

json::Value Text(std::string s) { return json::Value(std::move(s)); }

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The system note on the workspace and the limits, after the function's own system prompt.
std::string WorkspaceNote(const ModelTask& task, int max_calls) {
  // The 256 KiB are spelled out in this text while the tools cut at kReadCap, so a change of that
  // constant needs a change here too.
  std::string note =
      "You work in a workspace folder. The run's input files are in input/. Write the files you "
      "produce beneath output/: only those are kept, and write_file writes nowhere else. Give "
      "paths relative to the workspace, such as input/notes.txt. Limits: the run ends after " +
      Plural(task.timeout_minutes, "minute", "minutes") + " in all and after " +
      Plural(max_calls, "model call", "model calls") +
      "; read_file returns at most the first 256 KiB of a file.";
  const auto& manifest = task.definition->OutputManifest;
  if (!manifest.empty()) {
    note += " The output folder should hold:";
    // Entries are parted by semicolons and a description goes in brackets: a.md described as
    // "notes", then b.csv, reads "should hold: a.md (notes); b.csv."
    for (size_t i = 0; i < manifest.size(); i++) {
      const ManifestEntry& e = manifest.items[i];
      note += std::string(i ? ";" : "") + " " + e.Path;
      if (!e.Description.empty()) note += " (" + e.Description + ")";
    }
    note += ".";
  }
  return note;
}

chat::Message Say(std::string role, std::string content) {
  chat::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// The arguments of a call as JSON text: the text the protocol prescribes, or the object a
// server sent in its place.
std::string ArgumentsText(const json::Value& v) {
  // The text is passed on as it stands, even when it is not valid JSON: the tools answer that with
  // an error the model can react to.
  if (v.is_string()) return v.str();
  if (v.is_null()) return "";
  return json::Marshal(v);
}

// One run's conversation with the model.
class Conversation {
 public:
  // The settings, the task and the sink are kept as references, so they must outlive the
  // conversation; RunModelAgent ensures it by finishing the run within one expression.
  Conversation(const ModelSettings& settings, const ModelTask& task, const EventSink& emit)
      : settings_(settings),
        task_(task),
        emit_(emit),
        tools_({task.definition, task.workspace, &settings.secrets, task.run_command, task.deadline,
                task.stop}) {}

  ModelOutcome Run() {
    // A tool the definition names but the Toolbox lacks does not fail the run; it is left out of
    // the offer and reported once, before the first request.
    if (!tools_.Unknown().empty()) {
      std::string names;
      for (const std::string& n : tools_.Unknown()) names += (names.empty() ? "" : ", ") + n;
      emit_("notice",
            {{"text", Text("not offered to the model, as vesk-local has no such tool: " + names)}});
    }
    chat::Request req;
    req.Model = settings_.model;
    req.Tools = tools_.Offered();
    req.Messages = json::List<chat::Message>::Of({});
    // An alias into the request: whatever is appended here is part of the next body that is
    // marshalled.
    auto& messages = req.Messages.items;
    if (!task_.definition->SystemPrompt.empty()) {
      messages.push_back(Say("system", task_.definition->SystemPrompt));
    }
    messages.push_back(Say("system", WorkspaceNote(task_, settings_.max_calls)));
    messages.push_back(Say("user", task_.prompt));

    for (;;) {
      // Checked before a request goes out, so the tools called by the last permitted reply have
      // already run when the run fails here.
      if (out_.usage.Calls >= settings_.max_calls) {
        return Fail("agent", "the model made " + Plural(out_.usage.Calls, "call", "calls") +
                                 " without a final answer, the most a run may make");
      }
      std::string body = json::Marshal(req);
      // Measured on the exact bytes to be sent, since each body repeats all earlier turns and
      // grows with them.
      if (body.size() > kConversationCap) {
        return Fail("agent", "the conversation outgrew " + std::to_string(kConversationCap >> 20) +
                                 " MiB after " + Plural(out_.usage.Calls, "call", "calls"));
      }
      std::optional<chat::Reply> reply = Ask(body);
      if (!reply) return out_;
      // Counts replies that could be read, not attempts: two retries followed by a good reply make
      // one call.
      out_.usage.Calls++;
      if (reply->Usage) {
        out_.usage.InputTokens += reply->Usage->PromptTokens;
        out_.usage.OutputTokens += reply->Usage->CompletionTokens;
        if (reply->Usage->PromptTokensDetails) {
          out_.usage.CacheReadTokens += reply->Usage->PromptTokensDetails->CachedTokens;
        }
      }
      // ReadReply has already refused a reply without a choice or without a message, so both are
      // there. The reference points into reply, which lives until the end of this turn.
      const chat::ReplyMessage& said = *reply->Choices.items[0].Message;
      const std::string& text = said.Content.str();
      // Redaction comes before the cut; the other way round, a secret straddling the cap would
      // leave a piece that no longer matches.
      if (!TrimUnicodeSpace(text).empty())
        emit_("text", {{"text", Text(Capped(tools_.Redact(text), kLogTextCap))}});
      // The outcome starts out as kAnswered, so returning it untouched is what marks success.
      if (said.ToolCalls.empty()) return out_;

      // The assistant's turn and the results are gathered apart and appended together after the
      // loop, because the protocol wants the message with the calls ahead of the tool messages
      // that answer them.
      chat::Message turn;
      turn.Role = "assistant";
      if (said.Content.is_string()) turn.Content = text;
      turn.ToolCalls = json::List<chat::ToolCall>::Of({});
      std::vector<chat::Message> answers;
      for (const chat::ReplyToolCall& call : said.ToolCalls) {
        // A result is tied to its call by identifier, so a call without one gets one unique in the
        // conversation: the first call of the second reply becomes call_2_1.
        std::string id = call.ID.empty() ? "call_" + std::to_string(out_.usage.Calls) + "_" +
                                               std::to_string(answers.size() + 1)
                                         : call.ID;
        std::string args = ArgumentsText(call.Function.Arguments);
        const std::string& name = call.Function.Name;
        emit_("tool_call", {{"name", Text(name)},
                            {"arguments", Text(Capped(tools_.Redact(args), kLogTextCap))}});
        ToolOutput result = tools_.Call(name, args);
        if (result.stopped) return End(ModelOutcome::End::kStopped);
        if (result.timed_out) return End(ModelOutcome::End::kTimedOut);
        // The same redacted output serves the log and the model, but only the log's copy is cut to
        // kLogOutputCap.
        std::string output = tools_.Redact(std::move(result.text));
        emit_("tool_output", {{"name", Text(name)},
                              {"output", Text(Capped(output, kLogOutputCap))},
                              {"error", json::Value(result.error)}});
        chat::Message answer = Say("tool", result.error ? "error: " + output : output);
        answer.ToolCallID = id;
        answers.push_back(std::move(answer));
        turn.ToolCalls.items.push_back({id, "function", {name, args}});
      }
      messages.push_back(std::move(turn));
      for (chat::Message& m : answers) messages.push_back(std::move(m));
    }
  }

 private:
  // Sets the shared outcome as well as returning it, so Ask can ignore the result and just return
  // nothing.
  ModelOutcome Fail(std::string code, std::string detail) {
    out_.end = ModelOutcome::End::kFailed;
    out_.failure = std::move(code);
    out_.detail = tools_.Redact(std::move(detail));
    return out_;
  }
  ModelOutcome End(ModelOutcome::End end) {
    out_.end = end;
    return out_;
  }
  bool Stopped() const { return task_.stop && task_.stop->load(); }

  // Sends one request, retrying what may pass (429, 5xx, a call that outlived its own limit).
  // The reply, or nothing with the outcome set.
  std::optional<chat::Reply> Ask(const std::string& body) {
    OutboundRequest req;
    req.url = settings_.url + "/chat/completions";
    req.body = body;
    if (!settings_.key.empty())
      req.headers.emplace_back("Authorization", "Bearer " + settings_.key);
    req.max_reply = kModelReplyCap;
    req.cancel = task_.stop;
    for (int retries = 0;; retries++) {
      // Worked out anew for each try, as earlier tries and pauses have used up time. Less than a
      // millisecond rounds down to 0 and counts as the deadline.
      milliseconds left = std::chrono::duration_cast<milliseconds>(task_.deadline - Clock::now());
      if (left.count() <= 0) return Ended(ModelOutcome::End::kTimedOut);
      milliseconds limit = settings_.call_limit;
      req.timeout = std::min(left, limit);
      OutboundReply reply = Post(req);
      // Looked at before the reply, so that a call cut short by a stop is not taken for a failure
      // of the server.
      if (Stopped()) return Ended(ModelOutcome::End::kStopped);

      std::string transient;
      if (reply.timed_out) {
        // The smaller of the two limits was the one that ran out. With 120 s left and a call limit
        // of 300 s it was the run's own time, so a retry is pointless; with 400 s left it was the
        // call's limit, and another try may follow.
        if (left <= limit) return Ended(ModelOutcome::End::kTimedOut);
        transient = "the model server did not answer within " +
                    std::to_string(settings_.call_limit.count()) + " seconds";
      } else if (!reply.error.empty()) {
        // A status means that the server answered, but its reply was not taken whole.
        Fail("model", reply.status != 0
                          ? "the model server's reply could not be taken: " + reply.error
                          : "the model server at " + settings_.url +
                                " could not be reached: " + reply.error);
        return std::nullopt;
      } else if (reply.status == 429 || reply.status >= 500) {
        transient = "the model server answered " + std::to_string(reply.status) + ": " +
                    chat::RefusalText(reply.body);
      } else if (reply.status < 200 || reply.status > 299) {
        Fail("model", "the model server answered " + std::to_string(reply.status) + ": " +
                          chat::RefusalText(reply.body));
        return std::nullopt;
      } else {
        chat::Reply read;
        if (Status s = chat::ReadReply(reply.body, read); !s.ok()) {
          Fail("model", "the model server's reply cannot be read: " + s.message());
          return std::nullopt;
        }
        return read;
      }

      // Comes before the "retry" event, so the last failure is told in the outcome only and a
      // request that fails for good logs three such events.
      if (retries == kRetries) {
        Fail("model", "the model server failed " + std::to_string(kRetries + 1) +
                          " times in a row; the last time " + transient);
        return std::nullopt;
      }
      emit_("retry", {{"error", Text(tools_.Redact(transient))}});
      // The pause doubles with each retry, and ends early at the deadline or a stop.
      auto until = std::min(Clock::now() + settings_.retry_pause * (1 << retries), task_.deadline);
      // Sleeps in slices of at most 50 ms so that a stop is noticed soon. When the deadline cut
      // the pause short, the next round finds no time left and ends the run as timed out.
      while (Clock::now() < until && !Stopped()) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(milliseconds(50), until - Clock::now()));
      }
      if (Stopped()) return Ended(ModelOutcome::End::kStopped);
    }
  }

  std::nullopt_t Ended(ModelOutcome::End end) {
    out_.end = end;
    return std::nullopt;
  }

  const ModelSettings& settings_;
  const ModelTask& task_;
  const EventSink& emit_;
  Toolbox tools_;
  ModelOutcome out_;
};

}  // namespace

Status PrepareModel(ModelSettings& settings) {
  if (!settings.url.empty()) {
    // Only the scheme is checked and nothing is contacted, so a server that is down shows up
    // later, in a run.
    if (!settings.url.starts_with("http://") && !settings.url.starts_with("https://")) {
      return Status::Other("--model-url " + settings.url + ": not an http or https address");
    }
    while (settings.url.ends_with("/")) settings.url.pop_back();
  }
  // An empty variable leaves the key empty, and Ask then sends no Authorization header.
  if (const char* key = getenv("VESK_LOCAL_MODEL_KEY")) settings.key = key;
  if (!settings.secrets_file.empty()) return LoadSecrets(settings.secrets_file, settings.secrets);
  return Status();
}

ModelOutcome RunModelAgent(const ModelSettings& settings, const ModelTask& task,
                           const EventSink& emit) {
  return Conversation(settings, task, emit).Run();
}

}  // namespace vesk::local
