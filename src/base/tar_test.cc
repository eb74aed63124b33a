/*
 * Checks PackFolder and ExtractArchive against real folders in temporary directories. Packing
 * tests lay out files with Put, pack them, and look at the bytes either through ReadRaw, which
 * decodes headers without using the code under test, or through the system's own tar programs.
 * Extraction tests join blocks from tar_builder.h into an archive, unpack it, and compare Tree's
 * map of the result with the expected one, so an entry too many fails as surely as one too few.
 * The umask and the openat2 switch belong to the whole process, so the tests that change them set
 * them back before they end.
 */
#include "tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "digest.h"
#include "tar_builder.h"
#include "temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace vesk::testing;

using test::TempDir;

// Creates the parent folders first, so a test can name a deep path at once. An existing file is
// replaced, and the content is written by its length, so NUL bytes survive.
void Put(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that is missing or cannot be opened gives an empty string, just like an empty file, so
// tests that care about the difference also ask fs::exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything below `dir`: folders as "name/" -> "", files as "name" -> content, links as
// "name@" -> target.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives the same empty map as an empty one; the iterator below would throw for
  // it.
  if (!fs::exists(dir)) return out;
  // With its default options the iterator lists a link to a folder but does not go into it, so
  // content behind a link is not mistaken for content of `dir`.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // This test has to come first: is_directory() follows links, so a link to a folder would
    // otherwise be recorded as a folder.
    if (e.is_symlink())
      out[rel + "@"] = fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = Slurp(e.path().string());
  }
  return out;
}

// A reader for what PackFolder writes, independent of libarchive: every header with its raw
// fields, pax headers included as their own entries.
struct Raw {
  std::string name;  // prefix + "/" + name when the prefix is set
  // The type byte as it stands in the header, for instance '0' for a file, '5' for a folder or 'x'
  // for a pax header.
  char type;
  // The numeric fields keep their full width with the closing NUL, while link, uname and gname are
  // cut at their first NUL. An unused text field is therefore an empty string, and an unused
  // number a row of zeros.
  std::string mode, uid, gid, size, mtime, link, uname, gname, devmajor, devminor;
  std::string content;
};

// Steps from header to header by the size each one states. A pax record is not applied to the
// entry after it: both come back as separate elements, so a test can see which entries were given
// one.
std::vector<Raw> ReadRaw(const std::string& a) {
  std::vector<Raw> out;
  size_t at = 0;
  auto field = [&](size_t off, size_t len) {
    std::string f = a.substr(at + off, len);
    // A field filled to its last byte has no NUL; find() then returns npos and the whole field is
    // kept, as for a name of exactly 100 bytes.
    return f.substr(0, f.find('\0'));
  };
  while (at + 512 <= a.size()) {
    // The first zero block ends the list. What follows it is not looked at here, so the tests
    // check the end of the archive on their own.
    if (a.compare(at, 512, std::string(512, '\0')) == 0) break;
    Raw r;
    r.name = field(0, 100);
    std::string prefix = field(345, 155);
    if (!prefix.empty()) r.name = prefix + "/" + r.name;
    r.type = a[at + 156];
    r.mode = a.substr(at + 100, 8);
    r.uid = a.substr(at + 108, 8);
    r.gid = a.substr(at + 116, 8);
    r.size = a.substr(at + 124, 12);
    r.mtime = a.substr(at + 136, 12);
    r.link = field(157, 100);
    r.uname = field(265, 32);
    r.gname = field(297, 32);
    r.devmajor = a.substr(at + 329, 8);
    r.devminor = a.substr(at + 337, 8);
    // The size is octal text, and parsing stops at its NUL: "00000000005" gives 5.
    size_t n = std::stoull(r.size, nullptr, 8);
    r.content = a.substr(at + 512, n);
    out.push_back(r);
    // Content is padded to whole blocks. For 5 bytes (5 + 511) / 512 is 1, so the step is 512 +
    // 512 = 1024; for 513 bytes it is 512 + 1024 = 1536; an empty entry moves on by its header
    // alone.
    at += 512 + (n + 511) / 512 * 512;
  }
  return out;
}

// Gives one string per header, type first, such as "5 a/", so that a single comparison covers the
// order, kinds and names of an archive.
std::vector<std::string> Names(const std::vector<Raw>& raw) {
  std::vector<std::string> out;
  for (const Raw& r : raw) out.push_back(std::string(1, r.type) + " " + r.name);
  return out;
}

// A failure is recorded but does not stop the calling test, which goes on with whatever PackFolder
// left in the string.
std::string Pack(const std::string& dir) {
  std::string a;
  Status s = PackFolder(dir, a);
  EXPECT_TRUE(s.ok()) << s.message();
  return a;
}

