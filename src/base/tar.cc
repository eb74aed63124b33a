#include "tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "digest.h"
#include "paths.h"

namespace vesk {
namespace {

// libarchive converts names between the character-type locale and UTF-8; in the C locale its
// pax writer marks non-ASCII names as binary. Every archive here is written and read with a
// UTF-8 locale on the calling thread, restored afterwards.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = [] {
      for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(0))) return l;
      }
      return locale_t(0);
    }();
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_ = locale_t(0);
};

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, WriterFree>;
using Reader = std::unique_ptr<archive, ReaderFree>;
using Entry = std::unique_ptr<archive_entry, EntryFree>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and returns close's result.
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

Status ArchiveError(archive* a) {
  const char* m = archive_error_string(a);
  return Status::Other(m ? m : "tar: unknown error");
}

// ---- Packing ----

struct Item {
  std::string name;  // relative "/"-name; folders end with "/"
  bool dir = false;
  int64_t size = 0;
};

// Lists everything below `path` (whose own relative name is `rel`) in walk order.
Status Walk(const std::string& path, const std::string& rel, std::vector<Item>& items) {
  std::vector<std::string> names;
  {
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
  }
  // std::string compares as unsigned bytes.
  std::sort(names.begin(), names.end());
  const std::string prefix = path == "/" ? "" : path;
  for (const std::string& name : names) {
    std::string full = prefix + "/" + name;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return PathError("lstat", full, errno);
    if (S_ISDIR(st.st_mode)) {
      items.push_back({r + "/", true, 0});
      if (Status s = Walk(full, r, items)) return s;
    } else if (S_ISREG(st.st_mode)) {
      items.push_back({std::move(r), false, st.st_size});
    } else {
      return Status::Other(r + " is not a regular file or folder");
    }
  }
  return Status::Ok();
}

// Where the writer's bytes go: counted only while the archive is being measured, then appended
// to the output, whose capacity was reserved at the measured size and must not be exceeded.
// Each header block is put into its canonical form once it is whole (see CanonicalHeader), and
// the digest follows behind, over finished bytes only.
struct Sink {
  std::string* out = nullptr;
  Sha256* hash = nullptr;
  uint64_t count = 0;
  uint64_t next_header = 0;  // where the next header block starts in *out
  uint64_t hashed = 0;       // how much of *out the digest has seen
  int64_t entry_size = 0;    // content size of the entry whose headers are being written
};

uint64_t Padded(int64_t size) { return (static_cast<uint64_t>(size) + 511) / 512 * 512; }

// libarchive ends numeric fields with a blank (and sometimes no NUL). Rewrite each one as
// zero-padded octal digits followed by a NUL, and the checksum as six digits, a NUL and a blank,
// the form most tar writers use. A field that is not plain octal is left as it is.
void CanonicalHeader(char* h) {
  static constexpr struct {
    size_t at, width;
  } kFields[] = {{100, 8}, {108, 8}, {116, 8}, {124, 12}, {136, 12}, {329, 8}, {337, 8}};
  for (const auto& f : kFields) {
    uint64_t v = 0;
    size_t i = 0;
    while (i < f.width && h[f.at + i] >= '0' && h[f.at + i] <= '7')
      v = v * 8 + static_cast<uint64_t>(h[f.at + i++] - '0');
    bool plain = i > 0;
    for (; i < f.width; i++) plain = plain && (h[f.at + i] == ' ' || h[f.at + i] == '\0');
    if (!plain) continue;
    for (size_t k = f.width - 1; k-- > 0; v >>= 3) h[f.at + k] = static_cast<char>('0' + (v & 7));
    h[f.at + f.width - 1] = '\0';
  }
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) sum += static_cast<unsigned char>(h[i]);
  for (size_t k = 6; k-- > 0; sum >>= 3) h[148 + k] = static_cast<char>('0' + (sum & 7));
  h[154] = '\0';
}

