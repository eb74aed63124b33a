// The request pipeline under every call of Client: one authenticated JSON request to the API
// (Do, DoJSON), and plain downloads of the pre-signed addresses the API hands out (Get,
// GetInto). Internal to the library: a user of it calls the methods of Client.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http_transport.h"
#include "vesk/client.h"
#include "vesk/context.h"
#include "vesk/json.h"
#include "vesk/status.h"

namespace vesk {

// Sends `method` to BaseURL (one trailing "/" removed) + `path`, with "Authorization: Bearer
// KEY" when the key is non-empty, "Content-Type: application/json" when `body` (already-encoded
// JSON) is given, and "User-Agent: vesk-sdk" always. The reply is read up to 64 MiB; a longer
// one is handled as if it ended there. Returns:
// - the transport's error unchanged (connection, TLS, the 60-second limit, cancellation);
// - on a status below 300, what `decode` returns for the body, or success when `decode` is null
//   (the body is not looked at);
// - on 300 or above, Status::Refused with the status and the reply's "error" member, or, when
//   that is empty, missing or not text, the whole body with surrounding white space removed.
Status Do(const Client& client, const Context& ctx, std::string_view method, std::string_view path,
          const std::string* body, const std::function<Status(std::string_view)>& decode);

// Do without a body, with the reply read into `reply` by the JSON reader. What was read before
// a reader's error stays in `reply`.
template <class Reply>
Status DoJSON(const Client& client, const Context& ctx, std::string_view method,
              std::string_view path, Reply& reply) {
  return Do(client, ctx, method, path, nullptr,
            [&reply](std::string_view b) { return json::Unmarshal(b, reply); });
}

// Do with `body` written by the JSON writer in compact form; a body that has no JSON form is
// that error, and nothing is sent.
template <class Body, class Reply>
Status DoJSON(const Client& client, const Context& ctx, std::string_view method,
              std::string_view path, const Body& body, Reply& reply) {
  std::string encoded;
  if (Status s = json::Encode(body, encoded); !s.ok()) return s;
  return Do(client, ctx, method, path, &encoded,
            [&reply](std::string_view b) { return json::Unmarshal(b, reply); });
}

// Downloads `url` exactly as the API handed it out, through the client's HTTP client (so the
// 60-second limit covers the body) and with no header of the library's own. Returns the whole
// body on 200; "vesk: download: STATUS TEXT" for any other status, without reading its body; the
// transport's error unchanged, with the bytes read so far.
Result<std::string> Get(const Client& client, const Context& ctx, const std::string& url);

// Get with the body handed to `sink` as it arrives instead of gathered into a string: for output
// archives of any size. The same errors.
Status GetInto(const Client& client, const Context& ctx, const std::string& url, BodySink& sink);

// Escapes an identifier as one path segment: letters, digits and "-._~$&+:=@" stay, every
// other byte becomes %XX (upper case).
std::string PathSegment(std::string_view id);

// Escapes a text as one component of a query: letters, digits and "-._~" stay, a blank becomes
// "+", every other byte becomes %XX (upper case).
std::string QueryEscape(std::string_view s);

}  // namespace vesk
