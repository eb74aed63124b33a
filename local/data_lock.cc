#include "data_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "file.h"

namespace vesk::local {
namespace {

struct flock WholeFile(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;
  return l;
}

// The holder as the kernel reports it, else as the holder wrote it into the file.
pid_t HolderOf(int fd) {
  struct flock l = WholeFile(F_WRLCK);
  if (fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK && l.l_pid > 0) return l.l_pid;
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  long pid = strtol(buf, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

DataLock::~DataLock() {
  if (fd_ >= 0) close(fd_);
}

DataLock::DataLock(DataLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataLock& DataLock::operator=(DataLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status DataLock::Acquire(const std::string& dir, DataLock& out) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::Other(SysError("stat " + dir));
    if (Status s = MakeFolders(dir, 0700); !s.ok()) return s;
  } else if (!S_ISDIR(st.st_mode)) {
    return Status::Other(dir + " is not a folder");
  }
  std::string path = dir + "/" + kDataLockFile;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::Other(SysError("open " + path));
  DataLock lock;
  lock.fd_ = fd;
  // A POSIX record lock: the kernel names its holder to others, it ends with the process, and
  // the children the service forks do not inherit it.
  struct flock l = WholeFile(F_WRLCK);
  if (fcntl(fd, F_SETLK, &l) != 0) {
    if (errno != EACCES && errno != EAGAIN) return Status::Other(SysError("lock " + path));
    pid_t holder = HolderOf(fd);
    if (holder <= 0) return Status::Other(dir + " is in use by another process");
    return Status::Other(dir + " is in use by process " + std::to_string(holder));
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0) return Status::Other(SysError("truncate " + path));
  if (Status s = WriteAll(fd, pid, path); !s.ok()) return s;
  out = std::move(lock);
  return Status();
}

}  // namespace vesk::local
