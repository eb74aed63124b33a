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

#include "commands.h"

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

// A key file kept as a link into another tree (as dotfile managers do): the target gets the new
// key, the link stays as it was, and no temporary file is left on either side. A link that
// leads to a missing file creates that file.
TEST_F(KeyFileTest, LinkedKeyFileReplacesItsTarget) {
  fs::path dotfiles = root_ / "dotfiles", vesk = root_ / "config" / "vesk";
  fs::create_directories(dotfiles);
  fs::create_directories(vesk);
  std::ofstream(dotfiles / "vesk-key") << "vesk_old_old_longer-old-secret\n";
  fs::permissions(dotfiles / "vesk-key", fs::perms(0644));
  struct Case {
    const char* name;
    fs::path link_to;  // what config/vesk/key points at
    fs::path target;   // the file that must end up holding the key
  } cases[] = {
      {"relative link", "../../dotfiles/vesk-key", dotfiles / "vesk-key"},
      {"link to a link", vesk / "second", dotfiles / "vesk-key"},
      {"link to nothing yet", "../../dotfiles/new-key", dotfiles / "new-key"},
  };
  fs::create_symlink(dotfiles / "vesk-key", vesk / "second");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(vesk / "key");
    fs::create_symlink(c.link_to, vesk / "key");
    Status s = writeKeyFile(vesk / "key", std::string("vesk_new_") + c.name + "\n");
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(fs::read_symlink(vesk / "key"), c.link_to);
    EXPECT_EQ(Read(c.target), std::string("vesk_new_") + c.name + "\n");
    EXPECT_EQ(Mode(c.target), 0600u);
  }
  EXPECT_EQ(Names(dotfiles), (std::vector<std::string>{"new-key", "vesk-key"}));
  EXPECT_EQ(Names(vesk), (std::vector<std::string>{"key", "second"}));
}

TEST_F(KeyFileTest, LinkLoopIsAnError) {
  fs::create_symlink(root_ / "b", root_ / "a");
  fs::create_symlink(root_ / "a", root_ / "b");
  Status s = writeKeyFile(root_ / "a", "k\n");
  EXPECT_EQ(s.message(), "open " + (root_ / "a").string() + ": Too many levels of symbolic links");
}

// Runs writeKeyFile as an unprivileged user when the tests run as root (root writes into any
// folder), so that a folder without write permission really takes no new files. Returns the
// error text, "" on success.
std::string WriteKeyFileAsOwnerOf(const fs::path& file, const std::string& contents) {
  struct stat st {};
  if (lstat(file.parent_path().c_str(), &st) != 0) return "no folder";
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string message = "cannot change user";
    if (geteuid() != 0 || (setgid(st.st_gid) == 0 && setuid(st.st_uid) == 0))
      message = writeKeyFile(file, contents).message();
    (void)!write(pipefd[1], message.data(), message.size());
    _exit(0);
  }
  close(pipefd[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) message.append(buf, n);
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  return message;
}

// A folder that takes no new files while the key file itself is writable: the key is written
// into the existing file, which ends owner-only, rather than lost. The folder is made read-only
// for an unprivileged owner (root would write into it regardless); a key file name so long that
// the temporary name beside it is too long fails the same way without any permissions.
TEST_F(KeyFileTest, FolderThatTakesNoNewFilesGetsKeyWrittenInPlace) {
  const uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::string file;
    unsigned file_mode, dir_mode;
    bool exists;
    std::string error;  // "" when the key is written
  } cases[] = {
      {"read-only folder", "key", 0644, 0500, true, ""},
      {"temporary name too long", std::string(250, 'k'), 0644, 0700, true, ""},
      {"read-only folder, read-only key file", "key", 0400, 0500, true,
       "open %s: Permission denied"},
      {"read-only folder, no key file", "key", 0, 0500, false, "create %d/.key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = root_ / "locked";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    fs::path file = dir / c.file;
    const std::string old = "vesk_old_old_longer-old-secret\n";
    if (c.exists) {
      std::ofstream(file) << old;
      fs::permissions(file, fs::perms(c.file_mode));
      ASSERT_EQ(chown(file.c_str(), geteuid() == 0 ? kNobody : geteuid(), -1), 0);
    }
    ASSERT_EQ(chown(dir.c_str(), geteuid() == 0 ? kNobody : geteuid(), -1), 0);
    fs::permissions(dir, fs::perms(c.dir_mode));

    std::string message = WriteKeyFileAsOwnerOf(file, "vesk_new\n");
    fs::permissions(dir, fs::perms::owner_all);
    std::string error = c.error;
    if (size_t at = error.find("%s"); at != std::string::npos) error.replace(at, 2, file);
    if (size_t at = error.find("%d"); at != std::string::npos) error.replace(at, 2, dir);
    if (error.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(Read(file), "vesk_new\n");
      EXPECT_EQ(Mode(file), 0600u);
    } else {
      EXPECT_EQ(message.substr(0, error.size()), error) << message;
      if (c.exists) {
        EXPECT_EQ(Read(file), old);
      }
    }
    EXPECT_EQ(Names(dir), c.exists ? std::vector<std::string>{c.file} : std::vector<std::string>{});
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vesk::cli
