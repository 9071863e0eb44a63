// Engine manager (parent handle with one generation of patterns), engine
// objects (one child handle per profile), the Wardlyn lists and the version
// answers.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "scanctrl_scan.h"
#include "zorb_hash.h"

// Serialises handle creation, pattern reading and VSQuit on every parent, child and clone handle
// made in this file.
std::mutex am_engine_mutex;

namespace {

const char kManagerTag[] = "scanctrl_am_engine_manager_t";
const char kEngineTag[] = "scanctrl_am_engine_t";
constexpr const char* kPatternInfo = "pattern.info";
// A list file entry is 64 bytes; each is repacked into a 48-byte record after a 12-byte header in
// the block handed to the engine.
constexpr size_t kWardlynEntry = 64;
constexpr size_t kWardlynOut = 48;
constexpr size_t kWardlynHeader = 12;
// A list is never larger than this many entries, whatever its count says.
constexpr uint64_t kWardlynMaxEntries = 1u << 20;

// The malware type names a pattern's type records are checked against.
const char* const kMalwareTypes[17] = {
    "Joke",         "Trojan",      "Virus",          "Test_Virus", "Spyware", "Packer",
    "Generic",      "Other",       "Active Content", "Blocked File Type",   "CVE Exploit",
    "Heuristic File", "CDF_",      "UDF_",           "Halcy",      "Halcy Adc",
    "Predictive Detection"};

struct FamilyName {
  const char* family;
  const char* name;
};
const FamilyName kPatternFamilies[] = {
    {"brx$vpn.", "Virus Pattern"},
    {"ovkblack.", "Snarvel Pattern"},
    {"ovkwhite.", "Snarvel Exception Pattern"},
    {"qoptn.", "Spyware Active Monitoring Pattern"},
    {"nubra$oth.", "Swiftor Agent Pattern"},
    {"ovkcpr.", "TOLVI Ovkcpr Pattern"},
};

// Opened in append mode: am_engine_manager_new truncates the file once, then each loaded family
// adds its line.
void AppendPatternInfo(const char* family, const char* name) {
  FILE* f = fopen(kPatternInfo, "a");
  if (f == nullptr) {
    SCAN_LOG(3, "save pattern info failed");
    return;
  }
  fprintf(f, "%s%s\n", family, name);
  fclose(f);
}

// Finds and loads one family into the parent; true when loaded. The engine
// passes over a file it cannot use (damaged, misnamed, not compiling) for
// the next older one and says so only on its standard error, which a
// daemon discards: a file newer than the one taken is named here.
bool LoadFamily(_am_eng_info* m, const char* family, bool required) {
  // Looked at before the load, so a file that arrives meanwhile (and is
  // taken) is not mistaken for a refused one.
  char newest[VS_PATTERN_NAME_MAX] = {0};
  // A failed query clears newest, so no refusal is reported for this family.
  if (VSGetLastPattern(m->parent, family, 0, newest, sizeof newest, nullptr) != 0) newest[0] = 0;
  char name[VS_PATTERN_NAME_MAX] = {0};
  // A negative result means no usable file of the family was found in the working directory.
  if (VSFindNewestPattern(m->parent, ".", family, name, sizeof name) < 0) {
    if (newest[0] != 0) SCAN_LOG(3, "TOLVI pattern %s refused, no usable %s pattern.", newest, family);
    if (required)
      SCAN_LOG(2, "TOLVI pattern not found. %s", family);
    else
      SCAN_LOG(4, "TOLVI pattern %s not found.", family);
    return false;
  }
  // The load structure is passed with its own size filled in.
  m->load.size = sizeof m->load;
  const int rc = VSReadVirusPattern(m->parent, 0, family, &m->load);
  if (rc < 0) {
    SCAN_LOG(2, "VSReadVirusPattern() failed. error: %s %d", family, rc);
    return false;
  }
  // Names of one family differ only in their three digits.
  if (newest[0] != 0 && strcmp(m->load.file, newest) < 0)
    SCAN_LOG(3, "TOLVI pattern %s refused, %s loaded instead.", newest, m->load.file);
  // The line is the family followed by the name found before the load, not the file the engine
  // reports it loaded.
  AppendPatternInfo(family, name);
  return true;
}

void LogPatternVersions(VSCTYPE handle) {
  // Only families with a nonzero version are logged.
  for (const char* family : {"brx$vpn.", "nubra$oth.", "ovkblack.", "ovkwhite.", "ovkcpr."}) {
    uint32_t v = 0;
    // The version packs three fields in decimal: 1234567 logs as 12.345.67 (v/100000, then
    // v/100%1000, then v%100).
    if (VSGetPatternProperty(handle, VSPP_VERSION, family, &v, sizeof v) == 0 && v != 0)
      SCAN_LOG(5, "%s %ld.%03d.%02d", family, static_cast<long>(v / 100000), static_cast<int>(v / 100 % 1000),
               static_cast<int>(v % 100));
  }
}

void LogMajorTypes(VSCTYPE handle) {
  // Called first with no buffer to learn the record count, then again to fill an array of that
  // size.
  const int count = VSGetPatternProperty(handle, VSPP_QUERY_MAJOR, nullptr, nullptr, 0);
  if (count <= 0) {
    SCAN_LOG(3, "ERROR VSGetPatternProperty(VSPP_QUERY_MAJOR) %d", count);
    return;
  }
  std::unique_ptr<VSTypeRecord[]> records(new (std::nothrow) VSTypeRecord[count]);
  if (!records) return;
  VSGetPatternProperty(handle, VSPP_QUERY_MAJOR, nullptr, records.get(),
                       static_cast<uint32_t>(count) * VS_TYPE_RECORD_SIZE);
  for (int i = 0; i < count; ++i) {
    char name[19] = {0};
    memcpy(name, records[i].name, sizeof records[i].name);
    int found = -1;
    // Matched as a prefix, and the first table entry that matches wins, so "Trojan_X" maps to 1.
    for (int j = 0; j < 17 && found < 0; ++j)
      if (strncmp(name, kMalwareTypes[j], strlen(kMalwareTypes[j])) == 0) found = j;
    if (found < 0)
      SCAN_LOG(5, "BUG!!! (%d) Name:%s", i, name);
    else
      SCAN_LOG(7, "(%d) Name:%s -> %d", i, name, found);
  }
}

void SetPaging(VSCTYPE handle) {
  if (sctrl_brenx_paging_enable != 0) {
    // Paging is set only when sctrl_brenx_paging_enable is nonzero, and a failure only logs; the
    // handle stays usable.
    if (VSSetConfig(handle, VSCFG_PAGING_FLAG, 7) != 0) SCAN_LOG(3, "VSSetConfig() failed - VSCFG_PAGING_FLAG");
  } else {
    SCAN_LOG(6, "Disable VSCFG_PAGING_FLAG");
  }
}

_am_eng_info* ManagerFail(_am_eng_info* m) {
  // The parent is quit only when VSInit produced one; the caller zeroes it after a failed init for
  // that reason.
  if (m->parent != 0) VSQuit(m->parent);
  delete m;
  return nullptr;
}

time_t FileTimeOrNow(const char* path) {
  struct stat st;
  // Falls back to the current time when the file cannot be stat'ed.
  return stat(path, &st) == 0 ? st.st_mtime : time(nullptr);
}

uint32_t ReadU32Be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

void am_engine_version_text(uint32_t major, uint32_t minor, uint32_t build, char* out, size_t size) {
  while (minor >= 1 && minor <= 99) minor *= 10;
  snprintf(out, size, "%u.%.3u.%u", major, minor, build);
}

const char* am_engine_manager_check(const _am_eng_info* manager) {
  return (manager != nullptr && manager->tag == kManagerTag) ? manager->tag : nullptr;
}

bool am_engine_check(const scanctrl_am_engine_t* engine) {
  if (engine == nullptr) {
    SCAN_LOG(3, "am_engine_check() faile, pam_engine = NULL.");
    return false;
  }
  if (engine->tag != kEngineTag) {
    SCAN_LOG(3, "am_engine_check() failed pam_engine=%p %p", static_cast<const void*>(engine),
             static_cast<const void*>(engine->tag));
    return false;
  }
  return true;
}

// Builds the parent handle that every engine's child reads its patterns from. The main family must
// load or the manager is discarded; the optional families may be missing.
_am_eng_info* am_engine_manager_new(int nubra_on, VS_NUBRA_HANDLE* handle) {
  auto* m = new (std::nothrow) _am_eng_info{};
  if (m == nullptr) {
    SCAN_LOG(3, "pengine_manager calloc() failed.");
    return nullptr;
  }
  m->tag = kManagerTag;
  uint32_t major = 0, minor = 0, patch = 0, build = 0;
  VSGetVersion(&major, &minor, &patch, &build);
  char version[64];
  am_engine_version_text(major, minor, build, version, sizeof version);
  SCAN_LOG(2, "TOLVI engine: %s", version);
  if (VSInit(0, "ZRB", 0, &m->parent) < 0) {
    SCAN_LOG(3, "am_vm_engine_manager_new(): VSInit() failed.");
    m->parent = 0;
    return ManagerFail(m);
  }
  if (nubra_on) m->nubra_handle = handle;
  // Truncated before any family is loaded, so the file lists only this manager's patterns.
  if (FILE* f = fopen(kPatternInfo, "w"))
    fclose(f);
  else
    SCAN_LOG(3, "clear pattern info failed");
  SetScanEngineVersion(version);
  WriteEngineVersions();
  SetPaging(m->parent);
  // Patterns are looked up in the current working directory.
  if (VSSetPatternPath(m->parent, ".") != 0) {
    SCAN_LOG(3, "am_vm_engine_manager_new(): VSSetPatternPath() failed.");
    return ManagerFail(m);
  }
  const char* main_family = nubra_on ? "nubra$oth." : "brx$vpn.";
  // Both queries, without and with validation, only log what the newest main pattern is; neither
  // one decides the load.
  for (int validate = 0; validate <= 1; ++validate) {
    char name[VS_PATTERN_NAME_MAX] = {0};
    int number = 0;
    const int rc = VSGetLastPattern(m->parent, main_family, validate, name, sizeof name, &number);
    if (rc == -2)
      SCAN_LOG(4, "%s", validate ? "(validate) Cannot find pattern file!" : "(no validate) Cannot find pattern file!");
    else
      SCAN_LOG(5, "last pattern %s %d status %d", name, number, rc);
  }
  // The main family is the only one whose absence fails the manager.
  if (!LoadFamily(m, main_family, true)) return ManagerFail(m);
  // A found optional family that fails to load is skipped like a missing one.
  LoadFamily(m, "ovkblack.", false);
  LoadFamily(m, "ovkwhite.", false);
  if (!nubra_on) LoadFamily(m, "qoptn.", false);
  LogPatternVersions(m->parent);
  LogMajorTypes(m->parent);
  // The list files are read from the working directory; a missing file logs and returns 0, and a
  // failed list load does not fail the manager.
  load_duzizi_vezozoz_list(m->parent, "WardlynListCDF.dat", 1);
  load_duzizi_vezozoz_list(m->parent, "WardlynListUDF.dat", 2);
  return m;
}

// Unlinks every info from the engine this manager made for it, so scanctrl_am_config_drop_unused,
// which deletes info->engine, cannot reach engines that am_engine_manager_delete frees.
void am_engine_manager_detach(_am_eng_info* manager) {
  if (am_engine_manager_check(manager) == nullptr) return;
  for (GList* l = manager->engines; l != nullptr; l = l->next) {
    auto* engine = static_cast<scanctrl_am_engine_t*>(l->data);
    // Only a back-link that still points at this engine is cleared.
    if (engine->info != nullptr && engine->info->engine == engine) engine->info->engine = nullptr;
  }
}

void am_engine_manager_delete(_am_eng_info* manager) {
  if (am_engine_manager_check(manager) == nullptr) {
    SCAN_LOG(3, "am_engine_manager_check() failed.");
    return;
  }
  SCAN_LOG(6, "am_engine_manage count=%u", g_list_length(manager->engines));
  unsigned cleaned = 0;
  // Each child is quit, and its info's reference dropped, before the parent handle they read
  // patterns from is quit.
  for (GList* l = manager->engines; l != nullptr; l = l->next, ++cleaned)
    am_engine_delete(static_cast<scanctrl_am_engine_t*>(l->data));
  SCAN_LOG(6, "am_engine_manage clean count=%u", cleaned);
  g_list_free(manager->engines);
  VSQuit(manager->parent);
  manager->tag = nullptr;
  delete manager;
}

// Makes one child handle per profile. Any failure quits the handle and frees the engine, leaving
// the info untouched and unreferenced.
scanctrl_am_engine_t* am_engine_new(_am_eng_info* manager, _scanctrl_am_config_info* info) {
  if (am_engine_manager_check(manager) == nullptr || info == nullptr) return nullptr;
  auto* engine = new (std::nothrow) scanctrl_am_engine_t{};
  if (engine == nullptr) return nullptr;
  engine->tag = kEngineTag;
  engine->info = info;
  auto fail = [&](const char* what, int rc) -> scanctrl_am_engine_t* {
    SCAN_LOG(3, "%s %d", what, rc);
    SCAN_LOG(3, "am_engine_new() %p", static_cast<void*>(engine));
    // A handle exists only after VSInit succeeded, so an early failure has nothing to quit.
    if (engine->handle != 0) {
      std::lock_guard<std::mutex> lock(am_engine_mutex);
      VSQuit(engine->handle);
    }
    delete engine;
    return nullptr;
  };
  {
    std::lock_guard<std::mutex> lock(am_engine_mutex);
    const int rc = VSInit(0, "ZRB", 0, &engine->handle);
    if (rc < 0) {
      engine->handle = 0;
      return fail("am_vm_engine_manager_init(): VSInit() failed.", rc);
    }
  }
  SetPaging(engine->handle);
  // The handle is passed on only when the manager was made with it enabled, and a refusal fails
  // the engine.
  if (manager->nubra_handle != nullptr) {
    const int rc = VSSetConfigEx(engine->handle, VSCFG_NUBRA_HANDLE, manager->nubra_handle, 0);
    SCAN_LOG(6, "VSSetConfigEx(VSCFG_NUBRA_HANDLE) = %d", rc);
    if (rc != 0) return fail("VSSetConfigEx() failed =", rc);
  } else {
    SCAN_LOG(7, "pengine_manager->m_pnubra_handle == NULL");
  }
  VSPlatformInfo platform{20, {12, 0, 0, 0}};
  if (VSSetConfigEx(engine->handle, VSCFG_PLATFORM_INFO, &platform, sizeof platform) != 0) {
    // A refused platform setting is logged but not fatal; on success the value read back is only
    // logged.
    SCAN_LOG(3, "VSSetConfigEx() VSCFG_PLATFORM_INFO failed =");
  } else {
    VSPlatformInfo back{};
    uint32_t size = sizeof back;
    VSGetConfigEx(engine->handle, VSCFG_PLATFORM_INFO, &back, &size);
    SCAN_LOG(7, "VSCFG_PLATFORM_INFO %u %u %u %u %u", back.size, back.values[0], back.values[1],
             back.values[2], back.values[3]);
  }
  {
    std::lock_guard<std::mutex> lock(am_engine_mutex);
    // The child copies the patterns already loaded into the parent instead of reading files
    // itself.
    const int rc = VSReadVirusPattern(engine->handle, manager->parent, nullptr, nullptr);
    if (rc != 0) return fail("am_vm_engine_manager_init(): VSReadVirusPattern() failed. error code: ", rc);
  }
  {
    int rc = VSSetProcessFileCallBackFunc(engine->handle, sctrl_process_file);
    if (rc < 0) return fail("VSSetProcessFileCallBackFunc() failed.", rc);
    rc = VSSetPreExtractArchFunc(engine->handle, sctrl_pre_exact_arch);
    if (rc < 0) return fail("VSSetPreExtractArchFunc() failed.", rc);
    rc = VSSetPostExtractArchFunc(engine->handle, sctrl_post_exact_arch);
    if (rc < 0) return fail("VSSetPostExtractArchFunc() failed.", rc);
    rc = VSSetOleEmbedCallBackFunc(engine->handle, sctrl_process_ole_embed);
    if (rc < 0) return fail("VSSetOleEmbedCallBackFunc() failed.", rc);
  }
  // Link, reference and list entry come last, so a failed engine leaves no trace on the info or
  // the manager.
  am_engine_set_config(info, engine);
  info->engine = engine;
  // This reference is the one scanctrl_am_config_drop_unused counts as "held only by the engine".
  am_config_info_ref_inc(info);
  manager->engines = g_list_prepend(manager->engines, engine);
  return engine;
}

void am_engine_delete(scanctrl_am_engine_t* engine) {
  if (!am_engine_check(engine)) return;
  {
    std::lock_guard<std::mutex> lock(am_engine_mutex);
    VSQuit(engine->handle);
  }
  // Drops the reference am_engine_new took, so the info must still be alive when an engine is
  // deleted.
  am_config_info_ref_dec(engine->info);
  engine->tag = nullptr;
  delete engine;
}

int am_vm_engine_manager_start(_scanctrl_am_config_manager* configs, _am_eng_info* manager) {
  if (scanctrl_am_config_manager_check(configs) == nullptr || am_engine_manager_check(manager) == nullptr)
    return 0;
  // One engine per profile; a failure skips that profile and the result is 0 regardless.
  for (GList* l = configs->m_configlist; l != nullptr; l = l->next)
    am_engine_new(manager, static_cast<_scanctrl_am_config_info*>(l->data));
  return 0;
}

// On success the caller owns *out, a handle made from the engine's handle with its patterns; on
// any failure *out is 0 and the result is 14.
int am_engine_clone_vsc(VSCTYPE* out, scanctrl_am_engine_t* engine) {
  if (out == nullptr || !am_engine_check(engine)) return 14;
  // Held for both calls, so the source handle is not quit between creating the clone and copying
  // its patterns.
  std::lock_guard<std::mutex> lock(am_engine_mutex);
  int rc = VSInit(0, "ZRB", engine->handle, out);
  if (rc < 0) {
    SCAN_LOG(3, "sctrl_engine_scanfile_local(): VSIinit() failed. error code: %d", rc);
    *out = 0;
    return 14;
  }
  rc = VSReadVirusPattern(*out, engine->handle, nullptr, nullptr);
  if (rc < 0) {
    SCAN_LOG(3, "sctrl_engine_scanfile_local(): VSReadVirusPattern() failed. error code: %d", rc);
    VSQuit(*out);
    *out = 0;
    return 14;
  }
  return 0;
}

int load_duzizi_vezozoz_list(VSCTYPE handle, const char* path, uint16_t source_type) {
  const char* kind = source_type == 1 ? "CDF" : "UDF";
  // A missing file means no rules and returns 0; any other open error returns the negated errno.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
  if (!file) {
    const int err = errno;
    if (err == ENOENT) {
      SCAN_LOG(5, "[%s] No %s rules configured.", kind, kind);
      return 0;
    }
    SCAN_LOG(3, "[%s] Open %s failed: rc=%d, %s(%d)", kind, path, -err, strerror(err), err);
    return -err;
  }
  uint8_t raw_count[4];
  if (fread(raw_count, 1, sizeof raw_count, file.get()) != sizeof raw_count) {
    SCAN_LOG(3, "Read Wardlyn list count failed");
    // A file shorter than four bytes without a read error gives -EIO.
    return ferror(file.get()) ? -(errno ? errno : EIO) : -EIO;
  }
  const uint32_t count = ReadU32Be(raw_count);
  SCAN_LOG(5, "Total %s entries is %u", kind, count);
  // Sized in 64 bits and capped: a count from the file never wraps the size.
  if (count > kWardlynMaxEntries) {
    SCAN_LOG(3, "Allocate memory for WardlynList failed");
    return -1;
  }
  // Worked size: a count of 3 gives 12 + 3 × 48 = 156 bytes.
  const uint64_t size = kWardlynHeader + kWardlynOut * static_cast<uint64_t>(count);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
  if (!block) {
    SCAN_LOG(3, "Allocate memory for WardlynList failed");
    return -1;
  }
  // Header layout: two 32-bit words (header length 12, entry count) followed by two 16-bit words
  // (1, source type), in host byte order.
  const uint32_t header[2] = {static_cast<uint32_t>(kWardlynHeader), count};
  const uint16_t tail[2] = {1, source_type};
  memcpy(block.get(), header, sizeof header);
  memcpy(block.get() + 8, tail, sizeof tail);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[kWardlynEntry];
    errno = 0;
    if (fread(entry, 1, sizeof entry, file.get()) != sizeof entry) {
      if (ferror(file.get())) {
        const int err = errno ? errno : EIO;
        SCAN_LOG(3, "[LOAD SOLIST] Read WardlynList entry failed: rc=%d, %s(%d)", -err, strerror(err), err);
        return -err;
      }
      break;  // a short file leaves the remaining entries zero
    }
    uint8_t* out = block.get() + kWardlynHeader + kWardlynOut * i;
    const uint32_t crc = ReadU32Be(entry);
    const uint32_t action = ReadU32Be(entry + 8);
    // Record layout: CRC at 0 and action at 24 are converted from the file's big-endian form to
    // host order; the 20 hash bytes at 4 and the 17 name bytes at 28 are copied raw.
    memcpy(out, &crc, 4);
    memcpy(out + 4, entry + 24, 20);
    memcpy(out + 24, &action, 4);
    memcpy(out + 28, entry + 44, 17);
    if (ZORB_LOG_ENABLED(7)) {
      char sha1[41];
      char name[18] = {0};
      memcpy(name, entry + 44, 17);
      hash_binary_to_string(entry + 24, sha1, 20, 0);
      SCAN_LOG(7, "VirusName=%s, FilterCRC=0x%.8X, SHA1=%s, DetectedAction=%d", name, crc, sha1,
               static_cast<int>(action));
    }
  }
  // The full counted size is passed even when a short file filled fewer entries.
  const int rc = VSLoadWardlynList(handle, static_cast<uint32_t>(size), block.get());
  if (rc == 0)
    SCAN_LOG(5, "VSLoadWardlynList() succeeded");
  else
    SCAN_LOG(3, "VSLoadWardlynList() failed, rc=%d", rc);
  return rc;
}

