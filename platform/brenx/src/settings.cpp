// Setters and getters of engine settings: the integer table of brenx.h, the
// VSSetConfig keys, the record keys of VSSetConfigEx, paths and extension
// tables. Every value is range-checked; nothing is accepted silently.
#include <algorithm>
#include <cstring>

#include "engine.h"
#include "telemetry.h"

using namespace brenx;

namespace {

// Holds the inclusive bounds of one integer setting.
struct IntRange {
  int lo, hi;
};
// Has one entry per BRENX_INT_SETTINGS item, in that list's order. IntSet indexes this table by
// kSet##name, so the table and those indices must come from the same list.
const IntRange kIntRanges[] = {
#define BRENX_RANGE_SETTING(name, lo, hi, def) {lo, hi},
    BRENX_INT_SETTINGS(BRENX_RANGE_SETTING)
#undef BRENX_RANGE_SETTING
};

// VSSetConfig keys with their accepted values.
struct ConfigKey {
  uint32_t key;
  int lo, hi;
};
// Bounds are inclusive. VSCFG_ENGINE_TLM_CFG is left out on purpose, because VSSetConfig and
// VSGetConfig handle it as a process-wide switch before they look here.
const ConfigKey kConfigKeys[] = {
    {VSCFG_GREY_FLAG, 0, 255},
    {VSCFG_PRODUCT_ID, 0, 0x7fffffff},
    {VSCFG_PETRAP_SENSITIVITY, 0, 9},
    {VSCFG_PTN_OPTION_FLAG, 0, 255},
    {VSCFG_MAILTRAP_FLAG, 0, 255},
    {VSCFG_AGGRESSIVE_FLAG, 0, 255},
    {VSCFG_PAGING_FLAG, 0, 0xff},
    {VSCFG_POLICY_CATEGORY_FLAG, 0, 1},
    {VSCFG_WARDLYN_FLAG, 0, 1},
    {VSCFG_ENABLE_MULTI_DETECTION_FLAG, 0, 1},
    {VSCFG_BRENX_AGGRESSIVE_LEVEL, 0, 9},
    {VSCFG_AFI_EVENT_ENABLE, 0, 0x7fffffff},
};

// Scans the table in a line. A null result means the key is unlisted, and callers turn that into
// VS_RC_UNKNOWN_KEY.
const ConfigKey* FindKey(uint32_t key) {
  for (const auto& k : kConfigKeys)
    if (k.key == key) return &k;
  return nullptr;
}

// Checks the handle before the range, so a bad handle wins over a bad value. Bounds are inclusive:
// with a range of 0..9, 9 is stored and 10 returns VS_RC_OUT_OF_RANGE. A rejected value leaves the
// old one in place.
int IntSet(VSCTYPE handle, int which, int value) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  if (value < kIntRanges[which].lo || value > kIntRanges[which].hi) return VS_RC_OUT_OF_RANGE;
  std::lock_guard<std::mutex> lock(e->mu);
  e->settings.values[which] = value;
  return 0;
}

// The null output is checked first, so it gives VS_RC_BAD_ARGUMENT even when the handle is bad
// too.
int IntGet(VSCTYPE handle, int which, int* value) {
  if (!value) return VS_RC_BAD_ARGUMENT;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  *value = e->settings.values[which];
  return 0;
}

// Needs room for the terminator. A 5-character string needs size 6 or more; with size 5 the call
// returns VS_RC_OUT_OF_RANGE and out is not touched.
int CopyOut(const std::string& s, char* out, int size) {
  if (!out || size <= 0) return VS_RC_BAD_ARGUMENT;
  if (s.size() >= static_cast<size_t>(size)) return VS_RC_OUT_OF_RANGE;
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

// The set is sorted and free of duplicates, so the output is stable; {"zip","exe"} gives "exe;zip"
// and an empty set gives "". Because ';' is the separator here, TableAdd refuses names that
// contain it.
std::string Join(const std::set<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ';';
    s += n;
  }
  return s;
}

using Table = std::set<std::string> SettingTables::*;

