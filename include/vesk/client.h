// The library's handle on the service: the key, the API's base address and the HTTP client
// that every API request and every download goes through. Calls never print; each returns its
// result together with a Status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/context.h"
#include "vesk/export.h"
#include "vesk/progress.h"
#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk {

class HttpClient;  // the transport; see src/http_transport.h

// The service's default API base address.
inline constexpr std::string_view kDefaultBaseURL = "https://api.vesk.dev";

// Every call returns its result together with a Status. The errors common to all calls that talk
// to the API ("the request errors" below):
// - kCanceled or kDeadlineExceeded when the context ends first, with the context's message;
// - kOther with the transport's message when the request cannot be built or sent (connection,
//   TLS, the client's 60-second limit per exchange, body included), naming the method and the
//   quoted address;
// - kRefused when the service answers with status 300 or above: refusal() holds the status and
//   the reply's "error" member (or, when that is empty or not text, the whole body with
//   surrounding white space removed), and the text is "vesk: STATUS: MESSAGE";
// - kOther with the JSON reader's message when a success reply does not read into the result
//   ("unexpected end of JSON input" for an empty body), and "vesk: out of memory" when memory
//   runs out. Replies longer than 64 MiB are read as if they ended there.
// After an error the result is empty, except where a call says otherwise: when a well-formed
// success reply held a value of the wrong kind, the result holds what was read.

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Status err;
};

// One page of the run listing: the runs in the order of the reply, and the service's cursor.
struct [[nodiscard]] RunsPage {
  std::vector<Run> runs;
  std::string next;  // passed as `before` for the next page; empty when the reply had none
  Status err;
};

struct [[nodiscard]] LogResult {
  std::vector<LogEvent> events;
  Status err;
};

// The handle on the service. Calls only read the fields, and the HTTP client guards its pool of
// connections, so one Client may serve several threads at once, as long as no thread changes a
// field while a call is under way. Copies share the HTTP client.
class VESK_EXPORT Client {
 public:
  std::string Key;                   // sent as a bearer credential when non-empty
  std::string BaseURL;               // request paths are appended to it, one trailing "/" removed
  std::shared_ptr<HttpClient> HTTP;  // 60 s per exchange, body included; shared by copies

  // GET "/v1/bases": the service's bases in the order of the reply; an absent "bases" member is
  // an empty list. The request errors; after a kind error in the reply, the bases read so far.
  Result<std::vector<Base>> Bases(const Context& ctx) const;

  // GET "/v1/functions": the account's functions in the order of the reply. The request errors;
  // after a kind error in the reply, the entries read so far (the listing prints them).
  Result<std::vector<FunctionSummary>> Functions(const Context& ctx) const;
  // POST "/v1/functions" with the definition and its name: a new function and its first
  // version. The request errors.
  Result<Version> CreateFunction(const Context& ctx, const std::string& name,
                                 const Definition& def) const;
  // POST "/v1/functions/ID/versions" (the identifier escaped as one path segment): the new
  // version of the function. The request errors.
  Result<Version> Publish(const Context& ctx, const std::string& functionID,
                          const Definition& def) const;

  // POST "/v1/functions/ID/runs": the run as the service queued it. The request errors.
  Result<vesk::Run> StartRun(const Context& ctx, const std::string& functionID,
                             const RunRequest& req) const;
  // GET "/v1/runs/ID": the run as it stands. The request errors.
  Result<vesk::Run> Run(const Context& ctx, const std::string& runID) const;
  // GET "/v1/runs?" with the non-empty filters among before, function and state, in that
  // order, query-escaped ("active" is a state filter for runs under way). The request errors;
  // after a kind error in the reply, the runs and cursor read so far.
  RunsPage Runs(const Context& ctx, const std::string& function, const std::string& state,
                const std::string& before) const;

  // GET "/v1/runs/ID/log", then each part it lists, downloaded without the key: every event of
  // the run in order, one per line that holds a JSON object or null (null: absent Fields); other
  // lines are dropped. An "at" that is not an RFC 3339 text gives the zero time, a "kind" that
  // is not text the empty kind; neither is an error. Errors: the request errors of the listing,
  // or a part's download error ("vesk: download: STATUS TEXT" for a status other than 200, the
  // transport's error otherwise); on any error, no events at all.
  LogResult Log(const Context& ctx, const std::string& runID) const;

  // Packs the folder as a tar archive in memory and uploads it as Upload does: the upload
  // identifier. Fails before anything is sent with the packer's error ("DIR is not a folder",
  // "NAME is not a regular file or folder", or the platform's error reading the folder), and
  // otherwise as Upload. `progress`, when set, hears of the packing and the upload.
  Result<std::string> UploadFolder(const Context& ctx, const std::string& dir,
                                   const ProgressFunc& progress = nullptr) const;
  // POST "/v1/files" with the size and SHA-256 of `bytes` for an upload slot, then sends the
  // bytes to the slot's address with its method and headers, through an HTTP client of its own
  // (1800 s limit, no key): the slot's upload identifier. The request errors for the slot; the
  // transport's error for the transfer; "vesk: upload: STATUS TEXT: BODY" (the first 4096 bytes
  // of the body) when storage answers anything but 200. `progress`, when set, hears of the
  // transfer to storage.
  Result<std::string> Upload(const Context& ctx, std::string_view bytes,
                             const ProgressFunc& progress = nullptr) const;

  // Downloads the run's output archive from its pre-signed address (no key, the 60-second
  // limit), checks it against the run's SHA-256 as text, and unpacks its folders and regular
  // files under `dir`, never outside it, not even through links that stand in it (a link in the
  // way stops the unpacking with the platform's error naming it). Errors: "vesk: the run has no
  // output" (no request); the download error as for Log; "vesk: the output does not match its
  // SHA-256"; nothing is written after any of those. Then the unpacker's "Truncated tar archive" or
  // "Damaged tar archive", or the platform's error creating or writing a file, after which what was
  // written before stays. `progress`, when set, hears of the download and the unpacking.
  Status DownloadOutput(const Context& ctx, const std::string& dir, const vesk::Run& run,
                        const ProgressFunc& progress = nullptr) const;
};

// A new client with the given key, the default base address and a fresh HTTP client. Cannot
// fail.
VESK_EXPORT std::shared_ptr<Client> New(std::string key);

}  // namespace vesk
