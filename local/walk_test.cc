// The walks over folders a run wrote (removal, measuring, packing): deep, unwritable, sparse,
// over their limits. Removal is tried as an unprivileged user, for whom modes matter, and with
// few descriptors to spare.
#include "walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "digest.h"
#include "file.h"
#include "pack.h"
#include "tar.h"
#include "temp_dir.h"

namespace vesk::local {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Makes `levels` nested folders "d" below `dir`, deeper than a path can name.
void MakeDeep(const std::string& dir, int levels) {
  // Each folder is made and opened relative to its parent's descriptor, so no path grows with the
  // depth. The parent is closed as soon as its child is open: at most two descriptors are held,
  // which fits under the limit InChild sets.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; i++) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  close(fd);
}

// Runs `body` in a child process, as uid/gid 65534 when this process is root, with at most 16
// descriptors; its exit status (0 when `body` returned true).
int InChild(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. Exit code 3 tells a failed switch from a `body` that returned false (1).
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    rlimit few{16, 16};
    setrlimit(RLIMIT_NOFILE, &few);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal can't pass for success: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RemoveTree, RemovesDeepAndUnwritableTreesWithFewDescriptors) {
  TempDir t;
  if (geteuid() == 0) {
    // The child creates "ws" in this folder after giving up root, so its user must own the folder.
    ASSERT_EQ(chown(t.path().c_str(), 65534, 65534), 0);
  }
  std::string root = t.path() + "/ws";
  // The user who removes the tree made it, deeper than a path can name, and locked it up.
  EXPECT_EQ(InChild([&] {
              if (mkdir(root.c_str(), 0755) != 0) return false;
              // 3000 levels of "/d" make 6000 bytes, past Linux's 4096-byte limit on a path.
              MakeDeep(root, 3000);
              fs::create_directories(root + "/locked/sub");
              std::ofstream(root + "/locked/sub/f") << "x";
              std::ofstream(root + "/ro") << "x";
              // Mode 0 keeps even the owner from listing "sub"; 0500 lets "locked" and the root be
              // listed but nothing in them unlinked. Removal therefore has to change folder modes
              // on its way down. The mode of "ro" is no obstacle, since unlinking needs write
              // permission on the folder alone.
              return chmod((root + "/locked/sub").c_str(), 0) == 0 &&
                     chmod((root + "/locked").c_str(), 0500) == 0 &&
                     chmod((root + "/ro").c_str(), 0) == 0 && chmod(root.c_str(), 0500) == 0 &&
                     RemoveTree(root).ok();
            }),
            0);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE((RemoveTree(root)).ok()) << "a tree that is gone is removed";
}

TEST(Walk, StopsAtTheDepthLimitAndTheDeadline) {
  TempDir t;
  MakeDeep(t.path(), 300);
  Fd root(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
  Walk deep;
  Status s = deep.Run(root.get());
  EXPECT_TRUE(s.message().ends_with("/d: folders nest deeper than 256 levels")) << s.message();
  EXPECT_FALSE(deep.timed_out);

  Walk late;
  late.deadline = std::chrono::steady_clock::now();
  // The deadline has passed before the first entry is met, so this error comes instead of the
  // depth error.
  EXPECT_EQ(late.Run(root.get()).message(), "the time limit was reached");
  EXPECT_TRUE(late.timed_out);

  // Starting from -1 shows that the 0 was really written. The same 300 levels that the default
  // Walk refuses must be measured without an error.
  int64_t bytes = -1;
  EXPECT_TRUE((TreeBytes(t.path(), bytes)).ok());
  EXPECT_EQ(bytes, 0);
}

TEST(PackOutput, OnePassGivesTheArchiveItsDigestAndItsFiles) {
  TempDir t;
  std::string out = t.path() + "/out";
  fs::create_directories(out + "/b/c");
  std::ofstream(out + "/a.txt") << "alpha";
  // The name alone exceeds the 100 bytes of a tar header's name field, so splitting the path at a
  // slash can't make it fit.
  std::ofstream(out + "/b/c/" + std::string(120, 'n')) << "long name";
  ASSERT_EQ(truncate((out + "/a.txt").c_str(), 5), 0);
  Output o;
  PackResult r = PackOutput(out, t.path() + "/x.tar", {}, o);
  ASSERT_TRUE((r.err).ok()) << r.err.message();
  std::string archive;
  ASSERT_TRUE((ReadFile(t.path() + "/x.tar", archive)).ok());
  EXPECT_EQ(o.SHA256, Sha256Hex(archive));
  EXPECT_EQ(o.Bytes, static_cast<int64_t>(archive.size()));
  // The same bytes as the client's packer of input folders.
  std::string same;
  ASSERT_TRUE((PackFolder(out, same)).ok());
  EXPECT_EQ(archive, same);
  std::vector<std::string> paths;
  for (const FileEntry& f : o.Files) paths.push_back(f.Path + (f.Dir ? "/" : ""));
  // A folder comes before its entries and is listed in Files, but FileCount leaves it out: four
  // entries, two files.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"a.txt", "b/", "b/c/", "b/c/" + std::string(120, 'n')}));
  EXPECT_EQ(o.FileCount, 2);
}

TEST(PackOutput, LimitsAndRefusals) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    PackLimits limits;
    std::string message;
    bool over;
  } cases[] = {
      {"a sparse file counts at its full size",
       [](const std::string& d) { ASSERT_EQ(truncate((d + "/s").c_str(), 5000000), 0); },
       {4000000, 10},
       "output limit of 4.0 MB reached",
       true},
      {"too many files",
       [](const std::string& d) {
         for (int i = 0; i < 4; i++) std::ofstream(d + "/f" + std::to_string(i));
       },
       {1000, 3},
       "output limit of 3 files reached",
       true},
      {"a link",
       [](const std::string& d) { ASSERT_EQ(symlink("/etc/passwd", (d + "/l").c_str()), 0); },
       {},
       "l is not a regular file or folder",
       false},
  };
  for (const Case& c : cases) {
    TempDir t;
    std::string out = t.path() + "/out";
    fs::create_directories(out);
    // Every case starts with an empty "s". The sparse case needs it, as truncate creates no file,
    // and it counts towards the file limit: "s" and four more make five against 3.
    std::ofstream(out + "/s");
    c.make(out);
    Output o;
    PackResult r = PackOutput(out, t.path() + "/x.tar", c.limits, o);
    EXPECT_EQ(r.err.message(), c.message) << c.what;
    EXPECT_EQ(r.over_limit, c.over) << c.what;
    // A refused pack leaves no partial archive behind, whether a limit or a link ended it.
    EXPECT_FALSE(fs::exists(t.path() + "/x.tar")) << c.what;
  }
}

TEST(HumanBytes, DecimalUnits) {
  EXPECT_EQ(HumanBytes(1), "1 byte");
  EXPECT_EQ(HumanBytes(999), "999 bytes");
  // Units are powers of 1000: 2^31 is 2147483648 bytes, hence 2.1 GB and not 2.0.
  EXPECT_EQ(HumanBytes(int64_t{2} << 30), "2.1 GB");
  EXPECT_EQ(HumanBytes(int64_t{1} << 30), "1.1 GB");
  EXPECT_EQ(HumanBytes(32000000), "32 MB");
  EXPECT_EQ(HumanBytes(100000000), "100 MB");
}

}  // namespace
}  // namespace vesk::local
