// The worker: executes queued runs, one per thread of a small pool. A run moves queued →
// running → succeeded or failed, through a fixed sequence of steps: its input archive is
// unpacked into a fresh workspace, the definition's setup commands run there in a sandbox, the
// local agent answers the prompt, and the output folder is packed, hashed and stored. Every
// step is logged, the first event saying which limits hold; the first failing step ends the
// run with its failure code and detail. The time limit covers every step and ends a run as
// failed, as does any of its resource limits; the workspace goes whatever happened. A webhook,
// when given, receives the final run from a delivery thread, never from a worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "service.h"
#include "webhook.h"

namespace vesk::local {

class Worker {
 public:
  explicit Worker(Service& svc) : svc_(svc), hooks_(svc) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Fails the runs that were under way when the service last stopped (nothing of them is left
  // to resume) and removes what no live run or stored output owns: every workspace, archives
  // without a succeeded run, the control groups of earlier runs. Call it before Start.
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
  Webhooks hooks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::local
