// A run answered by a model: the loop that drives a chat-completions server (the user's own,
// named by --model-url) with the function's system prompt, a note on the workspace and the run's
// prompt, offers it the tools the definition names, runs the tools it calls and sends back their
// output, until it answers without calling a tool. What the model says and does is logged as
// "text", "tool_call", "tool_output" and "retry" events. The run's time limit covers the whole
// loop: every call to the server or a tool gets only the time that remains.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "agent.h"
#include "agent_tools.h"
#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk::local {

// Where runs find their model. Without a URL the built-in agent answers.
struct ModelSettings {
  std::string url;           // the server's base; requests go to URL/chat/completions
  std::string model;         // "model" of each request; left out when empty
  std::string key;           // bearer key for the server, from VESK_LOCAL_MODEL_KEY
  std::string secrets_file;  // --secrets: identifier → value, for custom tools' secret_id
  std::map<std::string, std::string> secrets;
  int max_calls = 50;                          // model calls a run may make
  std::chrono::milliseconds retry_pause{500};  // before the first retry; doubles each time
  std::chrono::seconds call_limit{300};        // one call's longest wait, within the run's time

  bool enabled() const { return !url.empty(); }
};

// Completes the settings from the command line: checks the URL, takes the key from
// VESK_LOCAL_MODEL_KEY and loads the secrets file. Fails with "--model-url URL: not an http or
// https address" or LoadSecrets's errors.
Status PrepareModel(ModelSettings& settings);

struct ModelTask {
  const Definition* definition = nullptr;
  std::string prompt;
  std::string workspace;  // holds input/ and output/
  std::chrono::steady_clock::time_point deadline;
  int64_t timeout_minutes = 0;  // the limit as the definition states it, for the model's note
  const std::atomic<bool>* stop = nullptr;
  ToolCommand run_command;  // runs a command in the run's sandbox, under its limits
};

struct ModelOutcome {
  enum class End { kAnswered, kFailed, kTimedOut, kStopped };
  End end = End::kAnswered;
  std::string failure;        // kFailed: the run's failure code ("model" or "agent") ...
  std::string detail;         // ... and its detail
  struct Usage::Model usage;  // calls made; tokens as the server reported them
};

// Runs the loop for one run, logging through `emit`. Ends kAnswered when the model answers
// without tool calls; kTimedOut at the deadline; kStopped when `stop` turns true; kFailed
// with "agent" when the model made max_calls calls without a final answer, and with "model" when
// the server refuses, cannot be reached, keeps failing after 3 retries, or sends a reply that
// cannot be read.
ModelOutcome RunModelAgent(const ModelSettings& settings, const ModelTask& task,
                           const EventSink& emit);

}  // namespace vesk::local
