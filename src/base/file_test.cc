#include "file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

TEST(File, PathError) {
  EXPECT_EQ(PathError("open", "x/y", ENOENT).message(), "open x/y: No such file or directory");
}

class FileTest : public ::testing::Test {
 protected:
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& data) const {
    std::ofstream(At(rel), std::ios::binary) << data;
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Every name in the folder, to show that no temporary file was left behind.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
  const std::string& root_ = tmp_.path();
};

TEST_F(FileTest, ReadFile) {
  Put("data", std::string("a\0b\n", 4));
  fs::create_directory(At("folder"));
  struct Case {
    const char* rel;
    std::string want;  // the contents, or the error with %s for the path
    bool ok;
  } cases[] = {
      {"data", std::string("a\0b\n", 4), true},
      {"missing", "open %s: No such file or directory", false},
      {"folder", "read %s: Is a directory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string out = "before";
    Status s = ReadFile(At(c.rel), out);
    if (c.ok) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(out, c.want);
    } else {
      std::string want = c.want;
      want.replace(want.find("%s"), 2, At(c.rel));
      EXPECT_EQ(s.message(), want);
      EXPECT_EQ(out, "before");
    }
  }
}

// Replacing a file: the mode is exact whatever the umask, a link is replaced or followed as
// asked, and nothing but the file remains in the folder.
TEST_F(FileTest, WriteFileAtomic) {
  struct Case {
    const char* name;
    const char* existing;  // "" none, "file" a plain file, "link" a link to "target"
    bool follow_links;
    const char* written;  // the name that ends up a file holding the new data
    std::vector<std::string> names;
  } cases[] = {
      {"new file", "", false, "f", {"f", "target"}},
      {"older file", "file", false, "f", {"f", "target"}},
      {"link replaced", "link", false, "f", {"f", "target"}},
      {"link followed", "link", true, "target", {"f", "target"}},
  };
  mode_t old = umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    Put("target", "old target, longer than the new data");
    if (std::string(c.existing) == "file") Put("f", "old file, longer than the new data");
    if (std::string(c.existing) == "link") fs::create_symlink("target", At("f"));

    Status s = WriteFileAtomic(At("f"), "new", {.mode = 0640, .follow_links = c.follow_links});
    ASSERT_TRUE(s.ok()) << s.message();
    std::string got;
    ASSERT_TRUE(ReadFile(At(c.written), got).ok());
    EXPECT_EQ(got, "new");
    EXPECT_EQ(Mode(At(c.written)), 0640u);
    EXPECT_EQ(fs::is_symlink(At("f")), c.follow_links);
    EXPECT_EQ(Names(), c.names);
  }
  umask(old);
}

TEST_F(FileTest, WriteFileAtomicIntoMissingFolderFails) {
  std::string m = WriteFileAtomic(At("no/f"), "x").message();
  EXPECT_TRUE(m.starts_with("create " + At("no/.f.")) && m.ends_with(": No such file or directory"))
      << m;
  EXPECT_TRUE(Names().empty());
}

TEST_F(FileTest, MakeFolders) {
  mode_t old = umask(077);
  Status s = MakeFolders(At("a/b/c"), 0750);
  umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Mode(At("a")), 0750u);
  EXPECT_EQ(Mode(At("a/b/c")), 0750u);
  // A folder that exists is used as it is.
  fs::permissions(At("a"), fs::perms(0755));
  EXPECT_TRUE(MakeFolders(At("a"), 0700).ok());
  EXPECT_EQ(Mode(At("a")), 0755u);

  Put("plain", "x");
  EXPECT_EQ(MakeFolders(At("plain/d"), 0700).message(),
            "mkdir " + At("plain") + ": Not a directory");
}

}  // namespace
}  // namespace vesk
