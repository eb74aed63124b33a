#include "auth.h"

#include <openssl/crypto.h>

#include "common.h"
#include "digest.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {
namespace {

// Eight characters that are easy to read aloud and compare: no 0/O, 1/I.
std::string NewCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string bytes;
  if (RandomBytes(8, bytes)) bytes = NewID("", 4);
  std::string code;
  for (size_t i = 0; i < 8; i++) {
    if (i == 4) code += '-';
    code += kAlphabet[static_cast<unsigned char>(bytes[i]) % 32];
  }
  return code;
}

// The value of `name` in an application/x-www-form-urlencoded body.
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
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value;
    std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '+') {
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

bool ValidAccountName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void Page(http::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  res.SetContent("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     HTMLEscape(title) + "</title></head>\n<body>\n<h1>" + HTMLEscape(title) +
                     "</h1>\n" + body + "</body></html>\n",
                 "text/html; charset=utf-8");
}

// The state of a sign-in as a page would show it.
enum class LoginStatus { kMissing, kPending, kApproved, kExpired };

LoginStatus StatusOf(const std::optional<LoginRow>& row) {
  if (!row) return LoginStatus::kMissing;
  if (row->state == "approved") return LoginStatus::kApproved;
  if (UnixNow() >= row->expires_at) return LoginStatus::kExpired;
  return LoginStatus::kPending;
}

// The page for a sign-in that is unknown (no row) or has expired.
void GonePage(http::Response& res, bool known) {
  if (!known)
    return Page(res, 404, "Unknown sign-in", "<p>There is no sign-in at this address.</p>\n");
  Page(res, 410, "Sign-in expired",
       "<p>This sign-in has expired. Run <code>vesk login</code> again.</p>\n");
}

void ApprovalPage(Service& svc, const http::Request& req, http::Response& res) {
  std::string id = req.matches[1];
  std::optional<LoginRow> row = svc.db->GetLogin(id);
  switch (StatusOf(row)) {
    case LoginStatus::kMissing:
    case LoginStatus::kExpired:
      return GonePage(res, row.has_value());
    case LoginStatus::kApproved:
      return Page(res, 200, "Signed in",
                  "<p>This sign-in is approved. You can return to the terminal.</p>\n");
    case LoginStatus::kPending:
      break;
  }
  Page(res, 200, "Sign in to vesk-local",
       "<p>Sign-in name: <strong id=\"name\">" + HTMLEscape(row->name) + "</strong></p>\n" +
           "<p>Code: <strong id=\"code\">" + HTMLEscape(row->code) + "</strong></p>\n" +
           "<p>Check that the terminal shows the same code, then approve.</p>\n"
           "<form method=\"post\" action=\"/login/" +
           HTMLEscape(id) +
           "\">\n<p><label>Account <input name=\"account\" value=\"local\"></label></p>\n"
           "<p><button type=\"submit\" id=\"approve\">Approve</button></p>\n</form>\n");
}

void Approve(Service& svc, const http::Request& req, http::Response& res) {
  std::string id = req.matches[1];
  std::string account = FormValue(req.body, "account").value_or("local");
  std::optional<LoginRow> row = svc.db->GetLogin(id);
  switch (StatusOf(row)) {
    case LoginStatus::kMissing:
    case LoginStatus::kExpired:
      return GonePage(res, row.has_value());
    case LoginStatus::kApproved:
      return Page(res, 409, "Already approved", "<p>This sign-in was approved already.</p>\n");
    case LoginStatus::kPending:
      break;
  }
  if (!ValidAccountName(account)) {
    return Page(res, 400, "Invalid account name",
                "<p>An account name is 1 to 64 letters, digits, \".\", \"-\" or \"_\".</p>\n");
  }
  bool approved = false;
  if (Status s = svc.db->ApproveLogin(id, account, approved)) {
    return Page(res, 500, "Sign-in failed", "<p>" + HTMLEscape(s.message()) + "</p>\n");
  }
  if (!approved) {
    return Page(res, 409, "Already approved", "<p>This sign-in was approved already.</p>\n");
  }
  Page(res, 200, "Signed in",
       "<p>Approved for the account " + HTMLEscape(account) +
           ". You can return to the terminal.</p>\n");
}

void OpenLogin(Service& svc, const http::Request& req, http::Response& res) {
  wire::SignInOpen open;
  if (Status s = json::Unmarshal(req.body, open)) return Refuse(res, 400, s.message());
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
  if (Status s = svc.db->CreateLogin(row)) return Refuse(res, 500, s.message());
  wire::SignInOpened reply{row.id, row.code, svc.Origin(req) + "/login/" + row.id, row.expires_at};
  Reply(res, 200, json::Marshal(reply));
}

void PollLogin(Service& svc, const http::Request& req, http::Response& res) {
  std::optional<LoginRow> row = svc.db->GetLogin(req.matches[1]);
  switch (StatusOf(row)) {
    case LoginStatus::kMissing:
      return Refuse(res, 404, "no sign-in " + std::string(req.matches[1]));
    case LoginStatus::kExpired:
      return Refuse(res, 410, "the sign-in has expired");
    case LoginStatus::kApproved:
      return Reply(res, 200, json::Marshal(wire::SignInState{"approved", row->account, row->key}));
    case LoginStatus::kPending:
      return Reply(res, 200, json::Marshal(wire::SignInState{"pending", "", ""}));
  }
}

}  // namespace

std::optional<Caller> Authenticate(Db& db, std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  std::optional<wire::KeyParts> parsed = wire::ParseKey(authorization.substr(kBearer.size()));
  if (!parsed) return std::nullopt;
  std::optional<KeyRow> row = db.GetKey(parsed->Key);
  std::string hash = Sha256Hex(parsed->Secret);
  if (!row || row->account != parsed->Account || row->key_hash.size() != hash.size()) {
    return std::nullopt;
  }
  if (CRYPTO_memcmp(hash.data(), row->key_hash.data(), hash.size()) != 0) return std::nullopt;
  return Caller{row->account, row->id};
}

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

void RegisterSignIn(http::Router& router, Service& svc) {
  router.Post("/v1/cli-logins",
              [&svc](const http::Request& req, http::Response& res) { OpenLogin(svc, req, res); });
  router.Get("/v1/cli-logins/([^/]+)",
             [&svc](const http::Request& req, http::Response& res) { PollLogin(svc, req, res); });
  router.Get("/login/([^/]+)", [&svc](const http::Request& req, http::Response& res) {
    ApprovalPage(svc, req, res);
  });
  router.Post("/login/([^/]+)",
              [&svc](const http::Request& req, http::Response& res) { Approve(svc, req, res); });
}

}  // namespace vesk::local
