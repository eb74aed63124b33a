// Runs the built `vesk` (VESK_BIN) as a user would, in a clean environment: HOME and
// XDG_CONFIG_HOME point into a fresh temporary folder, VESK_API at the fake service (when one is
// given) and VESK_KEY is "test-key" unless the test says otherwise. Captures standard output,
// standard error and the exit status. Can interrupt the tool (SIGINT) after a delay or once the
// fake has received a given request, once or again and again until it ends. A tool still
// running after 20 seconds is killed, so a hung tool fails its test instead of hanging the
// suite.
//
//   FakeService fake;
//   Tool tool(&fake);
//   ToolResult r = tool.Run({"bases"});
//   EXPECT_EQ(r.out, "...");  EXPECT_EQ(r.status, 0);
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "temp_dir.h"

namespace vesk::test {

struct ToolResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; -1 when the tool died by a signal
  int signal = 0;   // the signal that ended it, if any
  bool timed_out = false;
  // From the interrupt to the tool's end; zero when no interrupt was sent.
  std::chrono::milliseconds after_interrupt{0};
};

// Raw request that triggers the interrupt.
struct RequestMatch {
  std::string method;
  std::string path;
};

class Tool {
 public:
  explicit Tool(const FakeService* fake = nullptr);

  // The fresh home folder; XDG_CONFIG_HOME is home() + "/.config".
  const TempDir& home() const { return home_; }
  std::string config_dir() const { return home_.path() + "/.config"; }
  // Writes the key file (config_dir()/vesk/key) with exactly these bytes.
  void WriteKeyFile(const std::string& contents) const;

  // Environment overrides: a value sets the variable, nullopt removes it.
  void Set(const std::string& name, std::optional<std::string> value) { env_[name] = value; }
  // The working folder of the tool (default: the home folder).
  void SetDir(std::string dir) { dir_ = std::move(dir); }
  // Send SIGINT this long after the start.
  void InterruptAfter(std::chrono::milliseconds d) { interrupt_after_ = d; }
  // Send SIGINT as soon as the fake has received this request.
  void InterruptOn(std::string method, std::string path) {
    interrupt_on_ = RequestMatch{std::move(method), std::move(path)};
  }

  // After the first interrupt, keep sending SIGINT about once a millisecond until the tool has
  // ended, so that one lands in every phase of its winding down, `exit` included.
  void KeepInterrupting() { keep_interrupting_ = true; }

  // Close the reading end of standard output at the start, as a reader that has gone away would:
  // the tool's writes to it then fail.
  void CloseOutput() { close_output_ = true; }

  // Caps the tool's address space (RLIMIT_AS), as a small machine would: allocations beyond it
  // fail. Not for sanitizer builds, whose shadow memory needs far more address space.
  void LimitAddressSpace(size_t bytes) { address_space_ = bytes; }

  ToolResult Run(const std::vector<std::string>& args) const;

 private:
  const FakeService* fake_;
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::string dir_;
  std::optional<std::chrono::milliseconds> interrupt_after_;
  std::optional<RequestMatch> interrupt_on_;
  bool close_output_ = false;
  bool keep_interrupting_ = false;
  size_t address_space_ = 0;  // 0: no cap
};

}  // namespace vesk::test
