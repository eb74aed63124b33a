// The fuzz targets: one function per kind of hostile input, each feeding the fuzzer's bytes to
// one public entry point and checking what must hold for every input. The libFuzzer programs
// (fuzz_main.cc, built with clang) and the corpus replay test of the ordinary build call the
// same functions, so an input that once failed keeps being checked without clang.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk::fuzz {

struct Target {
  std::string_view name;  // also the folder of its seed corpus: fuzz/corpus/<name>
  void (*run)(std::string_view data);
};

// Every target, in a fixed order.
std::span<const Target> Targets();
// The target named `name`, or null.
const Target* FindTarget(std::string_view name);

// Called when a check fails, with a description. The default prints it and aborts, which is how
// libFuzzer learns of a failure; the replay test records it as a test failure instead.
using FailureHandler = void (*)(const std::string& what);
void SetFailureHandler(FailureHandler handler);

// When set, the tar writer target reads every archive back with GNU tar too, not only one in
// sixteen (a process start per input would slow the fuzzer down to a crawl).
void SetAlwaysUseGnuTar(bool always);

}  // namespace vesk::fuzz
