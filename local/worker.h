// The worker: executes queued runs one per thread. A run moves queued → running → succeeded
// or failed. Its input archive is unpacked into a fresh workspace, the definition's setup
// commands run there with /bin/sh, the local agent answers the prompt, and the output folder
// is packed, hashed and stored. Every step is logged as JSON lines, in parts. The time limit
// ends a run as failed; a webhook, when given, receives the final run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace vesk::local {

class Worker {
 public:
  explicit Worker(Service& svc) : svc_(svc) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Fails the runs that were under way when the service last stopped: nothing of them is left
  // to resume.
  Status Recover();
  void Start(int threads);
  // A run was queued.
  void Wake();
  // Stops taking runs, ends the commands of runs under way (which then fail) and waits.
  void Stop();

 private:
  void Loop();
  void Execute(Run run);

  Service& svc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

// Appends events to a run's log, starting a new part every `per_part` events.
class RunLog {
 public:
  RunLog(const Storage& storage, std::string run, int per_part);
  void Emit(const std::string& kind, json::Value::Object fields);

 private:
  const Storage& storage_;
  std::string run_;
  int per_part_;
  int part_ = 0;
  int count_ = 0;
};

// The outcome of one shell command.
struct CommandResult {
  int exit_code = 0;
  std::string output;  // standard output and error together, the last 4 KiB
  bool timed_out = false;
  bool stopped = false;
};

// Runs `command` with /bin/sh -c in `dir` with exactly the environment `env` ("NAME=value"),
// in a process group of its own that is killed at `deadline` or when `stop` turns true.
CommandResult RunCommand(const std::string& command, const std::string& dir,
                         const std::vector<std::string>& env,
                         std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>& stop);

}  // namespace vesk::local
