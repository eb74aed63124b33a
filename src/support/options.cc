/*
 * Reads command words into variables that the caller owns. Declaring an option stores its default
 * at once and records a pointer to the variable; Parse then walks the words, looks up each name
 * and writes through that pointer, with ParseInt64 and ParseBool converting the texts. Bad input
 * ends in Fail, which prints the report and returns the bare message. Options have to be declared
 * before Parse, and values stored before an error stay stored.
 */
#include "options.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "output.h"
#include "text.h"

namespace vesk::cli {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The base prefix counts as a digit, so "0x_1" passes while "_1" does not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// An unsigned magnitude with base detection; stops at the first overflow.
std::string_view ParseMagnitude(std::string_view s, uint64_t* out) {
  if (s.empty()) return kParseError;
  std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" also comes here: nothing is left to read and n stays 0. "0x" without digits
      // fails, as x is no octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits. For base 10 it is 1844674407370955162,
  // and ten times that is 5 above kMax.
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = unsigned(Lower(c) - 'a' + 10);
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    uint64_t n1 = n + d;
    // The product fits, but adding the digit may wrap, which shows as a smaller sum.
    if (n1 < n) return kRangeError;
    n = n1;
  }
  // Placement is checked last, on the text with its prefix, so a range error wins over a misplaced
  // underscore.
  if (underscores && !UnderscoresOK(whole)) return kParseError;
  *out = n;
  return {};
}

}  // namespace

std::string_view ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return kParseError;
  bool neg = false;
  std::string_view digits = s;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  uint64_t u = 0;
  if (std::string_view err = ParseMagnitude(digits, &u); !err.empty()) return err;
  // The negative side reaches one further: 2^63 is refused as a positive number but accepted after
  // "-", where 0 - u wraps to the same bits and converts to the lowest int64_t.
  constexpr uint64_t kCutoff = uint64_t(1) << 63;
  if (!neg && u >= kCutoff) return kRangeError;
  if (neg && u > kCutoff) return kRangeError;
  *out = neg ? int64_t(0 - u) : int64_t(u);
  return {};
}

// The match is exact, so "tRUE" is refused, and *out is left as it was when nothing matches.
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return *out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return *out = false, true;
  return false;
}

void OptionSet::String(std::string* dst, std::string name, std::string def, std::string help) {
  *dst = def;
  // def is moved only now, after its copy went to *dst; the listing needs it later.
  Option o{std::move(name), Kind::kString, std::move(help), std::move(def)};
  o.str = dst;
  options_.push_back(std::move(o));
}

void OptionSet::Int(int64_t* dst, std::string name, int64_t def, std::string help) {
  *dst = def;
  Option o{std::move(name), Kind::kInt, std::move(help), ""};
  o.num = dst;
  options_.push_back(std::move(o));
}

void OptionSet::Bool(bool* dst, std::string name, bool def, std::string help) {
  *dst = def;
  Option o{std::move(name), Kind::kBool, std::move(help), ""};
  o.flag = dst;
  options_.push_back(std::move(o));
}

const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  // When a name is declared twice, the first declaration is the one found.
  for (const Option& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

std::string OptionSet::Listing() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (o->kind == Kind::kString) out += " string";
    if (o->kind == Kind::kInt) out += " int";
    out += "\n    \t" + o->help;
    if (o->kind == Kind::kString && !o->def.empty()) out += " (default " + Quote(o->def) + ")";
    out += "\n";
  }
  return out;
}

Status OptionSet::Fail(std::string message) const {
  PrintErr(prefix_ + message + "\n" + (usage_ ? *usage_ : Listing()));
  return Status::Other(std::move(message));
}

Status OptionSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  stopped_at_.clear();
  // Parsing stops at args[at]; the rest begins at args[at] or, past "--", right after it.
  auto stop = [&](size_t at, size_t first) {
    stopped_at_ = args[at];
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
    return Status();
  };
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    // An empty word and a lone "-" count as plain words and stop the parse.
    if (arg.size() < 2 || arg[0] != '-') return stop(i, i);
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return stop(i, i + 1);  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Fail("bad flag syntax: " + std::string(arg));

    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-a=b=c" gives the value "b=c", and "-a=" gives an empty value
    // that still counts as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    const Option* o = Find(name);
    if (!o) {
      // Help is looked for only after Find, so a declared option named h or help takes precedence.
      if (name == "help" || name == "h") {
        PrintErr(usage_ ? *usage_ : Listing());
        return Status::Other("flag: help requested");
      }
      return Fail("flag provided but not defined: -" + std::string(name));
    }

    if (o->kind == Kind::kBool) {
      // A switch does not take the next word: in "-v false" the switch becomes true and the parse
      // stops at "false".
      if (!hasValue) {
        *o->flag = true;
      } else if (!ParseBool(value, o->flag)) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                    ": parse error");
      }
      continue;
    }

    // The next word is taken whatever it looks like, so "-n -5" gives -5, and a "--" here is a
    // value, not the end of the options.
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) return Fail("flag needs an argument: -" + std::string(name));
    if (o->kind == Kind::kString) {
      *o->str = std::string(value);
      continue;
    }
    int64_t n = 0;
    if (std::string_view err = ParseInt64(value, &n); !err.empty())
      return Fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                  std::string(err));
    *o->num = n;
  }
  return Status();
}

}  // namespace vesk::cli
