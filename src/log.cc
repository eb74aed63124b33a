#include "log.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "vesk/client.h"
#include "vesk/json.h"

namespace vesk {

namespace {

// The reply of the log listing: the parts' addresses in reading order.
struct LogListing {
  json::List<std::string> parts;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("parts", self.parts);
  }
};

}  // namespace

void ParseLogPart(std::string_view part, std::vector<LogEvent>& out) {
  // "kind" and "at" are read apart from the map, so that they never enter Fields. The two values
  // live across lines and keep their text buffers.
  json::Value kind, at;
  const json::detail::Taken taken[] = {{"kind", &kind}, {"at", &at}};
  // Room for one event per line, so that events are never moved to a larger array (which would
  // touch every event's map again); it grows geometrically over a run of parts. Only as many
  // lines are counted as could hold an event ("{}" and a line feed at least), so that a part of
  // blank lines reserves no more than a part of events of the same size.
  const char* const end = part.data() + part.size();
  size_t lines = 1;
  for (const char* p = part.data(); p != end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!p) break;
    ++lines;
  }
  lines = std::min(lines, part.size() / 3 + 1);
  if (out.size() + lines > out.capacity()) {
    out.reserve(std::max(out.size() + lines, 2 * out.capacity()));
  }
  for (;;) {
    const size_t nl = part.find('\n');
    const std::string_view line = part.substr(0, nl);
    LogEvent& e = out.emplace_back();
    json::detail::Parsed p = json::detail::ParseObject(line, false, e.Fields, taken);
    if (p.syntax || p.kind) {
      out.pop_back();
    } else {
      if (kind.is_string()) e.Kind = kind.str();
      if (at.is_string()) {
        if (auto t = ParseRFC3339(at.str())) e.At = *t;
      }
    }
    if (nl == std::string_view::npos) break;
    part.remove_prefix(nl + 1);
  }
}

LogResult Client::Log(const Context& ctx, const std::string& runID) const {
  LogListing listing;
  if (Status err = DoJSON<int, LogListing>(ctx, "GET", "/v1/runs/" + PathSegment(runID) + "/log",
                                           nullptr, &listing))
    return {{}, err};
  std::vector<LogEvent> events;
  for (const std::string& url : listing.parts) {
    auto [body, err] = Get(ctx, url);
    if (err) return {{}, err};
    ParseLogPart(body, events);
  }
  return {std::move(events), Status()};
}

}  // namespace vesk