// ---- Packing ----

TEST(PackFolder, SizesOfSmallArchives) {
  struct Case {
    const char* file;  // null: an empty folder
    std::string content;
    // Header, content rounded up to 512, and 1024 bytes of end marker: 513 bytes of content take
    // 512 + 1024 + 1024 = 2560, while 1 and 512 bytes both take 512 + 512 + 1024 = 2048.
    size_t size;
  } cases[] = {{nullptr, "", 1024},
               {"a", "", 1536},
               {"a", "x", 2048},
               {"a", std::string(512, 'x'), 2048},
               {"a", std::string(513, 'x'), 2560}};
  for (const auto& c : cases) {
    // A new folder for each case, since a file left from the case before would add its own entry
    // to the size.
    TempDir t;
    if (c.file) Put(t / c.file, c.content);
    std::string a = Pack(t.path());
    EXPECT_EQ(a.size(), c.size) << c.content.size();
    if (!c.file) {
      EXPECT_EQ(a, std::string(1024, '\0'));
    }
    // The last 1024 bytes are the two zero blocks whatever the content, so nothing was added after
    // them.
    EXPECT_EQ(a.compare(a.size() - 1024, 1024, std::string(1024, '\0')), 0);
  }
}

TEST(PackFolder, EntriesInWalkOrderWithFixedHeaderFields) {
  TempDir t;
  Put(t / "a/x", "hello");
  Put(t / "a.txt", "");
  Put(t / "B", "b");
  fs::create_directory(t / "a/empty");
  // An unusual mode on disk, to show that the header's 0644 is fixed and not copied from the file.
  chmod((t / "a/x").c_str(), 0700);
  std::string a = Pack(t.path());
  auto raw = ReadRaw(a);
  // The order is by byte within each folder, so "B" (0x42) precedes "a" (0x61). The folder a is
  // walked to its end before a.txt, although sorting full paths would put "a.txt" first, because
  // '.' (0x2e) is less than '/' (0x2f).
  EXPECT_EQ(Names(raw),
            (std::vector<std::string>{"0 B", "5 a/", "5 a/empty/", "0 a/x", "0 a.txt"}));
  for (const Raw& r : raw) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::stoul(r.mode, nullptr, 8), r.type == '5' ? 0755u : 0644u);
    for (const std::string* f : {&r.uid, &r.gid, &r.mtime, &r.devmajor, &r.devminor})
      EXPECT_EQ(std::stoul(*f, nullptr, 8), 0u);
    // Joined, the three texts are empty only if each of them is.
    EXPECT_EQ(r.uname + r.gname + r.link, "");
  }
  // Index 3 is a/x in the order checked above.
  EXPECT_EQ(raw[3].content, "hello");
  // Numeric fields are zero-padded octal digits and a NUL; the checksum six digits, NUL, blank.
  const std::string_view header(a.data(), 512);  // "B"
  // Mode, uid and gid, eight bytes each. The explicit length is needed because the literal holds
  // NULs, and a string_view made without it would end at the first one.
  EXPECT_EQ(header.substr(100, 24), std::string_view("0000644\0"
                                                     "0000000\0"
                                                     "0000000\0",
                                                     24));
  // Size and mtime, twelve bytes each; the size is 1 because B holds the single byte "b".
  EXPECT_EQ(header.substr(124, 24), std::string_view("00000000001\0"
                                                     "00000000000\0",
                                                     24));
  EXPECT_EQ(header.substr(329, 16), std::string_view("0000000\0"
                                                     "0000000\0",
                                                     16));
  unsigned sum = 0;
  // The checksum adds up all 512 bytes with its own eight counted as blanks, since the field
  // cannot take part in its own value. The bytes must be added as unsigned, or those above 0x7f
  // would lower the sum on platforms where char is signed.
  for (size_t i = 0; i < 512; i++)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  char want[9];
  // Six digits are enough: even 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::snprintf(want, sizeof want, "%06o", sum);
  EXPECT_EQ(header.substr(148, 8), std::string(want, 6) + std::string("\0 ", 2));
}

