#include "tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "digest.h"
#include "file.h"
#include "paths.h"

namespace vesk {
namespace {

constexpr size_t kBlock = 512;

uint64_t Padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

// ---- Header blocks ----
//
// The ustar header: name[100] at 0, mode[8] at 100, uid[8] at 108, gid[8] at 116, size[12] at
// 124, mtime[12] at 136, checksum[8] at 148, type flag at 156, link name[100] at 157, magic[6]
// and version[2] at 257, owner and group names at 265 and 297, device numbers at 329 and 337,
// prefix[155] at 345.

// The largest size the 11 octal digits of the size field hold; larger files carry a pax "size".
constexpr uint64_t kUstarMaxSize = (uint64_t{1} << 33) - 1;

// Zero-padded octal digits filling all but the last byte of the field, then a NUL.
void PutOctal(char* field, size_t width, uint64_t v) {
  for (size_t k = width - 1; k-- > 0; v >>= 3) field[k] = static_cast<char>('0' + (v & 7));
  field[width - 1] = '\0';
}

// The checksum of a header block whose checksum field is taken as eight blanks.
unsigned Checksum(const char* b) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; i++)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  return sum;
}

void PutUstar(char* b, std::string_view prefix, std::string_view name, char type, unsigned mode,
              uint64_t size) {
  std::memset(b, 0, kBlock);
  std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
  PutOctal(b + 100, 8, mode);
  PutOctal(b + 108, 8, 0);
  PutOctal(b + 116, 8, 0);
  PutOctal(b + 124, 12, size <= kUstarMaxSize ? size : 0);
  PutOctal(b + 136, 12, 0);
  b[156] = type;
  std::memcpy(b + 257,
              "ustar\0"
              "00",
              8);
  PutOctal(b + 329, 8, 0);
  PutOctal(b + 337, 8, 0);
  if (!prefix.empty()) std::memcpy(b + 345, prefix.data(), prefix.size());
  // Six digits, a NUL and a blank, the form most tar writers use.
  PutOctal(b + 148, 7, Checksum(b));
  b[155] = ' ';
}

// Places `name` in the ustar fields: whole in the name field when it fits, else split at a "/"
// into a prefix of at most 155 bytes and a non-empty rest of at most 100. False when neither
// works or the name holds bytes outside ASCII; a pax "path" record then carries it.
bool UstarName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) return false;
  if (name.size() <= 100) {
    prefix = {};
    rest = name;
    return true;
  }
  for (size_t i = name.size() - 101; i <= 155 && i + 1 < name.size(); i++) {
    if (name[i] != '/' || i == 0) continue;
    prefix = name.substr(0, i);
    rest = name.substr(i + 1);
    return true;
  }
  return false;
}

// One pax record, "LEN key=value\n", where LEN counts the whole record, its own digits included.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const size_t body = key.size() + value.size() + 3;  // blank, "=", line feed
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len++;
  std::string r = std::to_string(len);
  r += ' ';
  r += key;
  r += '=';
  r += value;
  r += '\n';
  return r;
}

// The pax records an entry needs: "path" when the ustar fields cannot hold its name, "size"
// when the size field cannot hold its size, nothing else.
std::string PaxRecords(std::string_view name, uint64_t size) {
  std::string records;
  std::string_view prefix, rest;
  if (!UstarName(name, prefix, rest)) records += PaxRecord("path", name);
  if (size > kUstarMaxSize) records += PaxRecord("size", std::to_string(size));
  return records;
}

// The bytes the header blocks of an entry take: its ustar block and any pax header ahead of it.
uint64_t HeaderSize(std::string_view name, uint64_t size) {
  const std::string records = PaxRecords(name, size);
  return kBlock + (records.empty() ? 0 : kBlock + Padded(records.size()));
}

// Writes the header blocks of an entry at `out`, exactly HeaderSize(name, size) bytes.
void PutHeader(char* out, std::string_view name, char type, uint64_t size) {
  const unsigned mode = type == '5' ? 0755 : 0644;
  const std::string records = PaxRecords(name, size);
  if (!records.empty()) {
    PutUstar(out, {}, "PaxHeader", 'x', 0644, records.size());
    out += kBlock;
    std::memcpy(out, records.data(), records.size());
    std::memset(out + records.size(), 0, Padded(records.size()) - records.size());
    out += Padded(records.size());
  }
  std::string_view prefix, rest;
  if (!UstarName(name, prefix, rest)) rest = name.substr(0, std::min<size_t>(name.size(), 100));
  PutUstar(out, prefix, rest, type, mode, size);
}

