// Keys and sign-in. A key is "vesk_" + account + "_" + key identifier + "_" + secret (the
// identifiers without their "acc_"/"key_" prefixes); the service stores only the secret's
// SHA-256 and compares it in constant time. Sign-in opens a pending record with the key hash,
// shows the data folder's owner an approval page with the sign-in name and code, and on the
// owner's approval binds an account and a key identifier to the stored hash. Who counts as the
// owner, and what an approval must carry, is decided in owner.h; these are its HTTP routes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_server.h"
#include "owner.h"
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

// The value of `name` in an application/x-www-form-urlencoded body ("+" a blank, "%XX" a
// byte; a malformed escape stays as it is); empty when the body has no such field.
std::optional<std::string> FormValue(std::string_view body, std::string_view name);

// How long a sign-in stays open, seconds; it is deleted after.
inline constexpr int64_t kLoginLifetime = 600;
// Sign-ins opened without a key: a burst of this many, then one a second.
inline constexpr double kOpenBurst = 30;
inline constexpr double kOpensPerSecond = 1;

// What the sign-in routes keep between requests.
struct SignInGuard {
  Owner owner;
  RateLimiter opens{kOpensPerSecond, kOpenBurst};
};

// The sign-in endpoints, the approval page and the owner link. `guard` must outlive the server
// that serves `router`.
void RegisterSignIn(http::Router& router, Service& svc, SignInGuard& guard);

}  // namespace vesk::local
