/*
 * Walks a folder tree depth first, through open folder descriptors and an explicit stack instead
 * of recursion, and builds tree removal and size counting on that walk. Walk::Run reads a folder's
 * names in full, hands each entry to the callbacks and steps into subfolders, comparing device and
 * inode numbers on the way down and up so that a folder moved meanwhile ends the walk. RemoveTree
 * deletes files as they are met and folders as they are left; TreeBytes only adds up sizes. A
 * callback that returns an error stops the walk with that error.
 */
#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "file.h"

namespace vesk::local {
namespace {

// The names in the open folder `fd`, "." and ".." left out.
Status ReadNames(int fd, const std::string& path, bool sorted, std::vector<std::string>& out) {
  out.clear();
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is used to keep the
  // caller's `fd` open.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return PathError("read", path.empty() ? "." : path, errno);
  DIR* d = fdopendir(copy);
  if (!d) {
    int err = errno;
    close(copy);
    return PathError("read", path.empty() ? "." : path, err);
  }
  // The duplicate shares its read position with `fd`, so an earlier reading would otherwise leave
  // nothing to list.
  rewinddir(d);
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again because adding the name may have set it.
    errno = 0;
  }
  int err = errno;
  closedir(d);
  if (err != 0) return PathError("read", path.empty() ? "." : path, err);
  if (sorted) std::sort(out.begin(), out.end());
  return Status();
}

// A folder on the walk's way down: what is left of its entries and who it is.
struct Frame {
  // Holding the names means no folder stream stays open during the walk, and callbacks may remove
  // entries without disturbing the listing.
  std::vector<std::string> names;
  size_t next = 0;
  struct stat st {};
  std::string name;       // its name in the folder above
  // Cuts the path back on the way up: leaving "a/b/c" with a length of 3 restores "a/b", and 0
  // restores the root's "".
  size_t parent_len = 0;  // the length of the path of the folder above
};

}  // namespace

Status Walk::Run(int root) {
  timed_out = false;
  // The walk moves its own duplicate about, so `root` stays open and remains the caller's. The
  // root itself is passed to neither `enter` nor `leave`.
  Fd cur(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return PathError("open", ".", errno);
  std::vector<Frame> stack(1);
  if (fstat(cur.get(), &stack[0].st) != 0) return PathError("stat", ".", errno);
  if (Status s = ReadNames(cur.get(), "", sorted, stack[0].names); !s.ok()) return s;
  std::string path;  // of the folder `cur`, "" for the root
  while (true) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      if (stack.size() == 1) return Status();
      // Up again: through "..", checked to be the folder that was come down from.
      Fd up(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (up.get() < 0 || fstat(up.get(), &st) != 0) return PathError("open", path + "/..", errno);
      const Frame& above = stack[stack.size() - 2];
      if (st.st_dev != above.st.st_dev || st.st_ino != above.st.st_ino) {
        return Status::Other(path + ": the folder moved during the walk");
      }
      // `f` refers into the stack and dies with pop_back, so what `leave` needs is taken out
      // first. `cur` is already the folder above when `leave` runs, which lets the callback remove
      // the folder by name.
      std::string name = std::move(f.name), left = path;
      struct stat left_st = f.st;
      path.resize(f.parent_len);
      stack.pop_back();
      cur = std::move(up);
      if (leave) {
        if (Status s = leave({cur.get(), name, left, left_st}); !s.ok()) return s;
      }
      continue;
    }
    // Checked before each entry, not on the way up. `timed_out` tells the caller this ending apart
    // from other errors.
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      return Status::Other("the time limit was reached");
    }
    std::string name = f.names[f.next++];
    std::string entry = path.empty() ? name : path + "/" + name;
    struct stat st;
    // A link is described as itself, so even a link to a folder goes to `file` and is not entered.
    if (fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      return PathError("stat", entry, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (file) {
        if (Status s = file({cur.get(), name, entry, st}); !s.ok()) return s;
      }
      continue;
    }
    // The root counts as one level of the stack: with max_depth 1, folders directly in the root
    // are entered and a folder inside one of those is an error.
    if (static_cast<int>(stack.size()) > max_depth) {
      return Status::Other(entry + ": folders nest deeper than " + std::to_string(max_depth) +
                           " levels");
    }
    // This runs before the folder is opened, so one passed over by `skip_unreadable` gets an
    // `enter` without a `leave`.
    if (enter) {
      if (Status s = enter({cur.get(), name, entry, st}); !s.ok()) return s;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd down(openat(cur.get(), name.c_str(), flags));
    if (down.get() < 0 && errno == EACCES && make_accessible &&
        fchmodat(cur.get(), name.c_str(), 0700, 0) == 0) {
      down = Fd(openat(cur.get(), name.c_str(), flags));
    }
    if (down.get() < 0 && errno == EACCES && skip_unreadable) continue;
    if (down.get() < 0) return PathError("open", entry, errno);
    struct stat opened;
    if (fstat(down.get(), &opened) != 0) return PathError("stat", entry, errno);
    // The name may have come to mean another folder between fstatat and openat.
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      return Status::Other(entry + ": the folder moved during the walk");
    }
    // A folder can open for reading and still forbid changes: mode 0500 lists its entries but lets
    // none be removed. `opened` was filled in earlier, so `leave` sees the mode from before this
    // change.
    if (make_accessible && (opened.st_mode & 0700) != 0700) fchmod(down.get(), 0700);
    Frame next;
    next.st = opened;
    next.name = std::move(name);
    next.parent_len = path.size();
    if (Status s = ReadNames(down.get(), entry, sorted, next.names); !s.ok()) return s;
    stack.push_back(std::move(next));
    cur = std::move(down);
    path = std::move(entry);
  }
}

