// Starts the built vesk-local on a free loopback port for tests and benchmarks: its standard
// output is read for the address line, its standard error is discarded or kept in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "owner_browser.h"

namespace vesk::test {

class LocalServer {
 public:
  explicit LocalServer(std::string binary) : binary_(std::move(binary)) {}
  ~LocalServer() { Stop(SIGKILL); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Starts it with `--port 0 --data DATA` and `flags`, its standard error appended to
  // `err_file` when one is named; returns its address, or "" when it did not come up.
  std::string Start(const std::string& data, const std::vector<std::string>& flags = {},
                    const std::string& err_file = "") {
    int out[2];
    if (pipe(out) != 0) return "";
    std::vector<std::string> args = {binary_, "--port", "0", "--data", data};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      int err = err_file.empty() ? open("/dev/null", O_WRONLY)
                                 : open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(err, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    url = line;
    if (!line.empty()) RememberDataFolder(line, data);
    return line;
  }

  // Sends `sig` and waits for the process to end; returns its wait status (-1 when none ran).
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // The process while it runs, else -1.
  pid_t pid() const { return pid_; }

  std::string url;

 private:
  std::string binary_;
  pid_t pid_ = -1;
};

}  // namespace vesk::test
