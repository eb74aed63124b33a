/*
 * Puts a run's processes under a memory and a process limit by means of Linux control groups.
 * Create makes the group folders below the service's own group, trying the v1 hierarchies first
 * and the unified one for what is left, and collects in join_ the files through which a process
 * enters. Exceeded reads the kernel's counters from those folders, so it must be asked before the
 * destructor kills the members and removes them. RemoveStaleRunGroups clears groups left by
 * services that ended without doing so, which it recognises by the process number in the folder
 * name.
 */
#include "cgroup.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "file.h"
#include "pack.h"

namespace vesk::local {
namespace {

// Create builds folder names with this prefix and RemoveStaleRunGroups searches for it, so the two
// must keep using the same one.
constexpr const char* kPrefix = "vesk-";

// The folder of this process's own group in the hierarchy of `controller` (v1), or in the
// unified hierarchy when `controller` is empty; "" when there is none.
std::string OwnGroup(const std::string& controller) {
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      size_t a = line.find(':'), b = line.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      // A line reads "4:cpu,cpuacct:/path", and the unified hierarchy has an empty list,
      // "0::/path". The added commas make the search match whole names, so "cpu" is not found in
      // "cpuset".
      std::string list = "," + line.substr(a + 1, b - a - 1) + ",";
      if (controller.empty() ? list == ",,"
                             : list.find("," + controller + ",") != std::string::npos) {
        own = line.substr(b + 1);
        break;
      }
    }
  }
  if (own.empty()) return "";
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, opts, word;
    f >> id >> parent >> dev >> root >> point >> opts;
    // A mount line has a varying number of optional fields, ended by a lone "-"; the file system
    // type follows it.
    while (f >> word && word != "-") {
    }
    std::string type, source, super;
    f >> type >> source >> super;
    bool match = controller.empty()
                     ? type == "cgroup2"
                     : type == "cgroup" &&
                           ("," + super + ",").find("," + controller + ",") != std::string::npos;
    if (!match) continue;
    if (root != "/" && !own.starts_with(root)) continue;
    // A mount may show only part of the hierarchy. With root "/box", own group "/box/a" and mount
    // point "/mnt/cg", rel is "/a" and the folder is "/mnt/cg/a".
    std::string rel = root == "/" ? own : own.substr(root.size());
    return point + (rel == "/" ? "" : rel);
  }
  return "";
}

bool Put(const std::string& path, const std::string& value) {
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return false;
  bool ok = fputs(value.c_str(), f) >= 0;
  // The text is buffered, so a value the kernel refuses may only show as an error from fclose. It
  // is called first in the expression so that the file is closed even after a failed fputs.
  return fclose(f) == 0 && ok;
}

// The number after `key` in a "key value" file; 0 when absent.
int64_t Counter(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string k; in >> k;) {
    int64_t v = 0;
    if (!(in >> v)) break;
    // The whole key must match: "oom_kill_disable" precedes "oom_kill" in memory.oom_control and
    // must not be taken for it.
    if (k == key) return v;
  }
  return 0;
}