TEST(PackFolder, PaxPathOnlyWhereUstarCannotHoldTheName) {
  TempDir t;
  const std::string n100(100, 'n'), d120(120, 'd'), n101(101, 'm');
  Put(t / n100, "1");                                 // fits the name field
  Put(t / (d120 + "/" + std::string(90, 'e')), "2");  // split into prefix and name
  Put(t / (d120 + "/" + n101), "3");                  // rest longer than 100
  Put(t / "h\xc3\xa9llo", "4");                       // not ASCII
  Put(t / "bad\xff", "5");                            // not UTF-8 either
  std::string a = Pack(t.path());
  std::vector<std::string> paths;
  auto raw = ReadRaw(a);
  for (size_t i = 0; i < raw.size(); i++) {
    // Only pax headers matter here; a name that fits, such as the one of 100 bytes or the one
    // split between prefix and name, must not show up in the list.
    if (raw[i].type != 'x') continue;
    // A pax header describes the entry after it, so it may not be the last one.
    ASSERT_LT(i + 1, raw.size());
    EXPECT_EQ(raw[i].content.find("mtime"), std::string::npos);
    EXPECT_EQ(raw[i].content.find("hdrcharset"), std::string::npos) << raw[i].content;
    paths.push_back(raw[i].content);
  }
  // Whole records are compared, so a second record in any of these headers would fail. The folder
  // d120 + "/" is listed although its file of 90 bytes is not: its only slash is the last byte, so
  // a split there would leave no name. The order is that of the walk: "b", "d", "h".
  EXPECT_EQ(paths, (std::vector<std::string>{
                       PaxRecord("path", "bad\xff"), PaxRecord("path", d120 + "/"),
                       PaxRecord("path", d120 + "/" + n101), PaxRecord("path", "h\xc3\xa9llo")}));
}

// Both standard tar programs must read the archive back to the same names and contents,
// without a word on standard error. A name that is not UTF-8 is carried by a bare pax "path"
// record, which GNU tar reads quietly; libarchive's bsdtar warns about any such name, whatever
// the header says, so it reads only the folder of UTF-8 names.
TEST(PackFolder, ReadsBackWithGnuTarAndBsdtar) {
  TempDir t;
  // Both folders get the same mix of names: plain, not ASCII, too long for a split (120 + 101),
  // and long but splittable, where 150 p's and "/q" make a prefix of 152 bytes, within ustar's
  // 155. The empty folders come back only if they have entries of their own.
  for (std::string in : {"utf8", "binary"}) {
    Put(t / (in + "/a/x"), "hello\n");
    Put(t / (in + "/a.txt"), std::string(70000, 'z'));
    Put(t / (in + "/h\xc3\xa9llo/\xe2\x9c\x93.txt"), "unicode");
    Put(t / (in + "/" + std::string(120, 'd') + "/" + std::string(101, 'f')), "long");
    Put(t / (in + "/" + std::string(150, 'p') + "/q/" + std::string(60, 'r')), "split");
    fs::create_directories(t / (in + "/empty/deeper"));
  }
  Put(t / "binary/not-utf8-\xff", "binary name");
  // Packed only now, after the name that is not UTF-8 has been added to "binary". The archives lie
  // beside the folders, so neither ends up inside the other.
  for (std::string in : {"utf8", "binary"}) Put(t / (in + ".tar"), Pack(t / in));
  const struct {
    std::string tool, in;
  } cases[] = {{"tar", "utf8"}, {"tar", "binary"}, {"bsdtar", "utf8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.in);
    // A tool that is not installed is passed over, so the test can pass without having run it.
    if (std::system(("command -v " + c.tool + " >/dev/null").c_str()) != 0) continue;
    std::string out = t / ("out-" + c.tool + "-" + c.in);
    fs::create_directory(out);
    // The UTF-8 locale lets the tools handle names that are not ASCII whatever locale the test was
    // started in. `/` binds tighter than `+`, so each path under `t` is put together before it
    // joins the command.
    std::string cmd = "LC_ALL=C.UTF-8 " + c.tool + " -xf " + t / (c.in + ".tar") + " -C " + out +
                      " 2>" + t / "err";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(t / "err");
    // An exit status of 0 is not enough: tar programs can print a warning and still succeed.
    EXPECT_EQ(Slurp(t / "err"), "");
    EXPECT_EQ(Tree(out), Tree(t / c.in));
  }
}

TEST(PackFolder, StartPathSpellingsGiveTheSameArchive) {
  TempDir t;
  Put(t / "in/sub/f", "x");
  std::string a = Pack(t / "in");
  // Entry names are relative to the start folder, so its spelling must leave no trace in the
  // archive, not even "in/sub/..", which reaches it through one of its own subfolders.
  EXPECT_EQ(Pack(t / "in/"), a);
  EXPECT_EQ(Pack(t / "./in/./"), a);
  EXPECT_EQ(Pack(t / "in/sub/.."), a);
}

TEST(PackFolder, HashIsTheArchiveDigest) {
  TempDir t;
  Put(t / "f", std::string(3 << 20, 'q'));  // more than one read buffer
  std::string a, digest;
  ASSERT_TRUE(PackFolder(t.path(), a, digest).ok());
  // 3 << 20 is a multiple of 512, so there is no padding: 512 + 3145728 + 1024 = 3147264 bytes.
  EXPECT_EQ(a.size(), 512 + (3u << 20) + 1024);
  EXPECT_EQ(digest, Sha256Hex(a));
  EXPECT_EQ(a.capacity(), a.size());  // allocated once, at its final size
}

// PackFolder's message for `dir`. A test run as root runs it as an unprivileged user, so that a
// file of mode 0 cannot be read.
std::string PackMessage(const std::string& dir) {
  // Starts with content, so that an empty string afterwards proves the failure cleared it.
  std::string a = "stale";
  if (geteuid() != 0) {
    Status s = PackFolder(dir, a);
    EXPECT_EQ(a, "");
    return s.message();
  }
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string m = PackFolder(dir, a).message();
    // A failed EXPECT in the child would be lost with the child, so a leftover archive is reported
    // through the message, which then differs from the expected text.
    if (!a.empty()) m += " (and an archive)";
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // shares by copy with the parent. The status tells the failures apart: 2 for the change of
    // user, 3 for the pipe.
    _exit(write(fds[1], m.data(), m.size()) == static_cast<ssize_t>(m.size()) ? 0 : 3);
  }
  // The parent must close its copy of the write end, or the read loop would never see the end of
  // the data.
  close(fds[1]);
  std::string m;
  char buf[4096];
  // Read to the end before waiting: a child blocked on a full pipe would not exit, and waiting for
  // it first would hang both.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) m.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0) << m;
  return m;
}

