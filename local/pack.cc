/*
 * Writes a folder as a ustar archive while hashing it and listing its files. PackOutput opens both
 * ends and hands the walk two callbacks, one for folders and one for files, which share the
 * writer, the file list and the running totals. The writer gathers headers, contents and padding
 * in one buffer, and Flush is the one place where bytes reach the hash and the file. Digest and
 * size therefore cover only what was flushed, and are read after the last flush. The first error
 * ends the walk, and the unfinished archive is removed.
 */
#include "pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "digest.h"
#include "file.h"
#include "walk.h"

namespace vesk::local {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kBufferSize = size_t{1} << 20;
// The largest size the 11 octal digits of the ustar size field hold.
constexpr uint64_t kUstarMaxSize = (uint64_t{1} << 33) - 1;

// Rounds up to whole blocks: 0 stays 0, 1 gives 512, 512 stays 512 and 513 gives 1024.
uint64_t Padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// Fills the field from the right with width - 1 digits and a closing NUL, so 0644 in a field of 8
// becomes "0000644". Higher digits that do not fit are dropped without notice, so the caller must
// check the range first.
void PutOctal(char* field, size_t width, uint64_t v) {
  for (size_t k = width - 1; k-- > 0; v >>= 3) field[k] = static_cast<char>('0' + (v & 7));
  field[width - 1] = '\0';
}

// The sum counts the checksum field itself as eight spaces, whatever it holds. Bytes are added as
// unsigned, since a signed char would make those above 127 negative.
unsigned Checksum(const char* b) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; i++)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  return sum;
}

// One ustar header block: name at 0, mode at 100, size at 124, checksum at 148, type at 156,
// magic at 257, prefix at 345; owners, times and devices zero.
void PutUstar(char* b, std::string_view prefix, std::string_view name, char type, unsigned mode,
              uint64_t size) {
  std::memset(b, 0, kBlock);
  // A name of exactly 100 bytes fills the field with no NUL after it, which ustar allows; a
  // shorter one is ended by the zeros set above.
  std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(b + 100, 8, mode);
  PutOctal(b + 108, 8, 0);
  PutOctal(b + 116, 8, 0);
  // A size too large for the field is written as 0 here; the pax record that Header puts in front
  // carries the real one.
  PutOctal(b + 124, 12, size <= kUstarMaxSize ? size : 0);
  PutOctal(b + 136, 12, 0);
  b[156] = type;
  // The literal is split because "\000" in one piece would be read as a single octal escape,
  // losing the version's two zeros.
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  PutOctal(b + 329, 8, 0);
  PutOctal(b + 337, 8, 0);
  if (!prefix.empty()) std::memcpy(b + 345, prefix.data(), prefix.size());
  // This must come after the other fields are set, since it sums them. Six digits are enough: 504
  // bytes of 255 and eight spaces make 128776, below 8^6 = 262144.
  PutOctal(b + 148, 7, Checksum(b));
  b[155] = ' ';
}

// Splits `name` into the ustar prefix and name fields; false when it cannot be (too long, no
// fitting "/", bytes outside ASCII).
bool UstarName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) return false;
  if (name.size() <= 100) {
    prefix = {};
    rest = name;
    return true;
  }
  // Starts at the first slash that leaves at most 100 bytes for the name and ends where the prefix
  // would pass 155. For 120 bytes the search begins at index 19, leaving 100; for 257 it would
  // begin at 156, so there is no split. The bound i + 1 keeps a folder's closing slash from
  // leaving an empty name.
  for (size_t i = name.size() - 101; i <= 155 && i + 1 < name.size(); i++) {
    if (name[i] != '/' || i == 0) continue;
    prefix = name.substr(0, i);
    rest = name.substr(i + 1);
    return true;
  }
  return false;
}

// A pax record begins with its own length, counting the digits of that length, so the loop raises
// len until it agrees with itself. With "path" and a value of 91 bytes, body is 98: 99 and 100 do
// not fit, and 101 does, being 98 plus three digits.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len++;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Appends what is given to it to a file through one buffer, hashing every byte on its way.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(int fd) : fd_(fd), buf_(kBufferSize) {}

  // Room for `n` more bytes (at most the buffer's size) at the end of the buffer.
  Status Reserve(size_t n) {
    if (used_ + n > buf_.size()) return Flush();
    return Status();
  }
  // Lets a caller fill the buffer in place: write at most Room() bytes at Tail(), then Commit the
  // number really written. Bytes not committed are overwritten by the next write.
  char* Tail() { return buf_.data() + used_; }
  void Commit(size_t n) { used_ += n; }
  size_t Room() const { return buf_.size() - used_; }

  Status Put(std::string_view data) {
    while (!data.empty()) {
      if (Room() == 0) {
        if (Status s = Flush(); !s.ok()) return s;
      }
      size_t n = std::min(Room(), data.size());
      std::memcpy(Tail(), data.data(), n);
      Commit(n);
      data.remove_prefix(n);
    }
    return Status();
  }
  Status Zeros(size_t n) {
    while (n > 0) {
      if (Room() == 0) {
        if (Status s = Flush(); !s.ok()) return s;
      }
      size_t k = std::min(Room(), n);
      std::memset(Tail(), 0, k);
      Commit(k);
      n -= k;
    }
    return Status();
  }

  // Writes the entry's header, preceded by a pax header with its own padded records when the name
  // or size does not fit. The caller must follow with exactly `size` bytes and the padding to a
  // full block, or the next header is misplaced.
  Status Header(std::string_view name, char type, uint64_t size) {
    std::string records;
    std::string_view prefix, rest;
    const bool fits = UstarName(name, prefix, rest);
    if (!fits) records += PaxRecord("path", name);
    if (size > kUstarMaxSize) records += PaxRecord("size", std::to_string(size));
    char block[kBlock];
    if (!records.empty()) {
      PutUstar(block, {}, "PaxHeader", 'x', 0644, records.size());
      if (Status s = Put({block, kBlock}); !s.ok()) return s;
      if (Status s = Put(records); !s.ok()) return s;
      if (Status s = Zeros(Padded(records.size()) - records.size()); !s.ok()) return s;
    }
    if (!fits) {
      prefix = {};
      // Readers that know pax take the name from the record; the others get its first 100 bytes.
      rest = name.substr(0, std::min<size_t>(name.size(), 100));
    }
    PutUstar(block, prefix, rest, type, type == '5' ? 0755 : 0644, size);
    return Put({block, kBlock});
  }

  Status Flush() {
    hash_.Update({buf_.data(), used_});
    if (Status s = WriteAll(fd_, {buf_.data(), used_}, ""); !s.ok()) return s;
    written_ += used_;
    used_ = 0;
    return Status();
  }
  int64_t written() const { return static_cast<int64_t>(written_); }
  std::string Digest() { return hash_.HexDigest(); }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  Sha256 hash_;
};

}  // namespace

