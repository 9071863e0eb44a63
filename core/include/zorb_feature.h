// FeatureMgr: which daemon modules exist, with which argument strings, and
// which of them a set of active features needs.
//
// The mapping comes from "feature_set_mapping.cfg" in the current directory
// (the daemon's work directory), an XML document enciphered with ContentMgr
// (zorb_content.h). Its shape; element names are free, only nesting counts:
//   <root>
//     <any platform="N">                       one per platform (N integer, 0 default)
//       <any name="FEATURE">                   one feature
//         <any name="libX.so" id="0x119000" args="k=v,k2=v2"/>   one module
// Only platform elements whose N equals the running platform are read; all
// of them contribute, in document order. A module listed twice keeps its
// first library path and arguments.
//
// No lock of its own: filled during single-threaded start-up; later callers
// (the module manager) serialise through their own mutex.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

// One module of the mapping.
struct ZORBModuleInfo_t {
  uint32_t moduleID = 0;
  std::string libraryPath;  // ZORBPrefix::GetLibDir() + file name from the mapping
  std::string arguments;    // comma-separated key=value items, may be empty
};

class FeatureMgr {
 public:
  // Mapping file name, relative to the current directory.
  static const char* const FeatureCfg;

  // The single instance, built on first use, destroyed at process exit.
  static FeatureMgr* GetInstance();
  virtual ~FeatureMgr();
  FeatureMgr(const FeatureMgr&) = delete;
  FeatureMgr& operator=(const FeatureMgr&) = delete;

  // Stores the running platform and the real-time hook flag; returns true.
  bool Init(uint32_t platform, bool rthook);

  // Deciphers FeatureCfg and reads it (LoadFeatureSetMappingBuffer). False,
  // with the reason logged, when the file cannot be deciphered or is empty,
  // truncated, not XML, lacks a required attribute or names no feature.
  // Adds to the maps without clearing them.
  bool LoadFeatureSetMappingFile();

  // Reads exactly length bytes of plain mapping XML (no NUL needed). On
  // platform 1 with the rthook flag, adds the built-in hook arguments.
  bool LoadFeatureSetMappingBuffer(const char* xml, int length);

  // Applies "<library path>=<arguments>" lines of the file through
  // UpdateModuleArgs; malformed lines are logged and skipped. Returns true,
  // also when the file cannot be opened.
  bool ParseArgumentFile(const char* path);

  // Adds arguments to the first module (ascending id) whose library path is
  // exactly path: they replace an empty argument string, else are appended
  // after ",". No such module: nothing happens.
  void UpdateModuleArgs(const std::string& path, const std::string& arguments);

  // Hexadecimal text ("0x" allowed) cut to 32 bits. Trailing characters are
  // logged and the value read so far (0 when none) is returned.
  uint32_t CovertModuleID(const char* text);

  // Appends a copy of every module, ascending id; returns true.
  bool GetModuleInfoList(std::vector<ZORBModuleInfo_t>& list);

  // Copies the module's record into info; false when the id is unknown.
  bool GetModuleInfoByModuleID(uint32_t moduleID, ZORBModuleInfo_t& info);

  // Appends "CORE" and "TEST" to features (the caller's list changes), then
  // appends to ids, without duplicates, the module ids of each feature in
  // order, and sorts ids ascending; returns true.
  bool GetModuleIDByActiveFeatures(std::vector<std::string>& features, std::vector<uint32_t>& ids);

  // Logs both maps at level 7.
  void Dump();
  void DumpFeatureSetMap();
  void DumpModuleInfoMap();

  // Empty the maps (done at destruction; also usable to reload).
  void ClearFeatureSetMap();
  void ClearModuleInfoMap();

 private:
  FeatureMgr() = default;
  bool WalkMapping(const tinyxml2::XMLElement* root);
  void AddModule(const std::string& feature, uint32_t id, const char* file, const char* args);

  bool m_rthook = false;
  uint32_t m_platform = 0;
  std::map<uint32_t, ZORBModuleInfo_t> m_ModuleInfoMap;
  std::map<std::string, std::vector<uint32_t>> m_featureSetMap;
};
