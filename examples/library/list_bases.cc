// Lists the service's bases: the smallest complete use of the library.
//   list_bases            (the key from VESK_KEY, the API from VESK_API when set)
#include <cstdio>
#include <cstdlib>

#include "vesk/client.h"

int main() {
  const char* key = std::getenv("VESK_KEY");
  std::shared_ptr<vesk::Client> client = vesk::New(key ? key : "");
  if (const char* api = std::getenv("VESK_API"); api && *api) client->BaseURL = api;

  vesk::Context ctx;
  auto [bases, err] = client->Bases(ctx);
  for (const vesk::Base& b : bases)  // what was decoded, even when err is set
    std::printf("%s  %lld bytes\n", b.Name.c_str(), static_cast<long long>(b.Bytes));
  if (!err.ok()) {
    if (const vesk::Error* refusal = err.refusal(); refusal && refusal->Status == 401)
      std::fprintf(stderr, "the key was not accepted: run vesk login\n");
    else
      std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
