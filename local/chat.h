// The chat-completions protocol that model servers speak (llama.cpp's server, vLLM, Ollama and
// hosted ones alike): the request vesk-local sends to URL/chat/completions and the parts of the
// reply it reads. The records declare their JSON form once, as the service's other records do.
// The reply is read leniently where servers differ (text or object arguments, text or null
// content); anything the loop cannot use is reported by ReadReply, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/json.h"
#include "vesk/status.h"

namespace vesk::local::chat {

using json::kOmit;

// A call of one tool, as the model made it and as it is sent back in the conversation.
struct FunctionCall {
  std::string Name;
  std::string Arguments;  // a JSON object, as text

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    v("arguments", self.Arguments);
  }
};

struct ToolCall {
  std::string ID;
  std::string Type = "function";
  FunctionCall Function;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("type", self.Type);
    v("function", self.Function);
  }
};

// One message of the conversation: "system", "user", "assistant" or "tool".
struct Message {
  std::string Role;
  std::optional<std::string> Content;  // null for an assistant's message that only calls tools
  json::List<ToolCall> ToolCalls;      // the assistant's calls
  std::string ToolCallID;              // the call a "tool" message answers

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("role", self.Role);
    v("content", self.Content);
    v("tool_calls", self.ToolCalls, kOmit);
    v("tool_call_id", self.ToolCallID, kOmit);
  }
};

// A tool offered to the model; `Parameters` is a JSON Schema, passed through as written.
struct FunctionSpec {
  std::string Name;
  std::string Description;
  json::RawJSON Parameters;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    v("description", self.Description);
    v("parameters", self.Parameters);
  }
};

struct Tool {
  std::string Type = "function";
  FunctionSpec Function;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("type", self.Type);
    v("function", self.Function);
  }
};

// The body of POST URL/chat/completions. No tools at all leaves "tools" out: some servers
// refuse an empty list.
struct Request {
  std::string Model;
  json::List<Message> Messages;
  json::List<Tool> Tools;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("model", self.Model, kOmit);
    v("messages", self.Messages);
    v("tools", self.Tools, kOmit);
  }
};

// The reply, as far as the loop reads it.

struct ReplyFunctionCall {
  std::string Name;
  json::Value Arguments;  // text by the protocol; some servers send the object itself

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    v("arguments", self.Arguments);
  }
};

struct ReplyToolCall {
  std::string ID;
  ReplyFunctionCall Function;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("function", self.Function);
  }
};

struct ReplyMessage {
  json::Value Content;  // text, or null
  json::List<ReplyToolCall> ToolCalls;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("content", self.Content);
    v("tool_calls", self.ToolCalls);
  }
};

struct Choice {
  std::optional<ReplyMessage> Message;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("message", self.Message);
  }
};

struct PromptDetails {
  int64_t CachedTokens = 0;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("cached_tokens", self.CachedTokens);
  }
};

struct ReplyUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  std::optional<PromptDetails> PromptTokensDetails;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("prompt_tokens", self.PromptTokens);
    v("completion_tokens", self.CompletionTokens);
    v("prompt_tokens_details", self.PromptTokensDetails);
  }
};

struct Reply {
  json::List<Choice> Choices;
  std::optional<ReplyUsage> Usage;  // absent when the server does not report it

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("choices", self.Choices);
    v("usage", self.Usage);
  }
};

// Reads a reply body. Fails with the JSON reader's error when it is not JSON or a member has the
// wrong kind, with "the reply holds no choice" when it has none, and with "the reply's choice
// holds no message" when its first choice has no message.
Status ReadReply(std::string_view body, Reply& out);

// The text a server gave as the reason of a refusal: "error.message" or "error" of a JSON body,
// else the body itself, on one line and at most 160 bytes.
std::string RefusalText(std::string_view body);

}  // namespace vesk::local::chat
