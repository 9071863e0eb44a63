// Module settings: each module's argument string parsed into key=value pairs,
// kept per library path.
#include <string.h>

#include "zorb_module_mgr.h"
#include "module_settings_parse.h"

namespace {

// Longest part of an argument string that is parsed; the rest is ignored.
constexpr size_t kMaxArgumentChars = 511;

// Next piece of text separated by runs of sep; leading separators skipped.
// Empty when none is left.
std::string NextPiece(const std::string& text, size_t& pos, char sep) {
  while (pos < text.size() && text[pos] == sep) ++pos;
  size_t end = text.find(sep, pos);
  if (end == std::string::npos) end = text.size();
  std::string piece = text.substr(pos, end - pos);
  pos = end;
  return piece;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ZorbParseModuleArguments(const std::string& args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string text = args.substr(0, kMaxArgumentChars);
  size_t pos = 0;
  while (pos < text.size()) {
    std::string item = NextPiece(text, pos, ',');
    if (item.empty()) continue;
    size_t ipos = 0;
    std::string key = NextPiece(item, ipos, '=');
    std::string value = NextPiece(item, ipos, '=');
    if (key.empty() || value.empty()) break;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

bool ModuleMgr::ParseConfigIni() {
  std::vector<ZORBModuleInfo_t> modules;
  FeatureMgr::GetInstance()->GetModuleInfoList(modules);
  for (const ZORBModuleInfo_t& info : modules) {
    if (info.libraryPath.empty() || info.arguments.empty()) continue;
    for (const auto& [key, value] : ZorbParseModuleArguments(info.arguments))
      UpdateConfigIniMap(info.libraryPath, key, value);
  }
  return true;
}

bool ModuleMgr::UpdateConfigIniMap(const std::string& section, const std::string& key,
                                   const std::string& value) {
  if (section.empty() || key.empty() || value.empty()) return false;
  ScopeLock guard(&m_configLock);
  m_configIniMap[section][key] = value;
  return true;
}

bool ModuleMgr::GetConfigIni(const std::string& section, const std::string& key,
                             std::string& value) const {
  ScopeLock guard(&m_configLock);
  auto sec = m_configIniMap.find(section);
  if (sec == m_configIniMap.end()) return false;
  auto it = sec->second.find(key);
  if (it == sec->second.end()) return false;
  value = it->second;
  return true;
}
