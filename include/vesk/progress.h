// Progress of the calls that move a lot of bytes: packing and uploading an input folder,
// downloading and unpacking a run's output. A caller that wants to show it passes a ProgressFunc;
// one that passes none pays nothing for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vesk/export.h"

namespace vesk {

// The stages of a transfer, in the order in which a call goes through them.
enum class Phase {
  kPacking,      // the input folder into a tar archive in memory
  kUploading,    // the input archive to storage
  kDownloading,  // the output archive from storage
  kUnpacking,    // the output archive onto the disk
};

// "packing", "uploading", "downloading" or "unpacking".
VESK_EXPORT std::string_view PhaseName(Phase phase);

struct Progress {
  Phase phase = Phase::kPacking;
  int64_t done = 0;    // bytes of the phase handled so far
  int64_t total = -1;  // bytes the phase will handle, or -1 while that is unknown
};

// Called on the caller's thread, from inside the call, each time bytes have moved: possibly
// thousands of times a second, so it should return quickly and leave any rate limiting of a
// display to itself. Every phase that begins is first reported with `done` 0; `done` never
// goes down within a phase. It must not call back into the same Client call.
using ProgressFunc = std::function<void(const Progress&)>;

}  // namespace vesk