// Takes a non-empty name of at most 31 characters with no ';', checked before the handle lookup.
// The name is lowercased, so "EXE" and "exe" end up as one entry, and adding it again changes
// nothing.
int TableAdd(VSCTYPE handle, Table t, const char* ext) {
  if (!ext || !*ext || strlen(ext) > 31 || strchr(ext, ';')) return VS_RC_BAD_ARGUMENT;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::lock_guard<std::mutex> lock(e->mu);
  (e->settings.Edit().*t).insert(lower);
  return 0;
}
int TableClear(VSCTYPE handle, Table t) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  (e->settings.Edit().*t).clear();
  return 0;
}
// Joins the table while the lock is held, so the copy never sees a table half edited.
int TableGet(VSCTYPE handle, Table t, char* out, int size) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  return CopyOut(Join(e->settings.tables().*t), out, size);
}

using PathField = std::string SettingTables::*;
// strnlen stops at 4096, so an unterminated argument is read no further than that. A
// 4095-character path is accepted, a 4096-character one is refused, and an empty path is accepted.
int PathSet(VSCTYPE handle, PathField f, const char* path) {
  if (!path || strnlen(path, 4096) >= 4096) return VS_RC_BAD_ARGUMENT;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  e->settings.Edit().*f = path;
  return 0;
}
int PathGet(VSCTYPE handle, PathField f, char* out, int size) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  return CopyOut(e->settings.tables().*f, out, size);
}

}  // namespace

// Defines VSSet<name> and VSGet<name> for each integer setting; each pair forwards its kSet index
// to IntSet or IntGet.
#define BRENX_DEFINE_INT_SETTING(name, lo, hi, def)                                                     \
  extern "C" int VSSet##name(VSCTYPE handle, int value) { return IntSet(handle, kSet##name, value); } \
  extern "C" int VSGet##name(VSCTYPE handle, int* value) { return IntGet(handle, kSet##name, value); }
BRENX_INT_SETTINGS(BRENX_DEFINE_INT_SETTING)
#undef BRENX_DEFINE_INT_SETTING

extern "C" int VSSetConfig(VSCTYPE handle, uint32_t key, int value) {
  // Telemetry is process-wide, not per engine. It takes only handle 0 and only the values 0 or 1,
  // and it bypasses FindEngine.
  if (key == VSCFG_ENGINE_TLM_CFG) {
    if (handle != 0) return VS_RC_BAD_HANDLE;
    if (value != 0 && value != 1) return VS_RC_OUT_OF_RANGE;
    SetTelemetryEnabled(value == 1);
    return 0;
  }
  const ConfigKey* k = FindKey(key);
  if (!k) return VS_RC_UNKNOWN_KEY;
  // The key and range are checked before the handle, so an unknown key or a bad value is reported
  // even when the handle is also bad.
  if (value < k->lo || value > k->hi) return VS_RC_OUT_OF_RANGE;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  e->settings.Edit().config[key] = value;
  return 0;
}

extern "C" int VSGetConfig(VSCTYPE handle, uint32_t key, int* value) {
  if (!value) return VS_RC_BAD_ARGUMENT;
  if (key == VSCFG_ENGINE_TLM_CFG) {
    if (handle != 0) return VS_RC_BAD_HANDLE;
    *value = TelemetryEnabled() ? 1 : 0;
    return 0;
  }
  if (!FindKey(key)) return VS_RC_UNKNOWN_KEY;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  *value = e->settings.Config(key);
  return 0;
}

// A size of 0 means the caller gave no size. Any other size must equal the record's size, and a
// record must also carry its own matching size field.
extern "C" int VSSetConfigEx(VSCTYPE handle, uint32_t key, const void* data, uint32_t size) {
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  switch (key) {
    case VSCFG_NUBRA_HANDLE: {
      auto* h = static_cast<const VS_NUBRA_HANDLE*>(data);
      // NULL detaches; a record of another size is not ours to read.
      if (h && (h->size != sizeof(VS_NUBRA_HANDLE) || (size && size != sizeof(VS_NUBRA_HANDLE))))
        return VS_RC_BAD_ARGUMENT;
      std::lock_guard<std::mutex> lock(e->mu);
      // Stores the caller's pointer, not a copy, so the record must stay valid while it is
      // attached; VSGetConfigEx hands back that same pointer value.
      e->settings.nubra = h;
      return 0;
    }
    case VSCFG_PLATFORM_INFO: {
      auto* p = static_cast<const VSPlatformInfo*>(data);
      if (!p || p->size != sizeof(VSPlatformInfo) || (size && size != sizeof(VSPlatformInfo)))
        return VS_RC_BAD_ARGUMENT;
      std::lock_guard<std::mutex> lock(e->mu);
      // The platform record is copied by value, so the caller's buffer may go away afterwards.
      e->settings.platform = *p;
      return 0;
    }
    case VSCFG_RULE_EXCLUSION: {
      auto* text = static_cast<const char*>(data);
      if (!text) return VS_RC_BAD_ARGUMENT;
      // With no size given, at most 64 bytes are read. A 64-character text then gives n = 64 and
      // is refused, and with size 10 the text "abc" gives n = 3. Exclusions only build up here;
      // nothing removes them.
      size_t n = size ? strnlen(text, size) : strnlen(text, 64);
      if (n == 0 || n > 63) return VS_RC_BAD_ARGUMENT;
      std::lock_guard<std::mutex> lock(e->mu);
      e->settings.Edit().excluded_rules.insert(std::string(text, n));
      return 0;
    }
    default:
      return VS_RC_UNKNOWN_KEY;
  }
}

