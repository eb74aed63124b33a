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

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
class Value {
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

// How a document is read.
struct ReadOptions {
  // Keys that match no member are errors: "json: unknown field %q".
  bool strict = false;
  // Read only the first JSON value of the text and ignore what follows; an empty text is "EOF"
  // and a text that ends inside the value "unexpected EOF". Otherwise the whole text must be one
  // value and an empty one is "unexpected end of JSON input".
  bool stream = false;
};

}  // namespace vesk::json

#include "vesk/json_impl.h"  // IWYU pragma: export

namespace vesk::json {

// Writes `v` in compact form (no white space between tokens, no line end).
template <class T>
std::string Marshal(const T& v) {
  detail::Writer w(false);
  detail::Write(w, v);
  return w.take();
}

// Writes `v` in indented form: two blanks per level, one blank after each colon, {} and [] for
// empty containers, no line end after the last brace.
template <class T>
std::string MarshalIndent(const T& v) {
  detail::Writer w(true);
  detail::Write(w, v);
  return w.take();
}

// Reads `text` into `out`, which should start empty. Syntax errors are reported before anything
// is stored. A member of the wrong kind is skipped and the rest still read; the first such error
// in document order is returned at the end. A malformed time stops the read and is returned.
template <class T>
Status Unmarshal(std::string_view text, T& out, ReadOptions options = {}) {
  return detail::Unmarshal(text, out, options);
}

// Like Marshal and MarshalIndent, but reports a value that has no JSON form (raw JSON whose
// text is not one JSON value, a number that is not finite) instead of writing null in its place.
template <class T>
Status Encode(const T& v, std::string& out, bool indent = false) {
  detail::Writer w(indent);
  detail::Write(w, v);
  out = w.take();
  return w.error();
}

}  // namespace vesk::json
