// What an action on a scanned file checks through the file's I/O plug-in
// before it copies the file and again before it removes or rewrites it: the
// file's identity, size and times stay as they were (a writer's bytes are
// never dropped with it) and, where the action removes or replaces a name,
// no other name reaches the file (its bytes would stay there).
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "zorb_vsio.h"

class SctrlFileGuard {
 public:
  enum class Names { kMatter, kDoNotMatter };
  // Takes the file's state for the action named action on path (both kept
  // by pointer): 0, kZorbReplaceRefused (logged) for a file with another
  // link when names matter, or the plug-in's code when it cannot tell the
  // attributes. A plug-in without an attribute slot is not checked here
  // (its own delete and replace guard the file): 0.
  int32_t Start(zorb_ioplugin* io, const char* action, const char* path, Names names);
  // 0 while the file is as Start found it; else kZorbReplaceRefused, logged.
  int32_t Check() const;
  // Whether Start could read the file's state (Check then tells something).
  bool Known() const { return known_; }

 private:
  int32_t Read(struct stat* st) const;

  zorb_ioplugin* io_ = nullptr;
  const char* action_ = "";
  const char* path_ = "";
  bool names_matter_ = true;
  bool known_ = false;
  struct stat start_ {};
};
