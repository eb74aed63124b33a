// The small bodies of the sign-in and upload-slot exchanges. The client library and the local
// service are the two sides of these exchanges, so both declare them from here.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vesk/json.h"

namespace vesk::wire {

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

}  // namespace vesk::wire
