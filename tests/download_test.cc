// Client::DownloadOutput against a loopback fake storage: the digest check comes before any
// write, and the archive is unpacked under the target folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "digest.h"
#include "fake_service.h"
#include "tar_builder.h"
#include "tool_runner.h"
#include "vesk/client.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::Reply;
using test::TempDir;
using namespace vesk::testing;

// Takes an output from its storage address to files on disk, and pins down what each failure
// leaves behind. A test builds a Fixture, has Serve register the archive and return the run that
// points at it, and passes that run to DownloadOutput with `out` as the target. Nothing here
// creates `out`, so its mere existence afterwards shows that the client wrote something.
struct Fixture {
  FakeService fake;
  std::shared_ptr<Client> client = New("KEY");
  TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string out = tmp.path() + "/out";

  Fixture() { client->BaseURL = fake.URL(); }

  // A run whose output is `archive`, served by the fake, with the given digest (default: the
  // right one).
  vesk::Run Serve(const std::string& archive, std::optional<std::string> digest = std::nullopt) {
    fake.On("GET", "/storage/out.tar?sig=1", Reply::Text(200, archive));
    vesk::Run run;
    run.ID = "run_1";
    run.Output.emplace();
    run.Output->URL = fake.URL() + "/storage/out.tar?sig=1";
    // Tests whether a digest was given, not whether it has text: "" goes into the run as an empty
    // digest, which has to fail the check.
    run.Output->SHA256 = digest ? *digest : Sha256Hex(archive);
    return run;
  }
};

TEST(DownloadOutput, UnpacksTheCheckedArchive) {
  Fixture f;
  vesk::Run run =
      f.Serve(File("./report.txt", "done\n") + Folder("data/") + File("data/n.csv", "1,2\n") +
              Link("data/l", "/etc/passwd") + EndMarker());
  ASSERT_TRUE(f.client->DownloadOutput(Context(), f.out, run).ok());
  EXPECT_EQ(f.tmp.Read("out/report.txt"), "done\n");
  EXPECT_EQ(f.tmp.Read("out/data/n.csv"), "1,2\n");
  // symlink_status looks at the link itself; plain exists would follow it and miss a link whose
  // target is absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.out + "/data/l")));
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Storage gets no key, even though it shares the service's address here.
  EXPECT_FALSE(reqs[0].Has("Authorization"));
}

TEST(DownloadOutput, FailuresWriteNothing) {
  const std::string archive = File("a.txt", "x") + EndMarker();
  std::string upper = Sha256Hex(archive);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::optional<std::string> digest;
    int status;
    std::string message;
    size_t announced = 0;  // a reply that announces this many bytes and sends fewer
  } cases[] = {
      {"upper-case digest", upper, 200, "vesk: the output does not match its SHA-256"},
      {"other digest", Sha256Hex("other"), 200, "vesk: the output does not match its SHA-256"},
      {"empty digest", "", 200, "vesk: the output does not match its SHA-256"},
      {"storage refuses", std::nullopt, 403, "vesk: download: 403 Forbidden"},
      {"storage answers 206", std::nullopt, 206, "vesk: download: 206 Partial Content"},
      // The status decides before any of the body is read.
      {"404 cut short", std::nullopt, 404, "vesk: download: 404 Not Found", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    vesk::Run run = f.Serve(archive, c.digest);
    // Replaces the reply that Serve has just registered for the same address, so the run keeps its
    // digest while status and length come from the case.
    f.fake.On("GET", "/storage/out.tar?sig=1",
              Reply::Cut(c.status, c.announced ? "" : archive, c.announced));
    EXPECT_EQ(f.client->DownloadOutput(Context(), f.out, run).message(), c.message);
    EXPECT_FALSE(fs::exists(f.out));
  }
}

TEST(DownloadOutput, NoOutputMakesNoRequest) {
  Fixture f;
  vesk::Run run;
  run.ID = "run_1";
  EXPECT_EQ(f.client->DownloadOutput(Context(), f.out, run).message(),
            "vesk: the run has no output");
  EXPECT_TRUE(f.fake.Requests().empty());
}

TEST(DownloadOutput, ArchivesWithoutEntriesCreateNothing) {
  for (std::string archive : {EndMarker(), std::string()}) {
    Fixture f;
    ASSERT_TRUE(f.client->DownloadOutput(Context(), f.out, f.Serve(archive)).ok());
    EXPECT_FALSE(fs::exists(f.out));
  }
}

TEST(DownloadOutput, DamagedArchiveKeepsEarlierEntries) {
  Fixture f;
  std::string archive = File("a", "first") + File("b", std::string(5000, 'b')) + EndMarker();
  // Cuts inside b: 1024 bytes are the header and the one padded data block of a, 512 the header of
  // b, and 1000 the start of its 5000 bytes. Serve hashes the archive after the cut, so the digest
  // matches and the failure comes from unpacking.
  archive.resize(1024 + 512 + 1000);
  Status s = f.client->DownloadOutput(Context(), f.out, f.Serve(archive));
  EXPECT_NE(s.message().find("Truncated"), std::string::npos) << s.message();
  EXPECT_EQ(f.tmp.Read("out/a"), "first");
}

}  // namespace
}  // namespace vesk
