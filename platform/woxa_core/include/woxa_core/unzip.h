// Walking and unpacking ZIP archives.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>

namespace WoxaCore {

struct UnzipEntry {
  wxString name;         // as stored in the archive
  unsigned long size;    // uncompressed size the archive states
  bool isDirectory;
};

// Called once per entry with the place it would be extracted to; the entry
// is extracted only when it returns true.
using UnzipCallback = bool (*)(void* context, const UnzipEntry* entry, const wxString& target);

// Limits on what one archive may make us do.
constexpr uint64_t kMaxUnzipEntries = 65536;
constexpr uint64_t kMaxUnzipEntryBytes = 1ull << 30;
// All entries together: entries may share their compressed data, so a small
// archive could otherwise fill the disk.
constexpr uint64_t kMaxUnzipTotalBytes = 4ull << 30;

// Walks the archive: first checks every entry and refuses the whole archive
// (false, before any callback) when one has an empty, absolute or ".."
// path, a backslash, a NUL, is a symbolic link, states more than
// kMaxUnzipEntryBytes, or when there are more than kMaxUnzipEntries or they
// state more than kMaxUnzipTotalBytes together. An entry whose data runs
// past the size it states fails. Then calls the callback per entry in archive order and
// extracts those it accepts under destination (directories made 0755, files
// written through a temporary file and renamed; an existing symbolic link on
// the way is refused). Returns true when the whole archive was walked and
// every accepted entry extracted. Files are staged in a directory
// ".unzip-staging-XXXXXX" under destination, held with flock while in use;
// before making its own, an unpack removes the ones no live unpack holds
// (left by one that was killed).
bool Unzip(const wxString& archive, const wxString& destination, UnzipCallback callback,
           void* context);
// The same with the archive's path as bytes: file names need not be UTF-8.
bool Unzip(const std::string& archive, const wxString& destination, UnzipCallback callback,
           void* context);

// Reads one entry of an archive into out; false when the archive or the
// entry is missing, unreadable or larger than maxBytes.
bool ReadZipEntry(const std::string& archive, const std::string& name, size_t maxBytes,
                  std::string& out);

}  // namespace WoxaCore
