// Delivery of finished runs to the webhooks their starters named: one POST of the run as JSON,
// with its output address freshly signed. Deliveries leave the workers: they wait in a bounded
// queue for threads of their own, and each is bounded in time as a whole, so a slow or dead
// target delays nothing but its own delivery. A delivery that fails is noted on the run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace vesk::local {

// Posts `run` to `run.Webhook` within `timeout`. Empty on success (a status below 300), else
// what went wrong: the transport's error, or the status and the address.
std::string Deliver(const Service& svc, Run run, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* cancel = nullptr);

class Webhooks {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr std::chrono::milliseconds kTimeout{10'000};

  explicit Webhooks(Service& svc) : svc_(svc) {}
  ~Webhooks() { Stop(); }
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  void Start(int threads);
  // Queues the delivery of the finished `run`. When the queue is full the run is not delivered
  // and says so.
  void Enqueue(Run run);
  // Ends the deliveries under way (noted as failed on their runs), drops the queued ones with the
  // same note, and waits for the threads.
  void Stop();

 private:
  void Loop();
  void Note(Run& run, const std::string& why);

  Service& svc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Run> queue_;
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::local
