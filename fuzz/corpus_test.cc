// Replays every file of the fuzz corpora (fuzz/corpus/<target>/) through its target in the
// ordinary build, so that an input that once found a fault keeps being checked without clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file.h"
#include "targets.h"

#ifndef VESK_FUZZ_CORPUS
#error "VESK_FUZZ_CORPUS must name the corpus folder"
#endif

namespace vesk::fuzz {
namespace {

namespace fs = std::filesystem;

std::string g_current;  // the corpus file being replayed

void RecordFailure(const std::string& what) { ADD_FAILURE() << g_current << ": " << what; }

TEST(FuzzCorpus, EveryTargetHasSeedsAndEveryFolderATarget) {
  for (const Target& t : Targets())
    EXPECT_TRUE(fs::is_directory(fs::path(VESK_FUZZ_CORPUS) / t.name)) << t.name;
  for (const auto& dir : fs::directory_iterator(VESK_FUZZ_CORPUS))
    EXPECT_NE(FindTarget(dir.path().filename().string()), nullptr) << dir.path();
}

TEST(FuzzCorpus, EveryFileReplaysCleanly) {
  SetFailureHandler(RecordFailure);
  SetAlwaysUseGnuTar(true);
  for (const Target& t : Targets()) {
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(fs::path(VESK_FUZZ_CORPUS) / t.name))
      files.push_back(f.path());
    std::sort(files.begin(), files.end());
    EXPECT_FALSE(files.empty()) << t.name;
    for (const fs::path& f : files) {
      g_current = f.string();
      std::string data;
      ASSERT_TRUE(ReadFile(f, data).ok()) << g_current;
      t.run(data);
    }
  }
  SetFailureHandler(nullptr);
  SetAlwaysUseGnuTar(false);
}

}  // namespace
}  // namespace vesk::fuzz
