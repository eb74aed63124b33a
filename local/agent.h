// The built-in local agent. No model is available on this machine, so the agent answers every
// prompt the same way for the same inputs: it lists the input folder, reads each file's size,
// lines and words, and writes "answer.md" with the prompt and that summary into the output
// folder (or the file the output manifest names first), reporting each step as a log event.
// Its walk of the input folder follows no link, holds a fixed number of descriptors, stops at
// a depth limit and, like its reading of the files, at the run's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "vesk/json.h"
#include "vesk/status.h"

namespace vesk::local {

// Receives one log event: its kind and its other members.
using EventSink = std::function<void(const std::string& kind, json::Value::Object fields)>;

struct AgentTask {
  std::string prompt;
  std::string system_prompt;
  std::string input_dir;
  std::string output_dir;
  // Where the answer goes, relative to the output folder: the output manifest's first entry
  // when that names a file by a safe relative path, else "answer.md" (see AnswerPath).
  std::string answer_path = "answer.md";
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The answer's file for an output manifest's first path: that path when it is relative, names
// a file (no trailing "/") and has only plain steps of letters, digits, ".", "-" and "_" (no
// "." or ".." step); otherwise "answer.md".
std::string AnswerPath(std::string_view manifest_path);

struct AgentResult {
  int64_t calls = 0;          // turns the agent took
  int64_t input_tokens = 0;   // words it read (prompts and tool outputs)
  int64_t output_tokens = 0;  // words it wrote
  Status err;
  bool timed_out = false;  // the deadline came first (err says so too)
};

AgentResult RunAgent(const AgentTask& task, const EventSink& emit);

// Whitespace-separated words in `text`: the agent's measure of tokens.
int64_t CountWords(std::string_view text);

}  // namespace vesk::local
