// The reading half of the JSON form: the token list that record reading walks, the direct
// builder of generic values, and the readers of the field kinds that need no template.
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json_internal.h"
#include "vesk/json.h"

namespace vesk::json::detail {

// Fills a document's token list from parser events.
class TapeBuilder {
 public:
  explicit TapeBuilder(Document& d) : d_(d) {}

  void Null(size_t b, size_t e) { Scalar(Tok::kNull, b, e); }
  void Bool(bool v, size_t b, size_t e) { Scalar(v ? Tok::kTrue : Tok::kFalse, b, e); }
  void Number(size_t b, size_t e) { Scalar(Tok::kNumber, b, e); }
  // Unescaped texts go straight into the document's own buffer.
  std::string& Buffer(bool) { return d_.strings_; }
  void String(std::string_view text, bool in_buffer, size_t b, size_t e) {
    Text(Tok::kString, text, in_buffer, b, e);
  }
  void Key(std::string_view text, bool in_buffer, size_t b, size_t e) {
    Text(Tok::kKey, text, in_buffer, b, e);
  }
  void StartObject(size_t b) { Open(Tok::kObject, b); }
  void StartArray(size_t b) { Open(Tok::kArray, b); }
  void EndObject(size_t e) { Close(e); }
  void EndArray(size_t e) { Close(e); }

 private:
  uint32_t Next() const { return static_cast<uint32_t>(d_.tokens_.size() + 1); }

  void Scalar(Tok kind, size_t b, size_t e) {
    d_.tokens_.push_back(
        Token{kind, false, Next(), static_cast<uint32_t>(b), static_cast<uint32_t>(e), 0, 0});
  }

  void Text(Tok kind, std::string_view text, bool in_buffer, size_t b, size_t e) {
    const char* origin = in_buffer ? d_.strings_.data() : d_.source_.data();
    const auto offset = static_cast<uint32_t>(text.data() - origin);
    d_.tokens_.push_back(Token{kind, in_buffer, Next(), static_cast<uint32_t>(b),
                               static_cast<uint32_t>(e), offset,
                               static_cast<uint32_t>(text.size())});
  }

  void Open(Tok kind, size_t b) {
    open_.push_back(static_cast<uint32_t>(d_.tokens_.size()));
    d_.tokens_.push_back(Token{kind, false, 0, static_cast<uint32_t>(b), 0, 0, 0});
  }

  void Close(size_t e) {
    const uint32_t open = open_.back();
    open_.pop_back();
    d_.tokens_.push_back(
        Token{Tok::kEnd, false, Next(), static_cast<uint32_t>(e), static_cast<uint32_t>(e), 0, 0});
    Token& t = d_.tokens_[open];
    t.end = static_cast<uint32_t>(e);
    t.next = static_cast<uint32_t>(d_.tokens_.size());
  }

