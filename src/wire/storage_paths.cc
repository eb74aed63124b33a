/*
 * Builds the storage names and paths, and the regular expressions that match them, from the same
 * folder and suffix constants, so that addresses and routes stay in step. The route functions pass
 * the fixed parts through Literal and add the capture groups themselves.
 */
#include "storage_paths.h"

#include <cstdio>

namespace vesk::wire {
namespace {

constexpr std::string_view kStorage = "/storage/";
constexpr std::string_view kLogPartSuffix = ".jsonl";

std::string Folder(std::string_view folder) {
  return std::string(kStorage) + std::string(folder) + "/";
}

// `text` as a regular expression that matches it literally.
std::string Literal(std::string_view text) {
  // Without the backslash, the dot in ".tar" would match any character.
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string OutputName(std::string_view run) {
  return std::string(run) + std::string(kArchiveSuffix);
}

std::string LogPartName(int part) {
  char name[32];
  // "%s" needs the terminator that the literal behind the suffix has. Part 1 gives "000001.jsonl";
  // LogPartRoute matches exactly six digits, so parts must stay within 999999.
  snprintf(name, sizeof name, "%06d%s", part, kLogPartSuffix.data());
  return name;
}

std::string UploadPath(std::string_view upload) { return Folder(kUploads) + std::string(upload); }

std::string OutputPath(std::string_view run) { return Folder(kOutputs) + OutputName(run); }

std::string LogPartPath(std::string_view run, int part) {
  return Folder(kLogs) + std::string(run) + "/" + LogPartName(part);
}

std::string UploadRoute() { return Literal(Folder(kUploads)) + "(upl_[0-9a-f]+)"; }

std::string OutputRoute() {
  return Literal(Folder(kOutputs)) + "(run_[0-9a-f]+)" + Literal(kArchiveSuffix);
}

std::string LogPartRoute() {
  return Literal(Folder(kLogs)) + "(run_[0-9a-f]+)/([0-9]{6})" + Literal(kLogPartSuffix);
}

}  // namespace vesk::wire
