// The progress line of the long transfers (packing and uploading the input folder, downloading
// and unpacking the output): one transient line on standard error, shown only when standard
// error is a terminal, once a phase has lasted half a second, redrawn at most ten times a
// second, and erased before any other line is written. Elsewhere nothing changes: the library
// gets no callback at all.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "vesk/progress.h"

namespace vesk::cli {

// Decides which progress reports are drawn; the time is passed in.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{500};     // a phase shorter shows nothing
  static constexpr std::chrono::milliseconds kInterval{100};  // at most ten draws a second

  // Whether a report of `phase` at `now` is to be drawn. A phase begins with its first report.
  bool Due(Phase phase, Clock::time_point now);
  // The phase of the last report, if any.
  std::optional<Phase> phase() const { return phase_; }
  // When that phase began.
  Clock::time_point started() const { return started_; }

 private:
  std::optional<Phase> phase_;
  Clock::time_point started_;
  std::optional<Clock::time_point> drawn_;  // the last draw in this phase
};

// The line for a report, `elapsed` into its phase: "uploading 1.5 MB of 4.0 MB, 3.0 MB/s", or
// without " of …" while the total is unknown. The rate is the average over the phase so far.
std::string ProgressText(const Progress& p, std::chrono::nanoseconds elapsed);

// The display for one command's transfers. Erases its line when it goes.
class ProgressLine {
 public:
  ProgressLine();
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The callback to pass to the library: empty unless standard error is a terminal.
  const ProgressFunc& callback() const { return fn_; }

 private:
  void Report(const Progress& p);

  ProgressPacer pacer_;
  size_t width_ = 0;  // the terminal's columns, 0 when unknown
  ProgressFunc fn_;
};

}  // namespace vesk::cli
