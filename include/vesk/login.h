// Signing in from the command line without typing a key. StartLogin makes up a secret and
// opens a sign-in under a display name, sending only the secret's SHA-256; Login::Wait polls
// the sign-in until the service approves it and composes the key from the account and key
// identifiers and the secret. The secret leaves the process only inside the composed key.
#pragma once

#include <cstdint>
#include <string>

#include "vesk/client.h"
#include "vesk/context.h"
#include "vesk/export.h"
#include "vesk/status.h"

namespace vesk {

class Login;
VESK_EXPORT Result<Login> StartLogin(const Context& ctx, const std::string& baseURL,
                                     const std::string& name);

// A pending sign-in as the service opened it, together with the secret it was opened with.
class VESK_EXPORT Login {
 public:
  std::string ID;         // the sign-in's identifier, used in the poll path
  std::string Code;       // the code the approval page shows, for the user to compare
  std::string URL;        // the approval page's address
  int64_t ExpiresAt = 0;  // when the sign-in expires, in seconds since the Unix epoch

  // Polls "/v1/cli-logins/ID" at once and then 2 seconds after each reply until the state is
  // exactly "approved", and returns the composed key "vesk_ACCOUNT_KEY_SECRET" (a leading
  // "acc_" and "key_" removed once). On a failed or refused poll, an unreadable reply or the
  // end of the context (kCanceled, kDeadlineExceeded), returns an empty key and that error: the
  // request errors listed in vesk/client.h. Requests carry no key.
  Result<std::string> Wait(const Context& ctx, const std::string& baseURL) const;

  // The JSON mapping of the service's reply; the secret has none.
  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("code", self.Code);
    v("url", self.URL);
    v("expires_at", self.ExpiresAt);
  }

 private:
  friend Result<Login> StartLogin(const Context&, const std::string&, const std::string&);

  std::string secret_;  // 43 characters of unpadded URL-safe base64
};

// Draws a fresh secret from the cryptographic random source and opens a sign-in at `baseURL`
// by POST "/v1/cli-logins" with {"key_hash": SHA-256 hex of the secret, "name": name}, without
// a key. The Login is returned in every case with its secret set (unless no random source was
// available) and with what the reply held; look at the error first. Errors: the random
// source's, or the request errors listed in vesk/client.h.
VESK_EXPORT Result<Login> StartLogin(const Context& ctx, const std::string& baseURL,
                                     const std::string& name);

}  // namespace vesk
