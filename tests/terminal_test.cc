// Text from the service reaches a terminal with its control characters shown escaped, and
// reaches a pipe unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fake_service.h"
#include "tool_runner.h"

namespace vesk::test {
namespace {

struct TerminalResult {
  std::string screen;  // standard output and standard error, both on the terminal
  int status = -1;
};

// Runs the tool with a pseudo-terminal (in raw mode, so bytes pass unchanged) as its standard
// output and standard error.
TerminalResult RunOnTerminal(const FakeService& fake, const std::vector<std::string>& args) {
  TerminalResult result;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  std::string slaveName = ptsname(master);
  int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);

  std::vector<std::string> argv = {VESK_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string api = fake.URL();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    setenv("VESK_API", api.c_str(), 1);
    setenv("VESK_KEY", "k", 1);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(slave);
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the tool has closed the terminal
    result.screen.append(buf, size_t(n));
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  close(master);
  result.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return result;
}

TEST(Terminal, ControlsFromTheServiceAreShownEscaped) {
  FakeService fake;
  fake.On("GET", "/v1/runs/run_1",
          Reply::Json(200, R"({"id":"run_1","state":"failed","failure":"x\u001b[2Jy\u009b1m"})"));
  fake.On("GET", "/v1/runs/run_1/log",
          Reply::Json(200, R"({"parts":[")" + fake.URL() + R"(/store/1"]})"));
  fake.On("GET", "/store/1",
          Reply::Text(200, "{\"kind\":\"text\",\"text\":\"a\\u001b]0;owned\\u0007\\tb\"}\n"));
  fake.On("GET", "/v1/runs/run_2", Reply::Text(500, "bad \x1b[31mnews\x9b"));

  TerminalResult t = RunOnTerminal(fake, {"logs", "run_1", "--follow"});
  EXPECT_EQ(t.screen,
            "run_1 running\nagent  a\\x1b]0;owned\\x07 b\nrun_1 failed x\\x1b[2Jy\\u009b1m\n");
  EXPECT_EQ(t.status, 0);

  t = RunOnTerminal(fake, {"show", "run_2"});
  EXPECT_EQ(t.screen, "vesk: 500: bad \\x1b[31mnews\\x9b\n");
  EXPECT_EQ(t.status, 1);

  // Through pipes the same bytes arrive unchanged.
  Tool tool(&fake);
  ToolResult r = tool.Run({"logs", "run_1", "--follow"});
  EXPECT_EQ(r.out,
            "run_1 running\nagent  a\x1b]0;owned\x07 b\nrun_1 failed x\x1b[2Jy\xc2\x9b"
            "1m\n");
  r = tool.Run({"show", "run_2"});
  EXPECT_EQ(r.err, "vesk: 500: bad \x1b[31mnews\x9b\n");
}

}  // namespace
}  // namespace vesk::test