// A path that is already gone counts as removed, and a link is deleted without touching its
// target. Removal carries on past failures and reports the first one, since a file that stays also
// makes each folder above it fail as not empty.
Status RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Status() : PathError("remove", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return unlink(path.c_str()) == 0 || errno == ENOENT ? Status()
                                                        : PathError("remove", path, errno);
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd dir(open(path.c_str(), flags));
  if (dir.get() < 0 && errno == EACCES && chmod(path.c_str(), 0700) == 0) {
    dir = Fd(open(path.c_str(), flags));
  }
  if (dir.get() < 0) return PathError("remove", path, errno);
  if ((st.st_mode & 0700) != 0700) fchmod(dir.get(), 0700);
  Status first;
  auto note = [&](const std::string& rel, int err) {
    if (first.ok()) first = PathError("remove", path + "/" + rel, err);
  };
  Walk w;
  w.max_depth = 1 << 30;  // removal goes as deep as the tree does
  w.sorted = false;
  w.make_accessible = true;
  w.file = [&](const WalkItem& e) {
    if (unlinkat(e.dir, e.name.c_str(), 0) != 0 && errno != ENOENT) note(e.path, errno);
    // Success is returned even after a failed removal, because an error here would end the walk
    // and leave the rest in place.
    return Status();
  };
  w.leave = [&](const WalkItem& e) {
    if (unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(e.path, errno);
    return Status();
  };
  if (Status s = w.Run(dir.get()); !s.ok() && first.ok())
    first = Status::Other("remove " + path + ": " + s.message());
  dir = Fd();
  // The walk never passes its root to `leave`, so the top folder is removed here.
  if (rmdir(path.c_str()) != 0 && errno != ENOENT && first.ok())
    first = PathError("remove", path, errno);
  return first;
}

Status TreeBytes(const std::string& path, int64_t& bytes) {
  bytes = 0;
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return PathError("open", path, errno);
  Walk w;
  w.max_depth = 1 << 30;
  w.sorted = false;
  w.file = [&](const WalkItem& e) {
    // Adds file lengths, not disk blocks, and counts a file with two hard links in the tree twice.
    // If the walk fails, `bytes` holds the sum so far.
    if (S_ISREG(e.st.st_mode)) bytes += e.st.st_size;
    return Status();
  };
  return w.Run(dir.get());
}

}  // namespace vesk::local
