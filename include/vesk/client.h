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
#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk {

class HttpClient;  // the transport; see src/http_transport.h

// The service's default API base address.
inline constexpr std::string_view kDefaultBaseURL = "https://api.vesk.dev";

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Status err;
};

struct [[nodiscard]] RunsPage {
  std::vector<Run> runs;
  std::string next;
  Status err;
};

struct [[nodiscard]] LogResult {
  std::vector<LogEvent> events;
  Status err;
};

class Client {
 public:
  std::string Key;                    // sent as a bearer credential when non-empty
  std::string BaseURL;                // request paths are appended to it
  std::shared_ptr<HttpClient> HTTP;  // 60 s per exchange, body included

  // Lists the service's bases.
  Result<std::vector<Base>> Bases(const Context& ctx) const;

  // Functions.
  Result<std::vector<FunctionSummary>> Functions(const Context& ctx) const;
  Result<Version> CreateFunction(const Context& ctx, const std::string& name,
                                 const Definition& def) const;
  Result<Version> Publish(const Context& ctx, const std::string& functionID,
                          const Definition& def) const;

  // Runs.
  Result<vesk::Run> StartRun(const Context& ctx, const std::string& functionID,
                             const RunRequest& req) const;
  Result<vesk::Run> Run(const Context& ctx, const std::string& runID) const;
  RunsPage Runs(const Context& ctx, const std::string& function, const std::string& state,
                const std::string& before) const;

  // The whole log of a run, part by part.
  LogResult Log(const Context& ctx, const std::string& runID) const;

  // Packs the folder as a tar archive and uploads it; returns the upload identifier.
  Result<std::string> UploadFolder(const Context& ctx, const std::string& dir) const;
  // Uploads any bytes through one upload slot; returns the upload identifier.
  Result<std::string> Upload(const Context& ctx, std::string_view bytes) const;

  // Downloads the run's output archive, checks its SHA-256 and unpacks it under `dir`.
  Status DownloadOutput(const Context& ctx, const std::string& dir, const vesk::Run& run) const;
};

// A new client with the given key, the default base address and a fresh HTTP client.
std::shared_ptr<Client> New(std::string key);

}  // namespace vesk
