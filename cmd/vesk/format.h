// The tool's shared formatters of numbers: the elapsed time of a run and a byte count, as the
// bases listing, the run command and the inspection commands print them.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/records.h"

namespace vesk::cli {

// The elapsed time of a run from its start to its end, rounded to the nearest 100 ms (halfway
// away from zero) and written in the duration form ("4.2s", "1m5.3s", "900ms", "0s"); "" when
// the run lacks either instant.
std::string took(const vesk::Run& r);

// A byte count with a decimal unit and one decimal, ties to even ("999 B", "1.5 KB", "2.0 MB",
// "1.0 GB").
std::string size(int64_t n);

}  // namespace vesk::cli
