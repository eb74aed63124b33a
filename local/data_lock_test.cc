/*
 * Checks that a data folder has one holder at a time and that the lock passes on when the holding
 * process ends. A forked child takes the lock and reports over one pipe; closing the other pipe
 * lets it exit. The test process then tries the same folder while the child lives and again after
 * it is reaped.
 */
#include "data_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "file.h"
#include "temp_dir.h"

namespace vesk::local {
namespace {

using test::TempDir;

// The lock belongs to a process, so the other holder is a child: it takes the lock, reports,
// and holds it until told to go.
class Holder {
 public:
  explicit Holder(const std::string& dir) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Closing the unused ends matters: with down[1] still open here, the child's read would
      // never see the parent close its end.
      close(up[0]);
      close(down[1]);
      DataLock lock;
      char ok = DataLock::Acquire(dir, lock).ok() ? 'y' : 'n';
      (void)!write(up[1], &ok, 1);
      char c;
      (void)!read(down[0], &c, 1);
      // _exit skips destructors and exit handlers, so the lock ends with the process and the
      // forked copy of the test runner does nothing more.
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    go_ = down[1];
    char ok = 'n';
    // A child that dies early closes its pipe end, so read gives 0 and held_ stays false.
    held_ = read(up[0], &ok, 1) == 1 && ok == 'y';
    close(up[0]);
  }
  ~Holder() { Release(); }

  // Closing go_ ends the child's read; waitpid then ensures it is gone before the caller tries the
  // lock. A second call does nothing.
  void Release() {
    if (pid_ <= 0) return;
    close(go_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool held_ = false;
};

TEST(DataLock, SecondHolderIsToldWhoHasItAndTouchesNothing) {
  TempDir dir;
  std::string data = dir.path() + "/data";
  Holder first(data);
  ASSERT_TRUE(first.held());
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a new data folder is the owner's only";
  ASSERT_TRUE((WriteFileAtomic(data + "/left", "x")).ok());

  DataLock second;
  Status s = DataLock::Acquire(data, second);
  EXPECT_EQ(s.message(), data + " is in use by process " + std::to_string(first.pid()));
  EXPECT_FALSE(second.held());
  std::string pid;
  ASSERT_TRUE((ReadFile(data + "/lock", pid)).ok());
  EXPECT_EQ(pid, std::to_string(first.pid()) + "\n") << "the holder's record was rewritten";

  // The lock goes with its holder's process.
  first.Release();
  ASSERT_TRUE((DataLock::Acquire(data, second)).ok());
  EXPECT_TRUE(second.held());
  ASSERT_TRUE((ReadFile(data + "/lock", pid)).ok());
  EXPECT_EQ(pid, std::to_string(getpid()) + "\n");
  EXPECT_TRUE(std::filesystem::exists(data + "/left"));
}

TEST(DataLock, AFileInPlaceOfTheFolderFails) {
  TempDir dir;
  ASSERT_TRUE((WriteFileAtomic(dir.path() + "/data", "x")).ok());
  DataLock lock;
  EXPECT_EQ(DataLock::Acquire(dir.path() + "/data", lock).message(),
            dir.path() + "/data is not a folder");
}

}  // namespace
}  // namespace vesk::local
