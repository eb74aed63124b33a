// The loopback service that bench/transfer_bench.sh measures against: just enough of the API for
// `vesk run F --in DIR --detach` and `vesk output run_bench --out DIR`, and a storage address
// that drains an upload without keeping it and serves one output archive from its file.
//
//   transfer_server ARCHIVE     prints its port on the first line, then serves until killed
//
//   PUT  /storage/in    drained, 200
//   GET  /storage/out   ARCHIVE, with its Content-Length
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "digest.h"
#include "http_server.h"

namespace {

// Takes an upload's bytes and keeps none of them.
struct Drain : vesk::http::BodySink {
  bool Write(std::string_view) override { return true; }
  void Finish(const vesk::http::Request&, vesk::http::Response& res) override {
    res.SetContent("", "text/plain");
  }
};

}  // namespace

int main(int argc, char** argv) {
  using vesk::http::Request;
  using vesk::http::Response;
  if (argc != 2) {
    std::fprintf(stderr, "usage: transfer_server ARCHIVE\n");
    return 2;
  }
  const std::string path = argv[1];
  std::string digest;
  int64_t size = 0;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "transfer_server: cannot read %s\n", argv[1]);
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    digest = vesk::Sha256Hex(ss.str());
    size = static_cast<int64_t>(ss.str().size());
  }

  vesk::http::Router r;
  std::string base;
  const std::string run = R"({"id":"run_bench","function":"fnc_bench","version":1,"state":")";
  r.Get("/v1/functions", [](const Request&, Response& res) {
    res.SetContent(R"({"functions":[{"id":"fnc_bench","name":"F"}]})", "application/json");
  });
  r.Post("/v1/files", [&](const Request&, Response& res) {
    res.SetContent(R"({"id":"upl_bench","url":")" + base + R"(/storage/in","method":"PUT"})",
                   "application/json");
  });
  r.Post("/v1/functions/fnc_bench/runs", [&](const Request&, Response& res) {
    res.SetContent(run + R"(queued"})", "application/json");
  });
  r.Get("/v1/runs/run_bench", [&](const Request&, Response& res) {
    res.SetContent(run + R"(succeeded","output":{"url":")" + base + R"(/storage/out","sha256":")" +
                       digest + R"(","bytes":)" + std::to_string(size) + "}}",
                   "application/json");
  });
  r.Stream("PUT", "/storage/in", INT64_MAX,
           [](const Request&, Response&) { return std::make_unique<Drain>(); });
  r.Get("/storage/out", [&](const Request&, Response& res) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return res.SetContent("cannot open the archive", "text/plain");
    res.SetFile(fd, size, "application/x-tar");
  });

  vesk::http::Server s(std::move(r), vesk::http::ServerOptions{});
  if (vesk::Status st = s.Listen(); !st.ok()) {
    std::fprintf(stderr, "transfer_server: %s\n", st.message().c_str());
    return 1;
  }
  base = "http://127.0.0.1:" + std::to_string(s.port());
  s.Start();
  std::printf("%d\n", s.port());
  std::fflush(stdout);
  s.Wait();
}
