// Client::DownloadOutput: fetches a run's output archive, checks it against its SHA-256 before
// anything touches the disk, and unpacks it straight from the downloaded bytes.
#include <string>

#include "digest.h"
#include "tar.h"
#include "vesk/client.h"

namespace vesk {

Status Client::DownloadOutput(const Context& ctx, const std::string& dir,
                              const vesk::Run& run) const {
  if (!run.Output) return Status::Other("vesk: the run has no output");
  auto [archive, err] = Get(ctx, run.Output->URL);
  if (err) return err;
  // Compared as text: a digest written in upper case does not match.
  if (Sha256Hex(archive) != run.Output->SHA256)
    return Status::Other("vesk: the output does not match its SHA-256");
  return ExtractArchive(archive, dir);
}

}  // namespace vesk
