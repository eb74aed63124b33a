// The plain download of a pre-signed address, as Client::Get does it, with the body handed to a
// sink as it arrives instead of gathered into a string: for output archives of any size.
#pragma once

#include <string>

#include "http_transport.h"
#include "vesk/client.h"

namespace vesk {

// Fetches `url` through the client's HTTP client, with no header of the library's own. On 200
// the body goes to `sink`; any other status gives "vesk: download: STATUS TEXT" without its body
// being read; a transport failure gives the transport's error.
Status GetInto(const Client& client, const Context& ctx, const std::string& url, BodySink& sink);

}  // namespace vesk
