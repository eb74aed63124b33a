// The service's JSON API under /v1: bases, functions and their versions, runs, their listing
// and their logs. Every route needs a valid key; records of another account answer 404.
#pragma once

#include "http_server.h"

#include <string>

#include "service.h"

namespace vesk::local {

void RegisterAPI(http::Router& router, Service& svc);

// Checks a definition and fills in the defaults (size, time limit). Empty when it is usable,
// else the reason it is refused.
std::string CheckDefinition(const Service& svc, Definition& def);

}  // namespace vesk::local
