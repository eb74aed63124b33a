// The storage paths that the local service hands out, signed, as addresses. Built into the
// service's support, never into the client library, which only follows the addresses it is given.
#pragma once

#include <string>
#include <string_view>

namespace vesk::wire {

// An upload's bytes, a run's output archive, and part PART (from 1) of a run's log.
std::string UploadPath(std::string_view upload);
std::string OutputPath(std::string_view run);
std::string LogPartPath(std::string_view run, int part);
// The file name of a log part: six digits and ".jsonl".
std::string LogPartName(int part);

}  // namespace vesk::wire
