// The processes of a run: each setup command runs with /bin/sh inside a bubblewrap sandbox that
// sees the system folders read-only, the run's workspace writable, an empty /tmp and nothing
// else of this machine (no home folder, no data folder, no other run). The sandbox has its own
// PID namespace, so ending it ends every process the command started, whatever session or
// group they moved to, and it dies with the service.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "vesk/status.h"

namespace vesk::local {

struct Sandbox {
  bool enabled = true;  // false: commands run unconfined, in a process group of their own
  bool network = true;  // false: the sandbox has only a loopback interface of its own
  std::string bwrap;    // the bubblewrap program, found by Probe
  // Whether the sandbox has a user namespace of its own. Only root can do without one, and
  // then its commands run as root without capabilities.
  bool user_namespace = true;
};

// Finds bubblewrap on PATH and runs it once with the settings of a real run: with a user
// namespace, else (as root only) without one. Empty when runs can be sandboxed; else why not
// (no bubblewrap, no user namespaces, ...), with what bubblewrap said.
Status Probe(Sandbox& sandbox);

// The outcome of one shell command.
struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output and error together, the last 4 KiB
  bool timed_out = false;
  bool stopped = false;
};

// What a command runs in.
struct CommandSpec {
  std::string command;           // given to /bin/sh -c
  std::string workspace;         // the working folder, the only writable one in the sandbox
  std::vector<std::string> env;  // exactly the environment ("NAME=value")
  std::chrono::steady_clock::time_point deadline;
};

// Runs `spec.command` in `sandbox` and waits for it, killing it (and all it started) at the
// deadline or when `stop` turns true. Whatever the command left running ends when it returns.
// A failure to start gives exit code -1 with the reason as output.
CommandResult RunCommand(const Sandbox& sandbox, const CommandSpec& spec,
                         const std::atomic<bool>& stop);

}  // namespace vesk::local
