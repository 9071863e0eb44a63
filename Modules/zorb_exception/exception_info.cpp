#include "exception_info.h"

#include <errno.h>
#include <string.h>

#include <cstdio>
#include <memory>

#include "zorb_log.h"
#include "zorb_prefix.h"

uint32_t ExceptionInfoBase::enabled_features = 0;
int32_t ExceptionInfoBase::wildcard_exception_policy_enabled[2] = {0, 0};
int32_t ExceptionInfoBase::wildcard_exception_ini_enabled = -1;

namespace {

constexpr size_t kItemMax = 1023;

const std::string kSapDefaults[] = {
    "/usr/sap/*/*/exe/disp+work",
    "/usr/sap/*/*/exe/jlaunch",
    "/sapmnt/*/exe/linux*/*/hdbxsengine",
};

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

ExceptionInfoProc* ExceptionInfoProc::GetInstance() {
  static ExceptionInfoProc instance;
  return &instance;
}

bool ExceptionInfoProc::IsFeatureOn() const {
  return (enabled_features & (kExceptFeatureBit | kExceptFeatureBit2)) != 0;
}

bool ExceptionInfoProc::IsSapOn() const { return (enabled_features & kExceptSapBit) != 0; }

int32_t ExceptionInfoProc::IsWildcardExceptEnabledIni() const { return wildcard_exception_ini_enabled; }

bool ExceptionInfoProc::IsWildcardExceptEnabledGlobalPolicy() const {
  return wildcard_exception_policy_enabled[0] != 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledPolicy() const {
  return wildcard_exception_policy_enabled[0] >= 1 || wildcard_exception_policy_enabled[1] > 0;
}

bool ExceptionInfoProc::IsWildcardExceptEnabledAll() const {
  if (wildcard_exception_ini_enabled == 1) return true;
  if (wildcard_exception_ini_enabled == 0) return false;
  return IsWildcardExceptEnabledPolicy();
}

void ExceptionInfoProc::LoadExceptionIni() {
  // A module loaded again in the same process must not append twice.
  ini_list.clear();
  ZORBPrefix* prefix = ZORBPrefix::GetInstance();
  LoadExceptionIni(prefix->GetExcludeProcImgIni());
  LoadExceptionIni(prefix->GetProcExceptWildcardIni());
}

void ExceptionInfoProc::LoadExceptionIni(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "re"));
  if (!file) {
    const int error = errno;
    ZORB_LOG(3, "path %s doesn't exist. %s(%d)", path.c_str(), strerror(error), error);
    return;
  }
  LoadExceptionLines(file.get(), path);
}

void ExceptionInfoProc::LoadExceptionLines(FILE* file, const std::string& name) {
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

void ExceptionInfoProc::LoadSapDefaultExcept() {
  ZORB_LOG(7, EXCEPT_TAG " -->sap_default_exclusion()");
  // Only at the head of the list are they known apart from the wildcard
  // entries; appended after others they count among those.
  const bool head = match_list.empty();
  for (const std::string& entry : kSapDefaults) AddMatch(entry);
  if (head) server_entries = match_list.size();
  ZORB_LOG(7, EXCEPT_TAG " <--sap_default_exclusion()");
}

void ExceptionInfoProc::Reset() {
  cache_capacity = 1024;
  policy_list.clear();
  ClearMatchList();
  ini_list.clear();
  enabled_features = 0;
  wildcard_exception_policy_enabled[0] = wildcard_exception_policy_enabled[1] = 0;
  wildcard_exception_ini_enabled = -1;
}

void ExceptionInfoBase::ClearMatchList() {
  match_list.clear();
  match_index.clear();
  server_entries = 0;
}

std::span<const std::string> ExceptionInfoBase::WildcardEntries() const {
  const size_t skip = server_entries < match_list.size() ? server_entries : match_list.size();
  return std::span<const std::string>(match_list).subspan(skip);
}

std::span<const std::string> SapDefaultExceptions() { return kSapDefaults; }

bool ExceptionInfoBase::AddMatch(const std::string& text) {
  // The list was changed without the index (cleared, filled directly).
  if (match_index.size() != match_list.size()) match_index = {match_list.begin(), match_list.end()};
  if (!match_index.insert(text).second) return false;
  match_list.push_back(text);
  return true;
}

std::vector<std::string> am_config_strsplit(const char* text, bool keep_blank) {
  std::vector<std::string> items;
  if (text == nullptr) return items;
  std::string item;
  int commas = 0;
  auto end_item = [&]() -> bool {
    if (item.size() > kItemMax) return false;
    if (!item.empty() || keep_blank) {
      ZORB_LOG(7, EXCEPT_TAG " glist: (%d) (%d)[%s]", (int)items.size(), (int)item.size(), item.c_str());
      items.push_back(item);
    }
    item.clear();
    return true;
  };
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      if (++commas == 3) {
        item.push_back(',');
        commas = 0;
      }
      continue;
    }
    if (commas > 0) {
      if (!end_item()) return {};
      commas = 0;
    }
    item.push_back(*p);
    if (item.size() > kItemMax) return {};
  }
  if (!item.empty() && !end_item()) return {};
  for (size_t i = 0; i < items.size(); ++i)
    ZORB_LOG(7, EXCEPT_TAG " %s(%d) [%s]", "char**: ", (int)i, items[i].c_str());
  return items;
}
