#include "sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "cgroup.h"
#include "file.h"
#include "pack.h"
#include "walk.h"

namespace vesk::local {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kOutputTail = 4096;

// A service running as root runs the commands of each run under an identity of its own from
// this range: uid and gid kRunIdentityBase + slot, a slot per run under way.
constexpr uid_t kRunIdentityBase = 2000000000;
constexpr int kRunIdentitySlots = 128;  // more than runs can be under way at once

std::mutex slots_mu;
bool slots_taken[kRunIdentitySlots] = {};

// The only environment of the programs the service starts around a command (bubblewrap,
// slirp4netns): nothing of the run, nothing of the service's own environment.
const char* const kFixedEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                         nullptr};

// The system folders a command sees, read-only. The top-level ones that are links on this
// machine (a merged /usr) are recreated as the same links.
constexpr const char* kSystemFolders[] = {"/usr",   "/bin",   "/sbin",   "/lib",
                                          "/lib32", "/lib64", "/libx32", "/etc"};

// Descriptors as bubblewrap's child finds them.
enum : int { kArgsFd = 3, kInfoFd, kBlockFd, kEnvFd, kResolverFd, kFirstFreeFd };

// Where the run's variables are inside the sandbox, and the shell that takes them on: it reads
// them, closes every descriptor but the standard three and becomes the command's shell.
constexpr const char* kEnvFile = "/run/vesk/environment";
constexpr const char* kEnter =
    ". /run/vesk/environment && exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && exec /bin/sh -c \"$1\"";

// The run's variables as shell assignments: "export NAME='value'" lines, a quote in a value
// written as '\''. Names that are not shell names are left out.
std::string EnvScript(const std::vector<std::string>& env) {
  std::string out;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string_view name(e.data(), eq);
    bool plain = !(name[0] >= '0' && name[0] <= '9');
    for (char c : name) {
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_');
    }
    if (!plain) continue;
    out += "export ";
    out += name;
    out += "='";
    for (char c : std::string_view(e).substr(eq + 1)) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += "'\n";
  }
  return out;
}

