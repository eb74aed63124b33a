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
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
  if (Status s = MakeFolders(dir)) return s;

  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = (dir.empty() ? "" : (dir == "/" ? "/" : dir + "/")) + "." + base + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return FileError("create", tmp, errno);
  auto fail = [&](const char* op, const std::string& p, int err) {
    close(fd);
    unlink(tmp.c_str());
    return FileError(op, p, err);
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod", tmp, errno);
  for (size_t done = 0; done < contents.size();) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", tmp, errno);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync", tmp, errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("close", tmp, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("rename", path, err);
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
