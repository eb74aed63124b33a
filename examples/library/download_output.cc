// Downloads the output of a run that succeeded, checks its SHA-256 and unpacks it.
//   download_output RUN-ID DIR
#include <cstdio>
#include <cstdlib>

#include "vesk/client.h"

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: download_output RUN-ID DIR\n"), 2;
  const char* key = std::getenv("VESK_KEY");
  std::shared_ptr<vesk::Client> client = vesk::New(key ? key : "");
  if (const char* api = std::getenv("VESK_API"); api && *api) client->BaseURL = api;
  vesk::Context ctx;

  auto [run, err] = client->Run(ctx, argv[1]);
  if (!err.ok()) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
  if (vesk::Status s = client->DownloadOutput(ctx, argv[2], run); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());  // e.g. "vesk: the run has no output"
    return 1;
  }
  // The run record lists the output's files; the archive itself held the same.
  if (run.Output)
    for (const vesk::FileEntry& f : run.Output->Files)
      if (!f.Dir)
        std::printf("%s/%s %lld\n", argv[2], f.Path.c_str(), static_cast<long long>(f.Bytes));
  return 0;
}