// A file in memory with `data`, positioned at its start; -1 on failure.
int MemoryFile(const char* name, const std::string& data) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (!WriteAll(fd, data, "").ok() || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// bubblewrap's options for `spec`, read by it from a descriptor, not from its command line:
// the run's variables are no business of anyone who lists processes.
std::vector<std::string> BwrapArgs(const Sandbox& sandbox, const CommandSpec& spec,
                                   const std::string& resolver, bool own_identity) {
  std::vector<std::string> a = {// A killed service takes its runs with it.
                                "--die-with-parent", "--cap-drop", "ALL"};
  if (own_identity) {
    // bubblewrap runs as root and builds the sandbox without a user namespace; setpriv, inside,
    // then turns to the run's identity, with these capabilities only, and drops them all.
    a.insert(a.end(),
             {"--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID", "--cap-add", "CAP_SETPCAP"});
  } else {
    // A user namespace of its own, which commands cannot nest, and no capabilities in it: a
    // command cannot remount the read-only folders or reach what needs privilege.
    a.insert(a.end(), {"--unshare-user", "--disable-userns"});
  }
  a.insert(a.end(), {// Ending the sandbox's first process ends every process in it.
                     "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
                     // No terminal to push input into.
                     "--new-session"});
  if (sandbox.network != Network::kHost) a.push_back("--unshare-net");
  for (const char* dir : kSystemFolders) {
    struct stat st;
    if (lstat(dir, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(dir, target, sizeof target - 1);
      if (n <= 0) continue;
      a.insert(a.end(), {"--symlink", std::string(target, static_cast<size_t>(n)), dir});
    } else if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", dir, dir});
    }
  }
  // Name resolution through a resolver whose file lives outside /etc (/run/...).
  if (!resolver.starts_with("/etc/") && !resolver.starts_with("/usr/") && !resolver.empty()) {
    a.insert(a.end(), {"--ro-bind", resolver, resolver});
  }
  // Behind slirp4netns, names are resolved by its forwarder.
  if (sandbox.network == Network::kOwn && !resolver.empty()) {
    a.insert(a.end(), {"--ro-bind-data", std::to_string(kResolverFd), resolver});
  }
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev"});
  if (spec.confinement && spec.confinement->limits().disk > 0) {
    a.insert(a.end(), {"--size", std::to_string(spec.confinement->limits().disk)});
  }
  a.insert(a.end(), {"--perms", "1777", "--tmpfs", "/tmp"});
  if (!spec.workspace.empty()) {
    // The folders on the way to the workspace, which bubblewrap would make for root alone.
    for (size_t slash = spec.workspace.find('/', 1); slash != std::string::npos;
         slash = spec.workspace.find('/', slash + 1)) {
      std::string up = spec.workspace.substr(0, slash);
      bool system = false;
      for (const char* dir : kSystemFolders) {
        system = system || up == dir || up.starts_with(std::string(dir) + "/");
      }
      if (!system) a.insert(a.end(), {"--perms", "0755", "--dir", up});
    }
    a.insert(a.end(), {"--bind", spec.workspace, spec.workspace, "--chdir", spec.workspace});
  } else {
    a.insert(a.end(), {"--chdir", "/"});
  }
  // The run's variables wait in a file for the shell that starts the command: no program before
  // it (setpriv included) sees them.
  a.insert(a.end(), {"--perms", "0444", "--ro-bind-data", std::to_string(kEnvFd), kEnvFile,
                     "--clearenv", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin"});
  a.insert(a.end(), {"--info-fd", std::to_string(kInfoFd)});
  if (sandbox.network == Network::kOwn) {
    a.insert(a.end(), {"--block-fd", std::to_string(kBlockFd)});
  }
  return a;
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

// Writes `text` to standard error and ends the child: for failures between fork and exec.
[[noreturn]] void ChildFail(const char* text) {
  ssize_t ignored = write(2, text, strlen(text));
  (void)ignored;
  _exit(127);
}

// Moves descriptors to fixed numbers in a child: `from[i]` becomes `i + kArgsFd` (-1: none).
// Only async-signal-safe calls.
void PlaceDescriptors(const int* from, int n) {
  int high[8];
  for (int i = 0; i < n; i++) {
    high[i] = from[i] < 0 ? -1 : fcntl(from[i], F_DUPFD, 100);
    if (from[i] >= 0 && high[i] < 0) ChildFail("vesk-local: dup failed\n");
  }
  for (int i = 0; i < n; i++) {
    if (high[i] >= 0 && dup2(high[i], kArgsFd + i) < 0) ChildFail("vesk-local: dup2 failed\n");
  }
}

// In a child: takes on the run's group and limits and gives up gaining privileges.
void ConfineChild(const std::vector<int>& join, const struct rlimit* limits, const int* which,
                  int nlimits) {
  for (int fd : join) {
    if (write(fd, "0", 1) != 1) ChildFail("vesk-local: cannot enter the run's control group\n");
  }
  for (int i = 0; i < nlimits; i++) {
    if (setrlimit(which[i], &limits[i]) != 0) ChildFail("vesk-local: setrlimit failed\n");
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail("vesk-local: no_new_privs failed\n");
}

// The pid after "child-pid" in what bubblewrap wrote to its info descriptor; 0 when not yet.
pid_t ChildPid(const std::string& info) {
  size_t k = info.find("\"child-pid\"");
  if (k == std::string::npos || info.find('}', k) == std::string::npos) return 0;
  size_t colon = info.find(':', k);
  if (colon == std::string::npos) return 0;
  size_t d = info.find_first_of("0123456789", colon);
  size_t e = d == std::string::npos ? d : info.find_first_not_of("0123456789", d);
  if (d == std::string::npos || e == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(info.substr(d, e - d).c_str()));
}

void WaitOrKill(pid_t pid, std::chrono::milliseconds grace) {
  for (auto end = Clock::now() + grace; Clock::now() < end;) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(5000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

RunConfinement::RunConfinement(const Sandbox& sandbox, const std::string& run)
    : limits_(sandbox.limits) {
  if (sandbox.enabled && geteuid() == 0) {
    std::lock_guard lock(slots_mu);
    for (int i = 0; i < kRunIdentitySlots; i++) {
      if (!slots_taken[i]) {
        slots_taken[i] = true;
        slot_ = i;
        break;
      }
    }
    if (slot_ >= 0) {
      uid_ = kRunIdentityBase + static_cast<uid_t>(slot_);
      gid_ = kRunIdentityBase + static_cast<gid_t>(slot_);
    }
  } else {
    uid_ = geteuid();
    gid_ = getegid();
  }
  group_ = RunGroup::Create(run, limits_.memory, limits_.processes);
}

RunConfinement::~RunConfinement() {
  group_.reset();
  if (slot_ >= 0) {
    std::lock_guard lock(slots_mu);
    slots_taken[slot_] = false;
  }
}

std::string RunConfinement::Describe() const {
  const bool mem = group_ && group_->limits_memory(), pids = group_ && group_->limits_processes();
  std::string memory = "memory " + HumanBytes(limits_.memory) +
                       (mem ? " (control group)" : " per process (resource limit)");
  std::string processes = pids ? std::to_string(limits_.processes) + " processes (control group)"
                          : own_identity()
                              ? std::to_string(limits_.processes) + " processes (resource limit)"
                              : "processes not limited (no control group here)";
  return "Limits of this run: " + memory + "; " + processes + "; disk " + HumanBytes(limits_.disk) +
         " for the workspace and /tmp together; output " + HumanBytes(limits_.output_bytes) +
         " in at most " + std::to_string(limits_.output_files) + " files.";
}

std::string RunConfinement::Exceeded() const { return group_ ? group_->Exceeded() : ""; }

struct CommandRunner {
  static CommandResult Run(const Sandbox& sandbox, const CommandSpec& spec,
                           const std::atomic<bool>& stop);
};

CommandResult RunCommand(const Sandbox& sandbox, const CommandSpec& spec,
                         const std::atomic<bool>& stop) {
  return CommandRunner::Run(sandbox, spec, stop);
}

CommandResult CommandRunner::Run(const Sandbox& sandbox, const CommandSpec& spec,
                                 const std::atomic<bool>& stop) {
  CommandResult result;
  auto fail = [&](const std::string& what) {
    result.exit_code = -1;
    result.output = what;
    return result;
  };
  const RunConfinement* conf = spec.confinement;
  const bool boxed = sandbox.enabled;
  const bool slirp = boxed && sandbox.network == Network::kOwn;

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::string resolver;
  if (char* real = realpath("/etc/resolv.conf", nullptr)) {
    resolver = real;
    free(real);
  }
  std::vector<std::string> args;
  std::vector<char*> argv, envp;
  Fd args_file, resolver_file, env_file, info_r, info_w, block_r, block_w;
  const bool own_identity = conf && conf->own_identity() && boxed;
  // As root, a sandboxed command never runs without an identity of its own.
  if (boxed && geteuid() == 0 && !own_identity) return fail("no identity is free for the run");
  if (boxed) {
    std::string packed;
    for (const std::string& a : BwrapArgs(sandbox, spec, resolver, own_identity)) {
      packed += a;
      packed += '\0';
    }
    args_file = Fd(MemoryFile("bwrap-args", packed));
    if (args_file.get() < 0) return fail(std::string("memfd: ") + std::strerror(errno));
    if (slirp) {
      resolver_file = Fd(MemoryFile("resolv.conf", "nameserver 10.0.2.3\n"));
      if (resolver_file.get() < 0) return fail(std::string("memfd: ") + std::strerror(errno));
    }
    env_file = Fd(MemoryFile("environment", EnvScript(spec.env)));
    if (env_file.get() < 0) return fail(std::string("memfd: ") + std::strerror(errno));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    info_r = Fd(p[0]);
    info_w = Fd(p[1]);
    if (slirp) {
      if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
      block_r = Fd(p[0]);
      block_w = Fd(p[1]);
    }
    args = {sandbox.bwrap, "--args", std::to_string(kArgsFd), "--"};
    if (own_identity) {
      std::string id = std::to_string(conf->uid_), gid = std::to_string(conf->gid_);
      args.insert(args.end(), {sandbox.setpriv, "--reuid=" + id, "--regid=" + gid, "--clear-groups",
                               "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"});
    }
    args.insert(args.end(), {"/bin/sh", "-c", kEnter, "vesk", spec.command});
    for (const char* e : kFixedEnvironment) envp.push_back(const_cast<char*>(e));
  } else {
    args = {"/bin/sh", "-c", spec.command};
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The run's group, limits and identity.
  std::vector<Fd> join_files;
  std::vector<int> join;
  struct rlimit limits[4];
  int which[4];
  int nlimits = 0;
  if (conf) {
    const RunLimits& l = conf->limits_;
    if (conf->group_) {
      for (const std::string& f : conf->group_->join_files()) {
        join_files.emplace_back(open(f.c_str(), O_WRONLY | O_CLOEXEC));
        if (join_files.back().get() < 0) return fail(PathError("open", f, errno).message());
        join.push_back(join_files.back().get());
      }
    }
    auto cap = [&](int resource, int64_t v) {
      limits[nlimits] = {static_cast<rlim_t>(v), static_cast<rlim_t>(v)};
      which[nlimits++] = resource;
    };
    cap(RLIMIT_CORE, 0);
    if (l.disk > 0) cap(RLIMIT_FSIZE, l.disk);
    if (l.memory > 0 && !(conf->group_ && conf->group_->limits_memory())) cap(RLIMIT_AS, l.memory);
    if (l.processes > 0 && !(conf->group_ && conf->group_->limits_processes()) &&
        conf->own_identity()) {
      cap(RLIMIT_NPROC, l.processes);
    }
  }
  const char* dir = boxed || spec.workspace.empty() ? "/" : spec.workspace.c_str();
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  const int fds[] = {args_file.get(), info_w.get(), block_r.get(), env_file.get(),
                     resolver_file.get()};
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
    ConfineChild(join, limits, which, nlimits);
    if (boxed) PlaceDescriptors(fds, 5);
    close_range(boxed ? kFirstFreeFd : 3, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    ChildFail("vesk-local: cannot start the command\n");
  }
  close(pipefd[1]);
  info_w = Fd();
  block_r = Fd();
  if (pid < 0) {
    close(pipefd[0]);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill below
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  if (info_r.get() >= 0) fcntl(info_r.get(), F_SETFL, O_NONBLOCK);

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

  std::string info;
  pid_t child = 0;  // the sandbox's first process
  pid_t slirp_pid = -1;
  Fd ready_r, exit_w, slirp_err;
  bool network_ready = !slirp;
  const auto network_deadline = Clock::now() + std::chrono::seconds(10);
  std::string network_error;
  // The network: slirp4netns joins the sandbox's network namespace once bubblewrap has made
  // it; the command starts once it is ready.
  auto start_network = [&] {
    int ready[2], ex[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    if (pipe2(ex, O_CLOEXEC) != 0) {
      close(ready[0]);
      close(ready[1]);
      return false;
    }
    ready_r = Fd(ready[0]);
    exit_w = Fd(ex[1]);
    // As root it enters the sandbox's network namespace directly, and then drops its
    // capabilities and shuts itself in (--enable-sandbox); else it enters through the
    // sandbox's user namespace.
    std::vector<std::string> sargs = {
        sandbox.slirp,  "--configure", "--mtu=65520",      "--disable-host-loopback",
        "--ready-fd=3", "--exit-fd=4", "--enable-sandbox", "--enable-seccomp"};
    if (geteuid() == 0) {
      sargs.insert(sargs.end(),
                   {"--netns-type=path", "/proc/" + std::to_string(child) + "/ns/net", "tap0"});
    } else {
      sargs.insert(sargs.end(), {std::to_string(child), "tap0"});
    }
    std::vector<char*> sargv;
    for (auto& a : sargs) sargv.push_back(a.data());
    sargv.push_back(nullptr);
    slirp_err = Fd(memfd_create("slirp4netns", MFD_CLOEXEC));
    const int sfds[] = {ready[1], ex[0]};
    const int err_fd = slirp_err.get();
    std::vector<int> no_join;
    slirp_pid = fork();
    if (slirp_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
          dup2(err_fd >= 0 ? err_fd : null, 2) < 0 || chdir("/") != 0) {
        _exit(127);
      }
      ConfineChild(no_join, nullptr, nullptr, 0);
      PlaceDescriptors(sfds, 2);
      close_range(5, ~0U, 0);
      execve(sargv[0], sargv.data(), const_cast<char* const*>(kFixedEnvironment));
      _exit(127);
    }
    close(ready[1]);
    close(ex[0]);
    if (slirp_pid < 0) return false;
    fcntl(ready_r.get(), F_SETFL, O_NONBLOCK);
    return true;
  };

  // The disk watch: the workspace's files and the sandbox's /tmp, measured now and then; the
  // pause between measures grows with what a measure costs.
  const int64_t disk = conf ? conf->limits_.disk : 0;
  auto next_measure = Clock::now() + std::chrono::milliseconds(250);
  auto over_disk = [&]() -> bool {
    if (disk <= 0 || spec.workspace.empty()) return false;
    auto t0 = Clock::now();
    int64_t used = 0;
    if (!TreeBytes(spec.workspace, used).ok()) return false;  // changing under the walk: next time
    // The sandbox's own /tmp: a tmpfs that is not the host's /tmp (while bubblewrap still sets
    // the sandbox up, its first process sees the host's folders).
    if (child > 0) {
      std::string tmp = "/proc/" + std::to_string(child) + "/root/tmp";
      struct statfs fs;
      struct stat inside, host;
      if (statfs(tmp.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
          stat(tmp.c_str(), &inside) == 0 && stat("/tmp", &host) == 0 &&
          inside.st_dev != host.st_dev) {
        used += static_cast<int64_t>((fs.f_blocks - fs.f_bfree) * fs.f_bsize);
      }
    }
    auto cost = Clock::now() - t0;
    next_measure =
        Clock::now() + std::max<Clock::duration>(std::chrono::milliseconds(250), 20 * cost);
    return used > disk;
  };

  auto next_group_check = Clock::now();
  int status = 0;
  bool ended = false;
  for (;;) {
    if (stop.load()) result.stopped = true;
    if (Clock::now() >= spec.deadline) result.timed_out = true;
    if (!network_ready && Clock::now() >= network_deadline) {
      network_error = "the sandbox's network was not ready within 10 seconds";
    }
    if (Clock::now() >= next_measure && over_disk()) {
      result.limit = "disk limit of " + HumanBytes(disk) + " reached";
    }
    // A limit of the control group that refused the command something ends it.
    if (conf && result.limit.empty() && Clock::now() >= next_group_check) {
      result.limit = conf->Exceeded();
      next_group_check = Clock::now() + std::chrono::milliseconds(200);
    }
    if (result.stopped || result.timed_out || !network_error.empty() || !result.limit.empty()) {
      // Killing bubblewrap kills the sandbox's first process, and with it the whole sandbox.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = true;
      break;
    }
    pollfd p[3] = {{pipefd[0], POLLIN, 0}, {info_r.get(), POLLIN, 0}, {ready_r.get(), POLLIN, 0}};
    poll(p, 3, network_ready ? 100 : 10);
    collect();
    if (info_r.get() >= 0 && child == 0) {
      char buf[512];
      ssize_t n;
      while ((n = read(info_r.get(), buf, sizeof buf)) > 0)
        info.append(buf, static_cast<size_t>(n));
      child = ChildPid(info);
      if (child > 0 && slirp && !start_network()) {
        network_error = std::string("cannot start slirp4netns: ") + std::strerror(errno);
      }
    }
    if (!network_ready && ready_r.get() >= 0) {
      char c;
      ssize_t n = read(ready_r.get(), &c, 1);
      if (n == 1) {
        network_ready = true;
        ready_r = Fd();
        if (write(block_w.get(), "1", 1) != 1) network_error = "cannot start the command";
        block_w = Fd();
      } else if (n == 0) {
        int st = 0;
        if (slirp_pid > 0 && waitpid(slirp_pid, &st, 0) == slirp_pid) slirp_pid = -1;
        std::string said;
        char buf[1024];
        ssize_t k = pread(slirp_err.get(), buf, sizeof buf, 0);
        if (k > 0) said.assign(buf, static_cast<size_t>(k));
        while (!said.empty() && said.back() == '\n') said.pop_back();
        network_error =
            "slirp4netns could not give the sandbox a network (" +
            std::string(WIFEXITED(st) ? "exit code " + std::to_string(WEXITSTATUS(st)) : "killed") +
            (said.empty() ? "" : ": " + said) + ")";
      }
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
  }
  (void)ended;
  collect();
  // Whatever the command left running in its group ends with it (in the sandbox, it ended
  // with the sandbox already).
  kill(-pid, SIGKILL);
  close(pipefd[0]);
  if (slirp_pid > 0) {
    exit_w = Fd();  // slirp4netns ends when this closes
    WaitOrKill(slirp_pid, std::chrono::milliseconds(1000));
  }
  // A last measure, of what the command left behind.
  if (result.limit.empty() && !result.stopped && !result.timed_out && disk > 0 && over_disk()) {
    result.limit = "disk limit of " + HumanBytes(disk) + " reached";
  }
  // A file grown past the disk limit stops its writer with SIGXFSZ.
  if (result.limit.empty() && disk > 0 && WIFEXITED(status) &&
      WEXITSTATUS(status) == 128 + SIGXFSZ) {
    result.limit = "disk limit of " + HumanBytes(disk) + " reached";
  }
  if (!network_error.empty())
    return fail(network_error + (result.output.empty() ? "" : "\n" + result.output));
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

Status ProbeNetwork(Sandbox& sandbox) {
  if (!sandbox.enabled || sandbox.network != Network::kOwn) return Status();
  sandbox.slirp = FindProgram("slirp4netns");
  if (sandbox.slirp.empty()) {
    return Status::Other(
        "slirp4netns is not installed: runs reach the network through it\nvesk-local: "
        "--no-network runs them without a network; --host-network runs them on the host's "
        "network, with its loopback interface and vesk-local's API in their reach");
  }
  return Status();
}

Status Probe(Sandbox& sandbox) {
  sandbox.bwrap = FindProgram("bwrap");
  if (sandbox.bwrap.empty()) return Status::Other("bubblewrap (bwrap) is not installed");
  if (geteuid() == 0) {
    // It runs inside the sandbox, which sees the system folders only: by its real place.
    sandbox.setpriv = FindProgram("setpriv");
    if (char* real =
            sandbox.setpriv.empty() ? nullptr : realpath(sandbox.setpriv.c_str(), nullptr)) {
      sandbox.setpriv = real;
      free(real);
    }
    if (sandbox.setpriv.empty()) {
      return Status::Other(
          "setpriv (util-linux) is not installed: it gives runs an identity "
          "of their own");
    }
  }
  if (Status s = ProbeNetwork(sandbox); !s.ok()) return s;
  std::atomic<bool> stop = false;
  RunConfinement conf(sandbox, "probe-" + std::to_string(getpid()));
  CommandSpec spec{
      "true", "", {"PATH=/usr/bin:/bin"}, Clock::now() + std::chrono::seconds(10), &conf};
  CommandResult r = RunCommand(sandbox, spec, stop);
  if (r.exit_code == 0) return Status();
  std::string said = r.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (r.timed_out) said = "it did not finish within 10 seconds";
  if (said.empty()) said = "exit code " + std::to_string(r.exit_code);
  return Status::Other(sandbox.bwrap + " cannot make a sandbox here: " + said);
}

}  // namespace vesk::local
