// Keys and sign-in. A key is "vesk_" + account + "_" + key identifier + "_" + secret (the
// identifiers without their "acc_"/"key_" prefixes); the service stores only the secret's
// SHA-256 and compares it in constant time. Sign-in opens a pending record with the key hash,
// shows an approval page with the sign-in name and code, and on approval binds an account and
// a key identifier to the stored hash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_server.h"
#include "service.h"

namespace vesk::local {

// Who sent a request.
struct Caller {
  std::string account;  // "acc_…"
  std::string key;      // "key_…"
};

// The caller named by an "Authorization: Bearer …" header, or empty when the header is
// missing or the key is not one the service issued.
std::optional<Caller> Authenticate(Db& db, std::string_view authorization);

using AuthedHandler = std::function<void(const http::Request&, http::Response&, const Caller&)>;
// Wraps a handler so that it runs only for a valid key; anything else is answered 401.
http::Handler Authed(Service& svc, AuthedHandler h);

// The sign-in endpoints and the approval page.
void RegisterSignIn(http::Router& router, Service& svc);

// How long a sign-in stays open, seconds.
inline constexpr int64_t kLoginLifetime = 600;

}  // namespace vesk::local
