// Replacing a file whole: a reader, or a restart after a crash or a kill,
// finds under the name either the old content or the new one, never a part.
//
// The new content goes to a temporary file beside the target, created under
// a new unique name (O_EXCL, never through a link, so a name planted there
// or left by a killed run is never opened, truncated or reused), written,
// synced, then renamed over the target, and the directory synced so that
// the rename itself survives a crash. On every failure the temporary is
// removed and the target keeps its old content. Temporaries are named
// ".<target>.tmp.<six random characters>"; a target too long for that to
// fit in a directory entry (255 bytes) gives its head and a digest of the
// whole name instead, so any name a file system takes can be replaced. The
// file itself is made by zorb_new_file.h.
//
// Writers of one target are serialised by their callers: the rename makes
// the last one win, it does not merge.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class ZorbNewFile;

enum class ZorbReplaceOutcome {
  kDone,
  kCreateFailed,  // no directory or no temporary could be had
  kWriteFailed,   // writing or syncing the temporary failed
  kRenameFailed,  // the temporary could not take the target's name
};

// How the new file's mode is set: as the umask leaves it (as creating the
// file would), or exactly as given whatever the umask.
enum class ZorbReplaceMode { kLessUmask, kExact };

// Where the new content lives until the rename: under its temporary name
// from the start, or, beside a file that is not ours (a user's file
// rewritten in place) where a process killed meanwhile must leave nothing,
// in a file without a name (O_TMPFILE) that gets its temporary name only at
// Commit. A file system without unnamed files gets the name from the start.
enum class ZorbReplaceTemp { kNamed, kUnnamed };

// Writes the whole content to fd; false (errno set) when it could not.
using ZorbReplaceWriter = std::function<bool(int fd)>;

// A writer of length bytes from data (which must outlive it).
ZorbReplaceWriter zorb_replace_bytes(const void* data, size_t length);

// A directory descriptor lent to replacements: used as it is, never
// duplicated or closed by them; its owner keeps it open until every
// replacement made through it is destroyed. Many replacements pending in one
// directory then hold one descriptor between them, not one each.
struct ZorbLentDir {
  int fd;
};

// A replacement in two steps, for callers that decide on the rename after
// the new content is safely on disk: the constructor writes and syncs the
// temporary, Commit renames it over the target. Destroyed uncommitted, it
// removes its temporary.
class ZorbPendingReplace {
 public:
  // The target name in the directory open on dir_fd (duplicated here: the
  // caller may close its own), or AT_FDCWD for a name relative to the
  // working directory.
  ZorbPendingReplace(int dir_fd, const std::string& name, mode_t mode, ZorbReplaceMode rule,
                     const ZorbReplaceWriter& write, ZorbReplaceTemp temp = ZorbReplaceTemp::kNamed);
  // The target name in the lent directory.
  ZorbPendingReplace(ZorbLentDir dir, const std::string& name, mode_t mode, ZorbReplaceMode rule,
                     const ZorbReplaceWriter& write, ZorbReplaceTemp temp = ZorbReplaceTemp::kNamed);
  // The target by path; its directory is opened here, and every step goes
  // through that descriptor.
  ZorbPendingReplace(const std::string& path, mode_t mode, ZorbReplaceMode rule, const ZorbReplaceWriter& write,
                     ZorbReplaceTemp temp = ZorbReplaceTemp::kNamed);
  ~ZorbPendingReplace();
  ZorbPendingReplace(const ZorbPendingReplace&) = delete;
  ZorbPendingReplace& operator=(const ZorbPendingReplace&) = delete;

  // The new content is on disk under the temporary name.
  bool Written() const;
  // Renames the temporary over the target and syncs the directory. kDone,
  // or why not (the temporary then removed). A second call answers the
  // first call's outcome.
  ZorbReplaceOutcome Commit();
  // The last outcome, and the errno of the step that failed (0 when none).
  ZorbReplaceOutcome Outcome() const { return outcome_; }
  int Error() const { return error_; }
  // The temporary's name in the target's directory (for a log line; it may
  // be gone already); empty when none was made (an unnamed file before
  // Commit).
  const std::string& TmpName() const { return tmp_; }

 private:
  void Write(mode_t mode, ZorbReplaceMode rule, const ZorbReplaceWriter& write, ZorbReplaceTemp temp);
  void Fail(ZorbReplaceOutcome outcome, int error);

  int dir_ = -1;
  bool owns_dir_ = true;
  std::string name_;
  std::string tmp_;
  std::unique_ptr<ZorbNewFile> file_;  // the new file until Commit or a failure
  bool committed_ = false;
  ZorbReplaceOutcome outcome_ = ZorbReplaceOutcome::kDone;
  int error_ = 0;
};

// Both steps at once, content from a buffer. *error (when given) receives
// the errno of the failed step.
ZorbReplaceOutcome zorb_replace_file_at(int dir_fd, const std::string& name, const void* data, size_t length,
                                        mode_t mode, ZorbReplaceMode rule, int* error = nullptr);
ZorbReplaceOutcome zorb_replace_file(const std::string& path, const void* data, size_t length, mode_t mode,
                                     ZorbReplaceMode rule, int* error = nullptr);

// Whether a directory entry's name is a temporary of this scheme; *target
// (when given) receives the part of the name it was to replace that the
// temporary holds: the whole name unless it was cut (see above).
bool zorb_replace_temporary_of(std::string_view entry, std::string* target);
// Whether a directory entry's name is a temporary of a replacement of name
// (cut or not).
bool zorb_replace_is_temporary_of(std::string_view entry, std::string_view name);

// Removes what a crash or a kill left of replacements of name in the
// directory open on dir_fd: its temporaries, never followed if links. Only
// while no replacement of name is in flight (callers serialise them).
void zorb_remove_replace_temporaries(int dir_fd, const std::string& name);
// The same for the target at path (relative to the working directory when
// it has no slash).
void zorb_remove_replace_temporaries(const std::string& path);
