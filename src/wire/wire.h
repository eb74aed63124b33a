// What the client library and the local service exchange, declared once for both sides: every
// request and reply body that is not a record of vesk/records.h, and the composed key. A layer
// of its own above the records and the JSON form. The storage paths that only the service signs
// and serves are declared in storage_paths.h, included here, and built outside the library.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage_paths.h"
#include "vesk/json.h"
#include "vesk/records.h"

namespace vesk::wire {

// The body of every refusal: only "error" matters. When it is not text the reader leaves it
// empty.
struct ErrorReply {
  std::string Error;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("error", self.Error);
  }
};

// GET /v1/bases. vesk-local's bases file has the same form.
struct BasesReply {
  json::List<Base> Bases;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("bases", self.Bases);
  }
};

// GET /v1/functions; members other than "functions" are skipped.
struct FunctionList {
  json::List<FunctionSummary> Functions;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("functions", self.Functions);
  }
};

// GET /v1/runs?…: one page of runs and the cursor of the next ("" on the last).
struct RunList {
  json::List<vesk::Run> Runs;
  std::string Next;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("runs", self.Runs);
    v("next", self.Next);
  }
};

// GET /v1/runs/ID/log: the addresses of the log's parts in reading order.
struct LogListing {
  json::List<std::string> Parts;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("parts", self.Parts);
  }
};

// POST /v1/cli-logins: the secret's digest and the sign-in name, in this order.
struct SignInOpen {
  std::string KeyHash;
  std::string Name;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("key_hash", self.KeyHash);
    v("name", self.Name);
  }
};

// The reply to opening a sign-in.
struct SignInOpened {
  std::string ID;
  std::string Code;
  std::string URL;
  int64_t ExpiresAt = 0;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("code", self.Code);
    v("url", self.URL);
    v("expires_at", self.ExpiresAt);
  }
};

// GET /v1/cli-logins/ID: "approved" with the account and key identifiers, or another state.
struct SignInState {
  std::string State;
  std::string Account;
  std::string Key;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("state", self.State);
    v("account", self.Account, json::kOmit);
    v("key", self.Key, json::kOmit);
  }
};

// POST /v1/files: the exact size and SHA-256 of the bytes to come.
struct SlotRequest {
  int64_t Bytes = 0;
  std::string SHA256;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("bytes", self.Bytes);
    v("sha256", self.SHA256);
  }
};

// The upload slot: where, how and with which headers the bytes are to be sent.
struct Slot {
  std::string ID;
  std::string URL;
  std::string Method;
  std::map<std::string, std::string> Headers;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("url", self.URL);
    v("method", self.Method);
    v("headers", self.Headers);
  }
};

// The reply of storage to the bytes of a slot; the client reads only its status.
struct Stored {
  std::string ID;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
  }
};

// The key that a sign-in composes: "vesk_" ACCOUNT "_" KEY "_" SECRET, where ACCOUNT and KEY are
// the identifiers without one leading "acc_" and "key_", and SECRET is 43 characters of unpadded
// URL-safe base64.
inline constexpr std::string_view kKeyPrefix = "vesk_";
inline constexpr size_t kSecretLength = 43;

struct KeyParts {
  std::string Account;  // with its "acc_" prefix
  std::string Key;      // with its "key_" prefix
  std::string Secret;
};

// Composes the key from the identifiers as the service sends them and the secret.
std::string ComposeKey(std::string_view account, std::string_view key, std::string_view secret);

// The parts of a composed key, or empty when it does not have that form: no "vesk_", an empty
// account or key part, or a secret of another length.
std::optional<KeyParts> ParseKey(std::string_view key);

}  // namespace vesk::wire
