// The loopback service that bench/transfer_bench.sh measures against: just enough of the API for
// `vesk run F --in DIR --detach` and `vesk output run_bench --out DIR`, and a storage address
// that drains an upload without keeping it and serves one output archive from memory.
//
//   transfer_server ARCHIVE     prints its port on the first line, then serves until killed
//
//   PUT  /storage/in    drained, 200
//   GET  /storage/out   ARCHIVE, with its Content-Length
#define CPPHTTPLIB_RECV_BUFSIZ size_t(1u << 20)
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "digest.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: transfer_server ARCHIVE\n");
    return 2;
  }
  std::string archive;
  {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "transfer_server: cannot read %s\n", argv[1]);
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    archive = ss.str();
  }
  const std::string digest = vesk::Sha256Hex(archive);

  httplib::Server s;
  int port = s.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string run = R"({"id":"run_bench","function":"fnc_bench","version":1,"state":")";

  s.Get("/v1/functions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"functions":[{"id":"fnc_bench","name":"F"}]})", "application/json");
  });
  s.Post("/v1/files", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"upl_bench","url":")" + base + R"(/storage/in","method":"PUT"})",
                    "application/json");
  });
  s.Post("/v1/functions/fnc_bench/runs", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(run + R"(queued"})", "application/json");
  });
  s.Get("/v1/runs/run_bench", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(run + R"(succeeded","output":{"url":")" + base + R"(/storage/out","sha256":")" +
                        digest + R"(","bytes":)" + std::to_string(archive.size()) + "}}",
                    "application/json");
  });
  s.Put("/storage/in",
        [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
          read([](const char*, size_t) { return true; });  // drained, not kept
          res.set_content("", "text/plain");
        });
  s.Get("/storage/out", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(archive.size(), "application/x-tar",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(archive.data() + offset,
                                          std::min<size_t>(length, size_t{4} << 20));
                               return true;
                             });
  });

  std::printf("%d\n", port);
  std::fflush(stdout);
  s.listen_after_bind();
}
