#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "format.h"
#include "output.h"

namespace vesk::cli {

bool ProgressPacer::Due(Phase phase, Clock::time_point now) {
  if (phase_ != phase) {
    phase_ = phase;
    started_ = now;
    drawn_.reset();
    return false;
  }
  if (now - started_ < kQuiet) return false;
  if (drawn_ && now - *drawn_ < kInterval) return false;
  drawn_ = now;
  return true;
}

std::string ProgressText(const Progress& p, std::chrono::nanoseconds elapsed) {
  std::string out(PhaseName(p.phase));
  out += " " + size(p.done);
  if (p.total >= 0) out += " of " + size(p.total);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(p.done) / seconds : 0;
  out += ", " + size(static_cast<int64_t>(rate)) + "/s";
  return out;
}

ProgressLine::ProgressLine() {
  if (isatty(STDERR_FILENO) != 1) return;
  // A line longer than the screen would wrap, and only its last row would be erased.
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) width_ = ws.ws_col;
  fn_ = [this](const Progress& p) { Report(p); };
}

ProgressLine::~ProgressLine() { ClearTransient(); }

void ProgressLine::Report(const Progress& p) {
  const auto now = ProgressPacer::Clock::now();
  // The previous phase's line is not left standing for the next one.
  if (pacer_.phase() != p.phase) ClearTransient();
  if (!pacer_.Due(p.phase, now)) return;
  std::string line = ProgressText(p, now - pacer_.started());
  if (width_ > 1 && line.size() >= width_) line.resize(width_ - 1);
  ShowTransient(line);
}

}  // namespace vesk::cli
