/*
 * Checks which progress reports are drawn, what text a report gives, and how a transient line is
 * erased. The pacing and text tests pass in made-up times, so they never sleep and can hit the
 * limits to the millisecond. The last test captures both streams and compares the exact bytes.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture_for_test.h"
#include "output.h"

namespace vesk::cli {
namespace {

using std::chrono::milliseconds;

// Which of a stream of reports, at the given offsets from the first, are drawn.
TEST(ProgressPacer, QuietForHalfASecondThenAtMostTenTimesASecond) {
  struct Case {
    const char* what;
    std::vector<std::pair<Phase, int>> reports;  // phase, milliseconds after the first report
    std::vector<bool> drawn;
  };
  const Phase up = Phase::kUploading, pack = Phase::kPacking;
  // Both limits are inclusive: a draw at 500 blocks 501 and 599 but not 600. Quiet time counts
  // from the phase's own first report, so an upload begun at 800 is still silent at 1299 and drawn
  // at 1300.
  const Case cases[] = {
      {"a short phase shows nothing", {{up, 0}, {up, 100}, {up, 499}}, {false, false, false}},
      {"from half a second on",
       {{up, 0}, {up, 500}, {up, 501}, {up, 599}, {up, 600}},
       {false, true, false, false, true}},
      {"a new phase waits again",
       {{pack, 0}, {pack, 700}, {up, 800}, {up, 1000}, {up, 1299}, {up, 1300}},
       {false, true, false, false, false, true}},
      {"a returning phase starts over",
       {{up, 0}, {pack, 600}, {up, 700}, {up, 1100}},
       {false, false, false, false}},
  };
  for (const Case& c : cases) {
    ProgressPacer pacer;
    const auto t0 = ProgressPacer::Clock::now();
    std::vector<bool> drawn;
    for (auto [phase, ms] : c.reports) drawn.push_back(pacer.Due(phase, t0 + milliseconds(ms)));
    EXPECT_EQ(drawn, c.drawn) << c.what;
  }
}

TEST(ProgressText, PhaseBytesAndAverageRate) {
  struct Case {
    Progress p;
    int ms;
    std::string text;
  };
  // The rate is bytes over elapsed time: 1,500,000 in 500 ms gives 3.0 MB/s. A total of -1 drops
  // the "of" part, and zero elapsed time gives a rate of 0 instead of a division by zero.
  const Case cases[] = {
      {{Phase::kPacking, 0, -1}, 0, "packing 0 B, 0 B/s"},
      {{Phase::kUploading, 1'500'000, 4'000'000}, 500, "uploading 1.5 MB of 4.0 MB, 3.0 MB/s"},
      {{Phase::kDownloading, 2'500, -1}, 2000, "downloading 2.5 KB, 1.2 KB/s"},
      {{Phase::kUnpacking, 7'000'000'000, 7'000'000'000},
       3500,
       "unpacking 7.0 GB of 7.0 GB, 2.0 GB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressText(c.p, milliseconds(c.ms)), c.text);
}

// The line is written as given and erased by the next line of either stream.
TEST(Transient, ErasedBeforeTheNextLine) {
  std::string out;
  std::string err = Capture(stderr, [&] {
    out = Capture(stdout, [] {
      ShowTransient("uploading 1 B");
      ShowTransient("uploading 2 B");
      Print("a\n");
      ClearTransient();  // nothing left to erase
      ShowTransient("unpacking 3 B");
      PrintErr("b\n");
    });
  });
  EXPECT_EQ(out, "a\n");
  // Print's erase lands on standard error although its text goes to standard output, hence two
  // erase sequences in a row before "unpacking". A third there would mean ClearTransient had
  // written without a line to erase.
  EXPECT_EQ(err,
            "\r\033[Kuploading 1 B\r\033[Kuploading 2 B\r\033[K"
            "\r\033[Kunpacking 3 B\r\033[Kb\n");
}

}  // namespace
}  // namespace vesk::cli
