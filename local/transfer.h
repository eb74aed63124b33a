// Moving bytes without a key: upload slots (POST /v1/files) and the pre-signed storage
// addresses that fill them and that serve output archives and log parts. A slot takes exactly
// one object whose size and SHA-256 match what the slot was opened for.
#pragma once

#include "http_server.h"

#include "service.h"

namespace vesk::local {

void RegisterTransfer(http::Router& router, Service& svc);

}  // namespace vesk::local
