// Engine handles: the registry that turns handle numbers into engine objects,
// and what one engine object holds (settings, callbacks, shared patterns).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brenx.h"
#include "signature_db.h"

namespace brenx {

struct WardlynEntry {
  uint32_t crc = 0;  // 0: any content
  uint8_t sha1[20] = {};
  uint32_t action = 0;
  std::string name;
};

// The patterns and lists a handle scans with. Immutable: loading builds a new
// one, so scans running on the old one are not disturbed and a clone keeps
// its patterns alive after its parent is gone.
struct PatternState {
  std::shared_ptr<const SignatureDb> db;
  std::vector<WardlynEntry> cdf, udf;
};

enum IntSetting {
#define BRENX_ENUM_SETTING(name, lo, hi, def) kSet##name,
  BRENX_INT_SETTINGS(BRENX_ENUM_SETTING)
#undef BRENX_ENUM_SETTING
  kIntSettingCount
};

// The settings that are tables or texts. They change when the caller
// configures a handle, not per scan: a handle, its clones and the snapshot
// of every scan share one copy, and a change makes a new one
// (Settings::Edit), so copying settings costs no allocation.
struct SettingTables {
  std::map<uint32_t, int> config;  // VSSetConfig keys
  std::string hospital_path, temp_path, pattern_path = ".";
  std::set<std::string> process_ext, process_exclude_ext, arch_ext, arch_exclude_ext;
  std::set<std::string> excluded_rules;
  SettingTables();
};

struct Settings {
  int values[kIntSettingCount];
  VSPlatformInfo platform{};
  const VS_NUBRA_HANDLE* nubra = nullptr;
  Settings();
  int Config(uint32_t key) const;
  const SettingTables& tables() const { return *tables_; }
  // A copy of the tables of this handle alone, to change (under the
  // handle's mutex); snapshots and clones keep the tables they had.
  SettingTables& Edit();

 private:
  std::shared_ptr<const SettingTables> tables_;
};

struct Callbacks {
  VSProcessFileCallBack process_file = nullptr;
  VSPreExtractArchCallBack pre_extract = nullptr;
  VSPostExtractArchCallBack post_extract = nullptr;
  VSOleEmbedCallBack ole_embed = nullptr;
  VSAdvFileInfoCallBack adv_info = nullptr;
};

// One handle. Its mutex guards settings, callbacks and the pattern pointer;
// scans take a snapshot under it and run without it.
struct Engine {
  std::mutex mu;
  std::string caller;
  Settings settings;
  Callbacks callbacks;
  std::shared_ptr<const PatternState> patterns;
};

struct EngineSnapshot {
  VSCTYPE handle = 0;
  Settings settings;
  Callbacks callbacks;
  std::shared_ptr<const PatternState> patterns;
};

std::shared_ptr<Engine> FindEngine(VSCTYPE handle);
bool Snapshot(VSCTYPE handle, EngineSnapshot* out);

// Telemetry hook: every finished scan reports here (no-op while disabled).
void RecordScan(uint64_t bytes, uint32_t objects, uint32_t detections, const char* first_name);

}  // namespace brenx