void Settle(Sink& sink) {
  std::string& out = *sink.out;
  while (sink.next_header + 512 <= out.size()) {
    char* h = out.data() + sink.next_header;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
      sink.next_header = UINT64_MAX;  // the end marker: no headers follow
      break;
    }
    const char type = h[156];
    uint64_t content = 0;
    if (type == 'x' || type == 'g') {
      for (size_t i = 124; i < 136 && h[i] >= '0' && h[i] <= '7'; i++)
        content = content * 8 + static_cast<uint64_t>(h[i] - '0');
      content = (content + 511) / 512 * 512;
    } else if (type != '5') {
      content = Padded(sink.entry_size);
    }
    CanonicalHeader(h);
    sink.next_header += 512 + content;
  }
  if (sink.hash) {
    uint64_t upto = std::min<uint64_t>(out.size(), sink.next_header);
    if (upto > sink.hashed) {
      sink.hash->Update({out.data() + sink.hashed, static_cast<size_t>(upto - sink.hashed)});
      sink.hashed = upto;
    }
  }
}

la_ssize_t SinkWrite(archive* a, void* client, const void* buf, size_t n) {
  auto* sink = static_cast<Sink*>(client);
  sink->count += n;
  if (!sink->out) return static_cast<la_ssize_t>(n);
  if (sink->out->size() + n > sink->out->capacity()) {
    archive_set_error(a, EOVERFLOW, "tar: the archive outgrew its measured size");
    return -1;
  }
  sink->out->append(static_cast<const char*>(buf), n);
  Settle(*sink);
  return static_cast<la_ssize_t>(n);
}

// A restricted pax writer (plain ustar unless a name or size needs a pax record), unblocked so
// that nothing pads the archive beyond its end marker.
Status OpenWriter(Sink& sink, Writer& w) {
  w.reset(archive_write_new());
  if (!w) return Status::Other("tar: out of memory");
  if (archive_write_set_format_pax_restricted(w.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w.get(), 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w.get(), 1) != ARCHIVE_OK ||
      archive_write_open2(w.get(), &sink, nullptr, SinkWrite, nullptr, nullptr) != ARCHIVE_OK)
    return ArchiveError(w.get());
  return Status::Ok();
}

// Files of 8 GiB or more carry a pax "size" record, so only their headers depend on the size.
constexpr int64_t kUstarMaxSize = (int64_t{1} << 33) - 1;

Status WriteHeader(archive* a, archive_entry* e, const Item& item, int64_t size) {
  archive_entry_clear(e);
  archive_entry_copy_pathname(e, item.name.c_str());
  archive_entry_set_filetype(e, item.dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e, item.dir ? 0755 : 0644);
  archive_entry_set_size(e, size);
  // An mtime that is unset would make the writer add a pax header.
  archive_entry_set_mtime(e, 0, 0);
  // A warning means a name that is not valid UTF-8, carried as binary: still a good archive.
  if (archive_write_header(a, e) < ARCHIVE_WARN) return ArchiveError(a);
  return Status::Ok();
}

// The exact size of the archive, by writing every header to a counting sink.
Status Measure(const std::vector<Item>& items, archive_entry* e, uint64_t& total) {
  Sink sink;
  Writer w;
  if (Status s = OpenWriter(sink, w)) return s;
  uint64_t content = 0;
  for (const Item& item : items) {
    // Small files are measured with size 0 so the writer pads nothing; their content is added
    // here instead.
    const bool big = item.size > kUstarMaxSize;
    if (Status s = WriteHeader(w.get(), e, item, big ? item.size : 0)) return s;
    if (!big) content += Padded(item.size);
  }
  if (archive_write_close(w.get()) != ARCHIVE_OK) return ArchiveError(w.get());
  total = sink.count + content;
  return Status::Ok();
}

Status CopyFile(archive* a, const std::string& path, const Item& item, std::vector<char>& buf) {
  const auto changed = [&] { return Status::Other(item.name + " changed while it was packed"); };
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return PathError("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != item.size) return changed();
  int64_t left = item.size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    ssize_t n = read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) return changed();
    if (archive_write_data(a, buf.data(), n) != n) return ArchiveError(a);
    left -= n;
  }
  char extra;
  ssize_t n;
  while ((n = read(fd.get(), &extra, 1)) < 0 && errno == EINTR) {
  }
  if (n > 0) return changed();
  return Status::Ok();
}

