#include "sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::local {
namespace {

constexpr size_t kOutputTail = 4096;

// The system folders a command sees, read-only. The top-level ones that are links on this
// machine (a merged /usr) are recreated as the same links.
constexpr const char* kSystemFolders[] = {"/usr",   "/bin",   "/sbin",   "/lib",
                                          "/lib32", "/lib64", "/libx32", "/etc"};

// The program and its arguments for `spec`: bubblewrap around /bin/sh, or /bin/sh alone.
std::vector<std::string> Argv(const Sandbox& sandbox, const CommandSpec& spec) {
  std::vector<std::string> argv;
  if (sandbox.enabled) {
    argv = {sandbox.bwrap,
            // A killed service takes its runs with it.
            "--die-with-parent",
            // Without capabilities (in a user namespace of its own, where there is one), a
            // command cannot remount the read-only folders or reach what needs privilege.
            "--cap-drop", "ALL",
            // Ending the sandbox's first process ends every process in it.
            "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
            // No terminal to push input into.
            "--new-session"};
    if (sandbox.user_namespace) argv.push_back("--unshare-user");
    if (!sandbox.network) argv.push_back("--unshare-net");
    for (const char* dir : kSystemFolders) {
      struct stat st;
      if (lstat(dir, &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlink(dir, target, sizeof target - 1);
        if (n <= 0) continue;
        argv.insert(argv.end(), {"--symlink", std::string(target, static_cast<size_t>(n)), dir});
      } else if (S_ISDIR(st.st_mode)) {
        argv.insert(argv.end(), {"--ro-bind", dir, dir});
      }
    }
    // Name resolution through a resolver whose file lives outside /etc (/run/...).
    if (char* real = realpath("/etc/resolv.conf", nullptr)) {
      std::string r = real;
      free(real);
      if (!r.starts_with("/etc/") && !r.starts_with("/usr/")) {
        argv.insert(argv.end(), {"--ro-bind", r, r});
      }
    }
    argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    if (!spec.workspace.empty()) {
      argv.insert(argv.end(),
                  {"--bind", spec.workspace, spec.workspace, "--chdir", spec.workspace});
    } else {
      argv.insert(argv.end(), {"--chdir", "/"});
    }
    argv.push_back("--");
  }
  argv.insert(argv.end(), {"/bin/sh", "-c", spec.command});
  return argv;
}

// A file named `name` that is executable, in one of the folders of PATH; empty if none.
std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

}  // namespace

Status Probe(Sandbox& sandbox) {
  sandbox.bwrap = FindProgram("bwrap");
  if (sandbox.bwrap.empty()) return Status::Other("bubblewrap (bwrap) is not installed");
  std::atomic<bool> stop = false;
  CommandSpec spec{"true", "", {"PATH=/usr/bin:/bin"}, {}};
  std::string said;
  for (bool user_namespace : {true, false}) {
    if (!user_namespace && geteuid() != 0) break;
    sandbox.user_namespace = user_namespace;
    spec.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    CommandResult r = RunCommand(sandbox, spec, stop);
    if (r.exit_code == 0) return Status();
    if (said.empty()) {
      said = r.output;
      while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
      if (r.timed_out) said = "it did not finish within 10 seconds";
      if (said.empty()) said = "exit code " + std::to_string(r.exit_code);
    }
  }
  return Status::Other(sandbox.bwrap + " cannot make a sandbox here: " + said);
}

CommandResult RunCommand(const Sandbox& sandbox, const CommandSpec& spec,
                         const std::atomic<bool>& stop) {
  CommandResult result;
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = Argv(sandbox, spec);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = spec.workspace.empty() ? "/" : spec.workspace.c_str();
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    result.exit_code = -1;
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Should the service die before bubblewrap takes over this duty, the command goes too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0 ||
        chdir(dir) != 0) {
      _exit(127);
    }
    close_range(3, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    result.exit_code = -1;
    result.output = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill below
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);

  auto collect = [&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
      result.output.append(buf, static_cast<size_t>(n));
      if (result.output.size() > 2 * kOutputTail) {
        result.output.erase(0, result.output.size() - kOutputTail);
      }
    }
  };
  int status = 0;
  for (;;) {
    if (stop.load()) result.stopped = true;
    if (std::chrono::steady_clock::now() >= spec.deadline) result.timed_out = true;
    if (result.stopped || result.timed_out) {
      // Killing bubblewrap kills the sandbox's first process, and with it the whole sandbox.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    poll(&p, 1, 100);
    collect();
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  collect();
  // Whatever the command left running in its group ends with it (in the sandbox, it ended
  // with the sandbox already).
  kill(-pid, SIGKILL);
  close(pipefd[0]);
  if (result.output.size() > kOutputTail) {
    result.output.erase(0, result.output.size() - kOutputTail);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace vesk::local
