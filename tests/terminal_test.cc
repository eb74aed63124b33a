// Text from the service reaches a terminal with its control characters shown escaped, and
// reaches a pipe unchanged. A slow transfer shows a progress line on a terminal, erased before
// anything else is written, and nothing at all through a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "digest.h"
#include "fake_service.h"
#include "tar_builder.h"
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

// On a terminal `show` still writes JSON: controls inside its strings are JSON escapes, not the
// "\xNN" of other lines.
TEST(Terminal, ShowWritesJsonThatStillParses) {
  FakeService fake;
  fake.On(
      "GET", "/v1/runs/run_1",
      Reply::Json(200, R"({"id":"run_1","state":"failed","failure":"a\u007fb\u009bc\u001bd"})"));
  Tool tool(&fake);
  ToolResult piped = tool.Run({"show", "run_1"});
  ASSERT_NE(piped.out.find("a\x7f"
                           "b\xc2\x9b"
                           "c\\u001bd"),
            std::string::npos)
      << piped.out;
  std::string shown = piped.out;
  shown.replace(shown.find("a\x7f"
                           "b\xc2\x9b"),
                5, "a\\u007fb\\u009b");
  TerminalResult t = RunOnTerminal(fake, {"show", "run_1"});
  EXPECT_EQ(t.screen, shown);
  EXPECT_EQ(t.status, 0);
}

// Words left over after the options are ignored, as through a pipe, but a terminal hears of it
// first, in one line that names the word where the options ended.
TEST(Terminal, LeftOverWordsGetAHint) {
  FakeService fake;
  fake.On("POST", "/v1/functions/fnc_1/runs",
          Reply::Json(200, R"({"id":"run_1","version":2,"state":"queued"})"));
  fake.On("GET", "/v1/runs?", Reply::Json(200, R"({"runs":[]})"));
  const std::string quotes = " (a prompt with blanks needs quotes: --prompt \"two words\")\n";
  struct Case {
    std::vector<std::string> args;
    std::string hint;  // "" for none
  } cases[] = {
      {{"run", "fnc_1", "--detach", "-p", "Summarise", "the", "notes", "--in", "x"},
       "hint: the options end at \"the\": it and the 3 words after it are ignored" + quotes},
      {{"run", "fnc_1", "--detach", "-p", "go", "now"},
       "hint: the options end at \"now\": it is ignored" + quotes},
      {{"runs", "--", "stray"},
       "hint: the options end at \"--\": the word after it is ignored" + quotes},
      {{"runs", "--"}, ""},
      {{"run", "fnc_1", "--detach", "-p", "all of it"}, ""},
  };
  Tool tool(&fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    ToolResult piped = tool.Run(c.args);
    EXPECT_EQ(piped.err, "");
    TerminalResult t = RunOnTerminal(fake, c.args);
    EXPECT_EQ(t.screen, c.hint + piped.out);
    EXPECT_EQ(t.status, 0);
  }
  // The run went ahead with the prompt's first word and no input, as before.
  auto starts = fake.Requests("POST", "/v1/functions/fnc_1/runs");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].body, R"({"prompt":"Summarise"})");
}

// The erase sequence: back to the line's start, and clear it.
const std::string kErase = "\r\x1b[K";

struct Screen {
  std::vector<std::string> drawn;  // the progress lines drawn, in order
  std::string rest;                // the screen without them: what a reader is left with
};

// Splits `screen` into the progress lines (the erase sequence, then a phase and the rest up to
// the next carriage return) and everything else, checking that every progress line is erased
// before anything else is written.
Screen Split(const std::string& screen) {
  Screen out;
  size_t from = 0;
  for (size_t at; (at = screen.find(kErase, from)) != std::string::npos;) {
    out.rest += screen.substr(from, at - from);
    const size_t text = at + kErase.size();
    from = text;
    bool progress = false;
    for (const char* phase : {"packing ", "uploading ", "downloading ", "unpacking "})
      progress = progress || screen.compare(text, strlen(phase), phase) == 0;
    if (!progress) continue;  // an erase alone, in front of the next line
    from = std::min(screen.find_first_of("\r\n", text), screen.size());
    out.drawn.push_back(screen.substr(text, from - text));
    EXPECT_EQ(screen.substr(from, kErase.size()), kErase) << "not erased: " << out.drawn.back();
  }
  out.rest += screen.substr(from);
  return out;
}

