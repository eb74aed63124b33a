// Option sets: those of the tool's commands that take options (run, runs, logs, output) and
// vesk-local's. One small parser with one syntax: "-name" or "--name", values joined by "=" or
// given as the next word, switches set by their name alone, integers with base prefixes. Reports
// and the option listing go to standard error; Parse returns the report's message as the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/status.h"

namespace vesk::cli {

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Declares an option whose parsed value is stored in *dst, which starts at `def` and must
  // outlive the set. Declaring a second name with the same `dst` binds both names to one value.
  void String(std::string* dst, std::string name, std::string def, std::string help);
  void Int(int64_t* dst, std::string name, int64_t def, std::string help);
  void Bool(bool* dst, std::string name, bool def, std::string help);

  // Parses `args` from left to right up to the first word that is not an option ("--" ends
  // the options and is consumed). On a bad option writes the message and the listing to
  // standard error and returns the message; "-h"/"-help" write the listing and return
  // "flag: help requested".
  Status Parse(const std::vector<std::string>& args);

  // The words after the options that the last successful Parse read (the first plain word and
  // all after it, or all after "--").
  const std::vector<std::string>& Rest() const { return rest_; }
  // The word at which the last successful Parse stopped: the first plain word, or "--"; empty
  // when every word was an option or a value.
  const std::string& StoppedAt() const { return stopped_at_; }

  // "Usage of NAME:" and one entry per option name, in byte order of the names.
  std::string Listing() const;

  // For a program that describes its options in its own words: reports are written as `prefix`
  // and the message, and `text` takes the place of the listing after a report and for
  // "-h"/"-help". The returned message has no prefix.
  void SetUsage(std::string prefix, std::string text) {
    prefix_ = std::move(prefix);
    usage_ = std::move(text);
  }

 private:
  enum class Kind { kString, kInt, kBool };
  struct Option {
    std::string name;
    Kind kind;
    std::string help;
    std::string def;  // text options only
    std::string* str = nullptr;
    int64_t* num = nullptr;
    bool* flag = nullptr;
  };

  const Option* Find(std::string_view name) const;
  Status Fail(std::string message) const;

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  std::string stopped_at_;
  std::string prefix_;
  std::optional<std::string> usage_;
};

// Reads a signed 64-bit integer: decimal, or "0x", "0o"/"0", "0b" prefixed, with an optional
// sign and "_" between digits. Returns "" on success (with *out set), "parse error" or
// "value out of range".
std::string_view ParseInt64(std::string_view s, int64_t* out);

// The twelve spellings of a switch value; false when `s` is none of them.
bool ParseBool(std::string_view s, bool* out);

}  // namespace vesk::cli