// ---- Packing ----

struct Item {
  enum Kind { kFolder, kFile, kStop };
  Kind kind = kFile;
  std::string name;   // relative "/"-name; folders end with "/"
  uint64_t size = 0;  // of a file, as the walk saw it
  Status err;         // of kStop: what ends the packing at this place
};

// The names in folder `path`, in byte order.
Status ListNames(const std::string& path, std::vector<std::string>& names) {
  DIR* d = opendir(path.c_str());
  if (!d) return PathError("open", path, errno);
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  closedir(d);
  if (err) return PathError("readdirent", path, err);
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  return Status::Ok();
}

// Lists everything below the folder `path` (relative name `rel`, names `names`) in walk order.
// The walk stops at the first thing that ends the packing (a folder that cannot be read, an
// entry that cannot be examined, one that is neither folder nor regular file), recorded as a
// kStop item in its place: files before it are still read, and their errors come first.
// Returns false once it stopped.
bool Walk(const std::string& path, const std::string& rel, const std::vector<std::string>& names,
          std::vector<Item>& items) {
  const std::string prefix = path == "/" ? "" : path;
  for (const std::string& name : names) {
    std::string full = prefix + "/" + name;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      items.push_back({Item::kStop, r, 0, PathError("lstat", full, errno)});
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> sub;
      if (Status s = ListNames(full, sub); !s.ok()) {
        items.push_back({Item::kStop, r, 0, s});
        return false;
      }
      items.push_back({Item::kFolder, r + "/", 0, {}});
      if (!Walk(full, r, sub, items)) return false;
    } else if (S_ISREG(st.st_mode)) {
      items.push_back({Item::kFile, std::move(r), static_cast<uint64_t>(st.st_size), {}});
    } else {
      items.push_back({Item::kStop, r, 0, Status::Other(r + " is not a regular file or folder")});
      return false;
    }
  }
  return true;
}

// Writes the archive into `out`, which was reserved at the size the walk predicts. Each file is
// read straight into its place after a header that assumes the walk's size; `trail`, when set,
// hashes the finished bytes right behind. A file whose content turns out longer or shorter gets
// the header of what was read instead, and the bytes behind it move; the trailing digest is
// then dropped (`trail` reset), for the caller to hash the archive anew.
class Packer {
 public:
  Packer(std::string prefix, Buffer& out, std::unique_ptr<TrailingSha256>& trail,
         const ProgressFunc& progress, uint64_t planned)
      : prefix_(std::move(prefix)),
        out_(out),
        trail_(trail),
        progress_(progress),
        planned_(planned) {}

  Status Folder(const Item& item) {
    const uint64_t n = HeaderSize(item.name, 0);
    if (!Room(n)) return NoMemory();
    PutHeader(out_.data() + at_, item.name, '5', 0);
    at_ += n;
    Publish(at_);
    return Status::Ok();
  }

  Status File(const Item& item) {
    const std::string path = prefix_ + "/" + item.name;
    // The walk saw a regular file here; a link put in its place since is not followed, and a
    // pipe neither blocks nor gives more than it holds. So the file is examined only once.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ELOOP) return Status::Other(item.name + " is not a regular file or folder");
      return PathError("open", path, errno);
    }

