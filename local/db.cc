/*
 * Keeps the service's records in SQLite through one connection, with each record method holding
 * mu_ from its first statement to its last. Simple methods prepare a Stmt, bind its values in
 * order, step it and copy the columns out; those that change several rows wrap the statements in a
 * Transaction, which rolls back on an early return. Versions and runs are written as JSON bodies,
 * and the columns beside them serve filtering, ordering and joins, so a change to one must be made
 * to the other in the same statement or transaction.
 */
#include "db.h"

#include <string_view>
#include <utility>

#include "common.h"
#include "vesk/json.h"

namespace vesk::local {
namespace {

// Runs at each open, so every statement is IF NOT EXISTS; a table that already exists keeps its
// old columns whatever is edited here. The AUTOINCREMENT seq columns give creation order and never
// reuse a number. runs_by_account fits the paging in ListRuns, runs_by_state the search for the
// oldest queued run.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS keys(
  id TEXT PRIMARY KEY, account TEXT NOT NULL, key_hash TEXT NOT NULL, name TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS logins(
  id TEXT PRIMARY KEY, key_hash TEXT NOT NULL, name TEXT NOT NULL, code TEXT NOT NULL,
  expires_at INTEGER NOT NULL, state TEXT NOT NULL, account TEXT NOT NULL DEFAULT '',
  key TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS functions(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, account TEXT NOT NULL,
  name TEXT NOT NULL, latest INTEGER NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS versions(
  function TEXT NOT NULL, version INTEGER NOT NULL, body TEXT NOT NULL,
  PRIMARY KEY(function, version));
CREATE TABLE IF NOT EXISTS runs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, account TEXT NOT NULL,
  function TEXT NOT NULL, state TEXT NOT NULL, body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS runs_by_account ON runs(account, seq);
CREATE INDEX IF NOT EXISTS runs_by_state ON runs(state, seq);
CREATE TABLE IF NOT EXISTS uploads(
  id TEXT PRIMARY KEY, account TEXT NOT NULL, bytes INTEGER NOT NULL, sha256 TEXT NOT NULL,
  state TEXT NOT NULL, created_at TEXT NOT NULL);
)sql";

// The message is that of the connection's latest failed call, so build the error before using the
// connection again and while still holding the mutex.
Status SqlError(sqlite3* db, std::string_view what) {
  return Status::Other("database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; finalised on destruction.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare leaves s_ null: the binds are then skipped, Step gives SQLITE_ERROR, and
    // Run reports the prepare's own message, as no other call has replaced it.
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds go by position, the first call filling parameter 1, so the chain must follow the order
  // in the SQL. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers pass temporaries
  // such as a formatted time or marshalled JSON.
  Stmt& Bind(std::string_view v) {
    if (s_) sqlite3_bind_text(s_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int64_t v) {
    if (s_) sqlite3_bind_int64(s_, ++n_, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // Steps once, which completes an INSERT, UPDATE or DELETE. Success says nothing about how many
  // rows matched.
  Status Run(std::string_view what) {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? Status() : SqlError(db_, what);
  }
  // Columns count from 0, unlike parameters, and may be read only after Step gave SQLITE_ROW. The
  // length is asked for after the text, since fetching the text may convert the value; NULL
  // becomes an empty string.
  std::string Text(int i) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return p ? std::string(p, sqlite3_column_bytes(s_, i)) : std::string();
  }
  int64_t Int(int i) { return sqlite3_column_int64(s_, i); }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int n_ = 0;
};

// BEGIN IMMEDIATE … COMMIT; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so what a method reads inside the transaction
    // cannot be changed by another connection before it writes.
    ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Status Commit() {
    if (!ok_) return SqlError(db_, "begin");
    // Set before COMMIT is tried, because a failed commit is rolled back right here and the
    // destructor must not do it again.
    done_ = true;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return SqlError(db_, "commit");
    }
    return Status();
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

std::optional<Time> ParseStoredTime(const std::string& text) { return ParseRFC3339(text); }

// A body that does not parse gives nullopt, which single-row getters pass on just like a missing
// row and list methods leave out.
template <class T>
std::optional<T> Decode(const std::string& body) {
  T v;
  if (!json::Unmarshal(body, v).ok()) return std::nullopt;
  return v;
}

}  // namespace

Status Db::Open(const std::string& path, std::unique_ptr<Db>& out) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Takes ownership before rc is checked, because SQLite can hand back a handle even when opening
  // fails and that handle must be closed too. The error text is built before db is destroyed.
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) return SqlError(raw, "open " + path);
  // Set before the first statement, so even the switch to WAL waits up to 5000 ms for another
  // connection's lock instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  if (Status s = db->Exec("PRAGMA journal_mode=WAL"); !s.ok()) return s;
  if (Status s = db->Exec("PRAGMA synchronous=NORMAL"); !s.ok()) return s;
  if (Status s = db->Exec(kSchema); !s.ok()) return s;
  out = std::move(db);
  return Status();
}

// sqlite3_close refuses while statements are open, so no Stmt may outlive the method that made it.
Db::~Db() { sqlite3_close(db_); }

Status Db::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied first, since err is SQLite's own allocation and is freed on the next line.
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return Status::Other("database: " + msg);
  }
  return Status();
}

// account and key are left out and take their '' defaults until ApproveLogin fills them;
// row.account and row.key are ignored.
Status Db::CreateLogin(const LoginRow& row) {
  std::lock_guard lock(mu_);
  return Stmt(db_,
              "INSERT INTO logins(id, key_hash, name, code, expires_at, state) "
              "VALUES(?, ?, ?, ?, ?, ?)")
      .Bind(row.id)
      .Bind(row.key_hash)
      .Bind(row.name)
      .Bind(row.code)
      .Bind(row.expires_at)
      .Bind(row.state)
      .Run("create sign-in");
}

std::optional<LoginRow> Db::GetLogin(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_,
         "SELECT id, key_hash, name, code, expires_at, state, account, key FROM logins "
         "WHERE id = ?");
  q.Bind(id);
  // Anything but a row ends here, so a database error looks the same to the caller as an unknown
  // id.
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return LoginRow{q.Text(0), q.Text(1), q.Text(2), q.Text(3),
                  q.Int(4),  q.Text(5), q.Text(6), q.Text(7)};
}

