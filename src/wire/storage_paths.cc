#include "storage_paths.h"

#include <cstdio>

namespace vesk::wire {

std::string UploadPath(std::string_view upload) {
  return "/storage/uploads/" + std::string(upload);
}

std::string OutputPath(std::string_view run) {
  return "/storage/outputs/" + std::string(run) + ".tar";
}

std::string LogPartName(int part) {
  char name[32];
  snprintf(name, sizeof name, "%06d.jsonl", part);
  return name;
}

std::string LogPartPath(std::string_view run, int part) {
  return "/storage/logs/" + std::string(run) + "/" + LogPartName(part);
}

}  // namespace vesk::wire
