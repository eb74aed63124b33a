// One vesk-local per data folder: an exclusive lock on the file "lock" in the folder, held for
// the life of the process, so a second process on the same folder learns who holds it before it
// touches anything. The lock goes with the process, however it ends. It is a POSIX record lock,
// which belongs to the whole process: take it once per folder and process, and never open and
// close the lock file elsewhere in the process, since closing any descriptor of it drops it.
#pragma once

#include <string>

#include "vesk/status.h"

namespace vesk::local {

inline constexpr const char* kDataLockFile = "lock";

class DataLock {
 public:
  DataLock() = default;
  ~DataLock();
  DataLock(DataLock&& other) noexcept;
  DataLock& operator=(DataLock&& other) noexcept;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

  // Locks `dir`, creating it (owner-only, 0700) with its missing parents when it does not
  // exist; an existing folder is left as it is. Nothing else in the folder is touched until the
  // lock is held. Fails with "DIR is in use by process PID" (`dir` as given) when another
  // process holds the lock, "DIR is in use by another process" when its PID cannot be learnt,
  // or the file system's error.
  static Status Acquire(const std::string& dir, DataLock& out);

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vesk::local
