// The function calls of Client: listing, creating and publishing. Each is one request through
// Do; the reply is read into a fresh record that is returned together with Do's error, so a
// listing that failed part-way still hands back the entries read before the failure.
#include <string>
#include <vector>

#include "request.h"
#include "vesk/client.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "wire.h"

namespace vesk {
Result<std::vector<FunctionSummary>> Client::Functions(const Context& ctx) const {
  wire::FunctionList reply;
  Status err = DoJSON(*this, ctx, "GET", "/v1/functions", reply);
  return {std::move(reply.Functions.items), std::move(err)};
}

Result<Version> Client::CreateFunction(const Context& ctx, const std::string& name,
                                       const Definition& def) const {
  NamedDefinition body;
  static_cast<Definition&>(body) = def;
  body.Name = name;
  Version reply;
  Status err = DoJSON(*this, ctx, "POST", "/v1/functions", body, reply);
  return {std::move(reply), std::move(err)};
}

Result<Version> Client::Publish(const Context& ctx, const std::string& functionID,
                                const Definition& def) const {
  Version reply;
  Status err = DoJSON(*this, ctx, "POST", "/v1/functions/" + PathSegment(functionID) + "/versions",
                      def, reply);
  return {std::move(reply), std::move(err)};
}

}  // namespace vesk