    const uint64_t entry = at_;
    const uint64_t head = HeaderSize(item.name, item.size);
    if (!Room(head + Padded(item.size))) return NoMemory();
    PutHeader(out_.data() + entry, item.name, '0', item.size);
    const uint64_t start = entry + head;
    uint64_t got = 0;
    // The expected length first, published piece by piece as it arrives; then whatever else the
    // file holds, read into the room behind it (the end marker's at least). The last piece asks
    // for that room too: a regular file gives all it has up to what is asked, so a read that
    // comes back short of it is the end, without a further read to see nothing come.
    for (;;) {
      if (got >= item.size && out_.capacity() - start - got < kBlock) {
        Drop();
        if (!out_.Reserve(std::max<uint64_t>(start + got + (1 << 20), out_.capacity() * 3 / 2)))
          return NoMemory();
      }
      const uint64_t want =
          item.size - std::min(got, item.size) > kPiece ? kPiece : out_.capacity() - start - got;
      ssize_t n = read(fd.get(), out_.data() + start + got, static_cast<size_t>(want));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", path, errno);
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
      if (got <= item.size) Publish(start + got);
      if (got >= item.size && static_cast<uint64_t>(n) < want) break;
    }
    at_ = start + got;
    if (got != item.size) {
      // The header carries the length actually read; the content moves when the header's own
      // length changes with it (a pax "size" record comes or goes).
      Drop();
      const uint64_t real = HeaderSize(item.name, got);
      if (real != head) {
        if (!out_.Reserve(entry + real + got + 3 * kBlock)) return NoMemory();
        std::memmove(out_.data() + entry + real, out_.data() + start, got);
        at_ = entry + real + got;
      }
      PutHeader(out_.data() + entry, item.name, '0', got);
    }
    const uint64_t pad = Padded(got) - got;
    if (!Room(pad)) return NoMemory();
    std::memset(out_.data() + at_, 0, pad);
    at_ += pad;
    Publish(at_);
    return Status::Ok();
  }

  // Writes the end marker, which Room() always leaves space for.
  void Finish() {
    std::memset(out_.data() + at_, 0, 2 * kBlock);
    at_ += 2 * kBlock;
    out_.Resize(at_);
    planned_ = at_;
    Publish(at_, true);
  }

 private:
  static constexpr uint64_t kPiece = uint64_t{4} << 20;
  static constexpr uint64_t kSpan = uint64_t{1} << 20;

  static Status NoMemory() { return Status::Other("tar: out of memory"); }

  // Makes sure `n` bytes fit at the write position.
  bool Room(uint64_t n) {
    if (out_.capacity() - at_ >= n + 2 * kBlock) return true;
    Drop();
    return out_.Reserve(std::max<uint64_t>(at_ + n + 2 * kBlock, out_.capacity() * 3 / 2));
  }

  void Publish(uint64_t upto, bool all = false) {
    // The hasher is handed large spans: waking it for each small file costs more than hashing.
    if (trail_ && (all || upto - handed_ >= kSpan)) {
      trail_->Publish(upto);
      handed_ = upto;
    }
    // A file that grew since the walk makes the archive larger than planned.
    if (progress_)
      progress_({Phase::kPacking, static_cast<int64_t>(upto),
                 static_cast<int64_t>(std::max(upto, planned_))});
  }
  // Stops the trailing digest before bytes it may have seen change or the memory moves.
  void Drop() { trail_.reset(); }

  std::string prefix_;
  Buffer& out_;
  std::unique_ptr<TrailingSha256>& trail_;
  const ProgressFunc& progress_;
  uint64_t planned_;  // the archive's size as the walk predicts it
  uint64_t at_ = 0;
  uint64_t handed_ = 0;  // what the hasher was last handed
};

// The archive's size if every file holds what the walk saw, up to the first kStop item.
uint64_t PlannedSize(const std::vector<Item>& items) {
  uint64_t total = 2 * kBlock;
  for (const Item& item : items) {
    if (item.kind == Item::kStop) break;
    total += HeaderSize(item.name, item.size) + Padded(item.size);
  }
  return total;
}

// Packs `dir` into `out`; with `sha256` set, hashes it too, on a second thread right behind.
Status Pack(const std::string& dir, Buffer& out, std::string* sha256,
            const ProgressFunc& progress) {
  // The walk alone can take a while on a large tree; the phase starts with it.
  if (progress) progress({Phase::kPacking, 0, -1});
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, errno);
  // A file given as the folder would otherwise give an empty archive, silently.
  if (!S_ISDIR(st.st_mode)) return Status::Other(dir + " is not a folder");
  const std::string root = CleanPath(dir);
  std::vector<std::string> names;
  if (Status s = ListNames(root, names); !s.ok()) return s;
  std::vector<Item> items;
  Walk(root, "", names, items);

  const uint64_t planned = PlannedSize(items);
  if (!out.Reserve(planned)) return Status::Other("tar: out of memory");
  std::unique_ptr<TrailingSha256> trail;
  if (sha256) trail = std::make_unique<TrailingSha256>(out);
  if (progress) progress({Phase::kPacking, 0, static_cast<int64_t>(planned)});
  Packer packer(root == "/" ? "" : root, out, trail, progress, planned);
  for (const Item& item : items) {
    if (item.kind == Item::kStop) return item.err;
    if (Status s = item.kind == Item::kFolder ? packer.Folder(item) : packer.File(item); !s.ok())
      return s;
  }
  packer.Finish();
  if (sha256) *sha256 = trail ? trail->HexDigest() : Sha256Hex(out.view());
  return Status::Ok();
}

