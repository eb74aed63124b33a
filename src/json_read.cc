// The reading half of the JSON form: the cursor that record reading moves through a checked
// document, the direct builder of generic values, and the readers of the field kinds.
#include <algorithm>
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
#include "json_reader.h"
#include "text.h"
#include "vesk/json.h"

namespace vesk::json::detail {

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
    const bool negative_exp = s[p] == '-';
    if (s[p] == '+' || s[p] == '-') ++p;
    int64_t exp = 0;
    for (; p < s.size(); ++p) {
      if (exp < 1000000000) exp = exp * 10 + (s[p] - '0');
    }
    magnitude += negative_exp ? -exp : exp;
  }
  if (magnitude < 0) {
    out = s[0] == '-' ? -0.0 : 0.0;
    return true;
  }
  return false;
}

std::string Into(std::string_view key) {
  return key.empty() ? "value" : "\"" + std::string(key) + "\"";
}

Status NumberRangeError(std::string_view number, std::string_view key) {
  return Status::Other("json: cannot read number " + std::string(number) + " into " + Into(key) +
                       " of type number");
}

}  // namespace

// The element count of one large array, by the offset of its opening bracket.
struct ArraySize {
  size_t offset;
  size_t count;
};

// Generic values are built in one pass over short texts. A long text is first checked in full,
// which measures its large arrays on the way: a syntax error then costs nothing but the check,
// and each large array is allocated once at its final size instead of growing (a list that
// doubles holds up to three times its elements while it moves).
constexpr size_t kLongText = 64 << 10;
constexpr size_t kLargeArray = 16;

// Checks a text like NullHandler, and lists the arrays of at least kLargeArray elements in
// the order of their opening brackets.
class ArrayCounter {
 public:
  explicit ArrayCounter(std::vector<ArraySize>& sizes) : sizes_(sizes) {}

  std::string& Buffer(bool) {
    scratch_.clear();
    return scratch_;
  }
  void Null(size_t, size_t) { Element(); }
  void Bool(bool, size_t, size_t) { Element(); }
  void Number(size_t, size_t) { Element(); }
  void String(std::string_view, bool, size_t, size_t) { Element(); }
  void Key(std::string_view, bool, size_t, size_t) {}
  void StartObject(size_t) {
    Element();
    open_.push_back(ArraySize{kObject, 0});
  }
  void StartArray(size_t b) {
    Element();
    open_.push_back(ArraySize{b, 0});
  }
  void EndObject(size_t) { open_.pop_back(); }
  void EndArray(size_t) {
    if (open_.back().count >= kLargeArray) sizes_.push_back(open_.back());
    open_.pop_back();
  }
  // Arrays close in the reverse order of their opening: sorted by offset for the builder.
  void Finish() {
    std::sort(sizes_.begin(), sizes_.end(),
              [](const ArraySize& a, const ArraySize& b) { return a.offset < b.offset; });
  }

 private:
  static constexpr size_t kObject = ~size_t{0};

  void Element() {
    if (!open_.empty() && open_.back().offset != kObject) ++open_.back().count;
  }

