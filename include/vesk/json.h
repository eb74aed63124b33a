// The JSON form: the one writer and reader by which every request body, reply, log line, the
// function file and the tool's JSON output pass.
//
// A record declares its mapping once, as a static member template that names each member:
//
//   struct Base {
//     std::string Name;
//     int64_t Bytes = 0;
//     template <class Self, class V> static void Json(Self& self, V& v) {
//       v("name", self.Name);
//       v("bytes", self.Bytes, json::kOmit);
//     }
//   };
//
// The writer and the reader both walk that declaration, so they cannot drift apart. A record
// that embeds another (its members stand at the top level of the same object) inherits from it
// and calls the embedded record's Json at the embedding place: `Definition::Json(self, v);`.
//
// Field types a declaration may name: std::string, int64_t, bool, Time, std::optional<Time>,
// any record, std::optional<record>, List<T> of any of these, RawJSON, Value, and
// std::map<std::string, T>.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/export.h"
#include "vesk/status.h"
#include "vesk/time.h"

namespace vesk::json {

// Field flags. kOmit: the writer leaves the field out when it is empty (empty text, 0, false,
// absent optional, absent or empty list).
enum Flags : unsigned { kNone = 0, kOmit = 1 };

// A list that remembers whether it was present: absent (missing or null) writes as null,
// present-but-empty as [].
template <class T>
struct List {
  bool present = false;
  std::vector<T> items;

  static List Of(std::vector<T> items) { return List{true, std::move(items)}; }
  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
  friend bool operator==(const List&, const List&) = default;
};

// The text of one JSON value, held unparsed exactly as it stood in the input. Empty means
// absent, which writes as null.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

namespace detail {
class ValueBuilder;
}

// A JSON value read without a record: null, boolean, 64-bit float, text, list or map.
// Destroying a deeply nested value does not recurse.
class VESK_EXPORT Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  explicit Value(bool b);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(const char* s) : Value(std::string(s)) {}  // not the bool constructor
  explicit Value(Array a);
  explicit Value(Object o);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Accessors; each returns a neutral value (false, 0, empty) for another kind.
  bool boolean() const;
  double number() const;
  const std::string& str() const;
  const Array& array() const;
  const Object& object() const;
  Array& array();    // turns the value into an empty array first if it is not one
  Object& object();  // likewise for an object

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class detail::ValueBuilder;
  void Release() noexcept;

  // Copies the kind and the scalar or container pointer of `other` (not the text).
  void CopyHead(const Value& other) noexcept;

  // The member that `kind_` names is the one in use; the text is kept apart so that its buffer
  // outlives a change of kind.
  Kind kind_ = Kind::kNull;
  union {
    double number_ = 0;
    bool bool_;
    Array* array_;    // owned
    Object* object_;  // owned
  };
  std::string string_;
};

VESK_EXPORT bool operator==(const Value& a, const Value& b);

// How a document is read.
struct ReadOptions {
  // Keys that match no member are errors: "json: unknown field %q".
  bool strict = false;
  // Read only the first JSON value of the text and ignore what follows; an empty text is "EOF"
  // and a text that ends inside the value "unexpected EOF". Otherwise the whole text must be one
  // value and an empty one is "unexpected end of JSON input".
  bool stream = false;
};

// ---------------------------------------------------------------------------------------------
// The record walk. Marshal and Unmarshal below are templates over the record's type, so the
// walk through a record's Json declaration is compiled where they are called; it talks to the
// library's writer and reader only through the two interfaces here. Nothing in `detail` is meant
// to be called directly.

namespace detail {

// Where the walk writes: the library's JSON writer, with its output and indentation.
class VESK_EXPORT Writer {
 public:
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // Starts a member of the current object: separator, line break and key.
  virtual void Key(std::string_view name) = 0;
  // Starts an element of the current array.
  virtual void Element() = 0;

  virtual void Null() = 0;
  virtual void Bool(bool b) = 0;
  virtual void Int(int64_t v) = 0;
  virtual void Uint(uint64_t v) = 0;
  virtual void Number(double d) = 0;  // shortest round-trip form; non-finite numbers are an error
  virtual void String(std::string_view s) = 0;
  virtual void Raw(std::string_view raw) = 0;  // one JSON value, compacted (and indented) again
  virtual void Time(const vesk::Time& t) = 0;
  virtual void Generic(const Value& v) = 0;

