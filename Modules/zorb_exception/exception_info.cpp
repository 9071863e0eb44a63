/*
 * Keeps the exception sources' switches and pattern lists and fills them from pattern files and
 * the kernel exclusion text. The switches are class-wide statics shared by every source; the lists
 * live in the ExceptionInfoProc singleton. LoadExceptionIni reloads the ini list from two files
 * named by ZORBPrefix, keeping lines that contain '*'. LoadKernelExceptionAll grows the match list
 * through AddMatch without duplicates, and Reset restores fresh-process values.
 */
#include "exception_info.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <memory>

#include "zorb_log.h"
#include "zorb_prefix.h"

// Defaults: no feature bits, policy off, and the argument at -1 so the policy decides.
uint32_t ExceptionInfoBase::enabled_features = 0;
int32_t ExceptionInfoBase::wildcard_exception_policy_enabled[2] = {0, 0};
int32_t ExceptionInfoBase::wildcard_exception_ini_enabled = -1;

namespace {

// Built-in server patterns returned by SapDefaultExceptions and matched only while the server bit
// is on.
const std::string kSapDefaults[] = {
    "/usr/sap/*/*/exe/disp+work",
    "/usr/sap/*/*/exe/jlaunch",
    "/sapmnt/*/exe/linux*/*/hdbxsengine",
};

// Deleter that closes the file on every return path of LoadExceptionIni.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

void CutLineEnd(std::string& line) {
  while (!line.empty()) {
    const char c = line.back();
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    line.pop_back();
  }
}

}  // namespace

// A function-local static, constructed on first call; the private constructor keeps it the only
// instance.
ExceptionInfoProc* ExceptionInfoProc::GetInstance() {
  static ExceptionInfoProc instance;
  return &instance;
}

bool ExceptionInfoProc::IsFeatureOn() const {
  // On when either bit 31 or bit 29 is set.
  return (enabled_features & (kExceptFeatureBit | kExceptFeatureBit2)) != 0;
}

bool ExceptionInfoProc::IsSapOn() const { return (enabled_features & kExceptSapBit) != 0; }

int32_t ExceptionInfoProc::IsWildcardExceptEnabledIni() const { return wildcard_exception_ini_enabled; }

bool ExceptionInfoProc::IsWildcardExceptEnabledGlobalPolicy() const {
  return wildcard_exception_policy_enabled[0] != 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledPolicy() const {
  // A negative global flag counts as off here, while IsWildcardExceptEnabledGlobalPolicy treats
  // any nonzero as on.
  return wildcard_exception_policy_enabled[0] >= 1 || wildcard_exception_policy_enabled[1] > 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledAll() const {
  // The argument overrides the policy: 1 forces on, 0 forces off, and any other value defers to
  // the policy.
  if (wildcard_exception_ini_enabled == 1) return true;
  if (wildcard_exception_ini_enabled == 0) return false;
  return IsWildcardExceptEnabledPolicy();
}

void ExceptionInfoProc::LoadExceptionIni() {
  // A module loaded again in the same process must not append twice.
  ini_list.clear();
  ZORBPrefix* prefix = ZORBPrefix::GetInstance();
  // The image file is read before the wildcard file; lines repeated across the two are kept, as
  // the ini list is not deduplicated.
  LoadExceptionIni(prefix->GetExcludeProcImgIni());
  LoadExceptionIni(prefix->GetProcExceptWildcardIni());
}

void ExceptionInfoProc::LoadExceptionIni(const std::string& path) {
  // The "e" flag opens the file close-on-exec under glibc.
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "re"));
  if (!file) {
    const int error = errno;
    ZORB_LOG(3, "path %s doesn't exist. %s(%d)", path.c_str(), strerror(error), error);
    return;
  }
  LoadExceptionLines(file.get(), path);
}

void ExceptionInfoProc::LoadExceptionLines(FILE* file, const std::string& name) {
  // A line of kExceptionLineMax characters plus its line feed fits. When fgets stops without a
  // line feed and not at end of file, the line is too long: the rest is read up to its line feed
  // and the whole line is skipped. A last line without a line feed is kept, and number counts
  // every line, dropped ones included.
  char buffer[kExceptionLineMax + 2];  // line, its line feed, NUL
  int number = 0;
  while (fgets(buffer, sizeof buffer, file) != nullptr) {
    ++number;
    std::string line(buffer);
    if (!line.empty() && line.back() != '\n' && !feof(file)) {
      int c;
      while ((c = fgetc(file)) != EOF && c != '\n') {
      }
      ZORB_LOG(3, EXCEPT_TAG " Drop over-long line %d of %s", number, name.c_str());
      continue;
    }
    CutLineEnd(line);
    // Lines without '*' are skipped, so "/usr/bin/plain" and "/opt/?x" never become patterns.
    if (line.find('*') == std::string::npos) continue;
    ini_list.push_back(line);
  }
}

void ExceptionInfoProc::LoadKernelExceptionAll(const char* text) {
  if (text == nullptr) return;
  const std::string all(text);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('|', start);
    if (end == std::string::npos) end = all.size();
    const std::string piece = all.substr(start, end - start);
    if (!piece.empty()) AddMatch(piece);
    start = end + 1;
  }
}

void ExceptionInfoProc::Reset() {
  cache_capacity = 1024;
  policy_list.clear();
  ClearMatchList();
  ini_list.clear();
  enabled_features = 0;
  // The switches are statics, so this resets them for every source.
  wildcard_exception_policy_enabled[0] = wildcard_exception_policy_enabled[1] = 0;
  wildcard_exception_ini_enabled = -1;
}

void ExceptionInfoBase::ClearMatchList() {
  match_list.clear();
  match_index.clear();
}

std::span<const std::string> SapDefaultExceptions() { return kSapDefaults; }

bool ExceptionInfoBase::AddMatch(const std::string& text) {
  // The list was changed without the index (cleared, filled directly).
  if (match_index.size() != match_list.size()) match_index = {match_list.begin(), match_list.end()};
  if (!match_index.insert(text).second) return false;
  match_list.push_back(text);
  return true;
}
