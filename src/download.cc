// Client::DownloadOutput: fetches a run's output archive, checks it against its SHA-256 before
// anything touches the disk, and unpacks it straight from the downloaded bytes.
#include <algorithm>
#include <string>
#include <string_view>

#include "buffer.h"
#include "digest.h"
#include "request.h"
#include "tar.h"
#include "vesk/client.h"

namespace vesk {

namespace {

// Gathers the archive in one buffer, reserved at once for the announced length, and hashes it
// on a second thread as it arrives.
class ArchiveSink : public BodySink {
 public:
  explicit ArchiveSink(const ProgressFunc& progress) : progress_(progress) {}

  bool Take(std::string_view piece, int64_t announced) override {
    if (!sized_) {
      sized_ = true;
      // Only address space until bytes arrive, so a length that lies costs nothing more.
      if (announced > 0) (void)buf_.Reserve(static_cast<size_t>(announced));
    }
    if (piece.size() > buf_.capacity() - buf_.size()) {
      // Growing may move the memory the digest is reading.
      trail_.Hold();
      const bool grown = buf_.Reserve(std::max(buf_.size() + piece.size(), 2 * buf_.capacity()));
      trail_.Release();
      if (!grown) return false;
    }
    if (!buf_.Append(piece)) return false;
    trail_.Publish(buf_.size());
    if (progress_) progress_({Phase::kDownloading, static_cast<int64_t>(buf_.size()), announced});
    return true;
  }

  std::string_view bytes() const { return buf_.view(); }
  std::string HexDigest() { return trail_.HexDigest(); }

 private:
  Buffer buf_;
  TrailingSha256 trail_{buf_};
  bool sized_ = false;
  const ProgressFunc& progress_;
};

}  // namespace

Status Client::DownloadOutput(const Context& ctx, const std::string& dir, const vesk::Run& run,
                              const ProgressFunc& progress) const {
  if (!run.Output) return Status::Other("vesk: the run has no output");
  // The phase starts with the request: a slow storage is part of the wait.
  if (progress) progress({Phase::kDownloading, 0, -1});
  ArchiveSink archive(progress);
  if (Status err = GetInto(*this, ctx, run.Output->URL, archive); !err.ok()) return err;
  // Compared as text: a digest written in upper case does not match.
  if (archive.HexDigest() != run.Output->SHA256)
    return Status::Other("vesk: the output does not match its SHA-256");
  return ExtractArchive(archive.bytes(), dir, progress);
}

}  // namespace vesk
