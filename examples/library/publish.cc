// Publishes a function file: creates the function when no function has its name, else adds a
// version to the one that has it.
//   publish FUNCTION.json
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vesk/client.h"
#include "vesk/json.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: publish FUNCTION.json\n"), 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  vesk::NamedDefinition file;  // "name" and the members of a Definition
  if (vesk::Status err = vesk::json::Unmarshal(text.str(), file, {.strict = true}); !err.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], err.message().c_str());
    return 1;
  }

  const char* key = std::getenv("VESK_KEY");
  std::shared_ptr<vesk::Client> client = vesk::New(key ? key : "");
  if (const char* api = std::getenv("VESK_API"); api && *api) client->BaseURL = api;
  vesk::Context ctx;

  auto [functions, listErr] = client->Functions(ctx);
  if (!listErr.ok()) return std::fprintf(stderr, "%s\n", listErr.message().c_str()), 1;
  std::string id;
  for (const vesk::FunctionSummary& f : functions)
    if (f.Name == file.Name) id = f.ID;  // several of one name: pick one by id instead

  auto [version, err] =
      id.empty() ? client->CreateFunction(ctx, file.Name, file) : client->Publish(ctx, id, file);
  if (!err.ok()) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
  std::printf("%s %s v%lld\n", file.Name.c_str(), version.Function.c_str(),
              static_cast<long long>(version.Version));
  return 0;
}
