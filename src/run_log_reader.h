// Reading log parts: the line splitting and event extraction behind Client::Log, exposed for
// the library's tests and benchmarks.
#pragma once

#include <string_view>
#include <vector>

#include "vesk/records.h"

namespace vesk {

// Appends the events of one log part to `out`: the bytes are split at every line feed, and
// each line that holds a JSON object or null becomes one event ("kind" and "at" taken out of
// its members). Other lines are skipped without a trace.
void ParseLogPart(std::string_view part, std::vector<LogEvent>& out);

}  // namespace vesk
