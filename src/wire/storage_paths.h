// The storage layout of the local service, in one place: the folder and file names that its
// signed addresses, the routes that serve them and its files under the data folder are all built
// from. Built into the service's support, never into the client library, which only follows
// the addresses it is given.
#pragma once

#include <string>
#include <string_view>

namespace vesk::wire {

// Folders: under "/storage/" in addresses, under the data folder on disk.
inline constexpr std::string_view kUploads = "uploads";
inline constexpr std::string_view kOutputs = "outputs";
inline constexpr std::string_view kLogs = "logs";
// An upload's and an output's file name: the identifier and this suffix.
inline constexpr std::string_view kArchiveSuffix = ".tar";

// The file name of an output archive ("run_1.tar") and of log part PART (from 1): six digits
// and ".jsonl".
std::string OutputName(std::string_view run);
std::string LogPartName(int part);

// The addresses (URL paths) of an upload's bytes, a run's output archive and part PART of a
// run's log.
std::string UploadPath(std::string_view upload);
std::string OutputPath(std::string_view run);
std::string LogPartPath(std::string_view run, int part);

// The route patterns (regular expressions over a whole path) that match those addresses,
// capturing the upload, or the run (and the part's number).
std::string UploadRoute();
std::string OutputRoute();
std::string LogPartRoute();

}  // namespace vesk::wire
