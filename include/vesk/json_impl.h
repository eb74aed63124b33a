// Internals of the JSON form, included by vesk/json.h: the writer's output buffer, the parsed
// document that record reading walks, and the templates that map each field kind. Nothing here
// is meant to be called directly.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::json::detail {

// ---------------------------------------------------------------------------------------------
// Writing

// The text being written, with the state of indentation. Containers are opened and closed
// through it so that empty ones come out as {} and [] in both forms.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  std::string take() { return std::move(out_); }
  // The first value that had no JSON form (written as null in its place), or success.
  const Status& error() const { return error_; }

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // Starts a member of the current object: separator, line break and key.
  void Key(std::string_view name);
  // Starts an element of the current array.
  void Element() { Separate(); }

  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Number(double d);  // shortest round-trip form; non-finite numbers are an error
  void String(std::string_view s);
  void Raw(std::string_view raw);  // one JSON value, compacted (and indented) again
  void Time(const vesk::Time& t);
  void Generic(const Value& v);

 private:
  void Open(char c);
  void Close(char c);
  void Separate();
  void NewLine(size_t depth);
  void Fail(std::string message);

  bool indent_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  Status error_;
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

// A visitor that accepts any member: used only to recognise records.
struct Probe {
  template <class F>
  void operator()(const char*, F&, unsigned = kNone) {}
};

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, Probe& p) {
  T::Json(t, p);
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsList<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // times and records are never empty
  }
}