// ---- Reading ----
//
// Exactly what the output archive may hold: ustar headers (and the old-style ones before
// them), pax extended headers whose "path" and "size" records apply to the entry that follows,
// and GNU long names. Everything is read from memory with every length checked against what
// is left, so no header, however made, can lead outside the archive's bytes.

const char kTruncated[] = "Truncated tar archive";
const char kDamaged[] = "Damaged tar archive";

struct TarEntry {
  std::string name;
  char type = 0;             // '0' and '5' as the extraction needs them; others as written
  std::string_view content;  // the entry's content, as much of it as the archive holds
  bool cut = false;          // the archive ends inside the content
};

// A numeric header field: octal digits (blanks or NULs around them), or the base-256 form GNU
// tar uses for large values. Negative or unreadable values fail.
bool ParseNumber(std::string_view field, uint64_t& v) {
  v = 0;
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    if (static_cast<unsigned char>(field[0]) != 0x80) return false;  // negative or too long
    for (size_t i = 1; i < field.size(); i++) {
      if (v >> 55) return false;
      v = v << 8 | static_cast<unsigned char>(field[i]);
    }
    return true;
  }
  size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\0')) i++;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; i++) {
    if (v >> 60) return false;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); i++)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return true;
}

bool IsZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

std::string_view CString(std::string_view field) { return field.substr(0, field.find('\0')); }

// Applies the records of a pax extended header; false when they are malformed.
bool ParsePax(std::string_view records, std::optional<std::string>& path,
              std::optional<uint64_t>& size) {
  while (!records.empty()) {
    size_t sp = records.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 19) return false;
    uint64_t len = 0;
    for (char c : records.substr(0, sp)) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    if (len < sp + 4 || len > records.size() || records[len - 1] != '\n') return false;
    std::string_view kv = records.substr(sp + 1, len - sp - 2);
    records.remove_prefix(len);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      uint64_t v = 0;
      if (value.empty() || value.size() > 18) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      size = v;
    }
  }
  return true;
}

class TarReader {
 public:
  explicit TarReader(std::string_view data) : data_(data) {}

  // The next entry. Sets `end` at the end of the archive; fails with kTruncated or kDamaged.
  Status Next(TarEntry& e, bool& end) {
    end = false;
    std::optional<std::string> pax_path, long_name;
    std::optional<uint64_t> pax_size;
    for (;;) {
      if (at_ == data_.size()) {
        end = true;
        return Status::Ok();
      }
      if (at_ > data_.size() || data_.size() - at_ < kBlock) return Status::Other(kTruncated);
      const std::string_view h = data_.substr(at_, kBlock);
      if (IsZero(h)) {
        // The end marker: the archive ends here if the bytes do, or if a second zero block
        // follows; anything else after it is damage.
        std::string_view rest = data_.substr(at_ + kBlock);
        end = rest.empty() || (rest.size() >= kBlock && IsZero(rest.substr(0, kBlock)));
        if (end) return Status::Ok();
        return Status::Other(rest.size() < kBlock ? kTruncated : kDamaged);
      }
      uint64_t sum = 0, size = 0;
      if (!ParseNumber(h.substr(148, 8), sum) || !ChecksumMatches(h, sum) ||
          !ParseNumber(h.substr(124, 12), size))
        return Status::Other(kDamaged);
      const char type = h[156];
      const bool meta = type == 'x' || type == 'L' || type == 'g' || type == 'K';
      if (!meta && pax_size) size = *pax_size;
      const uint64_t start = at_ + kBlock, left = data_.size() - start;
      const bool cut = size > left;
      std::string_view content = data_.substr(start, cut ? left : size);
      at_ = cut ? data_.size() + 1 : start + Padded(size);
      if (meta) {
        if (cut) return Status::Other(kTruncated);
        if (type == 'x' && !ParsePax(content, pax_path, pax_size)) return Status::Other(kDamaged);
        if (type == 'L') long_name = std::string(CString(content));
        continue;  // 'g' and 'K' (a long link name) have nothing the extraction uses
      }
      if (pax_path) {
        e.name = std::move(*pax_path);
      } else if (long_name) {
        e.name = std::move(*long_name);
      } else {
        e.name = std::string(CString(h.substr(0, 100)));
        // The prefix field exists only in the POSIX form; GNU headers use those bytes otherwise.
        std::string_view prefix = CString(h.substr(345, 155));
        if (h.substr(257, 6) == std::string_view("ustar\0", 6) && !prefix.empty())
          e.name = std::string(prefix) + "/" + e.name;
      }
      e.type = type;
      if (type == '\0') e.type = !e.name.empty() && e.name.back() == '/' ? '5' : '0';
      e.content = content;
      e.cut = cut;
      return Status::Ok();
    }
  }

