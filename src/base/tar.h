// Tar archives held whole in memory: packing a folder into the input archive form, and
// unpacking an untrusted archive under a target folder without ever writing outside it.
// This is the only unit that includes libarchive.
#pragma once

#include <string>
#include <string_view>

#include "vesk/status.h"

namespace vesk {

// Packs the folder `dir` into `archive` as an uncompressed ustar archive: one entry per folder
// ("name/", mode 0755) and regular file (mode 0644) below `dir`, depth first with the names of
// each folder in byte order, every other header field zero, a pax "path" or "size" record only
// where the ustar fields cannot hold the value, then the two zero blocks and no padding (an
// empty folder gives exactly 1024 zero bytes). `archive` is allocated once, at its final size.
// Fails with "DIR is not a folder" when `dir` names anything but a folder (links are not
// followed), with "NAME is not a regular file or folder" for a link, pipe, socket or device
// below it, with "NAME changed while it was packed" when a file's length differs from what
// the walk saw, and with the platform's error when something cannot be examined or read.
// On failure `archive` is empty.
Status PackFolder(const std::string& dir, std::string& archive);

// As above, and also sets `sha256` to the archive's SHA-256 (64 lower-case hexadecimal digits),
// computed while the archive is written.
Status PackFolder(const std::string& dir, std::string& archive, std::string& sha256);

// Unpacks the tar archive `archive` under the folder `dir`. Only folders and regular files are
// created (folders 0755, files 0666, as narrowed by the umask; no owners or times); links,
// devices and every other kind are passed over, as are names that clean to ".", "..",
// "../…" or "/…", after one leading "./" is removed. Parents are created as needed; an existing
// file is truncated and rewritten. `dir` itself is created only when an entry needs it.
// Returns the reader's error for a damaged or truncated archive and the platform's error when a
// folder or file cannot be created or written; whatever was written before stays.
Status ExtractArchive(std::string_view archive, const std::string& dir);

}  // namespace vesk