// Finds or makes the account, adds the key and marks the sign-in approved in one transaction, so a
// failure at any step leaves no stray account or key behind.
Status Db::ApproveLogin(const std::string& id, const std::string& account_name, bool& approved) {
  std::lock_guard lock(mu_);
  approved = false;
  Transaction tx(db_);
  std::string key_hash, name;
  {
    // The state test lets a sign-in be approved once: a second call finds no pending row and so
    // cannot create a second key. The expiry must lie strictly ahead: with expires_at 100,
    // approval works at 99 and not at 100.
    Stmt login(db_,
               "SELECT key_hash, name FROM logins WHERE id = ? AND state = 'pending' "
               "AND expires_at > ?");
    login.Bind(id).Bind(UnixNow());
    // Nothing has been written yet, so this just closes the transaction and returns success with
    // approved still false.
    if (login.Step() != SQLITE_ROW) return tx.Commit();
    key_hash = login.Text(0);
    name = login.Text(1);
  }
  std::string now = FormatRFC3339(Now());
  std::string account;
  {
    // An existing name reuses its account, so a later sign-in under that name adds another key to
    // it. The UNIQUE constraint on name backs this up.
    Stmt find(db_, "SELECT id FROM accounts WHERE name = ?");
    find.Bind(account_name);
    if (find.Step() == SQLITE_ROW) account = find.Text(0);
  }
  if (account.empty()) {
    account = NewID("acc_", 6);
    if (Status s = Stmt(db_, "INSERT INTO accounts(id, name, created_at) VALUES(?, ?, ?)")
                       .Bind(account)
                       .Bind(account_name)
                       .Bind(now)
                       .Run("create account");
        !s.ok()) {
      return s;
    }
  }
  std::string key = NewID("key_", 6);
  if (Status s = Stmt(db_,
                      "INSERT INTO keys(id, account, key_hash, name, created_at) "
                      "VALUES(?, ?, ?, ?, ?)")
                     .Bind(key)
                     .Bind(account)
                     .Bind(key_hash)
                     .Bind(name)
                     .Bind(now)
                     .Run("create key");
      !s.ok()) {
    return s;
  }
  if (Status s =
          Stmt(db_, "UPDATE logins SET state = 'approved', account = ?, key = ? WHERE id = ?")
              .Bind(account)
              .Bind(key)
              .Bind(id)
              .Run("approve sign-in");
      !s.ok()) {
    return s;
  }
  if (Status s = tx.Commit(); !s.ok()) return s;
  // Set after the commit, so the caller never sees true for a change that was rolled back.
  approved = true;
  return Status();
}