Status Pack(const std::string& dir, std::string& out, Sha256* hash) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, errno);
  // A file given as the folder would otherwise give an empty archive, silently.
  if (!S_ISDIR(st.st_mode)) return Status::Other(dir + " is not a folder");
  std::string root = CleanPath(dir);

  std::vector<Item> items;
  if (Status s = Walk(root, "", items)) return s;

  Utf8Locale locale;
  Entry e(archive_entry_new());
  if (!e) return Status::Other("tar: out of memory");
  uint64_t total = 0;
  if (Status s = Measure(items, e.get(), total)) return s;

  out.reserve(total);
  Sink sink{&out, hash};
  Writer w;
  if (Status s = OpenWriter(sink, w)) return s;
  int64_t largest = 0;
  for (const Item& item : items) largest = std::max(largest, item.size);
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(largest, 1 << 20)));
  const std::string prefix = root == "/" ? "" : root;
  for (const Item& item : items) {
    sink.entry_size = item.dir ? 0 : item.size;
    if (Status s = WriteHeader(w.get(), e.get(), item, item.size)) return s;
    if (item.dir || item.size == 0) continue;
    if (Status s = CopyFile(w.get(), prefix + "/" + item.name, item, buf)) return s;
  }
  if (archive_write_close(w.get()) != ARCHIVE_OK) return ArchiveError(w.get());
  if (out.size() != total) return Status::Other("tar: the archive differs from its measured size");
  if (hash && sink.hashed != out.size()) return Status::Other("tar: the archive's end is missing");
  return Status::Ok();
}

// ---- Extraction ----

// Creates `path` and every missing ancestor as folders (0755). `made` remembers folders known
// to exist; nothing in an archive can turn one of them into something else, because
// extraction never creates links and never removes anything.
Status MkdirAll(const std::string& path, std::unordered_set<std::string>& made) {
  if (made.count(path)) return Status::Ok();
  // Find the nearest ancestor that exists, then create the rest downwards. Iterative, since
  // an archive's names may be arbitrarily deep.
  std::vector<size_t> missing;  // lengths of the prefixes of `path` to create, longest first
  size_t len = path.size();
  for (;;) {
    std::string p = path.substr(0, len);
    if (made.count(p)) break;
    struct stat st;
    if (stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", p, ENOTDIR);
      made.insert(std::move(p));
      break;
    }
    missing.push_back(len);
    size_t slash = path.rfind('/', len - 1);
    if (slash == std::string::npos || slash == 0) break;
    len = slash;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string p = path.substr(0, *it);
    if (mkdir(p.c_str(), 0755) != 0) {
      int err = errno;
      struct stat st;
      if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PathError("mkdir", p, err);
    }
    made.insert(std::move(p));
  }
  return Status::Ok();
}

