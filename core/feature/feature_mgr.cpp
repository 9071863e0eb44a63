/*
 * Builds the module list of the active features from an enciphered XML mapping, kept in one
 * process-wide FeatureMgr. Init records the platform and hook switch. LoadFeatureSetMappingFile
 * deciphers the file and walks its elements for that platform, filling two maps: feature name to
 * module IDs, and module ID to library path and arguments. It then appends the built-in hook
 * arguments. ParseArgumentFile appends arguments from settings lines, which reach only modules
 * already loaded, and GetModuleIDByActiveFeatures returns the sorted IDs of the chosen features.
 * Loading adds to the maps without clearing them.
 */
#include <stdlib.h>
#include <string.h>
#include <tinyxml2.h>

#include <algorithm>
#include <memory>

#include "zorb_content.h"
#include "zorb_feature.h"
#include "zorb_file.h"
#include "zorb_log.h"
#include "zorb_prefix.h"

namespace {

// Platform value on which the hook arguments apply.
constexpr uint32_t kPlatformWithHooks = 1;

// Arguments added on the hook-capable platform when the real-time hook is on.
const struct {
  const char* library;
  const char* argument;
} kHookArguments[] = {
    {"libzorb_woxa_rtscan.so", "rtscan_hook_enable=0"},
    {"libzorb_bmadapter.so", "bm_hook_enable=1"},
    {"libzorb_nhadapter.so", "nh_hook_enable=-1"},
};

}  // namespace

const char* const FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

FeatureMgr* FeatureMgr::GetInstance() {
  static FeatureMgr instance;
  return &instance;
}

FeatureMgr::~FeatureMgr() {
  ClearFeatureSetMap();
  ClearModuleInfoMap();
}

// Only records the two values; the next load reads them, so Init comes first.
bool FeatureMgr::Init(uint32_t platform, bool rthook) {
  m_platform = platform;
  m_rthook = rthook;
  return true;
}

bool FeatureMgr::LoadFeatureSetMappingFile() {
  char* buffer = nullptr;
  int length = 0;
  if (!ContentMgr::GetInstance()->DecryptFileToBuffer(FeatureCfg, buffer, length)) {
    ZORB_LOG(3, "Decrypt file %s failed", FeatureCfg);
    return false;
  }
  // buffer is heap memory and is freed on every return through owned.
  std::unique_ptr<char, void (*)(void*)> owned(buffer, free);
  ZORB_LOG(6, "Decrypt file %s successfully, xmlBufferLen=%d", FeatureCfg, length);
  return LoadFeatureSetMappingBuffer(owned.get(), length);
}

bool FeatureMgr::LoadFeatureSetMappingBuffer(const char* xml, int length) {
  if (!xml || length < 0) {
    ZORB_LOG(3, "Invalid XML buffer");
    return false;
  }
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  // tinyxml2 peeks at the first byte even for a zero length; an empty text
  // keeps that peek inside the input.
  tinyxml2::XMLError rc = length == 0 ? doc.Parse("", 0) : doc.Parse(xml, static_cast<size_t>(length));
  if (rc != tinyxml2::XML_SUCCESS) {
    ZORB_LOG(3, "Parse XML buffer failed: rc=%d", static_cast<int>(rc));
    return false;
  }
  // A bad element stops the load, but modules added before it stay in the maps.
  if (!WalkMapping(doc.RootElement())) return false;
  // Also empty when no platform element matches m_platform.
  if (m_featureSetMap.empty()) {
    ZORB_LOG(2, "No features found from the XML content");
    return false;
  }
  // Hook arguments follow the mapping's own: args "a=1" becomes "a=1,rtscan_hook_enable=0".
  if (m_platform == kPlatformWithHooks && m_rthook) {
    const std::string libDir = ZORBPrefix::GetInstance()->GetLibDir();
    for (const auto& h : kHookArguments) UpdateModuleArgs(libDir + h.library, h.argument);
  }
  return true;
}

bool FeatureMgr::WalkMapping(const tinyxml2::XMLElement* root) {
  if (!root) return true;
  for (auto* platform = root->FirstChildElement(); platform; platform = platform->NextSiblingElement()) {
    // A platform element without the attribute counts as 0; other platforms are skipped whole, and
    // several elements of one platform merge.
    int platformValue = platform->IntAttribute("platform", 0);
    if (static_cast<uint32_t>(platformValue) != m_platform) continue;
    for (auto* feature = platform->FirstChildElement(); feature; feature = feature->NextSiblingElement()) {
      const char* featureName = feature->Attribute("name");
      if (!featureName) {
        ZORB_LOG(2, "product platform %d, can not find feature name", platformValue);
        return false;
      }
      for (auto* module = feature->FirstChildElement(); module; module = module->NextSiblingElement()) {
        const char* file = module->Attribute("name");
        const char* id = module->Attribute("id");
        if (!file || !id) {
          ZORB_LOG(2, "Invalid feature attributes");
          return false;
        }
        // args is optional; the ID text is read as hexadecimal.
        AddModule(featureName, CovertModuleID(id), file, module->Attribute("args"));
      }
    }
  }
  return true;
}

void FeatureMgr::AddModule(const std::string& feature, uint32_t id, const char* file, const char* args) {
  // A module is a file of the library directory: a name that would reach
  // elsewhere is not loaded.
  if (*file == '\0' || strchr(file, '/') || strcmp(file, ".") == 0 || strcmp(file, "..") == 0) {
    ZORB_LOG(2, "Invalid module name \"%s\" of feature %s refused", file, feature.c_str());
    return;
  }
  // The first listing of a module holds its path and arguments.
  if (m_ModuleInfoMap.find(id) == m_ModuleInfoMap.end()) {
    ZORBModuleInfo_t info;
    info.moduleID = id;
    info.libraryPath = ZORBPrefix::GetInstance()->GetLibDir() + file;
    info.arguments = args ? args : "";
    m_ModuleInfoMap.emplace(id, std::move(info));
  }
  // A module listed under several features joins each of them; repeats are removed when the IDs
  // are collected.
  m_featureSetMap[feature].push_back(id);
}