 private:
  // Either the unsigned sum or the signed one some old writers used.
  static bool ChecksumMatches(std::string_view h, uint64_t want) {
    if (want == Checksum(h.data())) return true;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < kBlock; i++)
      signed_sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(h[i]);
    return static_cast<int64_t>(want) == signed_sum;
  }

  std::string_view data_;
  uint64_t at_ = 0;
};

// ---- Extraction ----

bool use_openat2 = true;

// Folders and files below the target folder, opened without ever following a link: a link in
// the way, at any depth, stops the extraction with "Too many levels of symbolic links" naming
// it, so nothing outside the target changes, even when the target already holds links. Only
// the target folder itself is reached as the user named it, links included.
class Beneath {
 public:
  explicit Beneath(const std::string& dir) : dir_(dir) {}

  // Creates the folder `rel` ("/"-separated, clean, relative; "" is the target itself) with
  // every missing ancestor (0755), and sets `fd` to it, held until the next call.
  Status Folder(const std::string& rel, int& fd) {
    if (Status s = Root(); !s.ok()) return s;
    if (rel.empty()) {
      fd = root_.get();
      return Status::Ok();
    }
    if (rel != last_ || last_fd_.get() < 0) {
      last_fd_ = Fd();
      Fd opened = OpenExisting(rel);
      if (opened.get() < 0) {
        if (Status s = Walk(rel, opened); !s.ok()) return s;
      }
      last_ = rel;
      last_fd_ = std::move(opened);
    }
    fd = last_fd_.get();
    return Status::Ok();
  }

  // Creates the file `rel`, or truncates the one there, opened for reading and writing.
  Status File(const std::string& rel, Fd& out) {
    const size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    int at = -1;
    if (Status s = Folder(parent, at); !s.ok()) return s;
    const char* leaf = rel.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    out = Fd(openat(at, leaf, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.get() < 0) return PathError("open", Path(rel), errno);
    return Status::Ok();
  }

  std::string Path(std::string_view rel) const { return JoinPath(dir_, rel); }

 private:
  // The target folder, created with its missing ancestors when the first entry needs it.
  Status Root() {
    if (root_.get() >= 0) return Status::Ok();
    const std::string dir = dir_.empty() ? "." : dir_;
    if (Status s = MkdirAll(dir); !s.ok()) return s;
    root_ = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) return PathError("open", dir, errno);
    return Status::Ok();
  }

  // Creates `path` and every missing ancestor as folders (0755), following links as any
  // path the user names.
  static Status MkdirAll(const std::string& path) {
    std::vector<size_t> missing;  // lengths of the prefixes of `path` to create, longest first
    size_t len = path.size();
    for (;;) {
      const std::string p = path.substr(0, len);
      struct stat st;
      if (stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return PathError("mkdir", p, ENOTDIR);
        break;
      }
      missing.push_back(len);
      const size_t slash = path.rfind('/', len - 1);
      if (slash == std::string::npos || slash == 0) break;
      len = slash;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const std::string p = path.substr(0, *it);
      if (mkdir(p.c_str(), 0755) != 0) {
        const int err = errno;
        struct stat st;
        if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PathError("mkdir", p, err);
      }
    }
    return Status::Ok();
  }