// Ends every process in the group at `dir` and removes the group; false when it stays.
bool Remove(const std::string& dir) {
  if (dir.empty()) return true;
  Put(dir + "/cgroup.kill", "1");  // v2, since Linux 5.14
  // A killed process stays listed until it has exited, and a new one may have been forked
  // meanwhile, so the list is read again, up to 100 times 20 ms or about two seconds. The folder
  // can only be removed once it is empty.
  for (int i = 0; i < 100; i++) {
    std::ifstream in(dir + "/cgroup.procs");
    bool any = false;
    for (pid_t pid; in >> pid;) {
      kill(pid, SIGKILL);
      any = true;
    }
    if (!any && rmdir(dir.c_str()) == 0) return true;
    if (!any && errno == ENOENT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fprintf(stderr, "vesk-local: cannot remove the control group %s: %s\n", dir.c_str(),
          strerror(errno));
  return false;
}

}  // namespace

std::unique_ptr<RunGroup> RunGroup::Create(const std::string& name, int64_t memory,
                                           int64_t processes) {
  std::unique_ptr<RunGroup> g(new RunGroup);
  g->memory_ = memory;
  g->processes_ = processes;
  // The service's process in the name: several services may share a parent group.
  const std::string leaf = "/" + std::string(kPrefix) + std::to_string(getpid()) + "-" + name;
  // cgroup v1, one hierarchy per controller.
  if (std::string mem = OwnGroup("memory"); memory > 0 && !mem.empty()) {
    std::string dir = mem + leaf;
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
      // The group counts only if its limit was accepted; otherwise the folder goes and v2 gets its
      // turn. This limit is written before the one including swap, which the kernel does not let
      // fall below it.
      if (Put(dir + "/memory.limit_in_bytes", std::to_string(memory))) {
        // With swap accounting, swap counts too; without, there is no such file.
        Put(dir + "/memory.memsw.limit_in_bytes", std::to_string(memory));
        g->memory_dir_ = dir;
        g->join_.push_back(dir + "/cgroup.procs");
      } else {
        rmdir(dir.c_str());
      }
    }
  }
  if (std::string pids = OwnGroup("pids"); processes > 0 && !pids.empty()) {
    std::string dir = pids + leaf;
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) {
      if (Put(dir + "/pids.max", std::to_string(processes))) {
        g->pids_dir_ = dir;
        g->join_.push_back(dir + "/cgroup.procs");
      } else {
        rmdir(dir.c_str());
      }
    }
  }
  // cgroup v2, for the controllers v1 does not have here.
  if (g->memory_dir_.empty() || g->pids_dir_.empty()) {
    std::string own = OwnGroup("");
    std::string controllers;
    if (!own.empty()) std::getline(std::ifstream(own + "/cgroup.controllers"), controllers);
    controllers = " " + controllers + " ";
    bool want_mem =
        g->memory_dir_.empty() && memory > 0 && controllers.find(" memory ") != std::string::npos;
    bool want_pids =
        g->pids_dir_.empty() && processes > 0 && controllers.find(" pids ") != std::string::npos;
    std::string dir = own + leaf;
    if ((want_mem || want_pids) && (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)) {
      // The parent must pass the controllers on before memory.max and pids.max appear in the
      // child. A failure here shows when those files are written.
      Put(own + "/cgroup.subtree_control",
          std::string(want_mem ? "+memory " : "") + (want_pids ? "+pids" : ""));
      bool used = false;
      if (want_mem && Put(dir + "/memory.max", std::to_string(memory))) {
        Put(dir + "/memory.swap.max", "0");
        g->memory_dir_ = dir;
        used = true;
      }
      if (want_pids && Put(dir + "/pids.max", std::to_string(processes))) {
        g->pids_dir_ = dir;
        used = true;
      }
      if (used) {
        g->v2_ = true;
        // One entry serves both limits, since they share one folder in the unified hierarchy.
        g->join_.push_back(dir + "/cgroup.procs");
      } else {
        rmdir(dir.c_str());
      }
    }
  }
  // One limit in force is enough for a group; null means that none could be set.
  if (g->join_.empty()) return nullptr;
  return g;
}

RunGroup::~RunGroup() {
  Remove(memory_dir_);
  // Under v2 both names can be the same folder, which is removed once.
  if (pids_dir_ != memory_dir_) Remove(pids_dir_);
}

std::string RunGroup::Exceeded() const {
  if (!memory_dir_.empty()) {
    int64_t kills = v2_ ? Counter(memory_dir_ + "/memory.events", "oom_kill")
                        : Counter(memory_dir_ + "/memory.oom_control", "oom_kill");
    if (kills > 0) return "memory limit of " + HumanBytes(memory_) + " reached";
  }
  // The kernel raises "max" each time it refuses a new process because of the limit.
  if (!pids_dir_.empty() && Counter(pids_dir_ + "/pids.events", "max") > 0) {
    return "process limit of " + std::to_string(processes_) + " reached";
  }
  return "";
}

void RemoveStaleRunGroups() {
  for (const char* controller : {"memory", "pids", ""}) {
    std::string own = OwnGroup(controller);
    if (own.empty()) continue;
    DIR* d = opendir(own.c_str());
    if (!d) continue;
    // Collected first and removed after closedir, so the folder does not change while it is being
    // read.
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      // Only the groups of services that are gone ("vesk-PID-RUN").
      std::string n = e->d_name;
      if (!n.starts_with(kPrefix)) continue;
      pid_t pid = static_cast<pid_t>(std::atoi(n.c_str() + std::strlen(kPrefix)));
      // Signal 0 delivers nothing and only probes the process: "vesk-4711-x" is kept while 4711
      // answers. The test for pid > 0 matters because kill with 0 would address the service's own
      // process group.
      if (pid > 0 && (pid == getpid() || kill(pid, 0) == 0)) continue;
      stale.push_back(own + "/" + n);
    }
    closedir(d);
    for (const std::string& dir : stale) Remove(dir);
  }
}

}  // namespace vesk::local