 protected:
  ~Writer() = default;
};

// What the walk reads from: a cursor over a document whose syntax has been checked in full. It
// always stands on the first byte of a value, a key or a closing bracket.
class VESK_EXPORT Reader {
 public:
  // Keys that match no member are errors.
  virtual bool strict() const = 0;
  // A malformed time ended the read.
  virtual bool stopped() const = 0;
  // The first byte of the value at the cursor: '{', '[', '"', 't', 'f', 'n', '-' or a digit.
  virtual char peek() const = 0;
  // Steps over the value at the cursor, however deeply nested.
  virtual void Skip() = 0;
  // The number of elements of the array at the cursor; the cursor stays.
  virtual size_t Count() const = 0;
  // Steps into the array or object at the cursor: true when it holds an element or member, false
  // (and the cursor after it) when it is empty.
  virtual bool Enter() = 0;
  // Steps over the separator after an element or member: true when another follows, false (and
  // the cursor after the container) at its end.
  virtual bool Next() = 0;
  // The unescaped text of the key at the cursor, and steps over it and its colon. The text views
  // the document or `buffer`.
  virtual std::string_view Key(std::string& buffer) = 0;
  // Records a kind error for the value at the cursor, which cannot fill the member `key` of type
  // `type`, and steps over the value.
  virtual void KindError(std::string_view key, const char* type) = 0;
  // Records "json: unknown field %q" for `key` (strict reading).
  virtual void UnknownField(std::string_view key) = 0;

 protected:
  ~Reader() = default;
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

// True when `key` matches the member name `name` under simple case folding (names are ASCII).
VESK_EXPORT bool FoldEqual(std::string_view key, std::string_view name);

// Readers of the field kinds that need no template. Each steps over the value it reads.
VESK_EXPORT void ReadString(Reader& r, std::string& out, std::string_view key);
VESK_EXPORT void ReadBool(Reader& r, bool& out, std::string_view key);
// Reads a whole number; false (with a kind error recorded) unless it fits [min, max].
VESK_EXPORT bool ReadInt(Reader& r, int64_t min, int64_t max, int64_t& out, std::string_view key);
VESK_EXPORT bool ReadUint(Reader& r, uint64_t max, uint64_t& out, std::string_view key);
VESK_EXPORT void ReadDouble(Reader& r, double& out, std::string_view key);
VESK_EXPORT void ReadTime(Reader& r, vesk::Time& out, std::string_view key);
VESK_EXPORT void ReadRaw(Reader& r, RawJSON& out);
VESK_EXPORT void ReadValue(Reader& r, Value& out, std::string_view key);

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

// Generic targets are parsed straight into values, without the record walk: log lines take this
// path on every poll.
template <class T>
concept Generic = std::is_same_v<T, Value> || std::is_same_v<T, Value::Object> ||
    std::is_same_v<T, std::optional<Value::Object>>;

VESK_EXPORT Status UnmarshalGeneric(std::string_view text, Value& out, ReadOptions options);
VESK_EXPORT Status UnmarshalGeneric(std::string_view text, Value::Object& out, ReadOptions options);
VESK_EXPORT Status UnmarshalGeneric(std::string_view text, std::optional<Value::Object>& out,
                                    ReadOptions options);

// Writes a document with the library's writer: `walk(writer, value)` writes the value. Returns
// the first value that had no JSON form (written as null in its place), or success; `out` holds
// the text either way.
VESK_EXPORT Status WriteDocument(bool indent, void (*walk)(Writer&, const void*), const void* value,
                                 std::string& out);
// Checks the syntax of `text` in full, then lets `walk(reader, out)` read it. Returns the syntax
// error (nothing read), or the first kind error of the walk.
VESK_EXPORT Status ReadDocument(std::string_view text, ReadOptions options,
                                void (*walk)(Reader&, void*), void* out);

}  // namespace detail

// Writes `v` in compact form (no white space between tokens, no line end).
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  (void)detail::WriteDocument(
      false, [](detail::Writer& w, const void* p) { detail::Write(w, *static_cast<const T*>(p)); },
      &v, out);
  return out;
}

// Writes `v` in indented form: two blanks per level, one blank after each colon, {} and [] for
// empty containers, no line end after the last brace.
template <class T>
std::string MarshalIndent(const T& v) {
  std::string out;
  (void)detail::WriteDocument(
      true, [](detail::Writer& w, const void* p) { detail::Write(w, *static_cast<const T*>(p)); },
      &v, out);
  return out;
}

// Reads `text` into `out`, which should start empty. Syntax errors are reported before anything
// is stored. A member of the wrong kind is skipped and the rest still read; the first such error
// in document order is returned at the end. A malformed time stops the read and is returned.
// When memory runs out, `out` is emptied and the error is Status::OutOfMemory().
template <class T>
Status Unmarshal(std::string_view text, T& out, ReadOptions options = {}) {
  try {
    if constexpr (detail::Generic<T>) {
      return detail::UnmarshalGeneric(text, out, options);
    } else {
      return detail::ReadDocument(
          text, options,
          [](detail::Reader& r, void* p) { detail::Read(r, *static_cast<T*>(p), ""); }, &out);
    }
  } catch (const std::bad_alloc&) {
    out = T{};  // what was read so far goes, and with it the memory it held
    return Status::OutOfMemory();
  }
}

// Like Marshal and MarshalIndent, but reports a value that has no JSON form (raw JSON whose
// text is not one JSON value, a number that is not finite) instead of writing null in its place.
template <class T>
Status Encode(const T& v, std::string& out, bool indent = false) {
  return detail::WriteDocument(
      indent, [](detail::Writer& w, const void* p) { detail::Write(w, *static_cast<const T*>(p)); },
      &v, out);
}

}  // namespace vesk::json
