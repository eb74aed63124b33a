/*
 * Decides whether a request comes from the owner of this vesk-local, resting on one secret kept in
 * the data folder. Load must fill an Owner first; the link then carries the secret itself, while
 * the cookie and the approval tokens are HMACs keyed with it. Both are recomputed on each check
 * instead of being stored, so replacing the secret voids them all at once. Check joins the host,
 * origin, cookie and token tests, and RefusalPage turns its answer into a page. RateLimiter stands
 * apart, with its own lock and state.
 */
#include "owner.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cmath>

#include "digest.h"
#include "file.h"

namespace vesk::local {
namespace {

constexpr size_t kSecretLength = 43;  // 32 random bytes in unpadded URL-safe base64

// Tests the shape only; a file that was cut short fails here, and Load then replaces the secret.
bool IsSecretText(std::string_view s) {
  return s.size() == kSecretLength && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The time taken depends on the length, not on where the first difference lies.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLoopbackHost(std::string_view host, const Address& address) {
  std::string_view name = host;
  std::optional<std::string_view> port;
  // The port follows the last ":" outside an IPv6 literal's brackets.
  size_t colon = host.rfind(':');
  // "[::1]:8080" has its last colon after the bracket and splits into "[::1]" and "8080"; in a
  // bare "[::1]" the last colon lies inside, so the whole text stays the name.
  size_t bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name != "127.0.0.1" && name != "[::1]" && !EqualsIgnoringCase(name, "localhost")) {
    return false;
  }
  // Clients leave out the port when it is the scheme's default.
  if (!port) return address.port == (address.scheme == "https" ? 443 : 80);
  // Compared as text, so "08080" or an empty port after the colon does not match.
  return *port == std::to_string(address.port);
}

bool IsOwnOrigin(const std::optional<std::string_view>& origin, const Address& address) {
  // Browsers send no Origin with many plain page loads, so its absence passes; an Origin of "null"
  // lacks the scheme prefix and fails.
  if (!origin) return true;
  std::string prefix = address.scheme + "://";
  if (!origin->starts_with(prefix)) return false;
  return IsLoopbackHost(origin->substr(prefix.size()), address);
}

// Gives the first cookie of that name, without surrounding quotes: a=1; b="x" yields x for b. The
// result is a view into the header and must not outlive it.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view pair = TrimBlanks(header.substr(0, semi));
    // Moves on before the test below, so its continue cannot meet the same pair again.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || TrimBlanks(pair.substr(0, eq)) != name) continue;
    std::string_view value = TrimBlanks(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

// A file that cannot be read is treated like a missing or malformed one: a new secret takes its
// place. On failure `out` is left untouched.
Status Owner::Load(const std::string& data_dir, Owner& out) {
  std::string path = data_dir + "/" + kOwnerSecretFile;
  std::string text;
  std::string secret;
  if (ReadFile(path, text).ok()) {
    std::string_view line = text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (IsSecretText(line)) secret = line;
  }
  if (secret.empty()) {
    std::string raw;
    if (Status s = RandomBytes(32, raw); !s.ok()) return s;
    secret = Base64URL(raw);
    // Stored before `out` takes it, so a secret in use is also on disk and cookies made from it
    // still hold after a restart.
    if (Status s = WriteFileAtomic(path, secret + "\n", {.mode = 0600}); !s.ok()) return s;
  }
  out.data_dir_ = data_dir;
  out.secret_ = std::move(secret);
  return Status();
}

// The secret needs no escaping, as its alphabet is URL-safe.
std::string Owner::Link(std::string_view origin) const {
  return std::string(origin) + std::string(kOwnerPath) + "?secret=" + secret_;
}

Status Owner::WriteLink(std::string_view origin) const {
  return WriteFileAtomic(data_dir_ + "/" + kOwnerLinkFile, Link(origin) + "\n", {.mode = 0600});
}

bool Owner::IsSecret(std::string_view given) const { return ConstantTimeEqual(given, secret_); }

// The key is the secret's text, not the bytes it encodes. Different purposes give unrelated
// values, so a cookie cannot serve as a token; changing a purpose text voids the values already
// handed out.
std::string Owner::Mac(std::string_view purpose) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), mac, &len);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Browsers share cookies between the ports of a host, so the port in the name keeps two instances
// from overwriting each other's.
std::string Owner::CookieName(int port) { return "vesk_owner_" + std::to_string(port); }

std::string Owner::SetCookie(const Address& address) const {
  std::string cookie = CookieName(address.port) + "=" + Mac("owner cookie") +
                       "; Path=/; Max-Age=34560000; HttpOnly; SameSite=Strict";
  // Over plain http a browser may refuse to keep a Secure cookie.
  if (address.scheme == "https") cookie += "; Secure";
  return cookie;
}

bool Owner::HasOwnerCookie(std::string_view cookie_header, int port) const {
  std::optional<std::string_view> value = CookieValue(cookie_header, CookieName(port));
  return value && ConstantTimeEqual(*value, Mac("owner cookie"));
}

// Bound to one login id, so the form for one sign-in cannot approve another.
std::string Owner::Token(std::string_view login_id) const {
  return Mac("approve " + std::string(login_id));
}

// The first failing test decides the refusal. kWrongCode does not come from here, so kNone says
// nothing about the code.
Refusal Owner::Check(const ApprovalRequest& req, const Address& address,
                     std::string_view login_id) const {
  if (!IsLoopbackHost(req.host, address)) return Refusal::kForeignHost;
  if (!IsOwnOrigin(req.origin, address)) return Refusal::kForeignOrigin;
  if (!HasOwnerCookie(req.cookie, address.port)) return Refusal::kNotOwner;
  if (!ConstantTimeEqual(req.token, Token(login_id))) return Refusal::kBadToken;
  return Refusal::kNone;
}

Page RefusalPage(Refusal why) {
  static constexpr const char* kOpenOwnerLink =
      "<p>Only the owner of this vesk-local may approve sign-ins. Open the owner link that "
      "vesk-local printed on standard error when it started, in this browser; it is also in the "
      "file <code>owner-link</code> in vesk-local's data folder. Then open the sign-in's address "
      "again.</p>\n<p>A browser keeps the owner's cookie for one host name: when this page's "
      "address begins with localhost rather than 127.0.0.1, open the owner link with "
      "localhost in it too.</p>\n";
  switch (why) {
    case Refusal::kNone:
      break;
    case Refusal::kForeignHost:
      return {403, "Wrong address",
              "<p>This page is served only at the address vesk-local printed: 127.0.0.1, "
              "localhost or [::1] with its port. Open the sign-in's address exactly as "
              "<code>vesk login</code> printed it.</p>\n"};
    case Refusal::kForeignOrigin:
      return {403, "Approval from another site",
              "<p>This approval was sent from a page of another site, so it was refused. Approve "
              "only on the page at the address <code>vesk login</code> printed.</p>\n"};
    case Refusal::kNotOwner:
      return {403, "Not signed in as the owner", kOpenOwnerLink};
    case Refusal::kBadToken:
      return {403, "Approval form expired",
              "<p>This approval did not come from the current approval page. Open the sign-in's "
              "address again and approve there.</p>\n"};
    case Refusal::kWrongCode:
      return {400, "Wrong code",
              "<p>The code does not belong to this sign-in. Open the address that "
              "<code>vesk login</code> printed, check that the page shows the code in the "
              "terminal, and approve there.</p>\n"};
  }
  // Reached for kNone, which is no refusal.
  return {500, "Refused", "<p>The request was refused.</p>\n"};
}

RateLimiter::RateLimiter(double per_second, double burst)
    : per_second_(per_second), burst_(burst), tokens_(burst) {}

// A token bucket that starts full. With 0.5 per second and a burst of 2, two calls at one instant
// pass and the third gets retry_after 1 / 0.5 = 2; two seconds later one token is back. A refused
// call costs nothing.
bool RateLimiter::Allow(Clock::time_point now, int64_t& retry_after) {
  std::lock_guard lock(mu_);
  if (started_ && now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * per_second_);
  }
  // Threads may reach the lock out of order with an older `now`. Keeping the latest time stops the
  // same interval from being credited twice.
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    retry_after = 0;
    return true;
  }
  retry_after = static_cast<int64_t>(std::ceil((1 - tokens_) / per_second_));
  if (retry_after < 1) retry_after = 1;
  return false;
}

}  // namespace vesk::local
