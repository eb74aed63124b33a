// A control group for each run, where the service can make one below its own: cgroup v1's
// memory and pids controllers where the machine mounts them, else cgroup v2's. The group
// bounds the memory (swap included) and the number of processes of everything the run starts,
// and afterwards tells whether either bound was reached.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::local {

class RunGroup {
 public:
  // Makes the group "vesk-PID-NAME" (PID this process's) with those limits; null when no controller
  // can be used here. A limit of 0 is not applied.
  static std::unique_ptr<RunGroup> Create(const std::string& name, int64_t memory,
                                          int64_t processes);
  // Ends every process left in the group and removes it.
  ~RunGroup();
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  // The files a process writes "0" to, to enter the group.
  const std::vector<std::string>& join_files() const { return join_; }
  bool limits_memory() const { return !memory_dir_.empty(); }
  bool limits_processes() const { return !pids_dir_.empty(); }
  // "memory limit of 2.1 GB reached" or "process limit of 256 reached" once a limit has
  // refused the run something; else "".
  std::string Exceeded() const;

 private:
  RunGroup() = default;
  std::string memory_dir_, pids_dir_;  // the group in each hierarchy ("" when not used)
  bool v2_ = false;
  int64_t memory_ = 0, processes_ = 0;
  std::vector<std::string> join_;
};

// Removes the groups of runs that services no longer running left behind, ending what still
// runs in them.
void RemoveStaleRunGroups();

}  // namespace vesk::local
