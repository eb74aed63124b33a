/*
 * Reads, writes and replaces files through plain system calls, reporting failures as Status values
 * built by PathError(). WriteFileAtomic() first settles the target, following links if asked, then
 * fills a temporary neighbour through WriteAll() and renames it over the target. RewriteInPlace()
 * takes over only when that neighbour cannot be created and the options allow it. Descriptors sit
 * in Fd, so early returns close them, while the writing paths close explicitly to see the error.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace vesk {

Status PathError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m.append(" ").append(path).append(": ").append(std::strerror(err));
  return Status::Other(std::move(m));
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int Fd::Close() {
  int fd = fd_;
  // Cleared before closing, so the destructor cannot close the same number again after the system
  // has given it to another file.
  fd_ = -1;
  return close(fd);
}

namespace {

// `dir` and `name` joined by "/"; a bare name when `dir` is "".
std::string InFolder(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The file that `path` names once symbolic links in its last step are followed. A link that
// leads nowhere names the file it would create. Links in the folders above are left to the
// kernel.
Status FollowLinks(const std::string& path, std::string& target) {
  target = path;
  // Links may form a loop, so the chain is given up with ELOOP after 40 hops.
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Status();
    std::string link(PATH_MAX, '\0');
    ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return PathError("readlink", target, errno);
    // readlink writes no terminating NUL; its return value is the only mark of where the link text
    // ends.
    link.resize(static_cast<size_t>(n));
    std::string dir = FolderOf(target);
    // A relative link counts from the folder that holds it, not from the working directory: "/a/f"
    // leading to "b/g" becomes "/a/b/g".
    target = link.starts_with('/') ? link : InFolder(dir, link);
  }
  return PathError("open", path, ELOOP);
}

// The mode is set before the file is emptied, so a refused chmod leaves the old contents intact.
// Once ftruncate has succeeded, a later failure can leave the file empty or partly written.
Status RewriteInPlace(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return PathError("open", path, errno);
  Status s;
  if (fchmod(fd.get(), mode) != 0) {
    s = PathError("chmod", path, errno);
  } else if (ftruncate(fd.get(), 0) != 0) {
    s = PathError("truncate", path, errno);
  } else if (Status w = WriteAll(fd.get(), data, path); !w.ok()) {
    s = w;
  } else if (fsync(fd.get()) != 0) {
    s = PathError("sync", path, errno);
  }
  // Closes on every outcome, but an earlier error is the one reported.
  if (fd.Close() != 0 && s.ok()) s = PathError("close", path, errno);
  return s;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A slash at position 0 is kept, so "/x" gives "/", while "a/b" gives "a".
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

Status ReadFile(const std::string& path, std::string& out) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  out = std::move(data);
  return Status();
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return Status();
}

// Recurses up to the nearest folder that exists and creates on the way back: with only "a"
// present, "a/b/c" makes "a/b" and then "a/b/c". stat follows links, so a link to a folder counts
// as a folder.
Status MakeFolders(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "/" || dir == ".") return Status();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return PathError("mkdir", dir, ENOTDIR);
  }
  if (size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Status s = MakeFolders(dir.substr(0, slash), mode); !s.ok()) return s;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made it meanwhile.
    if (errno == EEXIST) return Status();
    return PathError("mkdir", dir, errno);
  }
  // The umask may have taken bits away.
  if (chmod(dir.c_str(), mode) != 0) return PathError("chmod", dir, errno);
  return Status();
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteFileOptions& options) {
  std::string target = path;
  if (options.follow_links) {
    if (Status s = FollowLinks(path, target); !s.ok()) return s;
  }

  // The temporary file lies beside the file it replaces, so that the rename stays within one
  // file system.
  std::string dir = FolderOf(target);
  size_t slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = InFolder(dir, "." + base + ".XXXXXX");
  // mkostemp replaces the X's within tmp itself, so from here on tmp is the real name to write,
  // rename or remove.
  Fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    // Built before lstat can overwrite errno; this is also the error returned when no in-place
    // rewrite is possible.
    Status created = PathError("create", tmp, errno);
    struct stat st;
    if (!options.rewrite_in_place || lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return created;
    return RewriteInPlace(target, data, options.mode);
  }
  // For failures after the temporary file exists. The Status argument is built before unlink runs,
  // so it still carries the errno of the failed call.
  auto fail = [&](Status s) {
    unlink(tmp.c_str());
    return s;
  };
  if (fchmod(fd.get(), options.mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (Status s = WriteAll(fd.get(), data, tmp); !s.ok()) return fail(s);
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file whose bytes were never stored.
  if (fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (fd.Close() != 0) return fail(PathError("close", tmp, errno));
  if (rename(tmp.c_str(), target.c_str()) != 0) return fail(PathError("rename", target, errno));
  // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
  if (Fd dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dfd.get() >= 0) {
    fsync(dfd.get());
  }
  return Status();
}

}  // namespace vesk
