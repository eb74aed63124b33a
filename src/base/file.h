// Whole files on the disk: reading one, replacing one without ever leaving a torn copy, making
// folders, and the error text of a failed file-system call. Every failure names the operation
// and the path ("OP PATH: REASON"), never the contents.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "vesk/status.h"

namespace vesk {

// "OP PATH: REASON" for a file-system call that failed with errno `err`: the one form of every
// file error of the library, the tool and the local service.
Status PathError(std::string_view op, std::string_view path, int err);

// An open file descriptor, closed when the holder goes. -1 holds nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and returns close's result, so that the caller sees its error (a delayed write
  // error shows there).
  int Close();

 private:
  int fd_;
};

// The whole file at `path` in `out` (replacing what was there). Fails with "open PATH: REASON"
// or "read PATH: REASON" (a folder fails at the read); `out` is left unchanged then.
Status ReadFile(const std::string& path, std::string& out);

// Writes all of `data` to `fd`, going on after short writes and interrupted calls. Fails with
// "write PATH: REASON", `path` naming the file behind `fd`.
Status WriteAll(int fd, std::string_view data, std::string_view path);

// Creates the folder `dir` and its missing parents, each with exactly `mode` (the umask does not
// narrow it). Folders that exist are left as they are. Fails with "mkdir DIR: REASON" (a step
// that is not a folder gives "Not a directory") or "chmod DIR: REASON".
Status MakeFolders(const std::string& dir, mode_t mode);

struct WriteFileOptions {
  mode_t mode = 0600;  // exactly, whatever the umask and whatever an older file had
  // When `path` is a symbolic link, replace the file it leads to (a link to nothing creates
  // that file) and keep the link, as for a file kept as a link into another tree. Otherwise the
  // link itself is replaced. A loop fails with "open PATH: Too many levels of symbolic links".
  bool follow_links = false;
  // When no temporary file can be made beside an existing regular file (a folder that takes no
  // new files), make that file `mode`, empty it and write it in place instead. Not atomic, but
  // the data is not lost.
  bool rewrite_in_place = false;
};

// Stores `data` at `path`. The bytes go to a temporary file in the same folder, are flushed to
// the disk and then renamed over `path`, so `path` holds either the old contents or the new,
// never a part, and no temporary file is left behind on failure. The folder must exist. Fails
// with "create TMP: REASON", "chmod TMP: REASON", "write TMP: REASON", "sync TMP: REASON",
// "close TMP: REASON", "rename PATH: REASON", or for the in-place rewrite "open PATH: REASON",
// "chmod PATH: REASON", "truncate PATH: REASON", "write PATH: REASON", "sync PATH: REASON".
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteFileOptions& options = {});

// The folder part of `path`: "" for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string& path);

}  // namespace vesk