// The test is the exact opposite of the one in ApproveLogin: a sign-in with expires_at 100 can be
// deleted from 100 on, when it can no longer be approved.
Status Db::DeleteExpiredLogins(int64_t now) {
  std::lock_guard lock(mu_);
  return Stmt(db_, "DELETE FROM logins WHERE expires_at <= ?").Bind(now).Run("delete sign-ins");
}

std::optional<KeyRow> Db::GetKey(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, account, key_hash FROM keys WHERE id = ?");
  q.Bind(id);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return KeyRow{q.Text(0), q.Text(1), q.Text(2)};
}

// Writes the head and its first version together. head.Latest must equal v.Version, because
// ListFunctions joins on that number and would drop the function otherwise.
Status Db::CreateFunction(const std::string& account, const Function& head, const Version& v) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (Status s = Stmt(db_,
                      "INSERT INTO functions(id, account, name, latest, updated_at) "
                      "VALUES(?, ?, ?, ?, ?)")
                     .Bind(head.ID)
                     .Bind(account)
                     .Bind(head.Name)
                     .Bind(head.Latest)
                     .Bind(FormatRFC3339(head.UpdatedAt))
                     .Run("create function");
      !s.ok()) {
    return s;
  }
  if (Status s = Stmt(db_, "INSERT INTO versions(function, version, body) VALUES(?, ?, ?)")
                     .Bind(head.ID)
                     .Bind(v.Version)
                     .Bind(json::Marshal(v))
                     .Run("create version");
      !s.ok()) {
    return s;
  }
  return tx.Commit();
}

std::optional<Function> Db::GetFunction(const std::string& account, const std::string& id) {
  std::lock_guard lock(mu_);
  // Matching the account as well makes another account's function look like one that does not
  // exist.
  Stmt q(db_, "SELECT id, name, latest, updated_at FROM functions WHERE id = ? AND account = ?");
  q.Bind(id).Bind(account);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  Function f{q.Text(0), q.Text(1), q.Int(2), {}};
  // A stored time that does not parse becomes the default Time instead of failing the lookup.
  f.UpdatedAt = ParseStoredTime(q.Text(3)).value_or(Time{});
  return f;
}

// Reading latest and writing its successor share one transaction, so two callers cannot get the
// same number. The caller must set v.CreatedAt beforehand, as it also becomes the function's
// updated_at.
Status Db::AddVersion(const std::string& account, const std::string& function, Version& v) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  {
    Stmt q(db_, "SELECT latest FROM functions WHERE id = ? AND account = ?");
    q.Bind(function).Bind(account);
    if (q.Step() != SQLITE_ROW) return Status::NoFunction("no function " + function);
    // Filled in before v is marshalled below, so the JSON body carries the same identity as its
    // row. With latest at 3, v becomes version 4. v stays changed even if a later step fails.
    v.Function = function;
    v.Version = q.Int(0) + 1;
  }
  if (Status s = Stmt(db_, "UPDATE functions SET latest = ?, updated_at = ? WHERE id = ?")
                     .Bind(v.Version)
                     .Bind(FormatRFC3339(v.CreatedAt))
                     .Bind(function)
                     .Run("update function");
      !s.ok()) {
    return s;
  }
  if (Status s = Stmt(db_, "INSERT INTO versions(function, version, body) VALUES(?, ?, ?)")
                     .Bind(function)
                     .Bind(v.Version)
                     .Bind(json::Marshal(v))
                     .Run("create version");
      !s.ok()) {
    return s;
  }
  return tx.Commit();
}