std::string HumanBytes(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"kB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes) / 1000;
  int u = 0;
  // Stopping at u = 4 keeps the index inside units, so larger values stay in PB.
  while (v >= 1000 && u < 4) {
    v /= 1000;
    u++;
  }
  char text[32];
  // From 9.95 on, one decimal could round up to "10.0", so whole numbers start there: 9900 bytes
  // give "9.9 kB" and 9960 give "10 kB".
  snprintf(text, sizeof text, v < 9.95 ? "%.1f %s" : "%.0f %s", v, units[u]);
  return text;
}

PackResult PackOutput(const std::string& dir, const std::string& path, const PackLimits& limits,
                      Output& out) {
  PackResult r;
  // The folder is opened before the archive is created, so a bad `dir` does not touch a file
  // already at `path`.
  Fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    r.err = errno == ENOTDIR || errno == ELOOP ? Status::Other("output is not a folder")
                                               : PathError("open", dir, errno);
    return r;
  }
  Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    r.err = PathError("create", path, errno);
    return r;
  }
  ArchiveWriter w(file.get());
  json::List<FileEntry> files = json::List<FileEntry>::Of({});
  int64_t content = 0, count = 0;
  Walk walk;
  walk.deadline = limits.deadline;
  walk.enter = [&](const WalkItem& e) {
    // The list holds folders without the closing slash that the archive entry gets. They appear in
    // Files but are not counted in FileCount or against max_files.
    files.items.push_back({e.path, 0, true});
    return w.Header(e.path + "/", '5', 0);
  };
  walk.file = [&](const WalkItem& e) -> Status {
    if (!S_ISREG(e.st.st_mode)) return Status::Other(e.path + " is not a regular file or folder");
    if (++count > limits.max_files) {
      r.over_limit = true;
      return Status::Other("output limit of " + std::to_string(limits.max_files) +
                           " files reached");
    }
    const int64_t size = e.st.st_size;
    // The limit is tested on the size the walk saw, before any content is read; a total equal to
    // the limit still passes.
    content += size;
    if (content > limits.max_bytes) {
      r.over_limit = true;
      return Status::Other("output limit of " + HumanBytes(limits.max_bytes) + " reached");
    }
    // The entry may have changed since the walk looked at it; O_NOFOLLOW makes the open fail if it
    // is now a link.
    Fd in(openat(e.dir, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return PathError("open", e.path, errno);
    if (Status s = w.Header(e.path, '0', static_cast<uint64_t>(size)); !s.ok()) return s;
    posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The header has already promised `size` bytes, so exactly that many are copied: what a
    // growing file gains meanwhile is left out, and one that ends early fails.
    int64_t left = size;
    while (left > 0) {
      // A full buffer must be emptied first: a read of 0 bytes returns 0, which would be taken for
      // a file that shrank. The deadline is looked at here too, so one huge file cannot outrun it
      // between two steps of the walk.
      if (w.Room() == 0) {
        if (Status s = w.Flush(); !s.ok()) return s;
        if (std::chrono::steady_clock::now() >= limits.deadline) {
          r.timed_out = true;
          return Status::Other("the time limit was reached");
        }
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(w.Room())));
      ssize_t n = read(in.get(), w.Tail(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", e.path, errno);
      if (n == 0) return Status::Other(e.path + " shrank while it was packed");
      w.Commit(static_cast<size_t>(n));
      left -= n;
    }
    if (Status s = w.Zeros(Padded(static_cast<uint64_t>(size)) - static_cast<uint64_t>(size)); !s.ok()) {
      return s;
    }
    files.items.push_back({e.path, size, false});
    return Status();
  };
  Status s = walk.Run(root.get());
  // Two zero blocks end a tar archive. They are flushed before fsync, and fsync and close are both
  // checked because a write error may show up only there.
  if (s.ok()) s = w.Zeros(2 * kBlock);
  if (s.ok()) s = w.Flush();
  if (s.ok() && fsync(file.get()) != 0) s = PathError("write", path, errno);
  if (s.ok() && file.Close() != 0) s = PathError("write", path, errno);
  if (!s.ok()) {
    r.timed_out = r.timed_out || walk.timed_out;
    r.err = s;
    unlink(path.c_str());
    return r;
  }
  std::sort(files.items.begin(), files.items.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; });
  out.SHA256 = w.Digest();
  out.Bytes = w.written();
  out.Files = std::move(files);
  out.FileCount = count;
  return r;
}

}  // namespace vesk::local
