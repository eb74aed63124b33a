/*
 * Starts the tool as a child process with its own environment, folder and pipes, and gathers its
 * output until both pipes close. One poll loop in the parent does all the work meanwhile: it
 * drains the pipes, sends the interrupts and enforces the time limit. The child is reaped after
 * that loop, which is why signals sent within it still reach the right process.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef VESK_BIN
#error "VESK_BIN must name the built tool"
#endif

namespace vesk::test {

namespace fs = std::filesystem;

namespace {
// Counted from just after the fork; reading goes on for at most about two seconds more once the
// tool has been killed.
constexpr auto kToolLimit = std::chrono::seconds(20);
}

// These are defaults in a map that Set can change before a run. `fake` is kept as a plain pointer,
// so it must outlive the runs of this object.
Tool::Tool(const FakeService* fake) : fake_(fake) {
  env_["HOME"] = home_.path();
  env_["XDG_CONFIG_HOME"] = config_dir();
  env_["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env_["VESK_KEY"] = "test-key";
  if (fake_) env_["VESK_API"] = fake_->URL();
  // Sanitizer settings pass through, so a sanitized build reports the same way in the child.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env_[name] = v;
  dir_ = home_.path();
}

void Tool::WriteKeyFile(const std::string& contents) const {
  home_.Write(".config/vesk/key", contents);
}

ToolResult Tool::Run(const std::vector<std::string>& args) const {
  ToolResult result;
  // envp and argv point into these strings, so both vectors must be complete before the pointers
  // are taken. All of it is built before the fork because the child may not allocate.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_)
    if (v) env_strings.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{VESK_BIN};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copies dup2 makes on 1 and 2
  // do not carry the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = "tool runner: pipe failed";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across exec, so without this reset a test runner that
    // ignores SIGINT would pass that on to the tool.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);  // as a shell would start it
    if (address_space_ > 0) {
      // Set in the child, so the cap holds for the tool and not for the test process.
      const rlimit cap{address_space_, address_space_};
      if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its writing ends, or the pipes would never report their end and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "tool runner: fork failed";
    return result;
  }

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<Clock::time_point> interrupted;
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  if (close_output_) {
    close(fds[0].fd);
    // poll skips negative descriptors, so -1 marks a stream as finished while the other one is
    // still read.
    fds[0].fd = -1;
    --open_fds;
  }
  char buf[65536];
  while (open_fds > 0) {
    // The tool's descriptors close only when its process is gone, after everything `exit` does.
    int n = poll(fds, 2, interrupted && keep_interrupting_ ? 1 : 10);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hangup also leads to a read, since bytes may still be waiting; the descriptor is closed
      // once read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
    auto now = Clock::now();
    if (!interrupted) {
      bool due = interrupt_after_ && now - start >= *interrupt_after_;
      // Asked with a zero wait on each pass, so that output keeps being drained until the request
      // arrives.
      if (interrupt_on_ && fake_ &&
          fake_->WaitFor(interrupt_on_->method, interrupt_on_->path, std::chrono::milliseconds(0)))
        due = true;
      if (due) {
        kill(pid, SIGINT);
        interrupted = now;
      }
    } else if (keep_interrupting_ && !killed) {
      kill(pid, SIGINT);  // not yet reaped, so the id still names the tool
    }
    // Something the tool started may keep the pipes open after the kill: stop reading then.
    if (killed && now - start >= kToolLimit + std::chrono::seconds(2)) break;
    if (!killed && now - start >= kToolLimit) {
      kill(pid, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
  }
  for (int fd : {fds[0].fd, fds[1].fd})
    if (fd >= 0) close(fd);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Taken after waitpid, so the time covers the tool's complete exit and not just the closing of
  // its pipes.
  if (interrupted)
    result.after_interrupt =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *interrupted);
  // Only one of the two fields is set; the other keeps its default, so a tool killed at the limit
  // has status -1 and signal SIGKILL.
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

}  // namespace vesk::test
