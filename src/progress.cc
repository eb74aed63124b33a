/*
 * Maps each handled phase to a fixed lower-case word.
 */
#include "vesk/progress.h"

namespace vesk {

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kPacking:
      return "packing";
    case Phase::kUploading:
      return "uploading";
    case Phase::kDownloading:
      return "downloading";
    case Phase::kUnpacking:
      return "unpacking";
  }
  // Reached only by a value outside the four cases.
  return "";
}

}  // namespace vesk
