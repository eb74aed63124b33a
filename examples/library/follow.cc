// Follows a run until it ends, printing each log event once, as `vesk logs RUN --follow` does.
//   follow RUN-ID
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "vesk/client.h"
#include "vesk/json.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: follow RUN-ID\n"), 2;
  const char* key = std::getenv("VESK_KEY");
  std::shared_ptr<vesk::Client> client = vesk::New(key ? key : "");
  if (const char* api = std::getenv("VESK_API"); api && *api) client->BaseURL = api;
  vesk::Context ctx;
  ctx.CaptureInterrupt();

  size_t printed = 0;
  for (;;) {
    auto [run, err] = client->Run(ctx, argv[1]);
    if (!err.ok()) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
    if (run.State != "queued") {
      // Log returns the whole log on every call; print only what is new.
      auto [events, logErr] = client->Log(ctx, run.ID);
      if (!logErr.ok()) return std::fprintf(stderr, "%s\n", logErr.message().c_str()), 1;
      for (size_t i = printed; i < events.size(); i++)
        std::printf("%s %s %s\n", vesk::FormatClock(events[i].At).c_str(), events[i].Kind.c_str(),
                    vesk::json::Marshal(events[i].Fields).c_str());
      printed = events.size();
    }
    if (run.Done()) {
      std::printf("%s %s %s\n", run.ID.c_str(), run.State.c_str(), run.Failure.c_str());
      return run.State == "succeeded" ? 0 : 1;
    }
    // A pause that an interrupt ends at once, with "context canceled".
    if (vesk::Status stop = ctx.Sleep(std::chrono::seconds(5)); !stop.ok()) {
      std::fprintf(stderr, "%s\n", stop.message().c_str());
      return 1;
    }
  }
}
