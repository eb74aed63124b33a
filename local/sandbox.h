// The processes of a run: each setup command runs with /bin/sh inside a bubblewrap sandbox that
// sees the system folders read-only, the run's workspace writable, a /tmp of its own and
// nothing else of this machine (no home folder, no data folder, no other run). The sandbox has
// its own PID namespace, so ending it ends every process the command started, whatever session
// or group they moved to, and it dies with the service.
//
// Nothing a function defines is read outside the sandbox: bubblewrap starts with a fixed
// environment in a fixed folder and reads its arguments from a descriptor, and the run's
// variables are set only for the command inside. A service running as root runs its commands
// under an unprivileged identity of their own, never as root; commands have no capabilities
// and cannot gain privileges. Memory and processes are bounded by a control group per run
// where the service can make one, else by resource limits; the workspace and /tmp together by
// a watch on their size, a cap on the size of any one file and a /tmp of bounded size. The
// network is one of the sandbox's own behind slirp4netns, which reaches other machines but not
// this one's loopback interface; or none; or the host's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vesk/status.h"

namespace vesk::local {

enum class Network {
  kOwn,   // an interface of the sandbox's own through slirp4netns, the host's loopback out of reach
  kNone,  // only a loopback interface of the sandbox's own
  kHost,  // the host's interfaces, its loopback included
};

// The bounds of one run. Each has a flag of vesk-local.
struct RunLimits {
  int64_t memory = int64_t{2} << 30;        // bytes, swap included
  int64_t processes = 256;                  // processes and threads at one time
  int64_t disk = int64_t{4} << 30;          // bytes of the workspace and /tmp together
  int64_t output_bytes = int64_t{1} << 30;  // bytes of the output folder's files
  int64_t output_files = 100000;            // files in the output folder
};

struct Sandbox {
  bool enabled = true;  // false: commands run unconfined, in a process group of their own
  Network network = Network::kOwn;
  std::string bwrap;    // the bubblewrap program, found by Probe
  std::string slirp;    // slirp4netns, found by Probe when the network is kOwn
  std::string setpriv;  // setpriv, found by Probe when the service runs as root
  RunLimits limits;
};

// Finds bubblewrap (and slirp4netns for a network of the sandbox's own) on PATH and runs one
// command with the settings of a real run. Empty when runs can be sandboxed; else why not (no
// bubblewrap, no slirp4netns, no user namespaces, ...), with what the program said.
Status Probe(Sandbox& sandbox);

// Finds slirp4netns when the sandbox is to have a network of its own; empty when it need not or
// can; else a message that says so and names the flags that do without it.
Status ProbeNetwork(Sandbox& sandbox);

// What confines the commands of one run beyond the sandbox: an identity of their own when the
// service runs as root, and the bounds of their resources. Made when the run starts, undone
// (the control group and what is left in it removed, the identity freed) when it goes.
class RunConfinement {
 public:
  RunConfinement(const Sandbox& sandbox, const std::string& run);
  ~RunConfinement();
  RunConfinement(const RunConfinement&) = delete;
  RunConfinement& operator=(const RunConfinement&) = delete;

  // The owner the workspace is given to; own_identity() false when commands keep the service's.
  bool own_identity() const { return slot_ >= 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const RunLimits& limits() const { return limits_; }
  // Which limits hold and how, in a sentence for the run's log.
  std::string Describe() const;
  // The limit a command ran into ("memory limit of 2.1 GB reached", ...), else "".
  std::string Exceeded() const;

 private:
  friend struct CommandRunner;
  RunLimits limits_;
  int slot_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<class RunGroup> group_;
};

// The outcome of one shell command.
struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output and error together, the last 4 KiB
  bool timed_out = false;
  bool stopped = false;
  std::string limit;  // a limit that ended the command, "disk limit of 4.3 GB reached"
};

// What a command runs in.
struct CommandSpec {
  std::string command;           // given to /bin/sh -c
  std::string workspace;         // the working folder, the only writable one in the sandbox
  std::vector<std::string> env;  // exactly the environment of the command ("NAME=value")
  std::chrono::steady_clock::time_point deadline;
  const RunConfinement* confinement = nullptr;  // none: only the sandbox
};

// Runs `spec.command` in `sandbox` and waits for it, killing it (and all it started) at the
// deadline, when `stop` turns true or when the workspace outgrows the disk limit. Whatever the
// command left running ends when it returns. A failure to start gives exit code -1 with the
// reason as output.
CommandResult RunCommand(const Sandbox& sandbox, const CommandSpec& spec,
                         const std::atomic<bool>& stop);

}  // namespace vesk::local