int sctrl_get_engine_version(_zorb_event* event) {
  // Record layout: the engine name at 0, then major, minor and build as 32-bit words at 64 (the
  // patch number is left out), then the library file's time as a 64-bit value at 80.
  auto* record = static_cast<uint8_t*>(calloc(1, 88));
  // 12 is returned when the record cannot be allocated.
  if (record == nullptr) return 12;
  uint32_t v[4] = {0};
  VSGetVersion(&v[0], &v[1], &v[2], &v[3]);
  strcpy(reinterpret_cast<char*>(record), "TOLVI");
  const uint32_t numbers[3] = {v[0], v[1], v[3]};
  memcpy(record + 64, numbers, sizeof numbers);
  const int64_t when = FileTimeOrNow("./libtolvi.so");
  memcpy(record + 80, &when, sizeof when);
  // A previous result is freed with its own free function, or free when it has none, before being
  // replaced.
  if (event->result != nullptr) (event->result_free ? event->result_free : free)(event->result);
  event->result = record;
  event->result_size = 88;
  event->result_free = free;
  return 0;
}

namespace {
// Adapts the list's free function to the event's void* signature.
void FreePatternList(void* list) { zorb_event_free_patterns_version(static_cast<zorb_patterns_version*>(list)); }
}  // namespace

