// The one error value of the library and the tool. An empty Status means success; otherwise it
// carries the exact message text that the user sees and a small kind that callers test instead
// of matching strings. A refusal by the service also carries the service's Error record.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "vesk/export.h"

namespace vesk {

// The service's refusal of a request: the HTTP status (300 or above) and its explanation.
struct VESK_EXPORT Error {
  long Status = 0;
  std::string Message;

  // "vesk: %d: %s"
  std::string text() const;
};

class [[nodiscard]] VESK_EXPORT Status {
 public:
  enum class Kind {
    kOk,
    kCanceled,          // the context was cancelled ("context canceled")
    kDeadlineExceeded,  // the context's deadline passed ("context deadline exceeded")
    kRefused,           // the service answered 300 or above; refusal() holds the record
    kNoFunction,        // for callers that look names up (the tool, vesk-local); never the library
    kOther,
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Other(std::string message) { return Status(Kind::kOther, std::move(message)); }
  static Status Canceled() { return Status(Kind::kCanceled, "context canceled"); }
  static Status DeadlineExceeded() {
    return Status(Kind::kDeadlineExceeded, "context deadline exceeded");
  }
  static Status Refused(Error e);
  // A call ran out of memory: what it held is released and this is returned in place of the
  // exception, which never leaves the library.
  static Status OutOfMemory() { return Status(Kind::kOther, "vesk: out of memory"); }
  static Status NoFunction(std::string message) {
    return Status(Kind::kNoFunction, std::move(message));
  }
  // Same kind (and refusal), new text: for wrapping a cause as "…: cause" where a format says so.
  Status WithMessage(std::string message) const;

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The service's refusal, or null when this is not one.
  const Error* refusal() const { return refusal_.get(); }

 private:
  Status(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  std::string message_;
  std::shared_ptr<const Error> refusal_;
};

}  // namespace vesk
