/*
 * Answers the JSON requests for bases, functions, versions, runs and logs, and checks definitions
 * before they are stored. RegisterAPI binds each route to a handler that runs behind Authed and so
 * receives a Caller. A handler that takes a body parses it, validates it, writes through svc.db
 * and replies, leaving at the first refusal. A definition passes CheckDefinition before it is
 * stored and Redact afterwards, because the stored copy must keep its secrets. Runs read back from
 * the database leave through Presented, which signs their output address for the request at hand.
 */
#include "api.h"

#include <algorithm>
#include <charconv>

#include "auth.h"
#include "common.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {
namespace {

constexpr int kDefaultPageSize = 20;
// The refusal texts in ListRuns and CheckDefinition spell out 100 and 1440 as literals, so a
// changed maximum needs its message changed too.
constexpr int kMaxPageSize = 100;
constexpr int64_t kDefaultTimeoutMinutes = 15;
constexpr int64_t kMaxTimeoutMinutes = 1440;

// The emptiness test must come first because name[0] needs a character. PATH_2 passes; 2PATH and
// MY-VAR do not.
bool ValidEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there, hence
// below 0x20, and accented names would count as control characters.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Secrets are kept for runs but never sent back.
void Redact(Definition& def) {
  // Clears the values in place and leaves the names, so a client can still see which secrets are
  // set. Call it only on a copy meant for a reply, after any write to the database.
  for (auto& e : def.Environment.items) e.Secret.clear();
  for (auto& t : def.CustomTools.items) t.Secret.clear();
}

// Marshalling as a JSON string adds the quotes and escapes control characters, so text from a
// request can stand in an error message.
std::string Quote(std::string_view s) { return json::Marshal(std::string(s)); }

// A run as a client sees it: its output address freshly signed.
Run Presented(const Service& svc, const http::Request& req, Run run) {
  // The run was taken by value, so the signed address goes into the reply's copy. A run without
  // output passes through unchanged.
  if (run.Output) {
    run.Output->URL = svc.SignedURL(req, "GET", wire::OutputPath(run.ID));
  }
  return run;
}

void GetBases(Service& svc, const http::Request&, http::Response& res, const Caller&) {
  Reply(res, 200, json::Marshal(wire::BasesReply{json::List<Base>::Of(svc.bases)}));
}

void ListFunctions(Service& svc, const http::Request& req, http::Response& res,
                   const Caller& caller) {
  wire::FunctionList reply{json::List<FunctionSummary>::Of({})};
  if (Status s = svc.db->ListFunctions(caller.account, reply.Functions.items); !s.ok()) {
    return Refuse(res, 500, s.message());
  }
  // Both parts of a summary need treatment before they leave: the definition loses its secrets,
  // and the last run, if there is one, gets its signed address.
  for (auto& f : reply.Functions.items) {
    Redact(f.Definition);
    if (f.Last) f.Last = Presented(svc, req, std::move(*f.Last));
  }
  Reply(res, 200, json::Marshal(reply));
}

void CreateFunction(Service& svc, const http::Request& req, http::Response& res,
                    const Caller& caller) {
  NamedDefinition body;
  if (Status s = json::Unmarshal(req.body, body); !s.ok()) {
    return Refuse(res, 400, "invalid body: " + s.message());
  }
  if (body.Name.empty()) return Refuse(res, 400, "name is required");
  // The limit counts bytes, not characters: a name of 60 two-byte letters is 120 bytes long and is
  // refused.
  if (body.Name.size() > 100 || HasControl(body.Name)) {
    return Refuse(res, 400, "name must be at most 100 bytes without control characters");
  }
  // Copies only the Definition part of the body. CheckDefinition then fills the defaults into def,
  // so def and not body is what must be stored.
  Definition def = body;
  if (std::string why = CheckDefinition(svc, def); !why.empty()) return Refuse(res, 400, why);
  Time now = Now();
  Function head{NewID("fnc_", 8), body.Name, 1, now};
  Version v;
  static_cast<Definition&>(v) = def;
  v.Function = head.ID;
  v.Version = 1;
  v.CreatedAt = now;
  v.CreatedBy = caller.key;
  if (Status s = svc.db->CreateFunction(caller.account, head, v); !s.ok()) {
    return Refuse(res, 500, s.message());
  }
  // Must follow CreateFunction: v is the object that was stored, and clearing it earlier would
  // store empty secrets.
  Redact(v);
  Reply(res, 201, json::Marshal(v));
}

void PublishVersion(Service& svc, const http::Request& req, http::Response& res,
                    const Caller& caller) {
  std::string id = req.matches[1];
  Definition def;
  if (Status s = json::Unmarshal(req.body, def); !s.ok()) {
    return Refuse(res, 400, "invalid body: " + s.message());
  }
  // Ownership is settled before the definition is checked, so a foreign or unknown function
  // answers 404 whatever the body holds.
  if (!svc.db->GetFunction(caller.account, id)) return Refuse(res, 404, "no function " + id);
  if (std::string why = CheckDefinition(svc, def); !why.empty()) return Refuse(res, 400, why);
  Version v;
  static_cast<Definition&>(v) = def;
  v.CreatedAt = Now();
  v.CreatedBy = caller.key;
  if (Status s = svc.db->AddVersion(caller.account, id, v); !s.ok()) {
    // The function was found above, but it can be gone by the time the version is added; that case
    // is still a 404 and not a server error.
    if (s.kind() == Status::Kind::kNoFunction) return Refuse(res, 404, "no function " + id);
    return Refuse(res, 500, s.message());
  }
  Redact(v);
  Reply(res, 201, json::Marshal(v));
}

void StartRun(Service& svc, const http::Request& req, http::Response& res, const Caller& caller) {
  std::string id = req.matches[1];
  RunRequest body;
  if (Status s = json::Unmarshal(req.body, body); !s.ok()) {
    return Refuse(res, 400, "invalid body: " + s.message());
  }
  if (!svc.db->GetFunction(caller.account, id)) return Refuse(res, 404, "no function " + id);
  if (body.Version < 0) return Refuse(res, 400, "version must not be negative");
  // GetVersion is given no account, so the GetFunction call above is what keeps a caller to
  // functions of their own account.
  std::optional<Version> v = svc.db->GetVersion(id, body.Version);
  if (!v) {
    return Refuse(res, 404, "function " + id + " has no version " + std::to_string(body.Version));
  }
  if (!body.Input.empty()) {
    std::optional<UploadRow> up = svc.db->GetUpload(body.Input);
    // GetUpload is given no account either, so the owner is compared here. A foreign upload gets
    // the same answer as a missing one and does not reveal that it exists.
    if (!up || up->account != caller.account) {
      return Refuse(res, 400, "no upload " + body.Input);
    }
    if (up->state != "stored") {
      return Refuse(res, 400, "the upload " + body.Input + " has not been transferred");
    }
  }
  if (!body.Webhook.empty() && !body.Webhook.starts_with("http://") &&
      !body.Webhook.starts_with("https://")) {
    return Refuse(res, 400, "webhook must be an http:// or https:// address");
  }
  if (body.ExternalReference.size() > 200) {
    return Refuse(res, 400, "external_reference is longer than 200 bytes");
  }
  Run run;
  run.ID = NewID("run_");
  run.Account = caller.account;
  run.Function = id;
  // Takes the number of the version that was found, not the one in the request, and copies base,
  // size and provider from it, so the run records what it was started with.
  run.Version = v->Version;
  run.Base = v->Base;
  run.Size = v->Size;
  run.Provider = v->Provider;
  run.Prompt = body.Prompt;
  run.Input = body.Input;
  run.Webhook = body.Webhook;
  run.ExternalReference = body.ExternalReference;
  run.State = "queued";
  run.CreatedAt = Now();
  run.CreatedBy = caller.key;
  if (Status s = svc.db->InsertRun(run); !s.ok()) return Refuse(res, 500, s.message());
  // Comes after InsertRun because the call carries no run: a worker woken earlier could look and
  // find nothing. The callback may be unset.
  if (svc.wake_worker) svc.wake_worker();
  Reply(res, 201, json::Marshal(run));
}

void GetRun(Service& svc, const http::Request& req, http::Response& res, const Caller& caller) {
  std::string id = req.matches[1];
  std::optional<Run> run = svc.db->GetRun(caller.account, id);
  if (!run) return Refuse(res, 404, "no run " + id);
  Reply(res, 200, json::Marshal(Presented(svc, req, std::move(*run))));
}

void ListRuns(Service& svc, const http::Request& req, http::Response& res, const Caller& caller) {
  std::string function = req.Param("function");
  std::string state = req.Param("state");
  std::string before = req.Param("before");
  // The empty string stands for a request without a state filter.
  static const char* kStates[] = {"", "active", "queued", "running", "succeeded", "failed"};
  if (std::find(std::begin(kStates), std::end(kStates), state) == std::end(kStates)) {
    return Refuse(
        res, 400,
        "unknown state " + Quote(state) + ": use active, queued, running, succeeded or failed");
  }
  int limit = kDefaultPageSize;
  if (req.HasParam("limit")) {
    std::string text = req.Param("limit");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // Each test catches something else: ec an empty, non-numeric or overflowing text, end a tail
    // as in "20abc", and the range values such as 0 or 101.
    if (ec != std::errc() || end != text.data() + text.size() || limit < 1 ||
        limit > kMaxPageSize) {
      return Refuse(res, 400, "limit must be a whole number from 1 to 100");
    }
  }
  int64_t before_seq = 0;
  if (!before.empty()) {
    // The cursor is a run identifier, translated here to its sequence number within the caller's
    // account; without a cursor before_seq stays 0.
    std::optional<int64_t> seq = svc.db->RunSeq(caller.account, before);
    if (!seq) return Refuse(res, 400, "unknown cursor " + Quote(before));
    before_seq = *seq;
  }
  wire::RunList reply{json::List<Run>::Of({}), ""};
  // Asks for one run more than the page holds, to learn whether another page follows without a
  // second query.
  if (Status s = svc.db->ListRuns(caller.account, function, state, before_seq, limit + 1,
                                  reply.Runs.items);
      !s.ok()) {
    return Refuse(res, 500, s.message());
  }
  if (reply.Runs.items.size() > static_cast<size_t>(limit)) {
    // With limit 20 and 21 runs found, the extra one is dropped and Next names the 20th, which the
    // client sends back as "before". With 20 or fewer, Next stays empty.
    reply.Runs.items.resize(limit);
    reply.Next = reply.Runs.items.back().ID;
  }
  for (auto& r : reply.Runs.items) r = Presented(svc, req, std::move(r));
  Reply(res, 200, json::Marshal(reply));
}

void GetLog(Service& svc, const http::Request& req, http::Response& res, const Caller& caller) {
  std::string id = req.matches[1];
  // LogParts sees only the run identifier, so this lookup is the check that the run belongs to the
  // caller.
  if (!svc.db->GetRun(caller.account, id)) return Refuse(res, 404, "no run " + id);
  wire::LogListing reply{json::List<std::string>::Of({})};
  for (int part : svc.storage.LogParts(id)) {
    reply.Parts.items.push_back(svc.SignedURL(req, "GET", wire::LogPartPath(id, part)));
  }
  Reply(res, 200, json::Marshal(reply));
}

}  // namespace