  Document& d_;
  std::vector<uint32_t> open_;
};

Status Document::Parse(std::string_view text, bool stream) {
  tokens_.clear();
  strings_.clear();
  if (text.size() >= std::numeric_limits<uint32_t>::max()) {
    return Status::Other("json: document too large");
  }
  source_ = text;
  TapeBuilder b(*this);
  Parser<TapeBuilder> p(text, stream, b);
  Status s = p.Run();
  if (s) {
    tokens_.clear();
    strings_.clear();
  }
  return s;
}

namespace {

// Parses a JSON number (syntax already checked) as a float. Values too small for a float read
// as zero; false for values too large.
bool ParseDouble(std::string_view s, double& out) {
  // Whole numbers of up to 15 digits are exact in a double: no need for the general conversion.
  const bool negative = s[0] == '-';
  if (s.size() - negative <= 15) {
    uint64_t whole = 0;
    size_t i = negative;
    while (i < s.size() && IsDigit(s[i])) whole = whole * 10 + static_cast<uint64_t>(s[i++] - '0');
    if (i == s.size()) {
      out = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
      return true;
    }
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc()) return true;
  // Out of range: the sign of the decimal exponent of the leading digit tells overflow from
  // underflow.
  size_t p = s[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;
  bool seen = false;
  for (; p < s.size() && IsDigit(s[p]); ++p) {
    if (s[p] != '0') seen = true;
    if (seen) ++magnitude;
  }
  if (p < s.size() && s[p] == '.') {
    for (++p; p < s.size() && IsDigit(s[p]); ++p) {
      if (seen) continue;
      if (s[p] != '0') {
        seen = true;
      } else {
        --magnitude;
      }
    }
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    const bool negative = s[p] == '-';
    if (s[p] == '+' || s[p] == '-') ++p;
    int64_t exp = 0;
    for (; p < s.size(); ++p) {
      if (exp < 1000000000) exp = exp * 10 + (s[p] - '0');
    }
    magnitude += negative ? -exp : exp;
  }
  if (magnitude < 0) {
    out = s[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

std::string Describe(const Document& d, uint32_t i) {
  switch (d.at(i).kind) {
    case Tok::kNull:
      return "null";
    case Tok::kFalse:
    case Tok::kTrue:
      return "bool";
    case Tok::kNumber:
      return "number " + std::string(d.source(i));
    case Tok::kString:
    case Tok::kKey:
      return "string";
    case Tok::kArray:
      return "array";
    case Tok::kObject:
      return "object";
    case Tok::kEnd:
      break;
  }
  return "value";
}

std::string Into(std::string_view key) {
  return key.empty() ? "value" : "\"" + std::string(key) + "\"";
}

Status NumberRangeError(std::string_view number, std::string_view key) {
  return Status::Other("json: cannot read number " + std::string(number) + " into " + Into(key) +
                       " of type number");
}

}  // namespace

// Builds generic values from parser events or from a document's tokens, without recursion.
// The root is either a Value, or (for object targets) an optional map filled in place, where
// top-level members with a taken key go to their own Value instead of the map.
class ValueBuilder {
 public:
  ValueBuilder(Value& root, std::string_view source, std::string_view key)
      : root_(root), source_(source), outer_key_(key) {}
  ValueBuilder(Value& root, std::optional<Value::Object>& object, std::span<const Taken> taken,
               std::string_view source)
      : root_(root), root_object_(&object), taken_(taken), source_(source) {
    for (const Taken& t : taken_) t.value->Release();  // keeps their text buffers
  }

  const Status& kind() const { return kind_; }

  // Unescaped value texts are written straight into the text they fill.
  std::string& Buffer(bool key) {
    if (key) {
      key_buffer_.clear();
      return key_buffer_;
    }
    Value& s = Slot();
    s.kind_ = Value::Kind::kString;
    return s.string_;
  }

  void Null(size_t, size_t) { Slot(); }
  void Bool(bool v, size_t, size_t) {
    Value& s = Slot();
    s.kind_ = Value::Kind::kBool;
    s.bool_ = v;
  }
  void Number(size_t b, size_t e) {
    double d;
    const std::string_view text = source_.substr(b, e - b);
    if (!ParseDouble(text, d)) {
      if (!kind_) {
        kind_ = NumberRangeError(text, stack_.empty() || IsArray() ? outer_key_ : key_);
      }
      if (!stack_.empty() && IsArray()) Slot();  // the element stays, as null
      taken_slot_ = nullptr;
      return;
    }
    Value& s = Slot();
    s.kind_ = Value::Kind::kNumber;
    s.number_ = d;
  }
  void String(std::string_view text, bool in_buffer, size_t, size_t) {
    if (in_buffer) return;  // already in place (see Buffer)
    Value& s = Slot();
    s.kind_ = Value::Kind::kString;
    s.string_.assign(text.data(), text.size());
  }
  void Key(std::string_view text, bool, size_t, size_t) {
    key_ = text;  // the source, a document's text or key_buffer_: each outlives the member
    taken_slot_ = nullptr;
    // A key at depth one belongs to the root object (taken keys come only with object targets).
    if (!taken_.empty() && stack_.size() == 1) {
      for (const Taken& t : taken_) {
        if (t.key == key_) taken_slot_ = t.value;
      }
    }
  }
  void StartObject(size_t) {
    if (stack_.empty() && root_object_) {
      stack_.push_back(Frame{nullptr, &root_object_->emplace()});
      return;
    }
    Value& s = Slot();
    s.kind_ = Value::Kind::kObject;
    s.object_ = new Value::Object;
    stack_.push_back(Frame{nullptr, s.object_});
  }
  void StartArray(size_t) {
    Value& s = Slot();
    s.kind_ = Value::Kind::kArray;
    s.array_ = new Value::Array;
    stack_.push_back(Frame{s.array_, nullptr});
  }
  void EndObject(size_t) { stack_.pop_back(); }
  void EndArray(size_t) { stack_.pop_back(); }

 private:
  // An open container. Elements of an array stay in place until it is closed, since only the
  // innermost container grows.
  struct Frame {
    Value::Array* array;
    Value::Object* object;
  };

  // The open containers: the first levels in place (a log line needs no allocation for them),
  // deeper ones on the heap.
  class Frames {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const Frame& operator[](size_t i) const {
      return i < kInPlace ? in_place_[i] : deeper_[i - kInPlace];
    }
    const Frame& back() const { return (*this)[size_ - 1]; }
    void push_back(Frame f) {
      if (size_ < kInPlace) {
        in_place_[size_] = f;
      } else {
        deeper_.push_back(f);
      }
      ++size_;
    }
    void pop_back() {
      --size_;
      if (size_ >= kInPlace) deeper_.pop_back();
    }

   private:
    static constexpr size_t kInPlace = 8;
    size_t size_ = 0;
    Frame in_place_[kInPlace];
    std::vector<Frame> deeper_;
  };

  bool IsArray() const { return stack_.back().array != nullptr; }

  // The place of the next value, emptied: the root, a new element, a taken member's own value,
  // or the member of the last key (a later duplicate key replaces the earlier value).
  Value& Slot() {
    if (stack_.empty()) return root_;
    const Frame& top = stack_.back();
    if (top.array) return top.array->emplace_back();
    if (Value* taken = std::exchange(taken_slot_, nullptr)) {
      taken->Release();
      return *taken;
    }
    Value::Object& o = *top.object;
    const size_t size = o.size();
    // Keys often arrive in order: the hint makes that case one comparison.
    auto it = o.emplace_hint(o.end(), std::piecewise_construct, std::forward_as_tuple(key_),
                             std::forward_as_tuple());
    if (o.size() == size) it->second.Release();
    return it->second;
  }

  Value& root_;
  std::optional<Value::Object>* root_object_ = nullptr;
  std::span<const Taken> taken_;
  Value* taken_slot_ = nullptr;  // where the value of the current top-level key goes
  std::string_view source_;
  std::string_view outer_key_;
  Frames stack_;
  std::string_view key_;    // the last key read
  std::string key_buffer_;  // the last key that had escapes, unescaped
  Status kind_;
};

Parsed ParseValue(std::string_view text, bool stream, Value& out) {
  ValueBuilder b(out, text, "");
  Parser<ValueBuilder> p(text, stream, b);
  Parsed r;
  r.syntax = p.Run();
  if (r.syntax) {
    out = Value();
  } else {
    r.kind = b.kind();
  }
  return r;
}

Parsed ParseObject(std::string_view text, bool stream, std::optional<Value::Object>& out,
                   std::span<const Taken> taken) {
  out.reset();
  Value root;
  ValueBuilder b(root, out, taken, text);
  Parser<ValueBuilder> p(text, stream, b);
  Parsed r;
  r.syntax = p.Run();
  if (!r.syntax) r.kind = out || root.is_null() ? b.kind() : NotAnObject(root);
  return r;
}

Status NotAnObject(const Value& v) {
  std::string found;
  switch (v.kind()) {
    case Value::Kind::kBool:
      found = "bool";
      break;
    case Value::Kind::kNumber:
      found = "number " + Marshal(v);
      break;
    case Value::Kind::kString:
      found = "string";
      break;
    case Value::Kind::kArray:
      found = "array";
      break;
    default:
      found = "value";
  }
  return Status::Other("json: cannot read " + found + " into value of type object");
}

void Reader::KindError(uint32_t i, std::string_view key, const char* type) {
  Fail(Status::Other("json: cannot read " + Describe(doc_, i) + " into " + Into(key) + " of type " +
                     type));
}

void Reader::UnknownField(std::string_view key) {
  Fail(Status::Other("json: unknown field " + Quote(key)));
}

void Reader::TimeError(uint32_t i, std::string_view key) {
  const std::string found =
      doc_.at(i).kind == Tok::kString ? Quote(doc_.str(i)) : Describe(doc_, i);
  error_ =
      Status::Other("json: cannot read " + found + " into " + Into(key) + " as an RFC 3339 time");
  stopped_ = true;
}

bool FoldEqual(std::string_view key, std::string_view name) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    const auto m = lower(static_cast<unsigned char>(name[j]));
    if (c < 0x80) {
      if (lower(c) != m) return false;
      ++i;
    } else if (m == 's' && key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
    } else if (m == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

void ReadString(Reader& r, uint32_t i, std::string& out, std::string_view key) {
  const Tok kind = r.doc().at(i).kind;
  if (kind == Tok::kString) {
    out.assign(r.doc().str(i));
  } else if (kind != Tok::kNull) {
    r.KindError(i, key, "text");
  }
}

void ReadBool(Reader& r, uint32_t i, bool& out, std::string_view key) {
  const Tok kind = r.doc().at(i).kind;
  if (kind == Tok::kTrue || kind == Tok::kFalse) {
    out = kind == Tok::kTrue;
  } else if (kind != Tok::kNull) {
    r.KindError(i, key, "boolean");
  }
}

namespace {

// The text of a whole number token, or empty (with a kind error) when it is not one.
std::string_view WholeNumber(Reader& r, uint32_t i, std::string_view key) {
  const Tok kind = r.doc().at(i).kind;
  if (kind == Tok::kNull) return {};
  const std::string_view text = r.doc().source(i);
  if (kind != Tok::kNumber || text.find_first_of(".eE") != std::string_view::npos) {
    r.KindError(i, key, "integer");
    return {};
  }
  return text;
}

}  // namespace

bool ReadInt(Reader& r, uint32_t i, int64_t min, int64_t max, int64_t& out, std::string_view key) {
  const std::string_view text = WholeNumber(r, i, key);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || out < min || out > max) {
    r.KindError(i, key, "integer");
    return false;
  }
  return true;
}

bool ReadUint(Reader& r, uint32_t i, uint64_t max, uint64_t& out, std::string_view key) {
  const std::string_view text = WholeNumber(r, i, key);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size() || out > max) {
    r.KindError(i, key, "unsigned integer");
    return false;
  }
  return true;
}

void ReadDouble(Reader& r, uint32_t i, double& out, std::string_view key) {
  const Tok kind = r.doc().at(i).kind;
  if (kind == Tok::kNull) return;
  if (kind != Tok::kNumber) return r.KindError(i, key, "number");
  double d;
  if (!ParseDouble(r.doc().source(i), d)) return r.Fail(NumberRangeError(r.doc().source(i), key));
  out = d;
}

void ReadTime(Reader& r, uint32_t i, vesk::Time& out, std::string_view key) {
  const Tok kind = r.doc().at(i).kind;
  if (kind == Tok::kNull) return;
  if (kind == Tok::kString) {
    if (auto t = ParseRFC3339(r.doc().str(i))) {
      out = *t;
      return;
    }
  }
  r.TimeError(i, key);
}

void ReadRaw(Reader& r, uint32_t i, RawJSON& out) { out.text.assign(r.doc().source(i)); }

void ReadValue(Reader& r, uint32_t i, Value& out, std::string_view key) {
  const Document& d = r.doc();
  Value v;
  ValueBuilder b(v, d.text(), key);
  for (uint32_t j = i, end = d.at(i).next; j < end; ++j) {
    const Token& t = d.at(j);
    switch (t.kind) {
      case Tok::kNull:
        b.Null(0, 0);
        break;
      case Tok::kFalse:
      case Tok::kTrue:
        b.Bool(t.kind == Tok::kTrue, 0, 0);
        break;
      case Tok::kNumber:
        b.Number(t.begin, t.end);
        break;
      case Tok::kString:
        b.String(d.str(j), false, 0, 0);
        break;
      case Tok::kKey:
        b.Key(d.str(j), false, 0, 0);
        break;
      case Tok::kArray:
        b.StartArray(0);
        break;
      case Tok::kObject:
        b.StartObject(0);
        break;
      case Tok::kEnd:
        b.EndArray(0);
        break;
    }
  }
  if (b.kind()) r.Fail(b.kind());
  out = std::move(v);
}

// --- Quoting for messages

namespace {

// Unicode code points that Go-style %q escapes although they are valid: controls, separators
// and format characters, private use and non-characters (an approximation without tables).
bool Printable(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
      cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0x0600 && cp <= 0x0605) ||
      cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x180E) {
    return false;
  }
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  return true;
}

void Hex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Appends the escaped form of the character at s[p] and returns its length in bytes.
size_t QuoteOne(std::string& out, std::string_view s, size_t p, char quote) {
  const auto c = static_cast<unsigned char>(s[p]);
  switch (c) {
    case '\a':
      out += "\\a";
      return 1;
    case '\b':
      out += "\\b";
      return 1;
    case '\f':
      out += "\\f";
      return 1;
    case '\n':
      out += "\\n";
      return 1;
    case '\r':
      out += "\\r";
      return 1;
    case '\t':
      out += "\\t";
      return 1;
    case '\v':
      out += "\\v";
      return 1;
    case '\\':
      out += "\\\\";
      return 1;
  }
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += quote;
    return 1;
  }
  uint32_t cp;
  const size_t len =
      DecodeUTF8(reinterpret_cast<const unsigned char*>(s.data()) + p, s.size() - p, cp);
  if (len == 0 || (len == 1 && !Printable(cp))) {
    out += "\\x";
    Hex(out, c, 2);
    return 1;
  }
  if (Printable(cp)) {
    out.append(s.data() + p, len);
  } else if (cp < 0x10000) {
    out += "\\u";
    Hex(out, cp, 4);
  } else {
    out += "\\U";
    Hex(out, cp, 8);
  }
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t p = 0; p < s.size();) p += QuoteOne(out, s, p, '"');
  out += '"';
  return out;
}

std::string QuoteChar(std::string_view text, size_t p) {
  std::string out = "'";
  QuoteOne(out, text, p, '\'');
  out += '\'';
  return out;
}

}  // namespace vesk::json::detail
