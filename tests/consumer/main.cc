// An outside program built against an installed vesk: lists the service's bases. The service
// is named by VESK_API and the key by VESK_KEY.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vesk/client.h"
#include "vesk/context.h"
#include "vesk/version.h"

int main() {
  const char* api = std::getenv("VESK_API");
  const char* key = std::getenv("VESK_KEY");
  if (!api || !key) {
    std::fprintf(stderr, "consumer: set VESK_API and VESK_KEY\n");
    return 2;
  }
  std::shared_ptr<vesk::Client> client = vesk::New(key);
  client->BaseURL = api;
  auto [bases, err] = client->Bases(vesk::Context());
  if (!err.ok()) {
    std::fprintf(stderr, "consumer: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("vesk %s: %zu bases\n", VESK_VERSION_STRING, bases.size());
  for (const vesk::Base& b : bases)
    std::printf("%s %lld\n", b.Name.c_str(), static_cast<long long>(b.Bytes));
  return 0;
}
