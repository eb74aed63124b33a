// The local service's records in SQLite: accounts, keys and sign-ins, functions and their
// versions, runs and upload slots. One connection in WAL mode behind a mutex, so every method
// may be called from any thread; each change is one transaction and survives a restart.
// Function versions and runs are kept as their JSON form, beside the columns queries need.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk::local {

struct LoginRow {
  std::string id;
  std::string key_hash;
  std::string name;
  std::string code;
  int64_t expires_at = 0;
  std::string state;  // "pending" or "approved"
  std::string account;
  std::string key;
};

struct KeyRow {
  std::string id;
  std::string account;
  std::string key_hash;
};

struct UploadRow {
  std::string id;
  std::string account;
  int64_t bytes = 0;
  std::string sha256;
  std::string state;  // "pending" until the bytes are stored, then "stored"
};

class Db {
 public:
  // Opens (creating when missing) the database at `path`.
  static Status Open(const std::string& path, std::unique_ptr<Db>& out);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Sign-in.
  Status CreateLogin(const LoginRow& row);
  std::optional<LoginRow> GetLogin(const std::string& id);
  // Binds a pending sign-in to the account called `account_name` (made on first use) and a new
  // key carrying the sign-in's key hash. False when the sign-in was not pending any more or
  // has expired.
  Status ApproveLogin(const std::string& id, const std::string& account_name, bool& approved);
  // Deletes every sign-in whose expiry is at or before `now` (seconds since the Unix epoch),
  // pending or approved: an approved one has given its client the key long before.
  Status DeleteExpiredLogins(int64_t now);
  std::optional<KeyRow> GetKey(const std::string& id);

  // Functions. `v` is the first version; its number must be 1.
  Status CreateFunction(const std::string& account, const Function& head, const Version& v);
  std::optional<Function> GetFunction(const std::string& account, const std::string& id);
  // Gives `v` the next version number of the account's function and stores it. Kind
  // kNoFunction when the account has no such function.
  Status AddVersion(const std::string& account, const std::string& function, Version& v);
  // Version `number` of a function, the latest when `number` is 0.
  std::optional<Version> GetVersion(const std::string& function, int64_t number);
  Status ListFunctions(const std::string& account, std::vector<FunctionSummary>& out);

  // Runs.
  Status InsertRun(const Run& run);
  Status UpdateRun(const Run& run);
  // The run with that identifier when it belongs to `account`.
  std::optional<Run> GetRun(const std::string& account, const std::string& id);
  std::optional<int64_t> RunSeq(const std::string& account, const std::string& id);
  // Newest first. `state` "" any, "active" not ended, else exact; `before_seq` 0 for none.
  Status ListRuns(const std::string& account, const std::string& function, const std::string& state,
                  int64_t before_seq, int limit, std::vector<Run>& out);
  // Takes the oldest queued run and marks it running with `started`.
  std::optional<Run> ClaimQueuedRun(const Time& started);
  // Runs that were under way when the service stopped; they can never finish.
  Status RunningRuns(std::vector<Run>& out);
  // Whether the run `run` ended with an output (it succeeded).
  Status HasOutput(const std::string& run, bool& has);

  // Upload slots.
  Status CreateUpload(const UploadRow& row);
  std::optional<UploadRow> GetUpload(const std::string& id);
  // Marks a pending slot stored. False when it was stored already.
  Status MarkUploadStored(const std::string& id, bool& marked);

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  Status Exec(const char* sql);
  std::optional<Run> LastRun(const std::string& function);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace vesk::local
