// vesk-local's front as a process: it stops on a signal however soon after its address line the
// signal comes, and hostile clients neither get past its limits nor swell its memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "http_client.h"
#include "local_server.h"
#include "raw_connection.h"
#include "temp_dir.h"

namespace vesk::local {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The peak resident memory of process `pid`, in KiB; -1 when unknown.
long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends `piece` up to `times` times on `conn`, looking for an answer now and then; returns
// the answer (waiting for it at the end) and sets how many pieces went out.
std::string SendUntilAnswered(test::RawConnection& conn, const std::string& piece, int times,
                              int& sent) {
  std::string answer;
  for (sent = 0; sent < times && answer.empty() && conn.Send(piece); sent++) {
    if (sent % 16 == 15) answer = conn.Receive(1ms);
  }
  return answer.empty() ? conn.Receive(5s) : answer;
}

TEST(LocalServiceFront, ASignalRightAfterTheAddressLineStopsIt) {
  test::TempDir dir;
  for (int i = 0; i < 30; i++) {
    test::LocalServer server(VESK_LOCAL_BIN);
    ASSERT_FALSE(server.Start(dir.path() + "/data", {"--no-sandbox", "--quiet"}).empty()) << i;
    int sig = i % 2 ? SIGINT : SIGTERM;
    auto t0 = Clock::now();
    int status = server.Stop(sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "start " << i << ": wait status " << status;
    EXPECT_LT(Clock::now() - t0, 5s) << "start " << i;
  }
}

TEST(LocalServiceFront, HostileClientsLeaveItsMemoryBounded) {
  test::TempDir dir;
  test::LocalServer server(VESK_LOCAL_BIN);
  std::string api = server.Start(dir.path() + "/data", {"--no-sandbox", "--quiet"});
  ASSERT_FALSE(api.empty());
  long before = PeakKiB(server.pid());
  ASSERT_GT(before, 0);

  // A length and a chunked body at once: refused as soon as the header is in.
  {
    test::RawConnection conn(api);
    ASSERT_TRUE(
        conn.Send("POST /v1/cli-logins HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"));
    EXPECT_TRUE(conn.Receive(5s).starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(conn.Closed(5s));
  }
  // 64 MiB of JSON in 64 KiB chunks: refused once past 1 MiB.
  {
    test::RawConnection conn(api);
    ASSERT_TRUE(
        conn.Send("POST /v1/cli-logins HTTP/1.1\r\nHost: x\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"));
    int sent = 0;
    std::string answer =
        SendUntilAnswered(conn, "10000\r\n" + std::string(65536, ' ') + "\r\n", 1024, sent);
    EXPECT_LT(sent, 1024) << "the whole body was taken";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  }
  // 100,000 fields of 4 KB: refused once past the header's limit.
  {
    test::RawConnection conn(api);
    ASSERT_TRUE(conn.Send("GET /v1/bases HTTP/1.1\r\nHost: x\r\n"));
    int sent = 0;
    std::string answer =
        SendUntilAnswered(conn, "X-Field: " + std::string(4000, 'f') + "\r\n", 100000, sent);
    EXPECT_LT(sent, 100000) << "every field was taken";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
  }
  EXPECT_EQ(test::Fetch("GET", api + "/v1/bases").status, 401);
  long after = PeakKiB(server.pid());
  EXPECT_LT(after - before, 32 * 1024)
      << "peak resident memory grew from " << before << " KiB to " << after << " KiB";
}

}  // namespace
}  // namespace vesk::local