  std::vector<ArraySize>& sizes_;
  std::vector<ArraySize> open_;  // the open containers, objects marked
  std::string scratch_;
};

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

  // Parses `text` (the source given at construction) into the root: see kLongText.
  Status Build(bool stream) {
    if (source_.size() > kLongText) {
      ArrayCounter counter(sizes_);
      if (Status s = Parser<ArrayCounter>(source_, stream, counter).Run(); !s.ok()) return s;
      counter.Finish();
    }
    return Parser<ValueBuilder>(source_, stream, *this).Run();
  }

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
      if (kind_.ok()) {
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
  void StartArray(size_t b) {
    Value& s = Slot();
    s.kind_ = Value::Kind::kArray;
    s.array_ = new Value::Array;
    if (next_size_ < sizes_.size() && sizes_[next_size_].offset == b) {
      s.array_->reserve(sizes_[next_size_++].count);
    }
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
  std::string_view key_;          // the last key read
  std::string key_buffer_;        // the last key that had escapes, unescaped
  std::vector<ArraySize> sizes_;  // the large arrays of a long text
  size_t next_size_ = 0;          // the next of them to open
  Status kind_;
};

Parsed ParseValue(std::string_view text, bool stream, Value& out) {
  ValueBuilder b(out, text, "");
  Parsed r;
  r.syntax = b.Build(stream);
  if (!r.syntax.ok()) {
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
  Parsed r;
  r.syntax = b.Build(stream);
  if (r.syntax.ok()) r.kind = out || root.is_null() ? b.kind() : NotAnObject(root);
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

namespace {

// Bytes that a container's skip must look at: string quotes, brackets and separators.
struct Structural {
  bool stop[256];
  constexpr Structural() : stop() {
    for (unsigned char c : std::string_view("\"[]{},")) stop[c] = true;
  }
};
constexpr Structural kStructural;

// The bytes a number or a literal may hold.
bool ScalarByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// Takes the one string of a parse: the unescaped text of a string with escapes.
struct StringCapture {
  std::string& buffer;
  std::string_view text;

  std::string& Buffer(bool) {
    buffer.clear();
    return buffer;
  }
  void String(std::string_view t, bool, size_t, size_t) { text = t; }
  void Null(size_t, size_t) {}
  void Bool(bool, size_t, size_t) {}
  void Number(size_t, size_t) {}
  void Key(std::string_view, bool, size_t, size_t) {}
  void StartObject(size_t) {}
  void EndObject(size_t) {}
  void StartArray(size_t) {}
  void EndArray(size_t) {}
};

}  // namespace

Status CheckSyntax(std::string_view text, bool stream) {
  NullHandler h;
  return Parser<NullHandler>(text, stream, h).Run();
}

TextReader::TextReader(std::string_view text, bool strict) : s_(text), strict_(strict) {
  SkipSpace();
}

void TextReader::SkipSpace() {
  while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
}

// The text has been checked, so every string closes and every bracket is matched; the bounds are
// still tested, so that a text that somehow was not cannot lead the cursor beyond its end.
size_t TextReader::End(size_t p, size_t* commas) const {
  const size_t n = s_.size();
  const char c = s_[p];
  if (c == '"') return std::min(n, FindClosingQuote(s_, p + 1) + 1);
  if (c != '{' && c != '[') {
    for (++p; p < n && ScalarByte(s_[p]);) ++p;
    return p;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
  size_t depth = 0;
  while (p < n) {
    const unsigned char b = u[p++];
    if (!kStructural.stop[b]) continue;
    if (b == '"') {
      p = FindClosingQuote(s_, p) + 1;
    } else if (b == '{' || b == '[') {
      ++depth;
    } else if (b == '}' || b == ']') {
      if (--depth == 0) return p;
    } else if (commas && depth == 1) {
      ++*commas;
    }
  }
  return n;
}

void TextReader::Skip() {
  p_ = End(p_);
  SkipSpace();
}

size_t TextReader::Count() const {
  size_t q = p_ + 1;
  while (q < s_.size() && IsSpace(s_[q])) ++q;
  if (q < s_.size() && s_[q] == ']') return 0;
  size_t commas = 0;
  End(p_, &commas);
  return commas + 1;
}

bool TextReader::Enter() {
  ++p_;
  SkipSpace();
  if (p_ < s_.size() && (s_[p_] == '}' || s_[p_] == ']')) {
    ++p_;
    SkipSpace();
    return false;
  }
  return true;
}

bool TextReader::Next() {
  const bool more = p_ < s_.size() && s_[p_] == ',';
  ++p_;
  SkipSpace();
  return more;
}

std::string_view TextReader::Key(std::string& buffer) {
  const std::string_view key = String(buffer);
  ++p_;  // the colon
  SkipSpace();
  return key;
}

std::string_view TextReader::String(std::string& buffer) {
  const size_t n = s_.size();
  const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
  const size_t start = p_ + 1;
  const size_t q = SkipText(u, start, n);
  std::string_view text;
  if (q < n && u[q] == '"') {
    text = s_.substr(start, q - start);
    p_ = q + 1;
  } else {
    // Escapes or invalid bytes: the parser unescapes this one string, as it did when it checked.
    const size_t end = std::min(n, FindClosingQuote(s_, q) + 1);
    StringCapture h{buffer, {}};
    (void)Parser<StringCapture>(s_.substr(p_, end - p_), false, h).Run();
    text = h.text;
    p_ = end;
  }
  SkipSpace();
  return text;
}

std::string_view TextReader::Text() const { return s_.substr(p_, End(p_) - p_); }

std::string_view TextReader::Span() {
  const std::string_view text = Text();
  p_ += text.size();
  SkipSpace();
  return text;
}

std::string TextReader::Describe() const {
  switch (s_[p_]) {
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "bool";
    case '"':
      return "string";
    case '[':
      return "array";
    case '{':
      return "object";
  }
  return "number " + std::string(Text());
}

void TextReader::KindError(std::string_view key, const char* type) {
  // Only the first error is kept: a list of a million wrong elements describes one of them.
  if (error_.ok()) {
    error_ = Status::Other("json: cannot read " + Describe() + " into " + Into(key) + " of type " +
                           type);
  }
  Skip();
}

void TextReader::UnknownField(std::string_view key) {
  Fail(Status::Other("json: unknown field " + Quote(key)));
}

void TextReader::TimeError(std::string_view found, std::string_view key) {
  error_ = Status::Other("json: cannot read " + std::string(found) + " into " + Into(key) +
                         " as an RFC 3339 time");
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

void ReadString(Reader& in, std::string& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const char c = r.peek();
  if (c == '"') {
    // A text with escapes is unescaped straight into `out`.
    const std::string_view text = r.String(out);
    if (text.data() != out.data()) out.assign(text);
  } else if (c == 'n') {
    r.Skip();
  } else {
    r.KindError(key, "text");
  }
}

void ReadBool(Reader& in, bool& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const char c = r.peek();
  if (c == 't' || c == 'f') {
    out = c == 't';
    r.Skip();
  } else if (c == 'n') {
    r.Skip();
  } else {
    r.KindError(key, "boolean");
  }
}

namespace {

// The text of a whole number at the cursor, or empty when there is none: null is stepped over,
// and anything else (a fraction or an exponent included) is a kind error. The cursor stays on a
// number it returns.
std::string_view WholeNumber(TextReader& r, std::string_view key, const char* type) {
  const char c = r.peek();
  if (c == 'n') {
    r.Skip();
    return {};
  }
  if (c == '-' || IsDigit(c)) {
    const std::string_view text = r.Text();
    if (text.find_first_of(".eE") == std::string_view::npos) return text;
  }
  r.KindError(key, type);
  return {};
}

}  // namespace

bool ReadInt(Reader& in, int64_t min, int64_t max, int64_t& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const std::string_view text = WholeNumber(r, key, "integer");
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || out < min || out > max) {
    r.KindError(key, "integer");
    return false;
  }
  r.Skip();
  return true;
}

bool ReadUint(Reader& in, uint64_t max, uint64_t& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const std::string_view text = WholeNumber(r, key, "integer");
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size() || out > max) {
    r.KindError(key, "unsigned integer");
    return false;
  }
  r.Skip();
  return true;
}

void ReadDouble(Reader& in, double& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const char c = r.peek();
  if (c == 'n') return r.Skip();
  if (c != '-' && !IsDigit(c)) return r.KindError(key, "number");
  const std::string_view text = r.Span();
  double d;
  if (!ParseDouble(text, d)) return r.Fail(NumberRangeError(text, key));
  out = d;
}

void ReadTime(Reader& in, vesk::Time& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const char c = r.peek();
  if (c == 'n') return r.Skip();
  if (c != '"') return r.TimeError(r.Describe(), key);
  std::string buffer;
  const std::string_view text = r.String(buffer);
  if (auto t = ParseRFC3339(text)) {
    out = *t;
  } else {
    r.TimeError(Quote(text), key);
  }
}

void ReadRaw(Reader& in, RawJSON& out) { out.text.assign(static_cast<TextReader&>(in).Span()); }

void ReadValue(Reader& in, Value& out, std::string_view key) {
  TextReader& r = static_cast<TextReader&>(in);  // the only reader there is
  const std::string_view text = r.Span();
  Value v;
  ValueBuilder b(v, text, key);
  (void)b.Build(false);  // checked already
  if (!b.kind().ok()) r.Fail(b.kind());
  out = std::move(v);
}

Status ReadDocument(std::string_view text, ReadOptions options, void (*walk)(Reader&, void*),
                    void* out) {
  if (Status s = CheckSyntax(text, options.stream); !s.ok()) return s;
  TextReader r(text, options.strict);
  walk(r, out);
  return r.result();
}

Status UnmarshalGeneric(std::string_view text, Value& out, ReadOptions options) {
  Value v;
  Parsed p = ParseValue(text, options.stream, v);
  if (!p.syntax.ok()) return p.syntax;
  out = std::move(v);
  return p.kind;
}

// Null leaves the map as it was.
Status UnmarshalGeneric(std::string_view text, Value::Object& out, ReadOptions options) {
  std::optional<Value::Object> o;
  Parsed p = ParseObject(text, options.stream, o);
  if (!p.syntax.ok()) return p.syntax;
  if (o) out = std::move(*o);
  return p.kind;
}

Status UnmarshalGeneric(std::string_view text, std::optional<Value::Object>& out,
                        ReadOptions options) {
  std::optional<Value::Object> o;
  Parsed p = ParseObject(text, options.stream, o);
  if (!p.syntax.ok()) return p.syntax;
  if (o) {
    out = std::move(*o);
  } else if (p.kind.ok()) {
    out.reset();
  }
  return p.kind;
}

}  // namespace vesk::json::detail
