/*
 * Appends a run's events to numbered part files, where the constructor finds the part and line
 * count to go on from, and Emit moves to the next part once the current one is full.
 */
#include "run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common.h"

namespace vesk::local {

RunLog::RunLog(const Storage& storage, std::string run, int per_part)
    : storage_(storage), run_(std::move(run)), per_part_(per_part < 1 ? 1 : per_part) {
  std::error_code ec;
  std::filesystem::create_directories(storage_.LogDir(run_), ec);
  // A log that already has parts (a run recovered after a restart) goes on where it stopped.
  std::vector<int> parts = storage_.LogParts(run_);
  if (!parts.empty()) {
    part_ = parts.back();
    std::string data;
    // If the part cannot be read, the count stays 0 and the part may take up to per_part_ more
    // lines.
    if (ReadFile(storage_.LogPartFile(run_, part_), data).ok()) {
      count_ = static_cast<int>(std::count(data.begin(), data.end(), '\n'));
    }
  }
}

void RunLog::Emit(const std::string& kind, json::Value::Object fields) {
  // Part 0 means none exists yet, so the first event opens part 1.
  if (part_ == 0 || count_ >= per_part_) {
    part_++;
    count_ = 0;
  }
  fields["kind"] = json::Value(kind);
  fields["at"] = json::Value(FormatRFC3339(Now()));
  std::string line = json::Marshal(json::Value(std::move(fields))) + "\n";
  int fd = open(storage_.LogPartFile(run_, part_).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // An event that cannot be logged is dropped without an error and not counted.
  if (fd < 0) return;
  (void)!write(fd, line.data(), line.size());
  close(fd);
  count_++;
}

}  // namespace vesk::local
