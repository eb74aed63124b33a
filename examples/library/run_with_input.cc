// Uploads an input folder and starts a run of a function with it, then returns at once.
//   run_with_input FUNCTION-ID FOLDER PROMPT
#include <cstdio>
#include <cstdlib>

#include "vesk/client.h"

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: run_with_input FUNCTION-ID DIR PROMPT\n"), 2;
  const char* key = std::getenv("VESK_KEY");
  std::shared_ptr<vesk::Client> client = vesk::New(key ? key : "");
  if (const char* api = std::getenv("VESK_API"); api && *api) client->BaseURL = api;
  vesk::Context ctx;
  ctx.CaptureInterrupt();  // Ctrl-C cancels ctx: the request in flight ends at once

  // The folder is packed into a tar archive in memory and sent to the storage address that the
  // service hands out; what comes back names the upload.
  auto [upload, uploadErr] = client->UploadFolder(ctx, argv[2]);
  if (!uploadErr.ok()) return std::fprintf(stderr, "%s\n", uploadErr.message().c_str()), 1;

  vesk::RunRequest req;
  req.Prompt = argv[3];
  req.Input = upload;
  req.ExternalReference = "nightly-42";  // optional: your own id, kept with the run
  auto [run, err] = client->StartRun(ctx, argv[1], req);  // Version 0: the latest
  if (!err.ok()) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
  std::printf("%s %s v%lld\n", run.ID.c_str(), run.State.c_str(),
              static_cast<long long>(run.Version));
  return 0;
}
