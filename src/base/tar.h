// Tar archives held whole in memory: packing a folder into the input archive form, and
// unpacking an untrusted archive under a target folder without ever writing outside it, not
// even through links that already stand in the target.
// Both directions are written by hand for exactly the formats involved: ustar, pax "path" and
// "size" records, GNU long names.
#pragma once

#include <string>
#include <string_view>

#include "buffer.h"
#include "vesk/progress.h"
#include "vesk/status.h"

namespace vesk {

// Packs the folder `dir` into `archive` as an uncompressed ustar archive: one entry per folder
// ("name/", mode 0755) and regular file (mode 0644) below `dir`, depth first with the names of
// each folder in byte order, every other header field zero, a pax "path" or "size" record only
// where the ustar fields cannot hold the value, then the two zero blocks and no padding (an
// empty folder gives exactly 1024 zero bytes). A file's entry holds exactly the bytes read
// from it, whatever its size was said to be. `archive` is allocated once, at its final size,
// unless a file's content differs from its size.
// Stops at the first failure in walk order: "DIR is not a folder" when `dir` names anything but
// a folder (links are not followed), "NAME is not a regular file or folder" for a link, pipe,
// socket or device below it, and the platform's error when something cannot be examined or
// read. On failure `archive` is empty.
Status PackFolder(const std::string& dir, std::string& archive);

// As above, and also sets `sha256` to the archive's SHA-256 (64 lower-case hexadecimal digits).
Status PackFolder(const std::string& dir, std::string& archive, std::string& sha256);

// As above, into a buffer of its own mapping (no copy at the end), with the digest computed on
// a second thread right behind the packing. `progress`, when set, hears of the packing (phase
// kPacking, bytes of the archive written out of its planned size) on the calling thread.
Status PackFolder(const std::string& dir, Buffer& archive, std::string& sha256,
                  const ProgressFunc& progress = nullptr);

// Unpacks the tar archive `archive` under the folder `dir`. Only folders and regular files are
// created (folders 0755, files 0666, as narrowed by the umask; no owners or times); links,
// devices and every other kind are passed over, as are names that clean to ".", "..",
// "../…" or "/…", after one leading "./" is removed. Parents are created as needed; an existing
// file is truncated and rewritten. `dir` itself is created only when an entry needs it, and may
// be a link; below it no link is ever followed: a link where a folder or file is to go stops
// the extraction with "mkdir PATH: Too many levels of symbolic links" or "open PATH: …" naming
// it, and nothing it leads to changes.
// Only type "0" is a file (a trailing "/" of its name is dropped) and "5" a folder; the old-style
// NUL type is a folder when its name ends with "/" and a file otherwise; every other type is
// skipped, its content passed over by its size. Returns "Truncated tar archive" or "Damaged tar
// archive" for an archive cut short or damaged (a file cut short is written as far as it goes)
// and the platform's error when a folder or file cannot be created or written; whatever was
// written before stays. `progress`, when set, hears of the unpacking (phase kUnpacking, bytes
// of the archive passed out of its size).
Status ExtractArchive(std::string_view archive, const std::string& dir,
                      const ProgressFunc& progress = nullptr);

// For tests: false makes ExtractArchive open every folder step by step, as on kernels without
// openat2.
void UseOpenat2ForTest(bool use);

}  // namespace vesk
