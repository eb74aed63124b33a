// Walks of folders that a run wrote and may have made hostile: deep, wide, unreadable or
// unwritable. A walk holds at most three descriptors whatever the depth (it keeps the names of
// the folders above it, not the folders), never follows a link, checks the run's deadline at
// every entry and refuses folders nested deeper than its limit.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "vesk/status.h"

namespace vesk::local {

// Folders below a run's input or output folder nest at most this deep.
inline constexpr int kMaxDepth = 256;

// One entry met on a walk.
struct WalkItem {
  int dir;                  // the open folder that holds the entry
  const std::string& name;  // its name in that folder
  const std::string& path;  // its path from the walk's start, "/"-separated
  const struct stat& st;    // its own status (a link is not followed)
};

struct Walk {
  using Visit = std::function<Status(const WalkItem&)>;
  Visit enter;  // a folder, before its entries
  Visit file;   // every entry but a folder
  Visit leave;  // a folder, after its entries (`dir` is the folder holding it)
  int max_depth = kMaxDepth;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool sorted = true;  // a folder's entries in byte order of their names
  // Folders that cannot be read or written are made so (for removal; the owner or root may).
  bool make_accessible = false;
  // Folders that cannot be opened for want of permission are passed over, not a failure.
  bool skip_unreadable = false;

  // Walks the folder `root` (a descriptor, kept open by the caller). The first failure ends the
  // walk: a visitor's, "PATH: folders nest deeper than N levels", the platform's, or a passed
  // deadline, which also sets timed_out.
  Status Run(int root);
  bool timed_out = false;
};

// Removes `path` and everything below it, whatever the modes and depth; empty when it is gone
// (or was never there), else the first failure (the rest is removed as far as it can be).
Status RemoveTree(const std::string& path);

// The bytes of the regular files below the folder `path`, each at its full size (a sparse file
// counts as what reading it would give).
Status TreeBytes(const std::string& path, int64_t& bytes);

}  // namespace vesk::local
