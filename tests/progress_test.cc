// The progress that UploadFolder and DownloadOutput report, against a loopback fake: each phase
// in its turn, starting at 0, never going back, and ending with all of its bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.h"
#include "fake_service.h"
#include "tar.h"
#include "tar_builder.h"
#include "temp_dir.h"
#include "vesk/client.h"

namespace vesk {
namespace {

using test::FakeService;
using test::Reply;
using test::TempDir;

// Records the reports and sums them up, one text per phase in the order they came:
// "NAME FIRST..LAST of TOTAL (N reports)", TOTAL as last reported; " going back" is added
// when `done` ever fell within the phase.
struct Recorder {
  std::vector<Progress> seen;
  ProgressFunc fn = [this](const Progress& p) { seen.push_back(p); };

  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < seen.size()) {
      size_t j = i;
      bool back = false;
      for (; j + 1 < seen.size() && seen[j + 1].phase == seen[i].phase; j++)
        back = back || seen[j + 1].done < seen[j].done;
      out.push_back(std::string(PhaseName(seen[i].phase)) + " " + std::to_string(seen[i].done) +
                    ".." + std::to_string(seen[j].done) + " of " + std::to_string(seen[j].total) +
                    (back ? " going back" : ""));
      i = j + 1;
    }
    return out;
  }
  size_t Count(Phase phase) const {
    size_t n = 0;
    for (const Progress& p : seen) n += p.phase == phase;
    return n;
  }
};

struct Fixture {
  FakeService fake;
  std::shared_ptr<Client> client = New("KEY");
  TempDir tmp;

  Fixture() { client->BaseURL = fake.URL(); }
};

TEST(Progress, UploadFolderReportsPackingThenUploading) {
  Fixture f;
  // Larger than one piece of the packer, so that the packing reports more than its ends.
  f.tmp.Write("in/big.bin", std::string(9 << 20, 'x'));
  f.tmp.Write("in/small.txt", "hi");
  f.fake.On("POST", "/v1/files",
            Reply::Json(200, R"({"id":"upl_1","method":"PUT","url":")" + f.fake.URL() +
                                 R"(/storage/in"})"));
  f.fake.On("PUT", "/storage/in", Reply::Text(200, ""));
  std::string archive;
  ASSERT_TRUE(PackFolder(f.tmp.path() + "/in", archive).ok());
  const std::string n = std::to_string(archive.size());

  Recorder r;
  auto [id, err] = f.client->UploadFolder(Context(), f.tmp.path() + "/in", r.fn);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(id, "upl_1");
  EXPECT_EQ(r.Phases(), (std::vector<std::string>{"packing 0.." + n + " of " + n,
                                                  "uploading 0.." + n + " of " + n}));
  EXPECT_GT(r.Count(Phase::kPacking), 4u);

  // Without a callback the same upload goes through as before.
  auto [id2, err2] = f.client->UploadFolder(Context(), f.tmp.path() + "/in");
  EXPECT_TRUE(err2.ok()) << err2.message();
}

TEST(Progress, DownloadOutputReportsDownloadingThenUnpacking) {
  using namespace vesk::testing;
  Fixture f;
  // Larger than one piece written while unpacking.
  const std::string archive =
      File("a.txt", "hello") + File("big.bin", std::string(9 << 20, 'y')) + EndMarker();
  const std::string n = std::to_string(archive.size());
  f.fake.On("GET", "/storage/out.tar", Reply::Text(200, archive));
  vesk::Run run;
  run.Output.emplace();
  run.Output->URL = f.fake.URL() + "/storage/out.tar";
  run.Output->SHA256 = Sha256Hex(archive);

  Recorder r;
  ASSERT_TRUE(f.client->DownloadOutput(Context(), f.tmp.path() + "/out", run, r.fn).ok());
  EXPECT_EQ(r.Phases(), (std::vector<std::string>{"downloading 0.." + n + " of " + n,
                                                  "unpacking 0.." + n + " of " + n}));
  EXPECT_GT(r.Count(Phase::kUnpacking), 3u);

  // A digest that does not match ends the call before anything is unpacked.
  run.Output->SHA256 = std::string(64, '0');
  Recorder bad;
  EXPECT_FALSE(f.client->DownloadOutput(Context(), f.tmp.path() + "/out2", run, bad.fn).ok());
  EXPECT_EQ(bad.Count(Phase::kUnpacking), 0u);
}

}  // namespace
}  // namespace vesk