struct MemberWriter {
  Writer& w;
  template <class F>
  void operator()(const char* name, const F& field, unsigned flags = kNone) {
    if ((flags & kOmit) && IsEmpty(field)) return;
    w.Key(name);
    Write(w, field);
  }
};

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Number(v);
  } else if constexpr (std::is_same_v<T, vesk::Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Generic(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsList<T>::value) {
    if (!v.present) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : v.items) {
      w.Element();
      Write(w, item);
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    // std::map keeps its keys in ascending byte order already.
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      Write(w, item);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    MemberWriter m{w};
    T::Json(v, m);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

enum class Tok : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kKey, kArray, kObject, kEnd };

// One token of a parsed document. Containers are followed by their contents and a kEnd token;
// in objects each member is a kKey token followed by its value.
struct Token {
  Tok kind;
  bool decoded;    // string or key: its text lives in the document's own buffer
  uint32_t next;   // index of the token after this whole value
  uint32_t begin;  // source span of the value, quotes and brackets included
  uint32_t end;
  uint32_t text;    // string: offset of the unescaped text (source or buffer)
  uint32_t length;  // string: its length
};

// A document whose syntax has been checked in full, as a flat list of tokens.
class Document {
 public:
  // Checks and tokenises `text`, which must outlive the document. Stream mode reads only the
  // first value. Nothing is kept on error.
  Status Parse(std::string_view text, bool stream);
  uint32_t root() const { return 0; }

  const Token& at(uint32_t i) const { return tokens_[i]; }
  // The unescaped text of a string or key token.
  std::string_view str(uint32_t i) const {
    const Token& t = tokens_[i];
    return (t.decoded ? std::string_view(strings_) : source_).substr(t.text, t.length);
  }
  // The whole text the document was parsed from.
  std::string_view text() const { return source_; }
  // The exact source text of a value.
  std::string_view source(uint32_t i) const {
    const Token& t = tokens_[i];
    return source_.substr(t.begin, t.end - t.begin);
  }

 private:
  friend class TapeBuilder;
  std::string_view source_;
  std::vector<Token> tokens_;
  std::string strings_;
};

// Walks a document into typed values, collecting the first kind error.
class Reader {
 public:
  Reader(const Document& doc, bool strict) : doc_(doc), strict_(strict) {}

  const Document& doc() const { return doc_; }
  bool strict() const { return strict_; }
  // A malformed time ended the read.
  bool stopped() const { return stopped_; }
  Status result() const { return error_; }

  // Records a kind error: the value at token `i` cannot fill the member `key` of type `type`.
  void KindError(uint32_t i, std::string_view key, const char* type);
  void UnknownField(std::string_view key);
  // A malformed time: stops the read, and is the error returned whatever came before.
  void TimeError(uint32_t i, std::string_view key);
  void Fail(Status s) {
    if (!error_) error_ = std::move(s);
  }

 private:
  const Document& doc_;
  bool strict_;
  bool stopped_ = false;
  Status error_;
};

// True when `key` matches the member name `name` under simple case folding (names are ASCII).
bool FoldEqual(std::string_view key, std::string_view name);

// Readers of the field kinds that need no template.
void ReadString(Reader& r, uint32_t i, std::string& out, std::string_view key);
void ReadBool(Reader& r, uint32_t i, bool& out, std::string_view key);
// Reads a whole number; false (with a kind error recorded) unless it fits [min, max].
bool ReadInt(Reader& r, uint32_t i, int64_t min, int64_t max, int64_t& out, std::string_view key);
bool ReadUint(Reader& r, uint32_t i, uint64_t max, uint64_t& out, std::string_view key);
void ReadDouble(Reader& r, uint32_t i, double& out, std::string_view key);
void ReadTime(Reader& r, uint32_t i, vesk::Time& out, std::string_view key);
void ReadRaw(Reader& r, uint32_t i, RawJSON& out);
void ReadValue(Reader& r, uint32_t i, Value& out, std::string_view key);

template <class T>
void Read(Reader& r, uint32_t i, T& out, std::string_view key);

struct MemberReader {
  Reader& r;
  std::string_view key;
  uint32_t value;
  bool exact;
  bool found = false;

  template <class F>
  void operator()(const char* name, F& field, unsigned = kNone) {
    if (found || !(exact ? key == name : FoldEqual(key, name))) return;
    found = true;
    Read(r, value, field, name);
  }
};

template <class T>
void Read(Reader& r, uint32_t i, T& out, std::string_view key) {
  const Document& doc = r.doc();
  const Tok kind = doc.at(i).kind;
  if constexpr (std::is_same_v<T, std::string>) {
    ReadString(r, i, out, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    ReadBool(r, i, out, key);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    int64_t v;
    if (ReadInt(r, i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, key)) {
      out = static_cast<T>(v);
    }
  } else if constexpr (Integer<T>) {
    uint64_t v;
    if (ReadUint(r, i, std::numeric_limits<T>::max(), v, key)) out = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = out;
    ReadDouble(r, i, v, key);
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, vesk::Time>) {
    ReadTime(r, i, out, key);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    ReadRaw(r, i, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    ReadValue(r, i, out, key);
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    if (kind == Tok::kNull) {
      out.reset();
    } else if constexpr (std::is_same_v<E, vesk::Time>) {
      vesk::Time t = out.value_or(vesk::Time{});
      ReadTime(r, i, t, key);
      if (!r.stopped()) out = t;
    } else if constexpr (Record<E>) {
      if (kind != Tok::kObject) return r.KindError(i, key, "object");
      if (!out) out.emplace();
      Read(r, i, *out, key);
    } else {
      if (!out) out.emplace();
      Read(r, i, *out, key);
    }
  } else if constexpr (IsList<T>::value) {
    if (kind == Tok::kNull) {
      out.present = false;
      out.items.clear();
      return;
    }
    if (kind != Tok::kArray) return r.KindError(i, key, "list");
    out.present = true;
    out.items.clear();
    for (uint32_t j = i + 1; doc.at(j).kind != Tok::kEnd && !r.stopped(); j = doc.at(j).next) {
      out.items.emplace_back();
      Read(r, j, out.items.back(), key);
    }
  } else if constexpr (IsMap<T>::value) {
    if (kind == Tok::kNull) {
      out.clear();
      return;
    }
    if (kind != Tok::kObject) return r.KindError(i, key, "object");
    for (uint32_t j = i + 1; doc.at(j).kind != Tok::kEnd && !r.stopped(); j = doc.at(j + 1).next) {
      typename T::mapped_type item{};
      Read(r, j + 1, item, key);
      out.insert_or_assign(std::string(doc.str(j)), std::move(item));
    }
  } else if constexpr (Record<T>) {
    if (kind == Tok::kNull) return;
    if (kind != Tok::kObject) return r.KindError(i, key, "object");
    for (uint32_t j = i + 1; doc.at(j).kind != Tok::kEnd && !r.stopped(); j = doc.at(j + 1).next) {
      MemberReader m{r, doc.str(j), j + 1, true};
      T::Json(out, m);
      if (!m.found) {
        m.exact = false;
        T::Json(out, m);
      }
      if (!m.found && r.strict()) r.UnknownField(m.key);
    }
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Generic targets are parsed straight into values, without a token list: log lines take this
// path on every poll.
template <class T>
concept Generic = std::is_same_v<T, Value> || std::is_same_v<T, Value::Object> ||
    std::is_same_v<T, std::optional<Value::Object>>;

// Parses `text` into `out`. A syntax error leaves `out` untouched; a number beyond the range of a
// float is a kind error, reported after the rest has been stored.
struct Parsed {
  Status syntax;
  Status kind;
};
Parsed ParseValue(std::string_view text, bool stream, Value& out);

// A top-level member that ParseObject stores apart from the map.
struct Taken {
  std::string_view key;
  Value* value;  // set to null first, and to the member's value when the key occurs
};
// Parses `text`, which should hold an object or null, into `out`: the object's members (apart
// from those `taken` names), or absent for null. Another value is a kind error. After a syntax
// error `out` and the taken values hold whatever was read before it.
Parsed ParseObject(std::string_view text, bool stream, std::optional<Value::Object>& out,
                   std::span<const Taken> taken = {});
// "json: cannot read KIND into value of type object" for a value that is not an object.
Status NotAnObject(const Value& v);

template <class T>
Status Unmarshal(std::string_view text, T& out, ReadOptions options) {
  if constexpr (std::is_same_v<T, Value>) {
    Value v;
    Parsed p = ParseValue(text, options.stream, v);
    if (p.syntax) return p.syntax;
    out = std::move(v);
    return p.kind;
  } else if constexpr (Generic<T>) {
    std::optional<Value::Object> o;
    Parsed p = ParseObject(text, options.stream, o);
    if (p.syntax) return p.syntax;
    if (o) {
      out = std::move(*o);
    } else if (p.kind) {
      return p.kind;  // not an object: nothing is stored
    } else if constexpr (!std::is_same_v<T, Value::Object>) {
      out.reset();
    }
    return p.kind;
  } else {
    Document doc;
    if (Status s = doc.Parse(text, options.stream)) return s;
    Reader r(doc, options.strict);
    Read(r, doc.root(), out, "");
    return r.result();
  }
}

}  // namespace vesk::json::detail
