#include "login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "output.h"
#include "text.h"
#include "vesk/login.h"

namespace vesk::cli {

namespace {

constexpr size_t kMaxNameBytes = 64;

bool Allowed(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '@' || c == ':' || c == '/' || c == '-';
}

Status FileError(const char* op, const std::string& path, int err) {
  return Status::Other(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Creates `dir` and its missing parents, each owner-only. Existing folders are left as they are.
Status MakeFolders(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return Status();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return FileError("mkdir", dir, ENOTDIR);
  }
  if (size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (Status s = MakeFolders(dir.substr(0, slash))) return s;
  }
  if (mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Status();
    return FileError("mkdir", dir, errno);
  }
  // The umask may have taken bits away; the folder is meant to be exactly owner-only.
  if (chmod(dir.c_str(), 0700) != 0) return FileError("chmod", dir, errno);
  return Status();
}

// A context that ends at `expiresAt` seconds after the Unix epoch. Instants too far out for
// the clock are clamped, so that a reply's number cannot overflow the arithmetic.
Context UntilExpiry(const Context& ctx, int64_t expiresAt) {
  constexpr int64_t kLatest = int64_t{1} << 33;  // about the year 2242
  if (expiresAt < 0) expiresAt = 0;
  if (expiresAt > kLatest) expiresAt = kLatest;
  return ctx.WithDeadlineAt(std::chrono::system_clock::time_point(std::chrono::seconds(expiresAt)));
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

// The file that `path` names once symbolic links in its last step are followed (dotfile managers
// keep the key file as a link into their own tree). A link that leads nowhere names the file it
// would create. Links in the folders above are left to the kernel.
Status FollowLinks(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Status();
    std::string link(PATH_MAX, '\0');
    ssize_t n = readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return FileError("readlink", target, errno);
    link.resize(static_cast<size_t>(n));
    std::string dir = FolderOf(target);
    target = link.starts_with('/') || dir.empty() ? link : (dir == "/" ? "/" : dir + "/") + link;
  }
  return FileError("open", path, ELOOP);
}

Status WriteAll(int fd, std::string_view contents, const std::string& path) {
  for (size_t done = 0; done < contents.size();) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return Status();
}

// The fallback for a folder that takes no new files while the key file itself is writable:
// the existing file is made owner-only, emptied and written again. Not atomic, but the key the
// user has just approved is not lost.
Status RewriteInPlace(const std::string& path, std::string_view contents) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FileError("open", path, errno);
  Status s;
  if (fchmod(fd, 0600) != 0) {
    s = FileError("chmod", path, errno);
  } else if (ftruncate(fd, 0) != 0) {
    s = FileError("truncate", path, errno);
  } else if (Status w = WriteAll(fd, contents, path)) {
    s = w;
  } else if (fsync(fd) != 0) {
    s = FileError("sync", path, errno);
  }
  if (close(fd) != 0 && s.ok()) s = FileError("close", path, errno);
  return s;
}

}  // namespace

std::string hostName() {
  // Room for the longest name and its NUL: with one byte less, a name of HOST_NAME_MAX bytes
  // would fail as too long.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string signInName(std::string_view host) {
  std::string name = "cli ";
  while (!host.empty() && name.size() < kMaxNameBytes) {
    size_t n = Utf8SequenceLength(host);
    bool keep = n == 1 && Allowed(static_cast<unsigned char>(host[0]));
    name += keep ? host[0] : '-';
    host.remove_prefix(n == 0 ? 1 : n);
  }
  return name;
}

Status writeKeyFile(const std::string& path, std::string_view contents) {
  if (Status s = MakeFolders(FolderOf(path))) return s;
  std::string target;
  if (Status s = FollowLinks(path, target)) return s;

  // The new bytes go to a temporary file beside the file they replace (the link's target, so
  // the link stays), then take its place in one rename.
  std::string dir = FolderOf(target);
  size_t slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = (dir.empty() ? "" : (dir == "/" ? "/" : dir + "/")) + "." + base + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    Status created = FileError("create", tmp, errno);
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return created;
    return RewriteInPlace(target, contents);
  }
  auto fail = [&](Status s) {
    close(fd);
    unlink(tmp.c_str());
    return s;
  };
  if (fchmod(fd, 0600) != 0) return fail(FileError("chmod", tmp, errno));
  if (Status s = WriteAll(fd, contents, tmp)) return fail(s);
  if (fsync(fd) != 0) return fail(FileError("sync", tmp, errno));
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("close", tmp, err);
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("rename", target, err);
  }
  // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
  if (int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Status();
}

Status login(const Context& ctx) {
  auto [pending, err] = StartLogin(ctx, apiURL(), signInName(hostName()));
  if (err) return err;
  Print("Open " + pending.URL + "\nCheck that it shows " + pending.Code + ", then approve.\n");
  fflush(stdout);  // the user needs these lines while the tool waits

  Context untilExpiry = UntilExpiry(ctx, pending.ExpiresAt);
  auto [key, waitErr] = pending.Wait(untilExpiry, apiURL());
  if (waitErr) return waitErr;

  std::string path = keyFile();
  if (Status s = writeKeyFile(path, key + "\n")) return s;
  Print("Signed in. The key is in " + path + "\n");
  return Status();
}

}  // namespace vesk::cli
