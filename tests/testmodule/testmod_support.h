// Fixture code for tests that run real modules under the real module
// manager: a scratch directory (also the working directory, where
// "modules.dmp" goes), copies of the test module named after the ids they
// play, a feature mapping built in memory, and log capture.
#pragma once

#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.h"
#include "log_capture.h"
#include "scratch_dir.h"
#include "zorb_ctx.h"
#include "zorb_feature.h"
#include "zorb_log.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"

namespace testmod {

namespace fs = std::filesystem;

using ::LogCapture;
using ::ReadLines;

// The name of a test case whose parameter is an argument string of the
// test module: its letters and digits, every other character an "_".
inline std::string ArgsName(const std::string& args) {
  std::string name = args;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

struct ModuleLine {
  uint32_t id;
  std::string file;  // library file inside the scratch directory
  std::string args;
  std::string feature = "CORE";
};

// A scratch directory that is the working directory while the fixture
// lives; module managers emptied before and after.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(get_zorb_ctx(), nullptr);
    fs::create_directories(ZORBPrefix::GetInstance()->GetLibDir());
    RemoveDanglingLinks();
    Reset();
  }
  void TearDown() override {
    Reset();
    std::error_code ec;
    for (const fs::path& link : links_) fs::remove(link, ec);
  }

  // Links of fixtures that never reached TearDown (death-test children).
  static void RemoveDanglingLinks() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ZORBPrefix::GetInstance()->GetLibDir(), ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("zorb_modtest_", 0) == 0 && entry.is_symlink(ec) && !fs::exists(entry.path(), ec))
        fs::remove(entry.path(), ec);
    }
  }

  static void Reset() {
    ModuleMgr::GetInstance()->CleanUpModuleInstanceMap();
    FeatureMgr::GetInstance()->ClearModuleInfoMap();
    FeatureMgr::GetInstance()->ClearFeatureSetMap();
  }

  // Copies the test module as the library of id; returns its file name.
  std::string TestModule(uint32_t id) {
    char name[64];
    snprintf(name, sizeof name, "libzorb_test_0x%06x.so", id);
    fs::copy_file(ZORB_TESTMOD_PATH, dir_ / name, fs::copy_options::overwrite_existing);
    return name;
  }
  // Copies the test module under a name without an id.
  std::string TestModuleNamed(const std::string& name) {
    fs::copy_file(ZORB_TESTMOD_PATH, dir_ / name, fs::copy_options::overwrite_existing);
    return name;
  }
  std::string Dispatcher() {
    fs::copy_file(ZORB_DISPATCHER_PATH, dir_ / "libzorb_event_dispatcher.so",
                  fs::copy_options::overwrite_existing);
    return "libzorb_event_dispatcher.so";
  }

  // The name the mapping gives for a file of the scratch directory. Mapping
  // names never leave the library directory: the name is a link there,
  // unique to this scratch directory, to the file; the fixture removes it.
  std::string MappingName(const std::string& file) {
    const std::string name = dir_.filename().string() + "." + file;
    const fs::path link = fs::path(ZORBPrefix::GetInstance()->GetLibDir()) / name;
    std::error_code ec;
    if (!fs::is_symlink(link, ec)) {
      fs::create_symlink(dir_ / file, link, ec);
      links_.push_back(link);
    }
    return name;
  }
  // The library path the manager uses for a file of the scratch directory.
  std::string LibraryPath(const std::string& file) {
    return ZORBPrefix::GetInstance()->GetLibDir() + MappingName(file);
  }
  // True while that library of the scratch directory is mapped.
  bool LibraryOpen(const std::string& file) {
    void* handle = dlopen(LibraryPath(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
  }

  // Loads a mapping of the lines (platform 0) and builds the manager's
  // records.
  void Configure(const std::vector<ModuleLine>& lines) {
    std::ostringstream xml;
    xml << "<FeatureSetMapping><Platform platform=\"0\">";
    for (const ModuleLine& l : lines) {
      char id[16];
      snprintf(id, sizeof id, "0x%06x", l.id);
      xml << "<Feature name=\"" << l.feature << "\"><Module name=\"" << MappingName(l.file)
          << "\" id=\"" << id << "\" args=\"" << l.args << "\"/></Feature>";
    }
    xml << "</Platform></FeatureSetMapping>";
    const std::string text = xml.str();
    FeatureMgr::GetInstance()->Init(0, false);
    ASSERT_TRUE(FeatureMgr::GetInstance()->LoadFeatureSetMappingBuffer(
        text.data(), static_cast<int>(text.size())));
    ASSERT_TRUE(ModuleMgr::GetInstance()->Init());
  }

  std::string CallLog() const { return (dir_ / "calls.log").string(); }
  std::vector<std::string> Calls() const { return ReadLines(CallLog()); }
  std::string LogArg() const { return "log=" + CallLog(); }

  std::vector<fs::path> links_;
  ScratchDir scratch_{"zorb_modtest_"};
  ScopedCwd cwd_{scratch_.path()};
  const fs::path dir_ = scratch_.path();
};

}  // namespace testmod