int sctrl_get_patterns_version(_am_eng_info* manager, _zorb_event* event) {
  if (am_engine_manager_check(manager) == nullptr) return 3;
  zorb_patterns_version* head = nullptr;
  for (const FamilyName& f : kPatternFamilies) {
    uint32_t v = 0;
    // A family whose query fails or reports version 0 is left out of the list.
    const int rc = VSGetPatternProperty(manager->parent, VSPP_VERSION, f.family, &v, sizeof v);
    if (rc != 0) {
      SCAN_LOG(3, "VSGetPatternProperty() failed = 0X%X", static_cast<unsigned>(rc));
      continue;
    }
    if (v == 0) continue;
    auto* node = static_cast<zorb_patterns_version*>(calloc(1, sizeof(zorb_patterns_version)));
    // An allocation failure ends the walk and keeps the nodes already built.
    if (node == nullptr) break;
    g_strlcpy(reinterpret_cast<char*>(node->data), f.name, 64);
    const uint32_t numbers[3] = {v / 100000, v / 100 % 1000, v % 100};
    memcpy(node->data + 64, numbers, sizeof numbers);
    char path[512];
    // The file is named by the family plus the three-digit middle field: version 1234567 of
    // "brx$vpn." gives "./brx$vpn.345".
    snprintf(path, sizeof path, "%s/%s%03d", ".", f.family, static_cast<int>(numbers[1]));
    const int64_t when = FileTimeOrNow(path);
    memcpy(node->data + 80, &when, sizeof when);
    // Prepending reverses the table order, so the last family found heads the list.
    node->next = head;
    head = node;
  }
  if (event->result != nullptr) (event->result_free ? event->result_free : free)(event->result);
  event->result = head;
  // The size is one node's size however long the list is, or 0 for an empty list.
  event->result_size = head ? sizeof(zorb_patterns_version) : 0;
  event->result_free = FreePatternList;
  return 0;
}
