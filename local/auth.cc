/*
 * Checks the keys that requests carry and runs the sign-in through which a key gets its account.
 * OpenLogin stores a pending record with the key's hash and returns a code and a page address; the
 * owner's browser, given its cookie by OwnerLink, loads ApprovalPage and posts its form to
 * Approve, while the client asks PollLogin until the record is approved or expired. The routes
 * share the database record and one SignInGuard, and StatusOf judges the record for all of them.
 * Later requests pass through Authed, which calls Authenticate and hands the handler a Caller.
 */
#include "auth.h"

#include <openssl/crypto.h>

#include "common.h"
#include "digest.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {

// Splits the body at "&" and returns the first field whose name matches, so a repeated field
// counts once. The name is compared as sent, without decoding; only the value is decoded.
std::optional<std::string> FormValue(std::string_view body, std::string_view name) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // After the last pair there is no "&", and the empty view ends the loop.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value;
    // A field without "=" is present with an empty value, which differs from the nullopt for a
    // missing field.
    std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '+') {
        // The size test comes before the digits are read, so "%4" at the end is copied as it
        // stands. For "%2D" the digits give 2 * 16 + 13 = 45, the character "-", and i skips both
        // of them.
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 &&
                 hex(raw[i + 2]) >= 0) {
        value += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

namespace {

// Eight characters that are easy to read aloud and compare: no 0/O, 1/I.
std::string NewCode() {
  // The alphabet has exactly 32 characters and 256 is a multiple of 32, so the remainder favours
  // no character. Another length would need another mapping: byte 33 gives index 1, the letter B.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string bytes;
  if (!RandomBytes(8, bytes).ok()) bytes = NewID("", 4);
  std::string code;
  for (size_t i = 0; i < 8; i++) {
    // The dash is part of the code that is stored, shown and compared, so a code is nine
    // characters long.
    if (i == 4) code += '-';
    code += kAlphabet[static_cast<unsigned char>(bytes[i]) % 32];
  }
  return code;
}


// Spells out the ASCII ranges, so the result does not depend on the locale and letters outside
// ASCII are refused.
bool ValidAccountName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Every page may be shown only as the top-level page: a frame of another site could trick a
// click on Approve.
void SendPage(http::Response& res, const Page& page) {
  res.status = page.status;
  // The two headers state the same rule: X-Frame-Options serves browsers that do not know
  // frame-ancestors.
  res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
  res.SetHeader("X-Frame-Options", "DENY");
  // The approval page carries a token and a code, which should not stay in a cache.
  res.SetHeader("Cache-Control", "no-store");
  // The owner link's secret never leaves in a Referer to another site; "no-referrer" would
  // also make the browser send "Origin: null" with the page's own form, refused as foreign.
  res.SetHeader("Referrer-Policy", "same-origin");
  // The title is escaped here but page.body is inserted as it is, so callers must pass any outside
  // text in it through HTMLEscape, as Approve does with the account name.
  res.SetContent("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" +
                      HTMLEscape(page.title) + "</title></head>\n<body>\n<h1>" +
                      HTMLEscape(page.title) + "</h1>\n" + page.body + "</body></html>\n",
                  "text/html; charset=utf-8");
}

Address AddressOf(const Service& svc) { return {svc.scheme, svc.port}; }

// Keeps a missing header apart from an empty one, which Header() followed by a plain string could
// not show. The view points into req and must not outlive it.
std::optional<std::string_view> OptionalHeader(const http::Request& req, const char* name) {
  auto it = req.headers.find(name);
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The state of a sign-in as a page would show it.
enum class LoginStatus { kMissing, kPending, kApproved, kExpired };

LoginStatus StatusOf(const std::optional<LoginRow>& row) {
  if (!row) return LoginStatus::kMissing;
  // Expiry is tested before the state, so an approved sign-in expires too. With expires_at 1600 it
  // is open at 1599 and expired at 1600.
  if (UnixNow() >= row->expires_at) return LoginStatus::kExpired;
  if (row->state == "approved") return LoginStatus::kApproved;
  return LoginStatus::kPending;
}

// The page for a sign-in that is unknown (no row) or has expired; an expired one goes now.
void GonePage(Service& svc, http::Response& res, const std::optional<LoginRow>& row) {
  if (!row) {
    return SendPage(res, {404, "Unknown sign-in", "<p>There is no sign-in at this address.</p>\n"});
  }
  (void)svc.db->DeleteExpiredLogins(UnixNow());
  // Once the row is deleted, the same address answers 404 instead of 410.
  SendPage(res, {410, "Sign-in expired",
                 "<p>This sign-in has expired. Run <code>vesk login</code> again.</p>\n"});
}

// Opening the owner link: the secret it carries buys this browser the owner cookie.
void OwnerLink(Service& svc, const SignInGuard& guard, const http::Request& req,
               http::Response& res) {
  Address address = AddressOf(svc);
  // The host is checked before the secret, so a request that reached this server under a foreign
  // name is turned away without learning whether its secret was right.
  if (!IsLoopbackHost(req.Header("Host"), address)) {
    return SendPage(res, RefusalPage(Refusal::kForeignHost));
  }
  if (!guard.owner.IsSecret(req.Param("secret"))) {
    return SendPage(res, RefusalPage(Refusal::kNotOwner));
  }
  res.AddHeader("Set-Cookie", guard.owner.SetCookie(address));
  SendPage(res, {200, "Owner of vesk-local",
                 "<p>This browser may now approve the sign-ins of this vesk-local. Open the "
                 "address that <code>vesk login</code> prints.</p>\n"});
}

void ApprovalPage(Service& svc, const SignInGuard& guard, const http::Request& req,
                  http::Response& res) {
  Address address = AddressOf(svc);
  if (!IsLoopbackHost(req.Header("Host"), address)) {
    return SendPage(res, RefusalPage(Refusal::kForeignHost));
  }
  // The cookie is required before the record is looked up, so a browser without it gets the same
  // refusal for existing and unknown sign-ins.
  if (!guard.owner.HasOwnerCookie(req.Header("Cookie"), address.port)) {
    return SendPage(res, RefusalPage(Refusal::kNotOwner));
  }
  std::string id = req.matches[1];
  std::optional<LoginRow> row = svc.db->GetLogin(id);
  switch (StatusOf(row)) {
    case LoginStatus::kMissing:
    case LoginStatus::kExpired:
      return GonePage(svc, res, row);
    case LoginStatus::kApproved:
      return SendPage(res, {200, "Signed in",
                            "<p>This sign-in is approved. You can return to the terminal.</p>\n"});
    case LoginStatus::kPending:
      break;
  }
  // Only a pending sign-in gets here, so row is set. The form carries the token made for this id
  // and the code shown; Approve checks both.
  SendPage(res,
           {200, "Sign in to vesk-local",
            "<p>Sign-in name: <strong id=\"name\">" + HTMLEscape(row->name) + "</strong></p>\n" +
                "<p>Code: <strong id=\"code\">" + HTMLEscape(row->code) + "</strong></p>\n" +
                "<p>Check that the terminal shows the same code, then approve.</p>\n"
                "<form method=\"post\" action=\"/login/" +
                HTMLEscape(id) + "\">\n<input type=\"hidden\" name=\"token\" value=\"" +
                HTMLEscape(guard.owner.Token(id)) +
                "\">\n<input type=\"hidden\" name=\"code\" value=\"" + HTMLEscape(row->code) +
                "\">\n<p><label>Account <input name=\"account\" value=\"local\"></label></p>\n"
                "<p><button type=\"submit\" id=\"approve\">Approve</button></p>\n</form>\n"});
}

void Approve(Service& svc, const SignInGuard& guard, const http::Request& req,
             http::Response& res) {
  std::string id = req.matches[1];
  std::string token = FormValue(req.body, "token").value_or("");
  std::string host = req.Header("Host"), cookie = req.Header("Cookie");
  ApprovalRequest approval{host, OptionalHeader(req, "Origin"), cookie, token};
  // Host, origin, cookie and token are checked before the database is touched. The origin is
  // passed as an optional so that Check can tell an absent header from an empty one.
  if (Refusal why = guard.owner.Check(approval, AddressOf(svc), id); why != Refusal::kNone) {
    return SendPage(res, RefusalPage(why));
  }
  std::optional<LoginRow> row = svc.db->GetLogin(id);
  switch (StatusOf(row)) {
    case LoginStatus::kMissing:
    case LoginStatus::kExpired:
      return GonePage(svc, res, row);
    case LoginStatus::kApproved:
      return SendPage(res,
                      {409, "Already approved", "<p>This sign-in was approved already.</p>\n"});
    case LoginStatus::kPending:
      break;
  }
  // Ties the approval to the code that the page displayed. A form without the field compares as an
  // empty string and is refused.
  if (!ConstantTimeEqual(FormValue(req.body, "code").value_or(""), row->code)) {
    return SendPage(res, RefusalPage(Refusal::kWrongCode));
  }
  // Only a missing field falls back to "local"; a field sent empty stays empty and is refused by
  // ValidAccountName.
  std::string account = FormValue(req.body, "account").value_or("local");
  if (!ValidAccountName(account)) {
    return SendPage(
        res, {400, "Invalid account name",
              "<p>An account name is 1 to 64 letters, digits, \".\", \"-\" or \"_\".</p>\n"});
  }
  // The call has two results: the Status reports a database failure, and approved stays false when
  // the record could no longer be taken.
  bool approved = false;
  if (Status s = svc.db->ApproveLogin(id, account, approved); !s.ok()) {
    return SendPage(res, {500, "Sign-in failed", "<p>" + HTMLEscape(s.message()) + "</p>\n"});
  }
  if (!approved) {
    // Taken by another approval, or expired, since it was read.
    return SendPage(res, {409, "Not approved", "<p>This sign-in is no longer pending.</p>\n"});
  }
  SendPage(res, {200, "Signed in",
                 "<p>Approved for the account " + HTMLEscape(account) +
                     ". You can return to the terminal.</p>\n"});
}

void OpenLogin(Service& svc, SignInGuard& guard, const http::Request& req,
               http::Response& res) {
  int64_t retry_after = 0;
  // This route needs no key, so the limit is applied before the body is parsed or anything is
  // stored.
  if (!guard.opens.Allow(RateLimiter::Clock::now(), retry_after)) {
    res.SetHeader("Retry-After", std::to_string(retry_after));
    return Refuse(res, 429,
                  "too many sign-ins: try again in " + std::to_string(retry_after) + " s");
  }
  wire::SignInOpen open;
  if (Status s = json::Unmarshal(req.body, open); !s.ok()) return Refuse(res, 400, s.message());
  // 64 digits are the 32 bytes of a SHA-256. Authenticate compares with what Sha256Hex returns, so
  // the case of the digits matters.
  if (!IsLowerHex(open.KeyHash, 64)) {
    return Refuse(res, 400, "key_hash must be 64 lower-case hexadecimal digits");
  }
  if (open.Name.size() > 200) return Refuse(res, 400, "name is longer than 200 bytes");
  LoginRow row;
  row.id = NewID("lgn_");
  row.key_hash = open.KeyHash;
  row.name = open.Name;
  row.code = NewCode();
  row.expires_at = UnixNow() + kLoginLifetime;
  row.state = "pending";
  // Old records are cleared on each opening, so abandoned sign-ins do not pile up. A burst of 30
  // and one a second allow about 630 openings within one lifetime of 600 seconds.
  if (Status s = svc.db->DeleteExpiredLogins(UnixNow()); !s.ok()) return Refuse(res, 500, s.message());
  if (Status s = svc.db->CreateLogin(row); !s.ok()) return Refuse(res, 500, s.message());
  wire::SignInOpened reply{row.id, row.code, svc.Origin(req) + "/login/" + row.id, row.expires_at};
  Reply(res, 200, json::Marshal(reply));
}

void PollLogin(Service& svc, const http::Request& req, http::Response& res) {
  std::optional<LoginRow> row = svc.db->GetLogin(req.matches[1]);
  switch (StatusOf(row)) {
    case LoginStatus::kMissing:
      return Refuse(res, 404, "no sign-in " + std::string(req.matches[1]));
    case LoginStatus::kExpired:
      (void)svc.db->DeleteExpiredLogins(UnixNow());
      return Refuse(res, 410, "the sign-in has expired");
    case LoginStatus::kApproved:
      // The answer does not use up the record: a client that lost the reply can ask again until
      // the sign-in expires.
      return Reply(res, 200, json::Marshal(wire::SignInState{"approved", row->account, row->key}));
    case LoginStatus::kPending:
      return Reply(res, 200, json::Marshal(wire::SignInState{"pending", "", ""}));
  }
}

}  // namespace

// The scheme must be written exactly "Bearer " with one blank. The failures all return nullopt, so
// the caller cannot tell an unknown key from a wrong secret.
std::optional<Caller> Authenticate(Db& db, std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  std::optional<wire::KeyParts> parsed = wire::ParseKey(authorization.substr(kBearer.size()));
  if (!parsed) return std::nullopt;
  std::optional<KeyRow> row = db.GetKey(parsed->Key);
  std::string hash = Sha256Hex(parsed->Secret);
  // The lengths must agree before the comparison below, which reads hash.size() bytes from both
  // strings. The account written in the key must also be the one the key was issued for.
  if (!row || row->account != parsed->Account || row->key_hash.size() != hash.size()) {
    return std::nullopt;
  }
  if (CRYPTO_memcmp(hash.data(), row->key_hash.data(), hash.size()) != 0) return std::nullopt;
  return Caller{row->account, row->id};
}

// The returned handler owns h but refers to svc, which must outlive it. The Caller lives only for
// the call, so a handler that keeps it needs a copy.
http::Handler Authed(Service& svc, AuthedHandler h) {
  return [&svc, h = std::move(h)](const http::Request& req, http::Response& res) {
    if (!req.HasHeader("Authorization")) {
      return Refuse(res, 401, "a key is required: sign in with vesk login");
    }
    std::optional<Caller> caller = Authenticate(*svc.db, req.Header("Authorization"));
    if (!caller) return Refuse(res, 401, "the key is not valid");
    h(req, res, *caller);
  };
}

// None of these routes goes through Authed, since a client signing in has no valid key yet. They
// share one guard by reference, so the limiter counts across requests and Approve checks tokens
// with the same Owner that issued them.
void RegisterSignIn(http::Router& router, Service& svc, SignInGuard& guard) {
  router.Post("/v1/cli-logins",
              [&svc, &guard](const http::Request& req, http::Response& res) {
                OpenLogin(svc, guard, req, res);
              });
  router.Get("/v1/cli-logins/([^/]+)", [&svc](const http::Request& req, http::Response& res) {
    PollLogin(svc, req, res);
  });
  router.Get(std::string(kOwnerPath),
             [&svc, &guard](const http::Request& req, http::Response& res) {
               OwnerLink(svc, guard, req, res);
             });
  router.Get("/login/([^/]+)", [&svc, &guard](const http::Request& req, http::Response& res) {
    ApprovalPage(svc, guard, req, res);
  });
  router.Post("/login/([^/]+)",
              [&svc, &guard](const http::Request& req, http::Response& res) {
                Approve(svc, guard, req, res);
              });
}

}  // namespace vesk::local