std::optional<Version> Db::GetVersion(const std::string& function, int64_t number) {
  std::lock_guard lock(mu_);
  // 0 can mean the latest because numbering starts at 1. That form has a single parameter, hence
  // the conditional bind below.
  Stmt q(db_, number == 0 ? "SELECT body FROM versions WHERE function = ? "
                            "ORDER BY version DESC LIMIT 1"
                          : "SELECT body FROM versions WHERE function = ? AND version = ?");
  q.Bind(function);
  if (number != 0) q.Bind(number);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return Decode<Version>(q.Text(0));
}

// Does not lock: ListFunctions calls it with mu_ held, and locking a std::mutex twice on one
// thread is undefined. A new caller must hold mu_ too.
std::optional<Run> Db::LastRun(const std::string& function) {
  Stmt q(db_, "SELECT body FROM runs WHERE function = ? ORDER BY seq DESC LIMIT 1");
  q.Bind(function);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return Decode<Run>(q.Text(0));
}

Status Db::ListFunctions(const std::string& account, std::vector<FunctionSummary>& out) {
  std::lock_guard lock(mu_);
  Stmt q(db_,
         "SELECT f.id, f.name, f.latest, f.updated_at, v.body FROM functions f "
         "JOIN versions v ON v.function = f.id AND v.version = f.latest "
         "WHERE f.account = ? ORDER BY f.seq");
  q.Bind(account);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    FunctionSummary s;
    s.ID = q.Text(0);
    s.Name = q.Text(1);
    s.Latest = q.Int(2);
    s.UpdatedAt = ParseStoredTime(q.Text(3)).value_or(Time{});
    // If the body does not parse, the function is still listed, with a default Definition.
    if (auto v = Decode<Version>(q.Text(4))) s.Definition = std::move(*v);
    // Runs a second query on the same connection while q is still part-way through its rows, once
    // per function listed.
    s.Last = LastRun(s.ID);
    out.push_back(std::move(s));
  }
  // The loop also ends on an error, so rc tells a finished list from a broken one; out then keeps
  // the rows added so far.
  return rc == SQLITE_DONE ? Status() : SqlError(db_, "list functions");
}

// State, account and function go into columns as well as into the body: queries filter on the
// columns, while readers get the run from the body.
Status Db::InsertRun(const Run& run) {
  std::lock_guard lock(mu_);
  return Stmt(db_, "INSERT INTO runs(id, account, function, state, body) VALUES(?, ?, ?, ?, ?)")
      .Bind(run.ID)
      .Bind(run.Account)
      .Bind(run.Function)
      .Bind(run.State)
      .Bind(json::Marshal(run))
      .Run("create run");
}

// Rewrites state and body together so that they agree. The account, function and seq columns keep
// their first values, and an id that matches no row still returns success.
Status Db::UpdateRun(const Run& run) {
  std::lock_guard lock(mu_);
  return Stmt(db_, "UPDATE runs SET state = ?, body = ? WHERE id = ?")
      .Bind(run.State)
      .Bind(json::Marshal(run))
      .Bind(run.ID)
      .Run("update run");
}

std::optional<Run> Db::GetRun(const std::string& account, const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT body FROM runs WHERE id = ? AND account = ?");
  q.Bind(id).Bind(account);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return Decode<Run>(q.Text(0));
}

// Turns a run's id into the number that ListRuns compares with before_seq; an id from another
// account gives nullopt.
std::optional<int64_t> Db::RunSeq(const std::string& account, const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT seq FROM runs WHERE id = ? AND account = ?");
  q.Bind(id).Bind(account);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return q.Int(0);
}

Status Db::ListRuns(const std::string& account, const std::string& function,
                    const std::string& state, int64_t before_seq, int limit,
                    std::vector<Run>& out) {
  std::lock_guard lock(mu_);
  // Empty filters match everything, so one statement serves every combination.
  Stmt q(db_,
         "SELECT body FROM runs WHERE account = ? "
         "AND (?2 = '' OR function = ?2) "
         "AND (?3 = '' OR (?3 = 'active' AND state NOT IN ('succeeded', 'failed')) "
         "     OR state = ?3) "
         "AND (?4 = 0 OR seq < ?4) "
         "ORDER BY seq DESC LIMIT ?5");
  // The plain ? is parameter 1 and the numbered ones follow, so five binds fill every use. With
  // runs 5 to 8 stored, before_seq 7 and limit 2 give 6 and then 5. Since seq starts at 1, 0 is
  // free to mean no bound.
  q.Bind(account).Bind(function).Bind(state).Bind(before_seq).Bind(int64_t{limit});
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    if (auto r = Decode<Run>(q.Text(0))) out.push_back(std::move(*r));
  }
  return rc == SQLITE_DONE ? Status() : SqlError(db_, "list runs");
}

