// For the tool's unit tests: captures what is written to standard output or standard error
// while a function runs, by pointing the descriptor at a temporary file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vesk::cli {

template <class F>
std::string Capture(FILE* stream, F&& f) {
  fflush(stream);
  int fd = fileno(stream);
  int saved = dup(fd);
  FILE* tmp = tmpfile();
  dup2(fileno(tmp), fd);
  f();
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, tmp)) > 0;) out.append(buf, n);
  fclose(tmp);
  return out;
}

}  // namespace vesk::cli