bool FeatureMgr::ParseArgumentFile(const char* path) {
  // A FIFO or device under the file's name is not read, and a line is kept
  // up to a bound that no real argument list reaches.
  constexpr size_t kMaxArgumentLine = 65535;
  FILE* in = zorb_fopen_regular(path);
  // A missing or non-regular file is no error: this returns true with nothing changed.
  if (!in) return true;
  for (std::string line; zorb_read_line(in, line, kMaxArgumentLine);) {
    size_t eq = line.find('=');
    // Text before the first = is the library path and the rest is the arguments, so "/l/x.so=k=v"
    // appends k=v to /l/x.so. A line with no = or nothing after it is skipped, and "=orphan"
    // matches no module.
    if (eq == std::string::npos || eq + 1 == line.size()) {
      ZORB_LOG(4, "Parse argument line failed: \"%s\"", line.c_str());
      continue;
    }
    const std::string name = line.substr(0, eq);
    const std::string args = line.substr(eq + 1);
    UpdateModuleArgs(name, args);
    ZORB_LOG(7, "pluginName=%s, pluginArgs=%s", name.c_str(), args.c_str());
  }
  fclose(in);
  return true;
}

void FeatureMgr::UpdateModuleArgs(const std::string& path, const std::string& arguments) {
  // Matches the full library path, not the bare file name; only the first match changes.
  for (auto& [id, info] : m_ModuleInfoMap) {
    if (info.libraryPath != path) continue;
    if (info.arguments.empty())
      info.arguments = arguments;
    else
      info.arguments += "," + arguments;
    return;
  }
}

uint32_t FeatureMgr::CovertModuleID(const char* text) {
  char* end = nullptr;
  // Hex with or without 0x, cut to 32 bits: "0x1ffffffff" gives 0xffffffff. Trailing text is
  // logged but the parsed prefix is kept, so "47d000x" gives 0x47d000 and "zz" gives 0.
  uint32_t id = static_cast<uint32_t>(strtoull(text, &end, 16));
  if (end && *end != '\0') {
    ZORB_LOG(3, "Covert plugin ID failed: moduleIDString=%s", text);
    return id;
  }
  ZORB_LOG(7, "Covert module ID from %s to %u", text, id);
  return id;
}

bool FeatureMgr::GetModuleInfoList(std::vector<ZORBModuleInfo_t>& list) {
  // Appends without clearing list.
  for (const auto& [id, info] : m_ModuleInfoMap) list.push_back(info);
  return true;
}

bool FeatureMgr::GetModuleInfoByModuleID(uint32_t moduleID, ZORBModuleInfo_t& info) {
  auto it = m_ModuleInfoMap.find(moduleID);
  if (it == m_ModuleInfoMap.end()) return false;
  info = it->second;
  return true;
}

bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string>& features, std::vector<uint32_t>& ids) {
  // CORE and TEST are pushed into the caller's vector, so the caller sees them afterwards; unknown
  // names are skipped.
  features.push_back("CORE");
  features.push_back("TEST");
  for (const auto& feature : features) {
    auto it = m_featureSetMap.find(feature);
    if (it == m_featureSetMap.end()) continue;
    for (uint32_t id : it->second)
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // IDs already in ids are kept and not repeated; the whole list ends sorted ascending.
  std::sort(ids.begin(), ids.end());
  return true;
}

void FeatureMgr::Dump() {
  DumpFeatureSetMap();
  DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap() {
  ZORB_LOG(7, ">>> %s(), m_featureSetMap.size()=%lu", "DumpFeatureSetMap",
           static_cast<unsigned long>(m_featureSetMap.size()));
  for (const auto& [name, ids] : m_featureSetMap) {
    ZORB_LOG(7, "  Feature %s contains modules:", name.c_str());
    for (uint32_t id : ids) ZORB_LOG(7, "    Module ID: 0x%08x", id);
  }
  ZORB_LOG(7, "<<< %s()", "DumpFeatureSetMap");
}

void FeatureMgr::DumpModuleInfoMap() {
  ZORB_LOG(7, ">>> %s(), m_ModuleInfoMap.size()=%lu", "DumpModuleInfoMap",
           static_cast<unsigned long>(m_ModuleInfoMap.size()));
  for (const auto& [id, info] : m_ModuleInfoMap)
    ZORB_LOG(7, "  Module ID=0x%08x, Name=%s, Args=%s", id, info.libraryPath.c_str(), info.arguments.c_str());
  ZORB_LOG(7, "<<< %s()", "DumpModuleInfoMap");
}

void FeatureMgr::ClearFeatureSetMap() {
  ZORB_LOG(7, "m_featureSetMap.size()=%lu", static_cast<unsigned long>(m_featureSetMap.size()));
  for (const auto& [name, ids] : m_featureSetMap) ZORB_LOG(7, "Erasing feature %s", name.c_str());
  m_featureSetMap.clear();
}

void FeatureMgr::ClearModuleInfoMap() {
  ZORB_LOG(7, "m_moduleInfoMap.size()=%lu", static_cast<unsigned long>(m_ModuleInfoMap.size()));
  for (const auto& [id, info] : m_ModuleInfoMap) ZORB_LOG(7, "Erasing module info key=0x%08x", id);
  m_ModuleInfoMap.clear();
}