  // The folder `rel` in one call when it exists and no link is on the way: openat2 resolving
  // beneath the target without links. Holds nothing otherwise (also where the kernel lacks the
  // call), and the walk then creates what is missing or names what is in the way.
  Fd OpenExisting(const std::string& rel) {
    if (!use_openat2 || !openat2_works_) return Fd();
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, root_.get(), rel.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) openat2_works_ = false;
    return Fd(static_cast<int>(fd));
  }

  // Opens `rel` step by step from the target, each step a folder opened without following a
  // link, creating the steps that are missing.
  Status Walk(const std::string& rel, Fd& out) {
    Fd cur;
    int at = root_.get();
    for (size_t begin = 0; begin < rel.size();) {
      size_t end = rel.find('/', begin);
      if (end == std::string::npos) end = rel.size();
      const std::string step = rel.substr(begin, end - begin);
      if (mkdirat(at, step.c_str(), 0755) != 0 && errno != EEXIST)
        return PathError("mkdir", Path(rel.substr(0, end)), errno);
      Fd next(openat(at, step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        int err = errno;
        // The kernel says "Not a directory" for a link here; say what is in the way.
        struct stat st;
        if (err == ENOTDIR && fstatat(at, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
          err = ELOOP;
        return PathError("mkdir", Path(rel.substr(0, end)), err);
      }
      cur = std::move(next);
      at = cur.get();
      begin = end + 1;
    }
    out = std::move(cur);
    return Status::Ok();
  }

  const std::string& dir_;
  Fd root_;
  bool openat2_works_ = true;
  std::string last_;  // the folder held open in `last_fd_`, for the files that follow in it
  Fd last_fd_;
};

// Writes one file's content straight from the archive's memory into `fd`, the file at `path`.
// With `progress` set, a large content goes out in pieces, each reported with `base` plus the
// bytes written so far.
Status WriteEntry(const TarEntry& e, Fd fd, const std::string& path, const ProgressFunc& progress,
                  Progress base) {
  // Small enough for a few reports a second even on a slow disk.
  constexpr size_t kReportPiece = size_t{8} << 20;
  Status copy;
  std::string_view left = e.content;
  while (!left.empty()) {
    size_t piece = left.size();
    if (progress) {
      progress({base.phase, base.done + static_cast<int64_t>(e.content.size() - left.size()),
                base.total});
      piece = std::min(piece, kReportPiece);
    }
    if (!(copy = WriteAll(fd.get(), left.substr(0, piece), path)).ok()) break;
    left.remove_prefix(piece);
  }
  if (copy.ok() && e.cut) copy = Status::Other(kTruncated);
  // A failed copy is reported rather than whatever closing then says.
  int closed = fd.Close();
  if (!copy.ok()) return copy;
  if (closed != 0) return PathError("close", path, errno);
  return Status::Ok();
}

// The entry's name as the target's relative path, or empty when the entry is to be skipped.
std::string SafeName(std::string_view name) {
  // A name with a NUL byte cannot be created as it stands.
  if (name.find('\0') != std::string_view::npos) return "";
  if (name.size() >= 2 && name.substr(0, 2) == "./") name.remove_prefix(2);
  std::string clean = CleanPath(name);
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0 || clean[0] == '/') return "";
  return clean;
}

}  // namespace

Status PackFolder(const std::string& dir, Buffer& archive, std::string& sha256,
                  const ProgressFunc& progress) {
  archive = Buffer();
  sha256.clear();
  Status s = Pack(dir, archive, &sha256, progress);
  if (!s.ok()) {
    archive = Buffer();
    sha256.clear();
  }
  return s;
}

Status PackFolder(const std::string& dir, std::string& archive) {
  std::string().swap(archive);
  Buffer out;
  if (Status s = Pack(dir, out, nullptr, nullptr); !s.ok()) return s;
  archive.assign(out.data(), out.size());
  return Status::Ok();
}

Status PackFolder(const std::string& dir, std::string& archive, std::string& sha256) {
  std::string().swap(archive);
  Buffer out;
  if (Status s = PackFolder(dir, out, sha256); !s.ok()) return s;
  archive.assign(out.data(), out.size());
  return Status::Ok();
}

void UseOpenat2ForTest(bool use) { use_openat2 = use; }

Status ExtractArchive(std::string_view data, const std::string& dir, const ProgressFunc& progress) {
  const auto total = static_cast<int64_t>(data.size());
  TarReader reader(data);
  Beneath target(dir);
  if (progress) progress({Phase::kUnpacking, 0, total});
  for (;;) {
    TarEntry e;
    bool end = false;
    if (Status s = reader.Next(e, end); !s.ok()) return s;
    if (end) {
      if (progress) progress({Phase::kUnpacking, total, total});
      return Status::Ok();
    }
    // How far into the archive this entry's content begins.
    const auto offset = static_cast<int64_t>(e.content.data() - data.data());
    if (progress) progress({Phase::kUnpacking, offset, total});
    // Only files and folders are created; every other kind is passed over.
    if (e.type != '0' && e.type != '5') continue;
    std::string name = SafeName(e.name);
    if (name.empty()) continue;
    const std::string path = target.Path(name);
    if (path.size() >= PATH_MAX) return PathError("open", path, ENAMETOOLONG);
    if (e.type == '5') {
      int fd = -1;
      if (Status s = target.Folder(name, fd); !s.ok()) return s;
      continue;
    }
    Fd fd;
    if (Status s = target.File(name, fd); !s.ok()) return s;
    if (Status s = WriteEntry(e, std::move(fd), path, progress, {Phase::kUnpacking, offset, total});
        !s.ok())
      return s;
  }
}

}  // namespace vesk
