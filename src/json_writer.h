// The JSON writer: the text being written and its indentation. The record walk of vesk/json.h
// drives it through the Writer interface; the library's own code (generic values, raw JSON)
// writes through it directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/json.h"
#include "vesk/status.h"
#include "vesk/time.h"

namespace vesk::json::detail {

// The text being written, with the state of indentation. Containers are opened and closed
// through it so that empty ones come out as {} and [] in both forms.
class TextWriter final : public Writer {
 public:
  explicit TextWriter(bool indent) : indent_(indent) {}

  std::string take() { return std::move(out_); }
  // The first value that had no JSON form (written as null in its place), or success.
  const Status& error() const { return error_; }

  void BeginObject() override { Open('{'); }
  void EndObject() override { Close('}'); }
  void BeginArray() override { Open('['); }
  void EndArray() override { Close(']'); }
  // Starts a member of the current object: separator, line break and key.
  void Key(std::string_view name) override;
  // Starts an element of the current array.
  void Element() override { Separate(); }

  void Null() override { out_ += "null"; }
  void Bool(bool b) override { out_ += b ? "true" : "false"; }
  void Int(int64_t v) override;
  void Uint(uint64_t v) override;
  void Number(double d) override;  // shortest round-trip form; non-finite numbers are an error
  void String(std::string_view s) override;
  void Raw(std::string_view raw) override;  // one JSON value, compacted (and indented) again
  void Time(const vesk::Time& t) override;
  void Generic(const Value& v) override;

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

}  // namespace vesk::json::detail
