// The log of a run: JSON lines appended to numbered parts under the data folder, a new part
// every so many events. A line is written with one write, so a reader sees whole lines, or a
// last one it leaves for later.
#pragma once

#include <string>

#include "storage.h"
#include "vesk/json.h"

namespace vesk::local {

// Appends events to a run's log, starting a new part every `per_part` events.
class RunLog {
 public:
  RunLog(const Storage& storage, std::string run, int per_part);
  // Appends one event of `kind` with `fields` and the current time.
  void Emit(const std::string& kind, json::Value::Object fields);

 private:
  const Storage& storage_;
  std::string run_;
  int per_part_;
  int part_ = 0;
  int count_ = 0;
};

}  // namespace vesk::local
