// The run calls of Client: start a run, fetch one, list them.
#include <string>
#include <string_view>

#include "request.h"
#include "vesk/client.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk {

Result<vesk::Run> Client::StartRun(const Context& ctx, const std::string& functionID,
                                   const RunRequest& req) const {
  // The qualified name is needed because Client::Run hides the type inside the methods. On an
  // error, out.value may hold what was read before it.
  Result<vesk::Run> out;
  out.err = DoJSON(*this, ctx, "POST", "/v1/functions/" + PathSegment(functionID) + "/runs", req,
                   out.value);
  return out;
}

Result<vesk::Run> Client::Run(const Context& ctx, const std::string& runID) const {
  Result<vesk::Run> out;
  out.err = DoJSON(*this, ctx, "GET", "/v1/runs/" + PathSegment(runID), out.value);
  return out;
}

RunsPage Client::Runs(const Context& ctx, const std::string& function, const std::string& state,
                      const std::string& before) const {
  // Pairs in byte order of their keys; empty ones are left out.
  std::string query;
  // The first pair spells out the element type for the two braced ones. Function "f 1" with state
  // "queued" gives "function=f+1&state=queued".
  for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"before", before},
                            {"function", function},
                            {"state", state}}) {
    if (value.empty()) continue;
    if (!query.empty()) query += '&';
    query += QueryEscape(key) + "=" + QueryEscape(value);
  }
  wire::RunList list;
  Status err = DoJSON(*this, ctx, "GET", "/v1/runs?" + query, list);
  // A page is returned even on an error, so an empty list means "no runs" only when the status is
  // a success.
  return RunsPage{std::move(list.Runs.items), std::move(list.Next), std::move(err)};
}

}  // namespace vesk
