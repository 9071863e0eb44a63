// Small file helpers shared by the engine's readers and writers.
#pragma once

#include <string>

namespace brenx {

// Whole file into *out when it is a regular file of at most max bytes.
bool ReadSmallFile(const std::string& path, size_t max, std::string* out);

// Writes data to a new temporary file in dir (mkstemp "<dir>/.brenx.XXXXXX",
// mode 0600), fsyncs it and returns its path; empty on failure.
std::string WriteTempFile(const std::string& dir, const std::string& data);

// Directory part of a path ("." when it has none).
std::string DirOf(const std::string& path);

// fsync of the directory holding path, so a rename into it is durable.
void SyncDirOf(const std::string& path);

}  // namespace brenx
