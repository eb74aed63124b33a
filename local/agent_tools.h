// The tools a model may call during a run. Built in: list_files, read_file and write_file over
// the run's workspace, and run_command inside the run's sandbox; each is offered only when the
// definition names it. The definition's custom tools are reached by one POST of the call's
// arguments to the tool's address, with its secret as a bearer key. Paths resolve beneath the
// workspace one step at a time and no link is followed; write_file writes only under output/.
// Every failure becomes the tool's output with its error flag set, for the model to read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chat.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk::local {

// What run_command reports; the worker runs the command in the run's sandbox.
struct CommandOutcome {
  int exit_code = 0;
  std::string output;  // standard output and error, capped as setup output is
  bool timed_out = false;
  bool stopped = false;
};
using ToolCommand = std::function<CommandOutcome(const std::string& command)>;

// The largest part of a file that read_file returns.
inline constexpr size_t kReadCap = 256 * 1024;
// The largest reply of a custom tool.
inline constexpr size_t kCustomToolReplyCap = 256 * 1024;
// The most entries list_files returns.
inline constexpr size_t kListCap = 1000;

// Reads a secrets file: a JSON object from secret identifier to value, readable by its owner
// only. Fails with "secrets FILE: REASON" when it cannot be read or is not such an object, and
// "secrets FILE: mode 0644 lets others read it (chmod 600 FILE)" when it is open to others.
Status LoadSecrets(const std::string& path, std::map<std::string, std::string>& out);

// One tool's answer.
struct ToolOutput {
  std::string text;
  bool error = false;
  bool timed_out = false;  // the run's time ran out during the call
  bool stopped = false;    // the service is stopping
};

struct ToolboxSetup {
  const Definition* definition = nullptr;
  std::string workspace;                                        // holds input/ and output/
  const std::map<std::string, std::string>* secrets = nullptr;  // from --secrets
  ToolCommand run_command;
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;
};

class Toolbox {
 public:
  explicit Toolbox(ToolboxSetup setup);

  // The tools offered to the model, built-in ones first, in the definition's order.
  const json::List<chat::Tool>& Offered() const { return offered_; }
  // Names of the definition's tools that vesk-local does not have.
  const std::vector<std::string>& Unknown() const { return unknown_; }

  // Calls the tool `name` with `arguments`, the call's JSON object as text. A name that is not
  // offered, or arguments that are not a JSON object, give an error output.
  ToolOutput Call(const std::string& name, const std::string& arguments) const;

  // `text` with every secret value the run knows replaced by "[secret]": for everything that
  // reaches the log or the model.
  std::string Redact(std::string text) const;

 private:
  ToolOutput ListFiles(const json::Value::Object& args) const;
  ToolOutput ReadFile(const json::Value::Object& args) const;
  ToolOutput WriteFile(const json::Value::Object& args) const;
  ToolOutput RunCommand(const json::Value::Object& args) const;
  ToolOutput CallCustom(const CustomTool& tool, const std::string& arguments) const;

  ToolboxSetup setup_;
  json::List<chat::Tool> offered_;
  std::vector<std::string> unknown_;
  std::vector<std::string> builtin_;        // offered built-in tools
  std::vector<const CustomTool*> custom_;   // offered custom tools
  std::vector<std::string> secret_values_;  // longest first
};

}  // namespace vesk::local
