/*
 * Carries finished runs from Enqueue through a queue to the threads in Loop, which post them with
 * Deliver; whatever can't be delivered ends in Note, which stores the reason on the run. The mutex
 * guards the queue, while the atomic stop flag is also read without it, as the cancel signal of a
 * post under way. Stop is final: the flag is never cleared, so threads started later would return
 * at once.
 */
#include "webhook.h"

#include <cstdio>

#include "outbound.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {

std::string Deliver(const Service& svc, Run run, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* cancel) {
  if (run.Output) {
    // `run` is a copy, so the signed address stays out of the caller's record.
    run.Output->URL = svc.SignedURL(svc.BaseOrigin(), "GET", wire::OutputPath(run.ID));
  }
  OutboundRequest req;
  req.url = run.Webhook;
  req.body = json::Marshal(run);
  req.timeout = timeout;
  req.max_reply = 64 << 10;
  req.cancel = cancel;
  OutboundReply reply = Post(req);
  if (!reply.error.empty()) return reply.error;
  // Redirects count as failures too: a 302 is reported, not followed here.
  if (reply.status >= 300) return std::to_string(reply.status) + " from " + run.Webhook;
  return "";
}

void Webhooks::Start(int threads) {
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

void Webhooks::Note(Run& run, const std::string& why) {
  run.Message = "the webhook could not be delivered: " + why;
  if (Status s = svc_.db->UpdateRun(run); !s.ok()) {
    fprintf(stderr, "vesk-local: %s: %s\n", run.ID.c_str(), s.message().c_str());
  }
}

void Webhooks::Enqueue(Run run) {
  {
    std::lock_guard lock(mu_);
    if (!stop_ && queue_.size() < kCapacity) {
      queue_.push_back(std::move(run));
      cv_.notify_one();
      return;
    }
  }
  Note(run, stop_ ? "the service is stopping" : "too many deliveries are waiting");
}

void Webhooks::Loop() {
  while (true) {
    Run run;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      run = std::move(queue_.front());
      queue_.pop_front();
    }
    if (std::string err = Deliver(svc_, run, kTimeout, &stop_); !err.empty()) {
      Note(run, stop_ ? "the service stopped before it was delivered" : err);
    }
  }
}

void Webhooks::Stop() {
  std::deque<Run> dropped;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Emptied under the lock that sets stop_, so no later Enqueue can add a run that nobody would
    // note.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (Run& run : dropped) Note(run, "the service stopped before it was delivered");
}

}  // namespace vesk::local
