#include "targets.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "file.h"
#include "options.h"
#include "run_log_reader.h"
#include "tar.h"
#include "temp_dir.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "vesk/time.h"

extern char** environ;

namespace vesk::fuzz {

namespace {

namespace fs = std::filesystem;

void AbortOnFailure(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}

FailureHandler g_on_failure = AbortOnFailure;
bool g_always_gnu_tar = false;

void Check(bool ok, const std::string& what) {
  if (!ok) g_on_failure(what);
}

// --- The JSON reader -------------------------------------------------------------------------

// Generic values, as log lines are read: whatever is read writes back, in both forms, as text
// that reads as the same value.
void JsonValue(std::string_view data) {
  for (bool stream : {false, true}) {
    json::Value v;
    if (!json::Unmarshal(data, v, {.stream = stream}).ok()) continue;
    std::string text;
    if (!json::Encode(v, text).ok()) continue;  // a number too large for a double has no JSON form
    for (bool indent : {false, true}) {
      if (indent) text = json::MarshalIndent(v);
      json::Value again;
      Status s = json::Unmarshal(text, again);
      Check(s.ok(), "written value does not read back: " + s.message() + ": " + text);
      Check(again == v, "value changed on its way through the writer: " + text);
    }
  }
}

// A record written and read again is written the same way: nothing of what the reader stored
// is lost or changed by the writer, even after kind errors.
template <class Record>
void RecordRoundTrip(const Record& r, json::ReadOptions options) {
  std::string once = json::Marshal(r);
  Record again;
  Status s = json::Unmarshal(once, again, options);
  Check(s.ok(), "written record does not read back: " + s.message() + ": " + once);
  Check(json::Marshal(again) == once, "record changed on its way through the writer: " + once);
}

// A run record, as every run reply is read.
void JsonRun(std::string_view data) {
  Run r;
  (void)json::Unmarshal(data, r);
  RecordRoundTrip(r, {});
}

// The function file: strict, one value from the start of the stream.
void JsonFunctionFile(std::string_view data) {
  NamedDefinition d;
  if (!json::Unmarshal(data, d, {.strict = true, .stream = true}).ok()) return;
  RecordRoundTrip(d, {.strict = true});
}

// --- Log parts -------------------------------------------------------------------------------

void LogPart(std::string_view data) {
  std::vector<LogEvent> events;
  ParseLogPart(data, events);
  size_t lines = static_cast<size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  Check(events.size() <= lines, "more events than lines");
  for (const LogEvent& e : events) {
    if (e.Fields) {
      Check(!e.Fields->contains("kind") && !e.Fields->contains("at"), "kind or at left in fields");
    }
    if (!e.At.IsZero()) {
      std::optional<Time> t = ParseRFC3339(FormatRFC3339(e.At));
      Check(t && *t == e.At, "event time does not survive formatting");
    }
  }
}

// --- Times -----------------------------------------------------------------------------------

// Formatting a parsed time and parsing it again gives the same instant and offset, and the
// formatted text is a fixed point.
void Rfc3339(std::string_view data) {
  std::optional<Time> t = ParseRFC3339(data);
  if (!t) return;
  std::string text = FormatRFC3339(*t);
  std::optional<Time> again = ParseRFC3339(text);
  Check(again.has_value(), "formatted time does not parse: " + text);
  if (!again) return;
  Check(*again == *t, "time changed on its way through the writer: " + text);
  Check(FormatRFC3339(*again) == text, "formatting is not stable: " + text);
  Check(FormatDateTime(*t).size() >= 19 && FormatClock(*t).size() == 8, "odd date or clock");
}

// --- The option parser -----------------------------------------------------------------------

// The fuzzer's bytes are the words of a command line, split at NUL bytes, parsed by a set that
// declares the option kinds of `vesk run`. Every failure is one of the parser's reports, and
// the integer reader agrees with the standard library on plain decimal and hexadecimal words.
void Options(std::string_view data) {
  std::vector<std::string> args;
  for (size_t start = 0; args.size() < 32;) {
    size_t end = data.find('\0', start);
    args.emplace_back(data.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string prompt, in;
  int64_t version = 0;
  bool detach = false;
  cli::OptionSet set("run");
  set.String(&prompt, "prompt", "", "the agent's first message");
  set.String(&prompt, "p", "", "the agent's first message");
  set.String(&in, "in", "", "the input folder");
  set.Int(&version, "version", 0, "the version");
  set.Bool(&detach, "detach", false, "print the run's id and return");
  if (Status s = set.Parse(args); !s.ok()) {
    static constexpr std::string_view kReports[] = {
        "bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
        "invalid value ",    "invalid boolean value ",           "flag: help requested"};
    Check(std::any_of(std::begin(kReports), std::end(kReports),
                      [&](std::string_view r) { return s.message().starts_with(r); }),
          "unknown report: " + s.message());
  }

  for (const std::string& word : args) {
    std::string_view w = word;
    bool negative = !w.empty() && w[0] == '-';
    if (!w.empty() && (w[0] == '-' || w[0] == '+')) w.remove_prefix(1);
    int base = 10;
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
      base = 16;
      w.remove_prefix(2);
    } else if (w.size() > 1 && w[0] == '0') {
      continue;  // octal, or a stray leading zero
    }
    if (w.empty() || w.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos ||
        (base == 10 && w.find_first_not_of("0123456789") != std::string_view::npos))
      continue;
    std::string digits = (negative ? "-" : "") + std::string(w);
    int64_t want = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want, base);
    int64_t got = 0;
    std::string_view err = cli::ParseInt64(word, &got);
    if (ec == std::errc::result_out_of_range) {
      Check(err == "value out of range", "out of range not reported: " + word);
    } else {
      Check(err.empty() && got == want, "integer read wrongly: " + word);
    }
  }
}

// --- Tar -------------------------------------------------------------------------------------

// A folder of the process's own, removed with everything in it when the process ends.
const std::string& ScratchDir() {
  static test::TempDir scratch;
  return scratch.path();
}

struct Entry {
  bool dir = false;
  std::string content;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Tree = std::map<std::string, Entry>;

// The whole file, or "" when it cannot be read (the comparison then shows the difference).
std::string Contents(const fs::path& p) {
  std::string data;
  (void)ReadFile(p, data);
  return data;
}

// Everything below `dir` by relative name. Anything but a folder or a regular file fails.
Tree Walk(const fs::path& dir) {
  Tree tree;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return tree;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().string().substr(dir.string().size() + 1);
    fs::file_status st = it->symlink_status();
    Check(fs::is_directory(st) || fs::is_regular_file(st), "neither folder nor file: " + rel);
    tree[rel] = fs::is_directory(st) ? Entry{true, ""} : Entry{false, Contents(it->path())};
  }
  return tree;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
    names.push_back(it->path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// An untrusted archive unpacked into a fresh folder: nothing appears beside it, and only
// folders and regular files appear in it.
void TarExtract(std::string_view data) {
  const std::string base = ScratchDir() + "/extract", out = base + "/out";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(out, ec);
  (void)ExtractArchive(data, out + "/target");
  Check(Names(base) == std::vector<std::string>{"out"}, "written beside the out folder");
  std::vector<std::string> beside = Names(out);
  Check(beside.empty() || beside == std::vector<std::string>{"target"},
        "written beside the target folder");
  (void)Walk(out + "/target");
  fs::remove_all(base, ec);
}

// Reads the fuzzer's bytes one at a time; zeros once they run out.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  uint8_t Next() {
    if (data_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return b;
  }

 private:
  std::string_view data_;
};

// Names mix ASCII with two- and three-byte characters (carried by pax records) and reach
// lengths that need the ustar prefix field or a pax record.
std::string Name(Bytes& in) {
  static constexpr std::string_view kPieces[] = {
      "a", "b", "z", "A", "Q", "0", "9", ".", "-", "_", " ", "\xc3\xa9", "\xe6\x97\xa5", "~", "+"};
  uint8_t shape = in.Next();
  size_t length = shape & 0x80 ? 60 + (shape & 0x7f) : 1 + shape % 12;
  std::string name;
  for (size_t i = 0; i < length; i++) {
    std::string_view piece = kPieces[in.Next() % std::size(kPieces)];
    if (name.size() + piece.size() > 255) break;
    name += piece;
  }
  return name;
}

// The order in which the writer walks: depth first, each folder's names in byte order.
bool WalkOrder(const std::string& a, const std::string& b) {
  auto steps = [](const std::string& s) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      size_t slash = s.find('/', start);
      parts.push_back(std::string_view(s).substr(start, slash - start));
      if (slash == std::string::npos) return parts;
      start = slash + 1;
    }
  };
  return steps(a) < steps(b);
}

int Spawn(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out->append(buf, n);
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveGnuTar() {
  static const bool have = [] {
    std::string out;
    return Spawn({"tar", "--version"}, &out) == 0 && out.find("GNU tar") != std::string::npos;
  }();
  return have;
}

void ReadWithGnuTar(const std::string& archive, const Tree& model, const std::string& base);

// A tree made from the fuzzer's bytes is packed, and read back by our own reader and by GNU tar:
// both see the same names, kinds and bytes, and GNU tar lists the entries in walk order.
void TarPack(std::string_view data) {
  Bytes in(data);
  Tree model;
  std::vector<std::string> folders = {""};
  while (!in.empty() && model.size() < 24) {
    uint8_t op = in.Next();
    const std::string parent = folders[in.Next() % folders.size()];
    std::string name = Name(in);
    if (name == "." || name == "..") continue;
    std::string rel = parent.empty() ? name : parent + "/" + name;
    if (rel.size() > 1500 || model.contains(rel)) continue;
    if (op & 1) {
      folders.push_back(rel);
      model[rel] = Entry{true, ""};
      continue;
    }
    size_t length = (op >> 1) * 37 % 1500;
    if (op & 0x80) length += 512 - length % 512;  // block-sized contents too
    std::string content(length, '\0');
    uint8_t seed = in.Next();
    for (size_t i = 0; i < length; i++) content[i] = static_cast<char>(seed + i * 131 % 251);
    model[rel] = Entry{false, std::move(content)};
  }

  const std::string base = ScratchDir() + "/pack", tree = base + "/tree", back = base + "/back";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(tree, ec);
  for (const auto& [rel, entry] : model) {  // parents sort before their children
    if (entry.dir) {
      fs::create_directory(tree + "/" + rel, ec);
    } else {
      std::ofstream(tree + "/" + rel, std::ios::binary) << entry.content;
    }
  }
  Check(Walk(tree) == model, "the tree could not be made");

  std::string archive;
  Status s = PackFolder(tree, archive);
  Check(s.ok(), "packing failed: " + s.message());
  Check(archive.size() % 512 == 0 && archive.size() >= 1024, "archive not in whole blocks");
  s = ExtractArchive(archive, back);
  Check(s.ok(), "our reader failed: " + s.message());
  Check(Walk(back) == model, "our reader read back another tree");
  fs::remove_all(back, ec);

  static unsigned calls = 0;
  if (HaveGnuTar() && (g_always_gnu_tar || calls++ % 16 == 0)) ReadWithGnuTar(archive, model, base);
  fs::remove_all(base, ec);
}

// GNU tar lists the archive's entries in walk order and unpacks the same tree.
void ReadWithGnuTar(const std::string& archive, const Tree& model, const std::string& base) {
  const std::string file = base + "/archive.tar", back = base + "/gnu";
  std::error_code ec;
  std::ofstream(file, std::ios::binary) << archive;
  std::string listing;
  Check(Spawn({"tar", "--quoting-style=literal", "-tf", file}, &listing) == 0,
        "GNU tar cannot list the archive");
  std::vector<std::string> want;
  for (const auto& [rel, entry] : model) want.push_back(entry.dir ? rel + "/" : rel);
  std::sort(want.begin(), want.end(), WalkOrder);
  std::string expected;
  for (const std::string& n : want) expected += n + "\n";
  Check(listing == expected, "GNU tar lists other names:\n" + listing + "instead of\n" + expected);
  fs::create_directory(back, ec);
  std::string ignored;
  Check(Spawn({"tar", "-xf", file, "-C", back}, &ignored) == 0, "GNU tar cannot unpack it");
  Check(Walk(back) == model, "GNU tar read back another tree");
}

constexpr Target kTargets[] = {
    {"json_value", JsonValue},   {"json_run", JsonRun}, {"json_function_file", JsonFunctionFile},
    {"log_part", LogPart},       {"rfc3339", Rfc3339},  {"options", Options},
    {"tar_extract", TarExtract}, {"tar_pack", TarPack},
};

}  // namespace

std::span<const Target> Targets() { return kTargets; }

const Target* FindTarget(std::string_view name) {
  for (const Target& t : kTargets)
    if (t.name == name) return &t;
  return nullptr;
}

void SetFailureHandler(FailureHandler handler) {
  g_on_failure = handler ? handler : AbortOnFailure;
}

void SetAlwaysUseGnuTar(bool always) { g_always_gnu_tar = always; }

}  // namespace vesk::fuzz
