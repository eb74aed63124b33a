#include "output.h"

namespace vesk::cli {

void Print(std::string_view text) { fwrite(text.data(), 1, text.size(), stdout); }

void PrintErr(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

}  // namespace vesk::cli
