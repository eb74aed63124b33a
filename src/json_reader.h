// The JSON reader: the cursor that the record walk of vesk/json.h moves through a checked
// document, the syntax check, and the direct parser of generic values that the log reader uses
// for its fast path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/json.h"
#include "vesk/status.h"

namespace vesk::json::detail {

// A cursor over a document whose syntax has been checked in full. Record reading walks the
// text itself, value by value, and keeps nothing of what it has passed: a reply costs its own
// text and the records it fills, whatever it holds. The cursor always stands on the first byte
// of a value, a key or a closing bracket, never on white space.
class TextReader final : public Reader {
 public:
  TextReader(std::string_view text, bool strict);

  bool strict() const override { return strict_; }
  // A malformed time ended the read.
  bool stopped() const override { return stopped_; }
  Status result() const { return error_; }

  // The first byte of the value at the cursor: '{', '[', '"', 't', 'f', 'n', '-' or a digit.
  char peek() const override { return s_[p_]; }
  // Steps over the value at the cursor, however deeply nested, without recursion.
  void Skip() override;
  // The number of elements of the array at the cursor; the cursor stays.
  size_t Count() const override;
  // Steps into the array or object at the cursor: true when it holds an element or member, false
  // (and the cursor after it) when it is empty.
  bool Enter() override;
  // Steps over the separator after an element or member: true when another follows, false (and
  // the cursor after the container) at its end.
  bool Next() override;
  // The unescaped text of the key at the cursor, and steps over it and its colon. The text views
  // the document or `buffer`.
  std::string_view Key(std::string& buffer) override;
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
  void KindError(std::string_view key, const char* type) override;
  void UnknownField(std::string_view key) override;
  // A malformed time: stops the read, and is the error returned whatever came before. `found`
  // describes the value.
  void TimeError(std::string_view found, std::string_view key);
  void Fail(Status s) {
    if (error_.ok()) error_ = std::move(s);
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

// Checks the syntax of `text` in full, storing nothing: the first pass of record reading.
Status CheckSyntax(std::string_view text, bool stream);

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

}  // namespace vesk::json::detail
