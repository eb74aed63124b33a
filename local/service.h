// The state every part of the local service shares: its settings, the database, the storage
// folders, the signer of pre-signed addresses and the catalogue of bases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db.h"
#include "http_server.h"
#include "model_agent.h"
#include "sandbox.h"
#include "storage.h"
#include "vesk/records.h"

namespace vesk::local {

inline constexpr int kDefaultPort = 8790;

struct Config {
  std::string data_dir;
  std::string host = "127.0.0.1";
  int port = kDefaultPort;
  std::string tls_cert;
  std::string tls_key;
  std::string bases_file;       // a JSON {"bases": [...]} replacing the built-in catalogue
  int64_t url_ttl = 3600;       // lifetime of a pre-signed address, seconds
  int workers = 2;              // runs executed at the same time
  int log_part_events = 50;     // a new log part after this many events
  int64_t minute_seconds = 60;  // length of one minute of a function's time limit
  int64_t max_upload = int64_t{1} << 30;
  bool quiet = false;  // no request log

  // When it names a server, a model answers runs in place of the built-in agent.
  ModelSettings model;
};

struct Service {
  Config config;
  std::unique_ptr<Db> db;
  Storage storage{""};
  Signer signer{"", 0};
  std::vector<Base> bases;
  Sandbox sandbox;  // where the setup commands of runs execute
  std::string scheme = "http";
  int port = 0;                       // the port actually bound
  std::function<void()> wake_worker;  // a new run was queued

  // The address clients reach this service at, as seen from `req`: the request's own Host when
  // it names the loopback interface, else the bound address.
  std::string Origin(const http::Request& req) const;
  // The bound address, for messages that answer no request (webhooks).
  std::string BaseOrigin() const;
  // An absolute pre-signed address for `method` on `path`, at `origin` or at the origin `req`
  // was sent to.
  std::string SignedURL(const std::string& origin, std::string_view method,
                        std::string_view path) const;
  std::string SignedURL(const http::Request& req, std::string_view method,
                        std::string_view path) const {
    return SignedURL(Origin(req), method, path);
  }
};

// The catalogue used when no bases file is given.
std::vector<Base> DefaultBases();

// Sends a JSON body with `status`.
void Reply(http::Response& res, int status, const std::string& body);
// Sends {"error": message} with `status`.
void Refuse(http::Response& res, int status, std::string_view message);

}  // namespace vesk::local
