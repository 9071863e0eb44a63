// Loading real daemon modules under the module manager for a benchmark: each
// library is copied into the scratch directory and mapped through a link in
// the library directory (mapping names never leave it).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zorb_feature.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"

struct BenchModule {
  const char* source;  // library to copy
  std::string file;    // its name in the scratch directory
  uint32_t id;
  std::string args;
};

// Loads, initialises and starts the modules; the links made are appended to
// links for the caller to remove. False on any failure.
inline bool LoadBenchModules(const std::filesystem::path& dir, const std::vector<BenchModule>& modules,
                             std::vector<std::filesystem::path>& links) {
  namespace fs = std::filesystem;
  const std::string lib_dir = ZORBPrefix::GetInstance()->GetLibDir();
  fs::create_directories(lib_dir);
  std::string xml = "<m><p platform=\"0\"><f name=\"CORE\">";
  for (const BenchModule& m : modules) {
    fs::copy_file(m.source, dir / m.file, fs::copy_options::overwrite_existing);
    const std::string name = dir.filename().string() + "." + m.file;
    std::error_code ec;
    fs::create_symlink(dir / m.file, fs::path(lib_dir) / name, ec);
    links.push_back(fs::path(lib_dir) / name);
    char text[16];
    snprintf(text, sizeof text, "0x%06x", m.id);
    xml += "<x name=\"" + name + "\" id=\"" + text + "\" args=\"" + m.args + "\"/>";
  }
  xml += "</f></p></m>";
  FeatureMgr::GetInstance()->Init(0, false);
  return FeatureMgr::GetInstance()->LoadFeatureSetMappingBuffer(xml.data(), static_cast<int>(xml.size())) &&
         ModuleMgr::GetInstance()->Init() && ModuleMgr::GetInstance()->InitAllModules() &&
         ModuleMgr::GetInstance()->StartAllModules();
}
