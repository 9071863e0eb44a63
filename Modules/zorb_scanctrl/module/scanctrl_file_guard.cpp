// The checks of SctrlFileGuard over the plug-in's full status record.
#include "scanctrl_file_guard.h"

#include "zorb_file_ioplugin.h"
#include "zorb_log.h"

int32_t SctrlFileGuard::Read(struct stat* st) const { return ZorbPluginStatus(io_, st); }

int32_t SctrlFileGuard::Start(zorb_ioplugin* io, const char* action, const char* path, Names names) {
  io_ = io;
  action_ = action;
  path_ = path;
  names_matter_ = names == Names::kMatter;
  known_ = false;
  // Without a plug-in or its attribute slot, known_ stays false, so Check later answers 0 without
  // reading anything.
  if (io == nullptr || io->cf_GetAttrEx == nullptr) return 0;
  const int32_t rc = Read(&start_);
  if (rc != 0) {
    ZORB_LOG(3, "%s(%s) refused: the file's attributes cannot be read: %d", action, path, rc);
    return rc;
  }
  known_ = true;
  // Compared with itself, the record can only be refused for what it shows alone, such as another
  // link.
  if (names_matter_) return ZorbRefuseUnlessAsScanned(start_, start_, action_, path_);
  return 0;
}

int32_t SctrlFileGuard::Check() const {
  // Start took no state, so there is nothing to compare with.
  if (!known_) return 0;
  struct stat now {};
  if (Read(&now) != 0) {
    ZORB_LOG(3, "%s(%s) refused: the file's attributes cannot be read", action_, path_);
    return kZorbReplaceRefused;
  }
  // When names don't matter, the link count read now is set to 1, so a name the file gained is not
  // judged.
  if (!names_matter_) now.st_nlink = 1;
  return ZorbRefuseUnlessAsScanned(start_, now, action_, path_);
}
