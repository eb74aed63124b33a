// Client::UploadFolder and Client::Upload against a loopback fake: the slot request, the
// transfer to the slot's address, and the failures that send nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "digest.h"
#include "fake_service.h"
#include "tar.h"
#include "tool_runner.h"
#include "vesk/client.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::Reply;
using test::TempDir;

// Each test builds its own, so the fake's request list starts empty and the counts below cover one
// test's traffic. Members are destroyed in reverse order, so the fixture lets go of the client
// before the fake it points at goes away.
struct Fixture {
  FakeService fake;
  std::shared_ptr<Client> client = New("KEY");
  TempDir tmp;

  Fixture() { client->BaseURL = fake.URL(); }

  // Scripts a slot whose transfer goes to PUT /storage/in?sig=1 with `headers` (a JSON object
  // or empty), answered with `storage`.
  void Slot(const std::string& headers, Reply storage) {
    // With empty `headers` the "headers" member is left out altogether, not sent as an empty
    // object. Otherwise the text is spliced in as it stands, so it must already be valid JSON.
    std::string slot = R"({"id":"upl_1","url":")" + fake.URL() +
                       R"(/storage/in?sig=1","method":"PUT")" +
                       (headers.empty() ? "" : R"(,"headers":)" + headers) + "}";
    fake.On("POST", "/v1/files", Reply::Json(200, slot));
    // The path, query included, has to match the one in the slot's URL above, or the transfer
    // would not meet this reply.
    fake.On("PUT", "/storage/in?sig=1", std::move(storage));
  }
};

TEST(UploadFolder, RequestsASlotAndSendsTheArchive) {
  Fixture f;
  f.tmp.Write("in/a/x", "hello");
  f.tmp.Write("in/a.txt", "");
  // One name is all lower case and the other all upper case, so the checks on the raw names below
  // show that both were rewritten.
  f.Slot(R"({"x-amz-meta-run":"r1","CONTENT-TYPE":"application/x-tar"})", Reply::Text(200, "ok"));
  auto [id, err] = f.client->UploadFolder(Context(), f.tmp.path() + "/in");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(id, "upl_1");

  std::string archive;
  // Packing the unchanged folder a second time gives the expected bytes, so this relies on
  // PackFolder giving the same archive for the same tree.
  ASSERT_TRUE(PackFolder(f.tmp.path() + "/in", archive).ok());
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "POST /v1/files");
  EXPECT_EQ(reqs[0].body, R"({"bytes":)" + std::to_string(archive.size()) + R"(,"sha256":")" +
                              Sha256Hex(archive) + R"("})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer KEY");

  const test::Request& put = reqs[1];
  EXPECT_EQ(put.method + " " + put.path, "PUT /storage/in?sig=1");
  EXPECT_EQ(put.body, archive);
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(archive.size()));
  EXPECT_EQ(put.Header("Content-Type"), "application/x-tar");
  // Names arrive canonicalised; the fake compares names without case, so look at the raw ones.
  std::vector<std::string> names;
  for (const auto& [name, value] : put.headers) names.push_back(name);
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Amz-Meta-Run"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_EQ(put.Header("X-Amz-Meta-Run"), "r1");
  // The key that went with the slot request must not follow the archive to the storage address.
  EXPECT_FALSE(put.Has("Authorization"));
  EXPECT_FALSE(put.Has("User-Agent"));
}

// A folder with nothing in it is still uploaded: its archive is just the tar end marker, two zero
// blocks of 512 bytes, hence 1024. The trailing slash on the path is accepted, and without slot
// headers no Content-Type is made up.
TEST(UploadFolder, EmptyFolderAndNoSlotHeaders) {
  Fixture f;
  fs::create_directories(f.tmp.path() + "/empty");
  f.Slot("", Reply::Text(200, ""));
  auto [id, err] = f.client->UploadFolder(Context(), f.tmp.path() + "/empty/");
  ASSERT_TRUE(err.ok()) << err.message();
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"bytes":1024,"sha256":")" + Sha256Hex(std::string(1024, '\0')) + R"("})");
  EXPECT_EQ(reqs[1].body, std::string(1024, '\0'));
  EXPECT_FALSE(reqs[1].Has("Content-Type"));
}

TEST(UploadFolder, LocalFailuresSendNothing) {
  Fixture f;
  f.tmp.Write("file", "x");
  f.tmp.Write("linked/ok", "x");
  // The link is refused although its target is a regular file in the same folder. The error names
  // the entry relative to the folder, not by its full path.
  fs::create_symlink("ok", f.tmp.path() + "/linked/to-ok");
  struct Case {
    std::string dir, message;
  } cases[] = {
      {f.tmp.path() + "/file", f.tmp.path() + "/file is not a folder"},
      {f.tmp.path() + "/missing", "lstat " + f.tmp.path() + "/missing: No such file or directory"},
      {f.tmp.path() + "/linked", "to-ok is not a regular file or folder"},
  };
  for (const auto& c : cases) {
    auto [id, err] = f.client->UploadFolder(Context(), c.dir);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(id, "");
  }
  // The cases share one fixture, so this one check shows that none of them got as far as asking
  // for a slot.
  EXPECT_TRUE(f.fake.Requests().empty());
}

// Other 2xx answers count as failures too, and a failure returns an empty id even though the slot
// had supplied "upl_1". The message quotes at most 4096 bytes of the body, so the 5000-byte
// refusal is cut; an empty body leaves the message ending in a colon and a blank.
TEST(Upload, StorageMustAnswer200) {
  struct Case {
    Reply storage;
    std::string id, message;
  } cases[] = {
      {Reply::Text(200, "stored"), "upl_1", ""},
      {Reply::Text(201, "made"), "", "vesk: upload: 201 Created: made"},
      {Reply::Text(204, ""), "", "vesk: upload: 204 No Content: "},
      {Reply::Text(403, std::string(5000, 'e')), "",
       "vesk: upload: 403 Forbidden: " + std::string(4096, 'e')},
      // The body of a 200 is never read, so one cut short does not matter.
      {Reply::Cut(200, "sto", 100), "upl_1", ""},
      // A refusal cut short: what arrived is the message, the cut is no error of its own.
      {Reply::Cut(500, "par", 100), "", "vesk: upload: 500 Internal Server Error: par"},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps one case's scripted storage reply from meeting the next.
    Fixture f;
    f.Slot("", c.storage);
    auto [id, err] = f.client->Upload(Context(), "some bytes");
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(id, c.id);
  }
}

// An error from the slot request lacks the "upload:" that marks a storage failure, and carries a
// refusal. The single request counted is the POST itself.
TEST(Upload, RefusedSlotSendsNothingToStorage) {
  Fixture f;
  f.fake.On("POST", "/v1/files", Reply::Json(413, R"({"error":"too large"})"));
  auto [id, err] = f.client->Upload(Context(), "bytes");
  EXPECT_EQ(err.message(), "vesk: 413: too large");
  ASSERT_NE(err.refusal(), nullptr);
  EXPECT_EQ(f.fake.Requests().size(), 1u);
}

}  // namespace
}  // namespace vesk
