#include "login.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

TEST(SignInName, MapsHostNameByCodePoint) {
  const std::string allowed70 =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ._@:/-a";
  ASSERT_EQ(allowed70.size(), 70u);
  struct Case {
    std::string host, name;
  } cases[] = {
      {"", "cli "},  // the host name could not be read
      {"build-01.example", "cli build-01.example"},
      {"a b.c_d@e:f/g-H9", "cli a b.c_d@e:f/g-H9"},
      {"caf\u00e9", "cli caf-"},                // one "-" per code point, not per byte
      {"x\U0001F600y", "cli x-y"},              // four bytes, one code point
      {"tab\there+plus", "cli tab-here-plus"},  // ASCII outside the set
      {"a\xff"
       "b",
       "cli a-b"},                                    // an invalid byte is one "-"
      {"\xe2\x82", "cli --"},                         // a cut-short sequence: one per byte
      {"\xc0\xaf\xed\xa0\x80", "cli -----"},          // overlong form and surrogate
      {allowed70, "cli " + allowed70.substr(0, 60)},  // cut to 64 bytes
      {std::string(59, 'a') + "\u00e9\u00e9", "cli " + std::string(59, 'a') + "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(signInName(c.host), c.name) << c.host;
}

// A host name of the longest length the system allows (64 bytes) is read whole. Needs a UTS
// namespace of its own to set one, so it is skipped where that is not permitted.
TEST(HostName, LongestHostNameIsReadWhole) {
  const std::string longest(64, 'h');
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    char verdict = 's';  // skipped
    if (unshare(CLONE_NEWUTS) == 0 && sethostname(longest.data(), longest.size()) == 0)
      verdict = hostName() == longest ? 'y' : 'n';
    (void)!write(pipefd[1], &verdict, 1);
    _exit(0);
  }
  close(pipefd[1]);
  char verdict = 0;
  ASSERT_EQ(read(pipefd[0], &verdict, 1), 1);
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  if (verdict == 's') GTEST_SKIP() << "cannot set a host name here";
  EXPECT_EQ(verdict, 'y');
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vesk-keyfile-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Every name in `dir`, to show that no temporary file was left behind.
  static std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

TEST_F(KeyFileTest, CreatesOwnerOnlyFoldersAndFile) {
  mode_t old = umask(0);  // even a permissive umask must not widen the modes
  fs::path path = root_ / "config" / "vesk" / "key";
  Status s = writeKeyFile(path, "vesk_a_b_secret\n");
  umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Read(path), "vesk_a_b_secret\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(root_ / "config" / "vesk"), 0700u);
  EXPECT_EQ(Mode(root_ / "config"), 0700u);
  EXPECT_EQ(Names(root_ / "config" / "vesk"), std::vector<std::string>{"key"});
}

TEST_F(KeyFileTest, ReplacesOlderKeyAndTightensItsMode) {
  fs::path dir = root_ / "vesk";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));
  std::ofstream(dir / "key") << "vesk_old_old_longer-old-secret-text\n";
  fs::permissions(dir / "key", fs::perms(0644));

  Status s = writeKeyFile(dir / "key", "vesk_new\n");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Read(dir / "key"), "vesk_new\n");  // no tail of the longer old key
  EXPECT_EQ(Mode(dir / "key"), 0600u);
  EXPECT_EQ(Mode(dir), 0755u);  // an existing folder is used as it is
  EXPECT_EQ(Names(dir), std::vector<std::string>{"key"});
}

TEST_F(KeyFileTest, RelativePathResolvesAgainstWorkingFolder) {
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  Status s = writeKeyFile("vesk/key", "k\n");
  fs::current_path(cwd);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Read(root_ / "vesk" / "key"), "k\n");
}

// A disk that fills up mid-write, simulated with a file size limit: the old key stays whole,
// no temporary file remains, and the error names the path but not the key.
TEST_F(KeyFileTest, FailedWriteLeavesOldKeyIntact) {
  fs::path path = root_ / "key";
  std::ofstream(path) << "vesk_old\n";
  const std::string key = "vesk_acc_key_" + std::string(200, 'S') + "\n";

  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = writeKeyFile(path, key);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find(root_.string()), std::string::npos) << s.message();
  EXPECT_EQ(s.message().find("SSSS"), std::string::npos) << s.message();
  EXPECT_EQ(Read(path), "vesk_old\n");
  EXPECT_EQ(Names(root_), std::vector<std::string>{"key"});
}

TEST_F(KeyFileTest, FolderThatIsAFileIsAnError) {
  std::ofstream(root_ / "vesk") << "not a folder";
  Status s = writeKeyFile(root_ / "vesk" / "key", "k\n");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "mkdir " + (root_ / "vesk").string() + ": Not a directory");
  EXPECT_EQ(Read(root_ / "vesk"), "not a folder");
}

}  // namespace
}  // namespace vesk::cli
