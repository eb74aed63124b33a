// The sign-in handshake: StartLogin opens a sign-in, Login::Wait polls it every two seconds
// until it is approved and composes the key.
#include "vesk/login.h"

#include <chrono>
#include <string_view>

#include "digest.h"
#include "request.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk {

namespace {

constexpr auto kPollPause = std::chrono::seconds(2);

// A client with no key, so neither sign-in request carries an authorization header.
std::shared_ptr<Client> AnonymousClient(const std::string& baseURL) {
  std::shared_ptr<Client> c = New("");
  c->BaseURL = baseURL;
  return c;
}

}  // namespace

Result<Login> StartLogin(const Context& ctx, const std::string& baseURL, const std::string& name) {
  Result<Login> out;
  std::string raw;
  if (Status s = RandomBytes(32, raw); !s.ok()) {
    out.err = s;
    return out;
  }
  std::string secret = Base64URL(raw);
  wire::SignInOpen body{Sha256Hex(secret), name};
  out.err = DoJSON(*AnonymousClient(baseURL), ctx, "POST", "/v1/cli-logins", body, out.value);
  out.value.secret_ = std::move(secret);
  return out;
}

Result<std::string> Login::Wait(const Context& ctx, const std::string& baseURL) const {
  std::shared_ptr<Client> c = AnonymousClient(baseURL);
  const std::string path = "/v1/cli-logins/" + ID;
  for (;;) {
    wire::SignInState reply;
    Status err = DoJSON(*c, ctx, "GET", path, reply);
    if (!err.ok()) return {"", err};
    if (reply.State == "approved") {
      return {wire::ComposeKey(reply.Account, reply.Key, secret_), Status()};
    }
    if (Status s = ctx.Sleep(kPollPause); !s.ok()) return {"", s};
  }
}

}  // namespace vesk
