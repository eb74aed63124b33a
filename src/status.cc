/*
 * Turns a refusal into a status and rewords statuses.
 */
#include "vesk/status.h"

namespace vesk {

std::string Error::text() const {
  return "vesk: " + std::to_string(Status) + ": " + Message;
}

Status Status::Refused(Error e) {
  // Takes the text before e is moved away.
  Status s(Kind::kRefused, e.text());
  s.refusal_ = std::make_shared<const Error>(std::move(e));
  return s;
}

Status Status::WithMessage(std::string message) const {
  // The copy keeps the same refusal_.
  Status s = *this;
  s.message_ = std::move(message);
  return s;
}

}  // namespace vesk
