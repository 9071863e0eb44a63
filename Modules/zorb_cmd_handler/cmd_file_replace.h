// Replacing a stored file whole: a reader (or a restart after a crash) sees
// either the old content or the new one, never a part.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>

namespace cmd {

enum class ReplaceResult { kDone, kWriteFailed, kRenameFailed };

// A replacement in two steps: the new content is written to a new temporary
// file "<tmp_prefix>.XXXXXX" (unique, so concurrent writers never share one)
// and flushed to disk at construction; Commit renames it over path. Until
// then path keeps its old content, and a replacement never committed removes
// its temporary file. Callers serialise writers of one path.
class PendingReplacement {
 public:
  PendingReplacement(const std::string& path, const std::string& tmp_prefix, const void* data, size_t length,
                     mode_t mode = 0600);
  ~PendingReplacement();
  PendingReplacement(const PendingReplacement&) = delete;
  PendingReplacement& operator=(const PendingReplacement&) = delete;

  // The new content is on disk in the temporary file.
  bool Written() const { return written_; }
  const std::string& TmpName() const { return tmp_name_; }
  // Renames the temporary file over path; false (temporary removed) when
  // that fails or nothing was written.
  bool Commit();

 private:
  std::string path_;
  std::string tmp_name_;
  bool written_ = false;
  bool committed_ = false;
};

// Both steps at once. tmp_name receives the temporary name; it is removed
// on failure and path keeps its old content. mode: the new file's mode.
ReplaceResult ReplaceFile(const std::string& path, const std::string& tmp_prefix, const void* data, size_t length,
                          std::string& tmp_name, mode_t mode = 0600);

}  // namespace cmd
