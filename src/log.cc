#include "log.h"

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
  for (;;) {
    size_t nl = part.find('\n');
    std::string_view line = part.substr(0, nl);
    std::optional<json::Value::Object> fields;
    if (json::Unmarshal(line, fields).ok()) {
      LogEvent e;
      if (fields) {
        if (auto it = fields->find("kind"); it != fields->end()) {
          if (it->second.is_string()) e.Kind = it->second.str();
          fields->erase(it);
        }
        if (auto it = fields->find("at"); it != fields->end()) {
          if (it->second.is_string()) {
            if (auto t = ParseRFC3339(it->second.str())) e.At = *t;
          }
          fields->erase(it);
        }
      }
      e.Fields = std::move(fields);
      out.push_back(std::move(e));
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
