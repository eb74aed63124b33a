// The output archive of a run, written from its output folder straight into a file in one
// walk: the same pass hashes the archive and lists the files, and the service's memory holds
// one buffer of the archive at a time, whatever its size. The archive has the form of the
// input archives (ustar, one entry per folder and regular file, pax records only where the
// ustar fields cannot hold a name or size).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk::local {

struct PackLimits {
  int64_t max_bytes = int64_t{1} << 30;  // of file contents, a sparse file at its full size
  int64_t max_files = 100000;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct PackResult {
  Status err;
  bool timed_out = false;   // the deadline passed (err says so too)
  bool over_limit = false;  // the folder holds more than the limits allow (err names the limit)
};

// Packs the folder `dir` into a new file at `path` (its folder must exist; a file there is
// replaced) and sets `out`'s digest, size, file list (in path order) and file count. Links,
// devices, pipes and sockets below `dir` fail the packing, as does a file that shrinks while it
// is read. On failure nothing is left at `path`.
PackResult PackOutput(const std::string& dir, const std::string& path, const PackLimits& limits,
                      Output& out);

// A size as people read it: "2.1 GB", "512 MB", "900 bytes" (decimal units, one decimal below
// 10 of a unit).
std::string HumanBytes(int64_t bytes);

}  // namespace vesk::local
