// Where a restore writes: the target's directory reached through
// directories, and links, only root or the file's owner can change. The
// new file there gets its name only once it is complete, without ever
// replacing what is at that name (ZorbNewFile::LinkAs).
#pragma once

#include <cstdint>
#include <string>

#include "brenx.h"

namespace brenx {

// True when the directory fd may hold a file of owner: it belongs to root
// or to owner, and no one else may write in it (unless it is sticky, where
// others cannot rename or remove what is not theirs).
bool TrustedDirectory(int fd, uint32_t owner, uint64_t* device = nullptr);

// The caller's step of a restore (VSRestoreFileAsStepped), told of each call
// before it is made; Tell() is false when the caller stops the restore.
struct RestoreSteps {
  VSRestoreStep step = nullptr;
  void* ctx = nullptr;
  bool Tell(int kind, int dir_fd, const char* name, uint64_t dir_device) const {
    if (step == nullptr) return true;
    const VSRestoreCall call{kind, dir_fd, name, dir_device};
    return step(ctx, &call) != 0;
  }
};

// Opens the directory part of path one component at a time (from "/" for
// an absolute path, from the working directory for a relative one),
// checking every directory on the way with TrustedDirectory. A link is
// followed, at most 40 in all, only when it and the directory holding it
// belong to root or to owner and that directory is writable by no one else
// (sticky or not); its target is walked by the same rules, ".." included.
// When the owner could have made or placed a followed link, the directory
// reached must be the owner's. ".." in path itself is refused. The
// descriptor (O_PATH) and the last component in *name; else
// VS_RC_UNSAFE_PATH, VS_RC_NOT_FOUND or VS_RC_BAD_ARGUMENT. The device the
// directory is on goes to *dir_device. Each component's lookup is told to
// `steps` first (VS_RC_STOPPED when it says no).
int OpenTargetDirectory(const std::string& path, uint32_t owner, const RestoreSteps& steps, std::string* name,
                        int* dir_fd, uint64_t* dir_device);

// Draws the name a restore's new file has on a file system without
// unnamed files: a random ".brenx.XXXXXX" (zorb_new_file.h makes the file).
bool RandomTempName(std::string* name);

}  // namespace brenx