TEST(PackFolder, Errors) {
  TempDir t;
  // The unprivileged child has to be able to enter the temporary folder, or the cases would fail
  // there and not at the object under test.
  chmod(t.path().c_str(), 0755);
  Put(t / "file", "x");
  Put(t / "link/ok", "x");
  // The link leads to a regular file in the same folder and is refused all the same, so what
  // counts is the link, not its target.
  fs::create_symlink("ok", t / "link/sub.lnk");
  fs::create_directories(t / "pipe/a");
  // Opening a pipe for reading would wait for a writer, so the kind has to be settled without
  // opening it; otherwise this case would hang.
  mkfifo((t / "pipe/a/fifo").c_str(), 0644);
  fs::create_directories(t / "dirlink");
  // Serves two cases: met below the start folder it is refused as an entry, and given as the start
  // folder it is "not a folder", though it leads to one.
  fs::create_directory_symlink(t / "pipe", t / "dirlink/d");
  Put(t / "locked/f", "x");
  chmod((t / "locked/f").c_str(), 0);
  // In walk order the unreadable a.txt comes before the link b, so its error is the one.
  Put(t / "order/a.txt", "x");
  chmod((t / "order/a.txt").c_str(), 0);
  fs::create_symlink("a.txt", t / "order/b");
  // An entry of the wrong kind is named relative to the packed folder, a platform error by its
  // full path. In t / "file is not a folder" the join adds the temporary folder in front, which
  // gives the full path followed by the message.
  struct Case {
    std::string dir, message;
  } cases[] = {
      {t / "file", t / "file is not a folder"},
      {t / "missing", "lstat " + t / "missing" + ": No such file or directory"},
      {t / "link", "sub.lnk is not a regular file or folder"},
      {t / "pipe", "a/fifo is not a regular file or folder"},
      {t / "dirlink", "d is not a regular file or folder"},
      {t / "dirlink/d", t / "dirlink/d is not a folder"},
      {t / "locked", "open " + t / "locked/f" + ": Permission denied"},
      {t / "order", "open " + t / "order/a.txt" + ": Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(PackMessage(c.dir), c.message);
}

// Pseudo-files say nothing true about their length (procfs: 0; sysfs: 4096): an entry holds
// the bytes read, and its header says how many.
TEST(PackFolder, EntriesHoldTheBytesRead) {
  for (const std::string dir : {"/proc/sys/kernel/keys"}) {
    SCOPED_TRACE(dir);
    // Where the system does not offer this folder, there is nothing to check.
    if (!fs::exists(dir)) continue;
    std::string a;
    Status s = PackFolder(dir, a);
    ASSERT_TRUE(s.ok()) << s.message();
    auto raw = ReadRaw(a);
    ASSERT_FALSE(raw.empty());
    for (const Raw& r : raw) {
      EXPECT_EQ(r.content, Slurp(dir + "/" + r.name)) << r.name;
      // An entry that trusted a stated length of 0 would be empty, so this fails where the stated
      // size was used in place of the bytes read.
      EXPECT_FALSE(r.content.empty()) << r.name;
    }
    // The blocks stay whole even where the length read differs from the length stated.
    EXPECT_EQ(a.size() % 512, 0u);
  }
}

// ---- Extraction ----

Status Extract(std::string_view archive, const std::string& dir) {
  return ExtractArchive(archive, dir);
}

TEST(ExtractArchive, RoundTripsPackedFolder) {
  TempDir t;
  // The inputs reach different parts of the format: plain names, a megabyte of content, a path
  // that needs a pax record, and an empty folder, which exists only through its own entry.
  Put(t / "in/a/x", "hello\n");
  Put(t / "in/big", std::string(1 << 20, 'b'));
  Put(t / "in/h\xc3\xa9llo/" + std::string(120, 'd') + "/" + std::string(101, 'f'), "long");
  fs::create_directories(t / "in/empty");
  std::string a = Pack(t / "in");
  ASSERT_TRUE(Extract(a, t / "out").ok());
  EXPECT_EQ(Tree(t / "out"), Tree(t / "in"));
}

TEST(ExtractArchive, NameRules) {
  TempDir t;
  // Traced: "a.txt" replaces what "./a.txt" wrote; "./" and "." clean to "."; "a//b/./f" becomes
  // a/b/f, and "c/../b" becomes b without a folder c; "a/../../x" cleans to "../x". Refused names
  // are passed over without ending the extraction, which "last" proves.
  std::string a = File("./a.txt", "first") + File("a.txt", "second") + Folder("./") +
                  File(".", "dot") + File("a//b/./f", "f") + File("c/../b", "b") +
                  File("..", "up") + File("../x", "up") + File("a/../../x", "up") +
                  File("/x", "root") + File("/../x", "root") + File("last", "still extracted") +
                  EndMarker();
  Status s = Extract(a, t / "s/out");
  ASSERT_TRUE(s.ok()) << s.message();
  // Tree starts one level above the target, so a "../x" that got through would appear here as "x".
  EXPECT_EQ(Tree(t / "s"), (std::map<std::string, std::string>{{"out/", ""},
                                                               {"out/a.txt", "second"},
                                                               {"out/a/", ""},
                                                               {"out/a/b/", ""},
                                                               {"out/a/b/f", "f"},
                                                               {"out/b", "b"},
                                                               {"out/last", "still extracted"}}));
}

TEST(ExtractArchive, KindsAndPermissions) {
  TempDir t;
  // Fixes the umask so that the modes below do not depend on the user's: 0666 becomes 0644, and
  // 0755 stays as it is.
  mode_t old = umask(022);
  TarHeader oldStyle;
  oldStyle.name = "old";
  oldStyle.type = '\0';
  // The header is built by hand, so the size has to match the three bytes of "old" that follow it,
  // padded to a block.
  oldStyle.size = 3;
  std::string a =
      File("d/e/f", "deep") + Folder("g/") + Link("sym", "d/e/f") + Link("hard", "d/e/f", '1') +
      Block(oldStyle) + Padded("old") + File("fifo", "", '6') + File("contiguous", "skipped", '7') +
      // Vendor and GNU types that readers may take for files or folders.
      File("vendor", "skipped", 'Z') + File("dumpdir", "skipped", 'D') +
      File("oldlong", "skipped", 'N') + File("olddir/", "", '\0') +
      // A file's name that ends with "/" still names a file.
      File("e/", "") + File("tf/", "content") + Pax(PaxRecord("path", "pd/")) +
      File("pdname", "pax") +
      // Vendor types, with content or without, are passed over by their size.
      File("acl", "user::rw-", 'A') + File("afterA", "1") + File("acl0", "", 'A') +
      File("afterA0", "2") + File("xattr", "k=v", 'X') + File("afterX", "3") +
      File("xattr0", "", 'X') + File("afterX0", "4") + File("vol", "", 'V') + File("afterV", "5") +
      File("vol1", "label", 'V') + File("afterV1", "6") + EndMarker();
  Status s = Extract(a, t / "out");
  // Set back before the first ASSERT, which would leave the function and keep the changed umask
  // for later tests.
  umask(old);
  ASSERT_TRUE(s.ok()) << s.message();
  // Links, pipe and unknown types are absent. The "after" files show that skipped content is
  // passed by its size: were it not, the bytes of "acl" would be read as the next header. "pd" is
  // the entry "pdname", renamed by the pax record and without the trailing slash.
  EXPECT_EQ(Tree(t / "out"), (std::map<std::string, std::string>{{"d/", ""},
                                                                 {"d/e/", ""},
                                                                 {"d/e/f", "deep"},
                                                                 {"g/", ""},
                                                                 {"old", "old"},
                                                                 {"olddir/", ""},
                                                                 {"e", ""},
                                                                 {"tf", "content"},
                                                                 {"pd", "pax"},
                                                                 {"afterA", "1"},
                                                                 {"afterA0", "2"},
                                                                 {"afterX", "3"},
                                                                 {"afterX0", "4"},
                                                                 {"afterV", "5"},
                                                                 {"afterV1", "6"}}));
  struct stat st;
  // No entry names d/e, so this is the mode of a parent made on the way to d/e/f.
  ASSERT_EQ(stat((t / "out/d/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((t / "out/d/e/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ExtractArchive, EmptyArchivesCreateNothing) {
  TempDir t;
  // No bytes at all, the full end marker, and a single zero block. The target has to stay absent,
  // since it is created only for an entry that needs it.
  for (std::string a : {std::string(), EndMarker(), std::string(512, '\0')}) {
    EXPECT_TRUE(Extract(a, t / "out").ok());
    EXPECT_FALSE(fs::exists(t / "out"));
  }
}

TEST(ExtractArchive, ExistingFilesAndFolders) {
  TempDir t;
  // Longer than the new content, so a file that was overwritten but not truncated would keep the
  // old tail after "new".
  Put(t / "out/f", "a much longer old content");
  fs::create_directories(t / "out/d");
  fs::create_directories(t / "out/busy");
  ASSERT_TRUE(Extract(File("f", "new") + Folder("d/") + EndMarker(), t / "out").ok());
  EXPECT_EQ(Slurp(t / "out/f"), "new");
  Status s = Extract(File("busy", "x") + File("after", "y") + EndMarker(), t / "out");
  EXPECT_EQ(s.message(), "open " + t / "out/busy" + ": Is a directory");
  // The error ends the extraction, so the entry after the failing one is not written.
  EXPECT_FALSE(fs::exists(t / "out/after"));
  Put(t / "out/plain", "");
  // The error names the part of the path that is in the way, not the entry "plain/x".
  EXPECT_EQ(Extract(File("plain/x", "x") + EndMarker(), t / "out").message(),
            "mkdir " + t / "out/plain" + ": Not a directory");
}

TEST(ExtractArchive, DamageKeepsWhatCameBefore) {
  TempDir t;
  std::string whole = File("a", "first") + File("b", std::string(2000, 'b')) + EndMarker();
  // Cut inside b's content: a stays, b is partly written.
  Status s = Extract(whole.substr(0, 1024 + 512 + 1000), t / "cut");
  EXPECT_NE(s.message().find("Truncated"), std::string::npos) << s.message();
  EXPECT_EQ(Slurp(t / "cut/a"), "first");
  EXPECT_TRUE(fs::exists(t / "cut/b"));
  // Only an upper bound: the test does not say how much of the part that was there must reach the
  // disk.
  EXPECT_LT(fs::file_size(t / "cut/b"), 2000u);

  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"cut inside a header", File("a", "first") + std::string(300, 'h')},
      {"bad checksum", File("a", "first") +
                           [] {
                             // A lambda, because the header needs its fields set one by one in the
                             // middle of an initializer.
                             TarHeader h;
                             h.name = "b";
                             h.badChecksum = true;
                             return Block(h);
                           }() +
                           EndMarker()},
      {"zero block, then not zero",
       File("a", "first") + std::string(512, '\0') + File("b", "x") + EndMarker()},
      {"zero block, then part of one",
       File("a", "first") + std::string(512, '\0') + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    TempDir u;
    // Each case damages the archive only after a complete "a", so the call must fail and "a" must
    // still be there.
    EXPECT_FALSE(Extract(c.archive, u / "out").ok()) << c.what;
    EXPECT_EQ(Slurp(u / "out/a"), "first") << c.what;
  }
  // A single zero block at the very end, or trailing bytes after two, are a proper end.
  EXPECT_TRUE(Extract(File("a", "x") + std::string(512, '\0'), t / "one").ok());
  // Two zero blocks are the end, so "junk" is not read as part of a header.
  EXPECT_TRUE(Extract(File("a", "x") + EndMarker() + "junk", t / "two").ok());
  // Bytes that run out exactly at an entry boundary end the archive too.
  EXPECT_TRUE(Extract(File("a", "x"), t / "bare").ok());
  EXPECT_EQ(Slurp(t / "bare/a"), "x");
}

// Links that already stand in the target, at several depths: the extraction stops at the link
// with an error naming it and changes nothing the link leads to, whether the kernel resolves
// the folders in one call or they are opened step by step.
TEST(ExtractArchive, StopsAtLinksInTheTarget) {
  struct Case {
    const char* what;
    const char* link;       // below the target
    const char* points_to;  // relative to the sandbox, made absolute when it starts with "/"
    std::string entry;
    const char* error;  // with OUT for the target
  } cases[] = {
      {"file link", "a.txt", "../victim.txt", File("a.txt", "x"),
       "open OUT/a.txt: Too many levels of symbolic links"},
      {"file link two folders down", "d/e/a.txt", "/victim.txt", File("d/e/a.txt", "x"),
       "open OUT/d/e/a.txt: Too many levels of symbolic links"},
      {"dangling file link", "new.txt", "../created.txt", File("new.txt", "x"),
       "open OUT/new.txt: Too many levels of symbolic links"},
      {"folder link", "sub", "../elsewhere", File("sub/b.txt", "x"),
       "mkdir OUT/sub: Too many levels of symbolic links"},
      {"folder link one folder down", "d/sub", "/elsewhere", File("d/sub/b.txt", "x"),
       "mkdir OUT/d/sub: Too many levels of symbolic links"},
      {"folder link in the middle of a deep name", "d/e/sub", "../../../elsewhere",
       File("d/e/sub/f/g.txt", "x"), "mkdir OUT/d/e/sub: Too many levels of symbolic links"},
      {"folder entry on a folder link", "sub", "../elsewhere", Folder("sub/new/"),
       "mkdir OUT/sub: Too many levels of symbolic links"},
      {"folder entry naming the link", "sub", "../elsewhere", Folder("sub/"),
       "mkdir OUT/sub: Too many levels of symbolic links"},
  };
  // Both ways of opening folders must give the same messages and the same files, so the whole
  // table is run twice.
  for (bool openat2 : {true, false}) {
    UseOpenat2ForTest(openat2);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (openat2 ? "" : ", step by step"));
      TempDir t;
      Put(t / "victim.txt", "victim");
      fs::create_directories(t / "elsewhere");
      const std::string out = t / "o";
      const std::string link = out + "/" + c.link;
      fs::create_directories(fs::path(link).parent_path());
      // The folders the entry passes through exist, so the resolution reaches the link.
      fs::create_directories(out + "/d/e");
      // A leading "/" stands for the sandbox, which gives an absolute link. Other targets are used
      // as they are and resolve from the link's own folder: from o/d/e, "../../../elsewhere" leads
      // to the sandbox's elsewhere.
      const std::string to = c.points_to[0] == '/' ? t / (c.points_to + 1) : c.points_to;
      fs::create_symlink(to, link);
      // The entry under test stands between two harmless ones: "first" must stay, and "after" must
      // not appear, since the error ends the extraction.
      Status s = Extract(File("first", "1") + c.entry + File("after", "2") + EndMarker(), out);
      std::string want = c.error;
      want.replace(want.find("OUT"), 3, out);
      EXPECT_EQ(s.message(), want);
      EXPECT_EQ(Slurp(t / "victim.txt"), "victim");
      EXPECT_TRUE(Tree(t / "elsewhere").empty());
      // For the dangling link: opening through it with permission to create would have made this
      // file.
      EXPECT_FALSE(fs::exists(t / "created.txt"));
      EXPECT_EQ(Slurp(out + "/first"), "1");
      EXPECT_FALSE(fs::exists(out + "/after"));
    }
  }
  // The switch outlives the test, so it is set back for those that follow. The loop uses only
  // EXPECT checks, so a failed one does not skip this line.
  UseOpenat2ForTest(true);
}

// The target folder itself is taken as the user named it, a link included, and so are the
// folders above it.
TEST(ExtractArchive, TargetMayBeALink) {
  TempDir t;
  fs::create_directories(t / "real/deeper");
  fs::create_symlink(t / "real", t / "named");
  // Here the target itself is the link; in the next call the link is above the target, whose last
  // folder "new" does not exist yet. Both must end up under "real".
  ASSERT_TRUE(Extract(File("a/b", "x") + Folder("c/") + EndMarker(), t / "named").ok());
  ASSERT_TRUE(Extract(File("f", "y") + EndMarker(), t / "named/deeper/new").ok());
  EXPECT_EQ(Tree(t / "real"), (std::map<std::string, std::string>{{"a/", ""},
                                                                  {"a/b", "x"},
                                                                  {"c/", ""},
                                                                  {"deeper/", ""},
                                                                  {"deeper/new/", ""},
                                                                  {"deeper/new/f", "y"}}));
}

// Hostile archives: whatever they hold, nothing may appear outside the target folder and
// nothing may crash. The target is two levels below a sandbox, so an entry that escaped by
// one or two steps would show up in the sandbox.
TEST(ExtractArchive, HostileCorpusStaysInsideTarget) {
  TempDir t;
  const std::string sandbox = t / "s";
  const std::string target = sandbox + "/out/t";
  const std::string outside = t / "outside";
  fs::create_directories(outside);
  // Gives a name of 200001 bytes with 100000 folders, far beyond the path length the platform
  // accepts in one call.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 100000; i++) s += "a/";
    return s + "x";
  }();
  TarHeader hugeSize;
  hugeSize.name = "huge";
  // The set top bit of the first byte marks a binary number; the other eleven bytes hold 2^87 - 1,
  // which does not fit in 64 bits.
  hugeSize.sizeField =
      std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12);  // base-256
  TarHeader garbageSize;
  garbageSize.name = "garbage";
  // Not octal digits, so the field has no value as a size.
  garbageSize.sizeField = "zzzzzzzzzzz";

  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"traversal",
       File("../escape", "x") + File("../../escape", "x") + File("../../../escape", "x")},
      {"absolute", File(sandbox + "/escape", "x") + File(outside + "/escape", "x")},
      {"climb back out", File("a/../../escape", "x") + File("a/b/../../../../escape", "x")},
      {"symlink, then a file through it",
       Link("l", "../..") + File("l/escape", "x") + Link("abs", outside) + File("abs/escape", "x")},
      {"symlink to a folder in prefix form", Link("p", outside) +
                                                 [] {
                                                   // Prefix and name together give "p/escape", which
                                                   // leads through the link "p" of the entry before, so
                                                   // a check of the name field alone would not notice
                                                   // it.
                                                   TarHeader h;
                                                   h.name = "escape";
                                                   h.prefix = "p";
                                                   h.size = 1;
                                                   return Block(h) + Padded("x");
                                                 }()},
      {"hard link, then a file of the same name",
       Link("h", outside + "/victim", '1') + File("h", "x")},
      {"pax path overrides a safe name",
       Pax(PaxRecord("path", "../../escape")) + File("safe", "x")},
      {"pax linkpath",
       Pax(PaxRecord("linkpath", outside)) + Link("pl", "x") + File("pl/escape", "x")},
      {"GNU long name", LongName("../../escape") + File("safe", "x")},
      {"GNU long link name", LongName(outside, 'K') + Link("gl", "x") + File("gl/escape", "x")},
      {"NUL inside a pax path",
       Pax(PaxRecord("path", std::string("ok\0/../../../escape", 19))) + File("n", "x")},
      {"NUL inside a GNU long name",
       LongName(std::string("ok\0/../../../escape", 19)) + File("n", "x")},
      {"absurdly long name", LongName(deep) + File("safe", "x")},
      {"absurdly long pax path",
       Pax(PaxRecord("path", std::string(1 << 20, 'p'))) + File("safe", "x")},
      {"pax record with a lying length", Pax("999999 path=../../escape\n") + File("safe", "x")},
      {"pax record of length zero", Pax("0 path=x\n") + File("safe", "x")},
      {"pax size far beyond the data",
       Pax(PaxRecord("size", "99999999999999999")) + File("s", "x")},
      {"negative pax size", Pax(PaxRecord("size", "-5")) + File("s", "x")},
      {"huge base-256 size", Block(hugeSize) + "x"},
      {"garbage size", Block(garbageSize) + File("after", "x")},
      {"global pax header with a path",
       Pax(PaxRecord("path", "../../escape"), 'g') + File("g", "x")},
      {"truncated header", std::string(File("a", "x")).substr(0, 700)},
      {"lone partial block", std::string(100, 'x')},
      {"devices and pipes", File("dev", "", '3') + File("blk", "", '4') + File("fifo", "", '6')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty sandbox and no target. The folder `outside` is kept, so a
    // file that landed there would fail the later cases as well.
    fs::remove_all(sandbox);
    fs::create_directories(sandbox);
    Status s = Extract(c.archive + EndMarker(), target);
    // Success or a clean error are both fine; escaping is not.
    if (getenv("VESK_TAR_VERBOSE")) printf("%s: %.200s\n", c.what, s.message().c_str());
    EXPECT_TRUE(Tree(outside).empty());
    for (const auto& [name, content] : Tree(sandbox)) {
      // The sandbox may hold only the folder "out/" and names starting with "out/t"; a file one or
      // two steps above the target would be "out/escape" or "escape".
      EXPECT_TRUE(name == "out/" || name.rfind("out/t", 0) == 0) << name;
      // Tree marks links with '@', so this checks that no link was created, even inside the
      // target.
      EXPECT_EQ(name.find('@'), std::string::npos) << name;  // no links
    }
    // The same look from the root of the temporary folder catches entries that climbed past the
    // sandbox. Names under "outside" are let through here, because that folder was already found
    // empty above.
    for (const auto& [name, content] : Tree(t.path()))
      EXPECT_TRUE(name.rfind("s/", 0) == 0 || name.rfind("outside", 0) == 0 || name == "s/")
          << name;
  }
}

}  // namespace
}  // namespace vesk
