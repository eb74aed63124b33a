#include "run_log_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "json_reader.h"
#include "request.h"
#include "vesk/client.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk {

void ParseLogPart(std::string_view part, std::vector<LogEvent>& out) {
  // "kind" and "at" are read apart from the map, so that they never enter Fields. The two values
  // live across lines and keep their text buffers.
  json::Value kind, at;
  const json::detail::Taken taken[] = {{"kind", &kind}, {"at", &at}};
  // The line feeds are counted first, and the first ones kept so that a part of usual size is
  // searched once.
  constexpr size_t kKept = 1024;
  size_t kept[kKept];
  size_t feeds = 0;
  for (size_t p = 0; p < part.size(); ++p) {
    const void* nl = std::memchr(part.data() + p, '\n', part.size() - p);
    if (!nl) break;
    p = static_cast<size_t>(static_cast<const char*>(nl) - part.data());
    if (feeds < kKept) kept[feeds] = p;
    ++feeds;
  }
  // Room for one event per line, so that events are seldom moved to a larger array (which would
  // touch every event's map again); it grows geometrically over a run of parts. Only as many
  // lines are counted as could hold an event ("{}" and a line feed at least), and no more room is
  // made ahead than three times the part's own size, so that a part of blank or broken lines
  // costs little more than its text.
  const size_t room =
      std::min({feeds + 1, part.size() / 3 + 1, 3 * part.size() / sizeof(LogEvent) + 1});
  if (out.size() + room > out.capacity()) {
    out.reserve(std::max(out.size() + room, 2 * out.capacity()));
  }
  size_t begin = 0;
  for (size_t i = 0; i <= feeds; ++i) {
    const size_t end = i < std::min(feeds, kKept) ? kept[i]
                       : i < feeds                ? part.find('\n', begin)
                                                  : part.size();
    const std::string_view line = part.substr(begin, end - begin);
    begin = end + 1;
    LogEvent& e = out.emplace_back();
    json::detail::Parsed p = json::detail::ParseObject(line, false, e.Fields, taken);
    if (!p.syntax.ok() || !p.kind.ok()) {
      out.pop_back();
      continue;
    }
    if (kind.is_string()) e.Kind = kind.str();
    if (at.is_string()) {
      if (auto t = ParseRFC3339(at.str())) e.At = *t;
    }
  }
}

LogResult Client::Log(const Context& ctx, const std::string& runID) const {
  wire::LogListing listing;
  if (Status err = DoJSON(*this, ctx, "GET", "/v1/runs/" + PathSegment(runID) + "/log", listing);
      !err.ok())
    return {{}, err};
  std::vector<LogEvent> events;
  for (const std::string& url : listing.Parts) {
    auto [body, err] = Get(*this, ctx, url);
    if (!err.ok()) return {{}, err};
    try {
      ParseLogPart(body, events);
    } catch (const std::bad_alloc&) {
      return {{}, Status::OutOfMemory()};
    }
  }
  return {std::move(events), Status()};
}

}  // namespace vesk
