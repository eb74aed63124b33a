// Internals of the JSON form, included by vesk/json.h: the writer's output buffer, the cursor
// that record reading moves through a checked text, and the templates that map each field kind.
// Nothing here is meant to be called directly.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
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

// A cursor over a document whose syntax has been checked in full. Record reading walks the
// text itself, value by value, and keeps nothing of what it has passed: a reply costs its own
// text and the records it fills, whatever it holds. The cursor always stands on the first byte
// of a value, a key or a closing bracket, never on white space.
class Reader {
 public:
  Reader(std::string_view text, bool strict);

  bool strict() const { return strict_; }
  // A malformed time ended the read.
  bool stopped() const { return stopped_; }
  Status result() const { return error_; }

  // The first byte of the value at the cursor: '{', '[', '"', 't', 'f', 'n', '-' or a digit.
  char peek() const { return s_[p_]; }
  // Steps over the value at the cursor, however deeply nested, without recursion.
  void Skip();
  // The number of elements of the array at the cursor; the cursor stays.
  size_t Count() const;
  // Steps into the array or object at the cursor: true when it holds an element or member, false
  // (and the cursor after it) when it is empty.
  bool Enter();
  // Steps over the separator after an element or member: true when another follows, false (and
  // the cursor after the container) at its end.
  bool Next();
  // The unescaped text of the key at the cursor, and steps over it and its colon. The text views
  // the document or `buffer`.
  std::string_view Key(std::string& buffer);
  // The unescaped text of the string at the cursor, and steps over it; as for Key.
  std::string_view String(std::string& buffer);
  // The exact source text of the value at the cursor; Span steps over it as well.
  std::string_view Text() const;
  std::string_view Span();

  // How a kind error names the value at the cursor: "null", "bool", "number 1.5", "string",
  // "array" or "object".
  std::string Describe() const;
  // Records a kind error for the value at the cursor, which cannot fill the member `key` of type
  // `type`, and steps over the value.
  void KindError(std::string_view key, const char* type);
  void UnknownField(std::string_view key);
  // A malformed time: stops the read, and is the error returned whatever came before. `found`
  // describes the value.
  void TimeError(std::string_view found, std::string_view key);
  void Fail(Status s) {
    if (!error_) error_ = std::move(s);
  }

 private:
  void SkipSpace();
  // The end of the value that starts at `p`; with `commas`, counts the commas directly inside it.
  size_t End(size_t p, size_t* commas = nullptr) const;

  std::string_view s_;
  size_t p_ = 0;
  bool strict_;
  bool stopped_ = false;
  Status error_;
};

// True when `key` matches the member name `name` under simple case folding (names are ASCII).
bool FoldEqual(std::string_view key, std::string_view name);

// Readers of the field kinds that need no template. Each steps over the value it reads.
void ReadString(Reader& r, std::string& out, std::string_view key);
void ReadBool(Reader& r, bool& out, std::string_view key);
// Reads a whole number; false (with a kind error recorded) unless it fits [min, max].
bool ReadInt(Reader& r, int64_t min, int64_t max, int64_t& out, std::string_view key);
bool ReadUint(Reader& r, uint64_t max, uint64_t& out, std::string_view key);
void ReadDouble(Reader& r, double& out, std::string_view key);
void ReadTime(Reader& r, vesk::Time& out, std::string_view key);
void ReadRaw(Reader& r, RawJSON& out);
void ReadValue(Reader& r, Value& out, std::string_view key);

template <class T>
void Read(Reader& r, T& out, std::string_view key);

struct MemberReader {
  Reader& r;
  std::string_view key;
  bool exact;
  bool found = false;

  template <class F>
  void operator()(const char* name, F& field, unsigned = kNone) {
    if (found || !(exact ? key == name : FoldEqual(key, name))) return;
    found = true;
    Read(r, field, name);
  }
};

// Reads the value at the cursor into `out` and steps over it.
template <class T>
void Read(Reader& r, T& out, std::string_view key) {
  const char c = r.peek();
  if constexpr (std::is_same_v<T, std::string>) {
    ReadString(r, out, key);
  } else if constexpr (std::is_same_v<T, bool>) {
    ReadBool(r, out, key);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    int64_t v;
    if (ReadInt(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, key)) {
      out = static_cast<T>(v);
    }
  } else if constexpr (Integer<T>) {
    uint64_t v;
    if (ReadUint(r, std::numeric_limits<T>::max(), v, key)) out = static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = out;
    ReadDouble(r, v, key);
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, vesk::Time>) {
    ReadTime(r, out, key);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    ReadRaw(r, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    ReadValue(r, out, key);
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    if (c == 'n') {
      r.Skip();
      out.reset();
    } else if constexpr (std::is_same_v<E, vesk::Time>) {
      vesk::Time t = out.value_or(vesk::Time{});
      ReadTime(r, t, key);
      if (!r.stopped()) out = t;
    } else if constexpr (Record<E>) {
      if (c != '{') return r.KindError(key, "object");
      if (!out) out.emplace();
      Read(r, *out, key);
    } else {
      if (!out) out.emplace();
      Read(r, *out, key);
    }
  } else if constexpr (IsList<T>::value) {
    if (c == 'n') {
      r.Skip();
      out.present = false;
      out.items.clear();
      return;
    }
    if (c != '[') return r.KindError(key, "list");
    out.present = true;
    out.items.clear();
    // Counted first, so that the list is allocated once at its final size.
    out.items.reserve(r.Count());
    if (!r.Enter()) return;
    do {
      out.items.emplace_back();
      Read(r, out.items.back(), key);
      if (r.stopped()) return;
    } while (r.Next());
  } else if constexpr (IsMap<T>::value) {
    if (c == 'n') {
      r.Skip();
      out.clear();
      return;
    }
    if (c != '{') return r.KindError(key, "object");
    if (!r.Enter()) return;
    std::string buffer;
    do {
      std::string name(r.Key(buffer));
      typename T::mapped_type item{};
      Read(r, item, key);
      out.insert_or_assign(std::move(name), std::move(item));
      if (r.stopped()) return;
    } while (r.Next());
  } else if constexpr (Record<T>) {
    if (c == 'n') return r.Skip();
    if (c != '{') return r.KindError(key, "object");
    if (!r.Enter()) return;
    std::string buffer;  // a key with escapes, unescaped
    do {
      MemberReader m{r, r.Key(buffer), true};
      T::Json(out, m);
      if (!m.found) {
        m.exact = false;
        T::Json(out, m);
      }
      if (!m.found) {
        if (r.strict()) r.UnknownField(m.key);
        r.Skip();
      }
      if (r.stopped()) return;
    } while (r.Next());
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Checks the syntax of `text` in full, storing nothing: the first pass of record reading.
Status CheckSyntax(std::string_view text, bool stream);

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
// error `out` and the taken values hold whatever was read before it (nothing, when the text is
// long enough to be checked before it is read).
Parsed ParseObject(std::string_view text, bool stream, std::optional<Value::Object>& out,
                   std::span<const Taken> taken = {});
// "json: cannot read KIND into value of type object" for a value that is not an object.
Status NotAnObject(const Value& v);

template <class T>
Status Unmarshal(std::string_view text, T& out, ReadOptions options) {
  try {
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
      if (Status s = CheckSyntax(text, options.stream)) return s;
      Reader r(text, options.strict);
      Read(r, out, "");
      return r.result();
    }
  } catch (const std::bad_alloc&) {
    out = T{};  // what was read so far goes, and with it the memory it held
    return Status::OutOfMemory();
  }
}

}  // namespace vesk::json::detail
