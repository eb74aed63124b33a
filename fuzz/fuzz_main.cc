// The libFuzzer entry point of one target, chosen when the program is built
// (VESK_FUZZ_TARGET, the target's name).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "targets.h"

#ifndef VESK_FUZZ_TARGET
#error "VESK_FUZZ_TARGET must name the target"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk::fuzz::Target* target = [] {
    const vesk::fuzz::Target* t = vesk::fuzz::FindTarget(VESK_FUZZ_TARGET);
    if (!t) {
      std::fprintf(stderr, "no fuzz target named %s\n", VESK_FUZZ_TARGET);
      std::abort();
    }
    return t;
  }();
  target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
