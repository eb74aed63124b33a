// Who may approve a sign-in: whoever holds the owner secret of the data folder. The secret lives
// in the data folder (owner-only); the owner link carries it once, and opening the link gives
// that browser a cookie derived from it. An approval must come with that cookie, a loopback Host
// naming this service's port, no foreign Origin and the page's anti-forgery token. Everything
// here works on plain strings, so the HTTP front only hands over header values.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/status.h"

namespace vesk::local {

// Names of the files in the data folder.
inline constexpr const char* kOwnerSecretFile = "owner-secret";
inline constexpr const char* kOwnerLinkFile = "owner-link";

// The path of the owner link: the secret follows "?secret=".
inline constexpr std::string_view kOwnerPath = "/owner";

// True when `a` and `b` are the same bytes; the time taken depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The address a service at `scheme` ("http" or "https") and `port` is reached at.
struct Address {
  std::string scheme = "http";
  int port = 0;
};

// True when `host` (a Host header) names this service on the loopback interface: "127.0.0.1",
// "localhost" (any case) or "[::1]", followed by ":" and the address's port. Without a port it
// matches only when the port is the scheme's default (80 or 443).
bool IsLoopbackHost(std::string_view host, const Address& address);

// True when an Origin header is absent (clients other than browsers send none) or names this
// service: the address's scheme, "://" and a loopback host as above. "null" is foreign.
bool IsOwnOrigin(const std::optional<std::string_view>& origin, const Address& address);

// The value of the cookie `name` in a Cookie header ("a=1; b=2"), if it is there.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name);

// Why an approval is refused; kNone lets it through.
enum class Refusal { kNone, kForeignHost, kForeignOrigin, kNotOwner, kBadToken, kWrongCode };

// What an approval request brings, as the HTTP front read it.
struct ApprovalRequest {
  std::string_view host;                   // the Host header
  std::optional<std::string_view> origin;  // the Origin header, when present
  std::string_view cookie;                 // the Cookie header ("" when absent)
  std::string_view token;                  // the form's "token"
};

// A page the service answers with: status, title and the body's HTML (already escaped).
struct Page {
  int status = 200;
  std::string title;
  std::string body;
};

class Owner {
 public:
  // Reads the owner secret from `data_dir`/owner-secret, making a new random one the first
  // time: 43 unpadded URL-safe base64 characters and a line end, written owner-only (0600)
  // through a temporary file and a rename, so a reader never sees half of it. A file that holds
  // no valid secret is replaced. Fails with the file system's error.
  static Status Load(const std::string& data_dir, Owner& out);

  // The owner link at `origin` (e.g. "http://127.0.0.1:8790").
  std::string Link(std::string_view origin) const;
  // Writes the owner link at `origin` to `data_dir`/owner-link (owner-only, atomically), for
  // the owner to find when the start-up lines are gone.
  Status WriteLink(std::string_view origin) const;

  // True when `given` (the link's "secret") is the owner secret.
  bool IsSecret(std::string_view given) const;

  // The cookie's name, which carries the port: browsers share cookies between the ports of one
  // host, and two services on one machine must not overwrite each other's.
  static std::string CookieName(int port);
  // The Set-Cookie value that opening the link answers with: the cookie (an HMAC of the secret,
  // not the secret), HttpOnly, SameSite=Strict, Path=/, kept for 400 days, Secure over https.
  std::string SetCookie(const Address& address) const;
  // True when a Cookie header carries this service's owner cookie.
  bool HasOwnerCookie(std::string_view cookie_header, int port) const;

  // The anti-forgery token of the approval form of sign-in `login_id`: an HMAC of the id under
  // the secret, so only a page the owner was served carries it.
  std::string Token(std::string_view login_id) const;

  // The checks of an approval of sign-in `login_id`, in the order that reveals least: Host,
  // Origin, owner cookie, token. They pass or fail alike whether the sign-in exists or not; the
  // code (kWrongCode) is the caller's to check against the sign-in, after these.
  Refusal Check(const ApprovalRequest& req, const Address& address,
                std::string_view login_id) const;

  const std::string& data_dir() const { return data_dir_; }

 private:
  std::string Mac(std::string_view purpose) const;

  std::string data_dir_;
  std::string secret_;
};

// The page a refused request is answered with: what went wrong and what to do. It names the
// data folder's owner-link file but never the folder's path, since whoever was refused may not
// be the owner.
Page RefusalPage(Refusal why);

// Limits how often a sign-in can be opened without a key: a bucket of `burst` openings that
// refills at `per_second`. Safe to call from any thread.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  RateLimiter(double per_second, double burst);

  // True, taking one opening, when one is left at `now`; else false with `retry_after` set to
  // the whole seconds until the next one.
  bool Allow(Clock::time_point now, int64_t& retry_after);

 private:
  std::mutex mu_;
  double per_second_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
  bool started_ = false;
};

}  // namespace vesk::local