// Whether one of `drawn` begins with `prefix` and ends with a rate.
bool HasLine(const std::vector<std::string>& drawn, const std::string& prefix) {
  return std::any_of(drawn.begin(), drawn.end(), [&](const std::string& d) {
    return d.starts_with(prefix) && d.ends_with("B/s");
  });
}

// Storage that takes its time: the transfer of the input and the download of the output each
// outlast the half second after which a phase is shown.
TEST(Terminal, SlowTransfersShowProgressThatIsErasedBeforeTheNextLine) {
  using namespace std::chrono_literals;
  using namespace vesk::testing;
  const std::string archive =
      File("a.txt", "hello") + File("b.bin", std::string(1500, 'b')) + std::string(1024, '\0');
  FakeService fake;
  fake.On(
      "POST", "/v1/files",
      Reply::Json(200, R"({"id":"upl_1","method":"PUT","url":")" + fake.URL() + R"(/store/in"})"));
  Reply slowPut = Reply::Text(200, "");
  slowPut.delay = 600ms;
  fake.On("PUT", "/store/in", slowPut);
  fake.On("POST", "/v1/functions/fnc_1/runs",
          Reply::Json(200, R"({"id":"run_1","version":2,"state":"queued"})"));
  fake.On("GET", "/v1/runs/run_1",
          Reply::Json(200, R"({"id":"run_1","version":2,"state":"succeeded","output":{"sha256":")" +
                               Sha256Hex(archive) + R"(","url":")" + fake.URL() +
                               R"(/store/out.tar","files":[{"path":"a.txt","bytes":5},)"
                               R"({"path":"b.bin","bytes":1500}]}})"));
  fake.On("GET", "/v1/runs/run_1/log", Reply::Json(200, R"({"parts":[]})"));
  Reply slowGet = Reply::Text(200, archive);
  slowGet.delay = 600ms;
  fake.On("GET", "/store/out.tar", slowGet);

  Tool tool(&fake);
  const std::string in = tool.home().path() + "/in", out = tool.home().path() + "/out";
  tool.home().Write("in/data.txt", std::string(1000, 'd'));
  const std::vector<std::string> run = {"run", "fnc_1", "--in", in, "--out", out};

  TerminalResult t = RunOnTerminal(fake, run);
  EXPECT_EQ(t.status, 0);
  // The input archive is 2560 bytes and the output archive 4096.
  Screen screen = Split(t.screen);
  EXPECT_TRUE(HasLine(screen.drawn, "uploading 2.6 KB of 2.6 KB, ")) << t.screen;
  EXPECT_TRUE(HasLine(screen.drawn, "downloading 4.1 KB of 4.1 KB, ")) << t.screen;
  ToolResult piped = tool.Run(run);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "run_1 queued \u00b7 fnc_1 v2\nrun_1 running\n\u2713 succeeded in \n" + out +
                           "/a.txt 5 B\n" + out + "/b.bin 1.5 KB\n");
  EXPECT_EQ(screen.rest, piped.out);

  // The output command prints nothing of its own: the line is erased as the command ends.
  t = RunOnTerminal(fake, {"output", "run_1", "--out", out + "2"});
  EXPECT_EQ(t.status, 0);
  screen = Split(t.screen);
  EXPECT_TRUE(HasLine(screen.drawn, "downloading 4.1 KB of 4.1 KB, ")) << t.screen;
  EXPECT_TRUE(t.screen.ends_with(kErase)) << t.screen;
  EXPECT_EQ(screen.rest, "");
  EXPECT_EQ(tool.home().Read("out2/b.bin"), std::string(1500, 'b'));
}

}  // namespace
}  // namespace vesk::test