// *size goes in as the capacity and comes out as the bytes written. When it is too small the call
// returns VS_RC_OUT_OF_RANGE, and neither out nor *size is changed.
extern "C" int VSGetConfigEx(VSCTYPE handle, uint32_t key, void* out, uint32_t* size) {
  if (!out || !size) return VS_RC_BAD_ARGUMENT;
  auto e = FindEngine(handle);
  if (!e) return VS_RC_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(e->mu);
  switch (key) {
    case VSCFG_PLATFORM_INFO:
      if (*size < sizeof(VSPlatformInfo)) return VS_RC_OUT_OF_RANGE;
      memcpy(out, &e->settings.platform, sizeof(VSPlatformInfo));
      *size = sizeof(VSPlatformInfo);
      return 0;
    case VSCFG_NUBRA_HANDLE:
      // Copies out the stored pointer value itself, not the record it points to.
      if (*size < sizeof(void*)) return VS_RC_OUT_OF_RANGE;
      memcpy(out, &e->settings.nubra, sizeof(void*));
      *size = sizeof(void*);
      return 0;
    case VSCFG_RULE_EXCLUSION: {
      std::string s = Join(e->settings.tables().excluded_rules);
      // Needs room for the terminator. An empty exclusion set writes "" and sets *size to 1.
      if (*size <= s.size()) return VS_RC_OUT_OF_RANGE;
      memcpy(out, s.c_str(), s.size() + 1);
      *size = static_cast<uint32_t>(s.size() + 1);
      return 0;
    }
    default:
      return VS_RC_UNKNOWN_KEY;
  }
}

// The path accessors all share the same checks; the pattern path gets only a setter here.
extern "C" int VSSetVirusHospitalPath(VSCTYPE h, const char* p) { return PathSet(h, &SettingTables::hospital_path, p); }
extern "C" int VSGetVirusHospitalPath(VSCTYPE h, char* p, int n) { return PathGet(h, &SettingTables::hospital_path, p, n); }
extern "C" int VSSetTempPath(VSCTYPE h, const char* p) { return PathSet(h, &SettingTables::temp_path, p); }
extern "C" int VSGetTempPath(VSCTYPE h, char* p, int n) { return PathGet(h, &SettingTables::temp_path, p, n); }
extern "C" int VSSetPatternPath(VSCTYPE h, const char* p) { return PathSet(h, &SettingTables::pattern_path, p); }

// The four extension tables: VSAdd<T>ExtName, VSClear<T>ExtNameTable and
// VSGet<T>ExtName for each.
#define BRENX_EXT_TABLES(X) \
  X(Process, process_ext)   \
  X(ProcessExclude, process_exclude_ext) \
  X(ArchProcess, arch_ext)  \
  X(ArchProcessExclude, arch_exclude_ext)
// Defines the add, clear and get functions of one extension table, each bound to its SettingTables
// member.
#define BRENX_DEFINE_EXT_TABLE(T, field)                                                                  \
  extern "C" int VSAdd##T##ExtName(VSCTYPE h, const char* x) { return TableAdd(h, &SettingTables::field, x); } \
  extern "C" int VSClear##T##ExtNameTable(VSCTYPE h) { return TableClear(h, &SettingTables::field); }          \
  extern "C" int VSGet##T##ExtName(VSCTYPE h, char* o, int n) { return TableGet(h, &SettingTables::field, o, n); }
BRENX_EXT_TABLES(BRENX_DEFINE_EXT_TABLE)
#undef BRENX_DEFINE_EXT_TABLE
#undef BRENX_EXT_TABLES
