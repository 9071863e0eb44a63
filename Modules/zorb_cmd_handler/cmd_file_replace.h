// Replacing a stored file whole: a reader (or a restart after a crash) sees
// either the old content or the new one, never a part.
#pragma once

#include <stddef.h>

#include <string>

namespace cmd {

enum class ReplaceResult { kDone, kWriteFailed, kRenameFailed };

// Writes data to a new temporary file "<tmp_prefix>.XXXXXX" (mode 0600,
// unique, so concurrent writers never share one), flushes it to disk and
// renames it over path. tmp_name receives the temporary name; it is removed
// on failure and path keeps its old content. Callers serialise writers of one
// path.
ReplaceResult ReplaceFile(const std::string& path, const std::string& tmp_prefix, const void* data, size_t length,
                          std::string& tmp_name);

}  // namespace cmd
