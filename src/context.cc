#include "vesk/context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

namespace vesk {

struct Context::State {
  std::atomic<bool> canceled{false};
  int pipe_fds[2] = {-1, -1};

  State() {
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  }
  ~State() {
    for (int fd : pipe_fds)
      if (fd >= 0) close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Cancel() {
    if (canceled.exchange(true)) return;
    if (pipe_fds[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(pipe_fds[1], &b, 1);
    }
  }
};

namespace {
// The state the interrupt handler cancels, or null while no interrupt is captured.
//
// A SIGINT may arrive at any moment until the process ends: while a command winds down, while
// `main` returns, and during `exit` after the static destructors have run. So every state that
// was ever captured is kept alive for the rest of the process, through `KeptStates`, which is
// deliberately never freed (a global pointer to it keeps it reachable, so no leak is reported).
// A handler that read the pointer just before ReleaseInterrupt cleared it still finds a live
// state with open descriptors.
std::atomic<Context::State*> g_interrupt_state{nullptr};

std::vector<std::shared_ptr<Context::State>>* KeptStates() {
  static auto* kept = new std::vector<std::shared_ptr<Context::State>>();
  return kept;
}

extern "C" void OnInterrupt(int) {
  int saved = errno;
  if (auto* s = g_interrupt_state.load()) s->Cancel();
  errno = saved;
}
}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithDeadlineAt(std::chrono::system_clock::time_point deadline) const {
  auto left = deadline - std::chrono::system_clock::now();
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(left));
}

void Context::Cancel() const { state_->Cancel(); }

Status Context::Err() const {
  if (state_->canceled.load()) return Status::Canceled();
  if (deadline_ && Clock::now() >= *deadline_) return Status::DeadlineExceeded();
  return Status();
}

Status Context::Sleep(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + d;
  for (;;) {
    if (Status s = Err(); !s.ok()) return s;
    auto now = Clock::now();
    auto end = until;
    if (deadline_ && *deadline_ < end) end = *deadline_;
    if (now >= end) {
      if (Status s = Err(); !s.ok()) return s;
      return Status();
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    pollfd p{state_->pipe_fds[0], POLLIN, 0};
    poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  }
}

int Context::wake_fd() const { return state_->pipe_fds[0]; }

void Context::CaptureInterrupt() const {
  std::vector<std::shared_ptr<State>>* kept = KeptStates();
  if (std::find(kept->begin(), kept->end(), state_) == kept->end()) kept->push_back(state_);
  g_interrupt_state.store(state_.get());
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void Context::ReleaseInterrupt() {
  signal(SIGINT, SIG_DFL);
  g_interrupt_state.store(nullptr);
}

}  // namespace vesk
