// Cancellation and deadlines for every call that waits. A Context is a cheap copyable handle
// on shared cancellation state, optionally narrowed by a deadline. Cancel() is
// async-signal-safe, and wake_fd() becomes readable the moment the context is cancelled, so a
// transfer or a pause that polls it ends at once rather than at its next timer tick.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "vesk/export.h"
#include "vesk/status.h"

namespace vesk {

class VESK_EXPORT Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A new cancellable context with no deadline.
  Context();

  // A context that ends when this one is cancelled or at `deadline`, whichever comes first.
  // Cancelling the derived context cancels the shared state too; the tool never does that.
  Context WithDeadline(Clock::time_point deadline) const;
  // The same, for a wall-clock instant (seconds since the Unix epoch).
  Context WithDeadlineAt(std::chrono::system_clock::time_point deadline) const;

  // Marks the context cancelled and wakes every waiter. Safe to call from a signal handler.
  void Cancel() const;

  // Empty while the context is live; otherwise "context canceled" or "context deadline
  // exceeded" (cancellation wins when both hold).
  Status Err() const;

  // Waits for `d`, or less if the context ends first; returns Err() in that case.
  Status Sleep(std::chrono::nanoseconds d) const;

  // A descriptor that turns readable once the context is cancelled (never read from it).
  int wake_fd() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Arranges that SIGINT cancels this context. Later interrupts are absorbed, so the process
  // is not killed while a command winds down. Released by ReleaseInterrupt(). The context's
  // shared state then lives until the process ends, whatever becomes of this handle, so an
  // interrupt during `exit` still finds it.
  void CaptureInterrupt() const;
  static void ReleaseInterrupt();

  struct State;  // the shared cancellation state; defined in context.cc

 private:
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace vesk