Status WriteEntry(archive* a, const std::string& path) {
  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return PathError("open", path, errno);
  Status copy;
  for (;;) {
    const void* buf;
    size_t n;
    la_int64_t offset;
    int r = archive_read_data_block(a, &buf, &n, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      copy = ArchiveError(a);
      break;
    }
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      ssize_t w = write(fd.get(), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy = PathError("write", path, errno);
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    if (copy) break;
  }
  // A failed copy is reported rather than whatever closing then says.
  int closed = fd.Close();
  if (copy) return copy;
  if (closed != 0) return PathError("close", path, errno);
  return Status::Ok();
}

bool IsZeroBlock(std::string_view block) {
  return block.size() == 512 &&
         std::all_of(block.begin(), block.end(), [](char c) { return c == 0; });
}

// libarchive stops at the first zero block. The archive ends there only if the bytes end with
// it or the next block is zero as well; anything else after it is damage.
Status CheckEnd(archive* a, std::string_view data) {
  const int64_t at = archive_read_header_position(a);
  if (at < 0 || static_cast<uint64_t>(at) >= data.size()) return Status::Ok();
  std::string_view rest = data.substr(static_cast<size_t>(at));
  if (!IsZeroBlock(rest.substr(0, 512))) return Status::Ok();
  rest.remove_prefix(512);
  if (rest.empty() || IsZeroBlock(rest.substr(0, 512))) return Status::Ok();
  if (rest.size() < 512) return Status::Other("Truncated tar archive");
  return Status::Other("Damaged tar archive");
}

// The type flag of the ustar header that describes the entry whose first block starts at `at`,
// past any pax and GNU long-name blocks ahead of it; -1 when the bytes do not say. libarchive
// takes a contiguous file ("7") and vendor types for regular files, and GNU dump folders ("D")
// for folders; only the raw header tells them apart.
int RawTypeFlag(std::string_view data, int64_t at) {
  for (int hops = 0; at >= 0 && hops < 16; hops++) {
    if (static_cast<uint64_t>(at) + 512 > data.size()) return -1;
    std::string_view h = data.substr(static_cast<size_t>(at), 512);
    char type = h[156];
    if (type != 'x' && type != 'g' && type != 'L' && type != 'K')
      return static_cast<unsigned char>(type);
    uint64_t size = 0;
    for (char c : h.substr(124, 12)) {
      if (c < '0' || c > '7') break;
      size = size * 8 + static_cast<uint64_t>(c - '0');
    }
    if (size > data.size()) return -1;
    at += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
  }
  return -1;
}

// The entry's name as the target's relative path, or empty when the entry is to be skipped.
std::string SafeName(const char* raw) {
  if (!raw) return "";
  std::string_view name(raw);
  if (name.size() >= 2 && name.substr(0, 2) == "./") name.remove_prefix(2);
  std::string clean = CleanPath(name);
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0 || clean[0] == '/') return "";
  return clean;
}

}  // namespace

Status PackFolder(const std::string& dir, std::string& archive) {
  std::string().swap(archive);
  Status s = Pack(dir, archive, nullptr);
  if (s) std::string().swap(archive);
  return s;
}

Status PackFolder(const std::string& dir, std::string& archive, std::string& sha256) {
  std::string().swap(archive);
  sha256.clear();
  Sha256 hash;
  Status s = Pack(dir, archive, &hash);
  if (s) {
    std::string().swap(archive);
    return s;
  }
  sha256 = hash.HexDigest();
  return s;
}

Status ExtractArchive(std::string_view data, const std::string& dir) {
  // No bytes at all is an archive without entries.
  if (data.empty()) return Status::Ok();
  Utf8Locale locale;
  Reader r(archive_read_new());
  if (!r) return Status::Other("tar: out of memory");
  if (archive_read_support_format_tar(r.get()) != ARCHIVE_OK ||
      archive_read_open_memory(r.get(), data.data(), data.size()) != ARCHIVE_OK)
    return ArchiveError(r.get());
  std::unordered_set<std::string> made;
  for (;;) {
    archive_entry* e;
    int rc = archive_read_next_header(r.get(), &e);
    if (rc == ARCHIVE_EOF) return CheckEnd(r.get(), data);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(r.get());
    // The name the reader finally reports, after pax records and GNU long names.
    std::string name = SafeName(archive_entry_pathname(e));
    if (name.empty()) continue;
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) || archive_entry_sparse_count(e) > 0) continue;
    if (type != AE_IFDIR && type != AE_IFREG) continue;
    // Only "0", "5" and the old-style NUL (a file, or a folder when its name ends with "/")
    // are extracted; every other type flag is passed over.
    const int flag = RawTypeFlag(data, archive_read_header_position(r.get()));
    if (flag != -1 && flag != '0' && flag != '5' && flag != '\0') continue;
    std::string target = JoinPath(dir, name);
    if (target.size() >= PATH_MAX) return PathError("open", target, ENAMETOOLONG);
    if (type == AE_IFDIR) {
      if (Status s = MkdirAll(target, made)) return s;
      continue;
    }
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (Status s = MkdirAll(target.substr(0, slash), made)) return s;
    }
    if (Status s = WriteEntry(r.get(), target)) return s;
  }
}

}  // namespace vesk
