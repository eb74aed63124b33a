// Delivery of a finished run to the webhook its starter named: one POST of the run as JSON,
// with its output address freshly signed.
#pragma once

#include <string>

#include "service.h"

namespace vesk::local {

// Posts `run` to `run.Webhook`. Empty on success (a status below 300), else what went wrong:
// the transport's error, or the status and the address.
std::string Deliver(const Service& svc, Run run);

}  // namespace vesk::local