// Stops at the first problem. The defaults are written as the checks proceed, so a refused def may
// already have been changed.
std::string CheckDefinition(const Service& svc, Definition& def) {
  if (def.Base.empty()) return "base is required";
  if (std::none_of(svc.bases.begin(), svc.bases.end(),
                   [&](const Base& b) { return b.Name == def.Base; })) {
    return "unknown base " + Quote(def.Base);
  }
  if (def.Size.empty()) def.Size = "small";
  if (def.Size != "small" && def.Size != "medium" && def.Size != "large") {
    return "unknown size " + Quote(def.Size) + ": use small, medium or large";
  }
  // Zero counts as not given and becomes 15, so the range test below only has to refuse negative
  // values and those above 1440.
  if (def.TimeoutMinutes == 0) def.TimeoutMinutes = kDefaultTimeoutMinutes;
  if (def.TimeoutMinutes < 0 || def.TimeoutMinutes > kMaxTimeoutMinutes) {
    return "timeout_minutes must be from 1 to 1440";
  }
  for (size_t i = 0; i < def.Setup.items.size(); i++) {
    // A command of blanks, tabs and line breaks counts as empty. The message numbers commands from
    // 1, so index 0 is reported as command 1.
    if (def.Setup.items[i].find_first_not_of(" \t\r\n") == std::string::npos) {
      return "setup command " + std::to_string(i + 1) + " is empty";
    }
  }
  for (const auto& e : def.Environment.items) {
    if (!ValidEnvName(e.Name)) return "invalid environment variable name " + Quote(e.Name);
  }
  for (const auto& t : def.CustomTools.items) {
    if (t.Name.empty()) return "a custom tool needs a name";
  }
  return "";
}

void RegisterAPI(http::Router& router, Service& svc) {
  // Turns a plain handler function into an authenticated one. It captures svc by reference, so svc
  // must outlive the router; h is a pointer and is copied.
  auto route = [&svc](void (*h)(Service&, const http::Request&, http::Response&, const Caller&)) {
    return Authed(svc, [&svc, h](const http::Request& req, http::Response& res, const Caller& c) {
      h(svc, req, res, c);
    });
  };
  router.Get("/v1/bases", route(GetBases));
  router.Get("/v1/functions", route(ListFunctions));
  router.Post("/v1/functions", route(CreateFunction));
  // The group stops at the next slash, so matches[1] is a single path segment, the identifier the
  // handler looks up.
  router.Post("/v1/functions/([^/]+)/versions", route(PublishVersion));
  router.Post("/v1/functions/([^/]+)/runs", route(StartRun));
  router.Get("/v1/runs", route(ListRuns));
  router.Get("/v1/runs/([^/]+)", route(GetRun));
  router.Get("/v1/runs/([^/]+)/log", route(GetLog));
}

}  // namespace vesk::local