// Select and update share one transaction, so a run is handed out once. With runs 4 and 9 queued,
// the first call takes 4 and the next takes 9. nullopt covers an empty queue and a failure alike,
// and the early returns roll back.
std::optional<Run> Db::ClaimQueuedRun(const Time& started) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  std::optional<Run> run;
  {
    Stmt q(db_, "SELECT body FROM runs WHERE state = 'queued' ORDER BY seq LIMIT 1");
    if (q.Step() != SQLITE_ROW) return std::nullopt;
    run = Decode<Run>(q.Text(0));
  }
  if (!run) return std::nullopt;
  // Changed in the decoded run first, so that the column and the new body below are both written
  // from the same values.
  run->State = "running";
  run->StartedAt = started;
  if (!Stmt(db_, "UPDATE runs SET state = ?, body = ? WHERE id = ?")
           .Bind(run->State)
           .Bind(json::Marshal(*run))
           .Bind(run->ID)
           .Run("claim run")
           .ok()) {
    return std::nullopt;
  }
  if (!tx.Commit().ok()) return std::nullopt;
  return run;
}

Status Db::RunningRuns(std::vector<Run>& out) {
  std::lock_guard lock(mu_);
  // Selects by exclusion, so a run in any state other than these three counts as under way, not
  // just those marked running by ClaimQueuedRun.
  Stmt q(db_, "SELECT body FROM runs WHERE state NOT IN ('queued', 'succeeded', 'failed')");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    if (auto r = Decode<Run>(q.Text(0))) out.push_back(std::move(*r));
  }
  return rc == SQLITE_DONE ? Status() : SqlError(db_, "list running runs");
}

Status Db::HasOutput(const std::string& run, bool& has) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT 1 FROM runs WHERE id = ? AND state = 'succeeded'");
  q.Bind(run);
  // No row means an unknown run or one that has not succeeded; both give false with a success
  // status, while a database error is reported apart.
  int rc = q.Step();
  has = rc == SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? Status() : SqlError(db_, "look up a run");
}

// The creation time is taken here, not from the row. row.state should be 'pending' for a new slot,
// since MarkUploadStored looks for exactly that.
Status Db::CreateUpload(const UploadRow& row) {
  std::lock_guard lock(mu_);
  return Stmt(db_,
              "INSERT INTO uploads(id, account, bytes, sha256, state, created_at) "
              "VALUES(?, ?, ?, ?, ?, ?)")
      .Bind(row.id)
      .Bind(row.account)
      .Bind(row.bytes)
      .Bind(row.sha256)
      .Bind(row.state)
      .Bind(FormatRFC3339(Now()))
      .Run("create upload");
}

std::optional<UploadRow> Db::GetUpload(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT id, account, bytes, sha256, state FROM uploads WHERE id = ?");
  q.Bind(id);
  if (q.Step() != SQLITE_ROW) return std::nullopt;
  return UploadRow{q.Text(0), q.Text(1), q.Int(2), q.Text(3), q.Text(4)};
}

Status Db::MarkUploadStored(const std::string& id, bool& marked) {
  std::lock_guard lock(mu_);
  // The state test and the change are one statement, so of two calls for the same slot just one
  // changes a row and gets true.
  Stmt q(db_, "UPDATE uploads SET state = 'stored' WHERE id = ? AND state = 'pending'");
  q.Bind(id);
  if (Status s = q.Run("store upload"); !s.ok()) return s;
  // Must be read before mu_ is released, as the count belongs to the connection's latest change.
  // An unknown id gives false as well, and marked is left untouched if the update fails.
  marked = sqlite3_changes(db_) == 1;
  return Status();
}

}  // namespace vesk::local
