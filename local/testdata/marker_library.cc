// A library that marks every process that loads it, for the confinement tests: loaded through
// LD_PRELOAD or LD_AUDIT, it appends a line to each file named in VESK_MARKER (a list separated
// by ":"), where it can.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern "C" {

__attribute__((constructor)) static void Mark() {
  const char* list = getenv("VESK_MARKER");
  if (!list) return;
  char path[4096];
  while (*list) {
    size_t n = strcspn(list, ":");
    if (n < sizeof path) {
      memcpy(path, list, n);
      path[n] = '\0';
      int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd >= 0) {
        const char line[] = "loaded\n";
        ssize_t ignored = write(fd, line, sizeof line - 1);
        (void)ignored;
        close(fd);
      }
    }
    list += n;
    if (*list == ':') list++;
  }
}

// The entry point of an audit library.
unsigned la_version(unsigned version) { return version; }

}  // extern "C"
