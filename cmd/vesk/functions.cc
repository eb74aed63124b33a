// The function commands: `functions` lists the account's functions, `publish` creates a
// function or adds a version to it from a function file, and `functionID` turns a name or an
// identifier into an identifier for every command that names a function.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "file.h"
#include "output.h"
#include "text.h"
#include "vesk/json.h"
#include "vesk/time.h"

namespace vesk::cli {
namespace {

// "never run", or "last run STATE YYYY-MM-DD HH:MM:SS" in the offset the time arrived with.
std::string LastRun(const FunctionSummary& f) {
  if (!f.Last) return "never run";
  return "last run " + f.Last->State + " " + FormatDateTime(f.Last->CreatedAt);
}

}  // namespace

Status functions(const Context& ctx) {
  auto [c, err] = client();
  if (!err.ok()) return err;
  auto [list, listErr] = c->Functions(ctx);
  // Rows come first: a reply that failed to read part-way still shows what was read.
  for (const FunctionSummary& f : list) {
    Print(PadRight(f.ID, 28) + " " + PadRight(f.Name, 30) + " v" +
          PadRight(std::to_string(f.Latest), 4) + " " + LastRun(f) + "\n");
  }
  return listErr;
}

Result<std::string> functionID(const Context& ctx, const Client& c, const std::string& nameOrID) {
  if (nameOrID.starts_with("fnc_")) return {nameOrID, Status::Ok()};
  auto [list, err] = c.Functions(ctx);
  if (!err.ok()) return {"", err};
  std::vector<std::string> ids;
  for (const FunctionSummary& f : list)
    if (f.Name == nameOrID) ids.push_back(f.ID);
  if (ids.size() == 1) return {ids[0], Status::Ok()};
  if (ids.empty()) return {"", Status::NoFunction("no function is named " + nameOrID)};
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  return {"", Status::Other(std::to_string(ids.size()) + " functions are named " + nameOrID +
                            "; use an id: " + joined)};
}

Status publish(const Context& ctx, const Args& args) {
  if (args.size() != 1) return Status::Other("usage: vesk publish function.json");
  const std::string& path = args[0];
  std::string content;
  if (Status err = ReadFile(path, content); !err.ok()) return err;
  // Only the first JSON value counts; whatever follows it is never looked at. Unknown keys are
  // refused so that a misspelt member does not silently publish a default.
  NamedDefinition file;
  if (Status err = json::Unmarshal(content, file, {.strict = true, .stream = true}); !err.ok())
    return err.WithMessage(path + ": " + err.message());

  // The file is checked before the key, so a faulty file is reported first.
  auto [c, clientErr] = client();
  if (!clientErr.ok()) return clientErr;
  const Definition& def = file;
  auto [id, idErr] = functionID(ctx, *c, file.Name);
  Result<Version> reply;
  if (idErr.ok()) {
    reply = c->Publish(ctx, id, def);
  } else if (idErr.kind() == Status::Kind::kNoFunction) {
    reply = c->CreateFunction(ctx, file.Name, def);
  } else {
    return idErr;  // the listing failed or the name is ambiguous: nothing is sent
  }
  if (!reply.err.ok()) return reply.err;
  Print("\u2192 " + file.Name + " " + reply.value.Function + " v" +
        std::to_string(reply.value.Version) + "\n");
  return Status::Ok();
}

}  // namespace vesk::cli
