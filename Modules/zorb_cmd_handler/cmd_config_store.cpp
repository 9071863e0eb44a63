#include "cmd_config_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_blp.h"
#include "cmd_config_convert_global.h"
#include "cmd_config_convert_vm.h"
#include "cmd_config_secrets.h"
#include "cmd_events.h"
#include "zorb_file_replace.h"
#include "cmd_gate.h"
#include "cmd_handlers.h"
#include "cmd_ids.h"
#include "cmd_names.h"
#include "zorb_agent_version.h"
#include "zorb_ctx.h"
#include "zorb_healthcheck.h"
#include "zorb_log.h"
#include "zorb_logger.h"
#include "zorb_module_mgr.h"
#include "zorb_prefix.h"

namespace cmd {

namespace {

using WoxaPluginAm::CAmGlobalConfig;
using WoxaPluginAm::CAmVmConfig;

constexpr int32_t kDefaultEpsecScanTimeout = 570;
constexpr size_t kVersionCompareBytes = 128;

struct StoreState {
  // The stored files and the configuration in force: held from a request's
  // write through its apply, for a reload's global part and again for its
  // machines, and for request 11's removal, so what is in force is always
  // what a restart would apply.
  // The engine restart a global configuration needs is waited for after it
  // is let go, so no request waits behind a pattern load.
  std::mutex store;
  std::mutex global;  // applying a global configuration (inside store)
  std::mutex vm;      // applying a machine configuration (inside store)
  int32_t last_nubra_enable = -1;  // under global
};

StoreState& State() {
  static StoreState state;
  return state;
}

std::string MachineFile(const char* vm_id, const char* name) {
  char path[512];
  snprintf(path, sizeof(path), "%s/%s/%s", kGuestsDir, vm_id, name);
  return path;
}

// Reads and parses a stored document; false when it cannot be opened or does
// not parse (the object is then as it was).
bool LoadDocument(const std::string& path, WoxaCore::XMLObject& document) {
  std::ifstream in(path, std::ios::binary);
  return in.is_open() && document.FromXML(in) == 0;
}

void LogSendFailure(const char* what, int rc) {
  if (rc != 0) ZORB_LOG(2, "cmd_handler - %s() failed: %d", what, rc);
}

// Sends one event synchronously from this module with a malloc'ed payload the
// event takes over (destroy frees it; NULL means free).
int SendConfigEvent(uint32_t to, uint32_t code, void* payload, uint64_t size, zorb_free_fn destroy,
                    uint32_t flags = 0) {
  EventPtr event = NewEvent(to, ZORB_EVENT_CMD_HANDLER, code);
  if (!event) {
    if (payload) (destroy ? destroy : free)(payload);
    return -12;
  }
  if (payload) GivePayload(event.get(), payload, size, destroy);
  event->flags = flags;
  return send_zorb_event_sync(event.get());
}

// Waits until the engine restart that the global configuration applied last
// asked for is in force (at once when none is pending). Called holding none
// of the store's locks: the restart may wait behind a pattern load in
// flight, and no other request is to wait with it.
void WaitForEngineRestart() {
  ModuleMgr::Configuring configuring;
  LogSendFailure("wait_engine_restart",
                 SendConfigEvent(ZORB_EVENT_SCANENGINE, ZORB_EVENT_SCANENGINE_WAIT_RESTART, nullptr, 0, nullptr));
}

// Stores a request's configuration; false when it could not be stored.
using StoreStep = std::function<bool()>;

void FreeGlobalRecord(void* record) { zorb_event_free_global_config(static_cast<zorb_global_config*>(record)); }
void FreeVmRecord(void* record) { zorb_event_free_vm_config(static_cast<zorb_vm_config*>(record)); }

// Stores the agent's version; true when it differs from the version file,
// which is then rewritten.
bool AgentVersionChanged(const zorb_global_config* record) {
  AgentVersion* version = AgentVersion::GetInstance();
  if (record->agent_version) version->SetAgentVersion(record->agent_version);
  std::string full;
  version->GetAgentFullVersionString(full);
  const std::string path = ZORBPrefix::GetInstance()->GetAgentVersionFilePath();
  char stored[kVersionCompareBytes + 1] = {};
  bool same = false;
  if (FILE* f = fopen(path.c_str(), "re")) {
    size_t n = fread(stored, 1, kVersionCompareBytes, f);
    fclose(f);
    same = n > 0 && strncmp(stored, full.c_str(), kVersionCompareBytes) == 0;
  }
  if (same) return false;
  // Other programs of the agent read the version: it stays world-readable.
  int error = 0;
  if (zorb_replace_file(path, full.c_str(), full.size() + 1, 0644, ZorbReplaceMode::kExact, &error) !=
      ZorbReplaceOutcome::kDone)
    ZORB_LOG(3, "[AMCMDIPC] write agent version file (%s) failed: %s", path.c_str(), strerror(error));
  ZORB_LOG(7, "[BLP] Reset BLP when agent upgrades");
  am_reset_blp_failure_count();
  return true;
}

void NotifyWorkers(uint32_t workers) {
  if (workers == 0) {
    ZORB_LOG(6, "cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
    return;
  }
  auto* count = static_cast<uint32_t*>(malloc(sizeof(uint32_t)));
  if (count == nullptr) {
    ZORB_LOG(2, "cmd_handler - %s() failed: %d", "notify_num_workers", -12);
    return;
  }
  *count = workers;
  LogSendFailure("notify_num_workers", SendConfigEvent(ZORB_EVENT_MANUALSCAN, ZORB_EVENT_MANUALSCAN_SET_WORKER, count, sizeof(*count), nullptr));
}

void NotifySkipFileSystems(const CAmGlobalConfig& config) {
  const auto& option = config.scanOptionSetting;
  char* text = nullptr;
  if (!option.IsAttributeNull(&option.skipFileSystemTypeListForOnDemandScan)) {
    std::string value = option.skipFileSystemTypeListForOnDemandScan.utf8_string();
    if (!value.empty() && value[0] == ':') value.clear();
    ZORB_LOG(7, "SkipODSFileSystemType is '%s'", value.c_str());
    text = CopyText(value.c_str(), value.size());
    if (text == nullptr) {
      ZORB_LOG(2, "cmd_handler - %s() failed: %d", "notify_skip_file_system", -12);
      return;
    }
  } else {
    ZORB_LOG(7, "No SkipODSFileSystemType attribute");
  }
  LogSendFailure("notify_skip_file_system",
                 SendConfigEvent(ZORB_EVENT_RTSCAN, ZORB_EVENT_RTSCAN_SKIP_FILE_SYSTEM, text, text ? strlen(text) + 1 : 0, nullptr));
}

// The active-content scanner's record (24 bytes).
struct sap_config_record {
  uint8_t flags;  // 0x80 calculate, 0x40 MD5, 0x20 SHA-1, 0x10 SHA-256
  uint8_t reserved[3];
  int32_t max_file_hash_mb;
  uint32_t rule_exclusion_enabled;
  uint32_t reserved2;
  const char* rule_exclusion;  // owned by the caller, valid during the send
};
static_assert(sizeof(sap_config_record) == 24 && offsetof(sap_config_record, rule_exclusion) == 16);

void notify_sap_config(const CAmVmConfig& config) {
  const auto& hash = config.fileHashSetting;
  const std::string exclusion = config.brenxRuleSetting.ruleExclusion.utf8_string();
  auto* record = static_cast<sap_config_record*>(calloc(1, sizeof(sap_config_record)));
  if (record == nullptr) {
    ZORB_LOG(2, "cmd_handler - %s() No enough memory", __func__);
    return;
  }
  record->flags = FileHashFlags(hash);
  record->max_file_hash_mb = hash.maxFileHashFileSizeMB;
  record->rule_exclusion_enabled = config.brenxRuleSetting.ruleExclusionEnabled;
  record->rule_exclusion = exclusion.c_str();
  int rc = SendConfigEvent(ZORB_EVENT_SAP, ZORB_EVENT_SAP_NOTIFY_SAP_CONFIG, record, sizeof(*record), nullptr);
  if (rc == -12)
    ZORB_LOG(2, "cmd_handler - %s() zorb_event_alloc() failed", __func__);
  else
    LogSendFailure(__func__, rc);
}

// The reset time stamp of the stored global configuration, when it loads.
bool StoredResetTimestamp(wxString& stamp) {
  CAmGlobalConfig old;
  if (!LoadDocument(kGlobalConfigFile, old)) return false;
  stamp = old.blpSetting.resetTimestamp;
  return true;
}

// The machine's directory for one store request, created when missing (its
// id has been checked). A directory this request made is removed again
// when nothing was stored in it: each start would otherwise report a
// machine without a configuration. One that was there before stays.
// Constructed and destroyed with the store mutex held.
class MachineDir {
 public:
  explicit MachineDir(const char* vm_id) : path_(std::string(kGuestsDir) + "/" + vm_id) {
    if (mkdir(kGuestsDir, 0700) != 0 && errno != EEXIST)
      ZORB_LOG(3, "[AMCMDIPC] create %s failed: %s", kGuestsDir, strerror(errno));
    created_ = mkdir(path_.c_str(), 0700) == 0;
    if (!created_ && errno != EEXIST) ZORB_LOG(3, "[AMCMDIPC] create %s failed: %s", path_.c_str(), strerror(errno));
  }
  ~MachineDir() {
    // rmdir takes it only while empty: a file another module put there
    // since keeps it.
    if (created_ && !stored_) rmdir(path_.c_str());
  }
  MachineDir(const MachineDir&) = delete;
  MachineDir& operator=(const MachineDir&) = delete;
  void Stored() { stored_ = true; }

 private:
  std::string path_;
  bool created_ = false;
  bool stored_ = false;
};

// Logs why a stored file could not be replaced; false.
bool StoreFailed(const ZorbPendingReplace& pending, const std::string& path, const char* what) {
  if (!pending.Written())
    ZORB_LOG(3, "[AMCMDIPC] write am %s cfg (%s) failed", what, pending.TmpName().c_str());
  else
    ZORB_LOG(3, "[AMCMDIPC] replace cfg(%s->%s) failed", pending.TmpName().c_str(), path.c_str());
  return false;
}

int ParseBody(const CmdRequest& rq, WoxaCore::XMLObject& document, const char* what) {
  wxString error;
  int rc = document.FromXML(rq.body ? rq.BodyText() : "", rq.length, &error);
  if (rc != 0) ZORB_LOG(3, "[AMCMDIPC] %s refused: %s", what, error.utf8_string().c_str());
  return rc;
}

// Removes the temporary files of writes that a crash interrupted. Called with
// the store mutex held, so no write is in flight.
void RemoveStaleTemporaries(const std::string& dir, const char* name) {
  zorb_remove_replace_temporaries(dir + "/" + name);
}

void RemoveAllStaleTemporaries() {
  RemoveStaleTemporaries(".", kGlobalConfigFile);
  DIR* guests = opendir(kGuestsDir);
  if (guests == nullptr) return;
  while (dirent* entry = readdir(guests)) {
    if (entry->d_name[0] == '.') continue;
    RemoveStaleTemporaries(std::string(kGuestsDir) + "/" + entry->d_name, "amvmcfg.xml");
  }
  closedir(guests);
}

void ReloadMachines() {
  DIR* dir = opendir(kGuestsDir);
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    // A directory no request could have made (a name the id check refuses)
    // names no machine.
    if (!IsValidVmId(entry->d_name)) continue;
    struct stat st;
    const std::string machine_dir = std::string(kGuestsDir) + "/" + entry->d_name + "/";
    if (stat(machine_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    char vm_id[48] = {};
    snprintf(vm_id, sizeof(vm_id), "%s", entry->d_name);
    const std::string path = MachineFile(entry->d_name, "amvmcfg.xml");
    CAmVmConfig config;
    if (LoadDocument(path, config))
      am_set_vm_config(vm_id, config, 0);
    else
      ZORB_LOG(3, "[AMCMDIPC] could not load vm config from %s", path.c_str());
  }
  closedir(dir);
}

}  // namespace

void SetEpsecScanTimeout(const CAmGlobalConfig& config) {
  // Requests 1 and reloads may set it from several threads at once.
  std::atomic_ref<int32_t>(timeoutEpsecScanRequest)
      .store(config.timeoutEpsecScanRequest < 1 ? kDefaultEpsecScanTimeout : config.timeoutEpsecScanRequest,
             std::memory_order_relaxed);
}

namespace {

// Applies a global configuration; store, when given, runs once the
// configuration has passed the gate and its conversion, before anything is
// applied: when it fails nothing is applied (-1). So a configuration that
// cannot be applied is never stored for the next start, and one that cannot
// be stored is not applied only until the next start.
// The engine restart it may need is not waited for here: the caller calls
// WaitForEngineRestart once it holds no lock of the store.
int32_t ApplyGlobalConfig(const CAmGlobalConfig& config, int32_t* update, int32_t origin, const StoreStep& store) {
  // Its deliveries pass the door of a module that awaits the configuration:
  // a request holding the store must not wait there for a reload's pass,
  // which waits for the store.
  ModuleMgr::Configuring configuring;
  if (!should_execute_ipc_command("am_set_global_config")) return -1;
  int pattern_changed = 0;
  zorb_global_config* record = convert_global_config(config, origin, pattern_changed);
  if (record == nullptr) return -1;
  if (store && !store()) {
    zorb_event_free_global_config(record);
    return -1;
  }

  if (zorb_thread_pool_mode_changed(record->thread_pool_mode)) {
    ZORB_LOG(2, "cmd_handler - Thread pool mode changed from %u to %u", (unsigned)zorb_thread_pool_mode,
             (unsigned)record->thread_pool_mode);
    zorb_event_free_global_config(record);
    EventPtr event = NewEvent(ZORB_MAIN_LOOP_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_MAIN_THREAD_POOL_MODE_CHANGED);
    if (event) {
      send_zorb_event_async(event.get());
      ZORB_LOG(2, "cmd_handler - send event for thread pool mode change successfully");
    } else {
      ZORB_LOG(3, "cmd_handler - create event for thread pool mode change failed");
    }
    return 0;
  }

  StoreState& state = State();
  bool features_applied = true;
  {
    std::lock_guard<std::mutex> guard(state.global);
    const bool version_changed = AgentVersionChanged(record);
    const int32_t nubra = static_cast<int32_t>(record->nubra_enable);
    if (update != nullptr && nubra != -1 && (version_changed || nubra != state.last_nubra_enable)) *update = 1;
    state.last_nubra_enable = nubra;

    if (pattern_changed) {
      WoxAmCmdHdr header{};
      CmdRequest none{header, nullptr, 0};
      CmdReply ignored;
      am_update_pattern(none, ignored);
    }
    std::vector<std::string> features;
    get_active_features(config.features, features);
    // Applied all the same when the modules cannot be changed now; the
    // answer says the features are not in force.
    features_applied = ModuleMgr::GetInstance()->ReactToActiveFeatures(features);
    NotifyWorkers(record->max_concurrent_scans);
    // From here the event owns the record. The engine restart it may need
    // is waited for by the caller, once it has let go of the store.
    LogSendFailure("notify_global_config", SendConfigEvent(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_DISPATCHER_GLOBAL_CONFIG, record,
                                                           sizeof(*record), FreeGlobalRecord, ZORB_EVENT_FLAG_RESTART_APART));
    NotifySkipFileSystems(config);
  }
  DoHealthCheck();
  ZORB_LOG(2, "cmd_handler - %s()", "am_set_global_config");
  if (!features_applied) {
    ZORB_LOG(3, "cmd_handler - am_set_global_config(): the active features were not applied");
    return -1;
  }
  return 0;
}

// Applies a machine configuration; store as for ApplyGlobalConfig.
int32_t ApplyVmConfig(const char* vm_id, const CAmVmConfig& config, int32_t origin, const StoreStep& store) {
  ModuleMgr::Configuring configuring;  // as for the global configuration
  if (!should_execute_ipc_command("am_set_vm_config")) return -1;
  zorb_log_set_uuid(vm_id);
  zorb_vm_config* record = convert_vm_config(vm_id, config, origin);
  if (record == nullptr) return -1;
  if (store && !store()) {
    zorb_event_free_vm_config(record);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(State().vm);
    notify_sap_config(config);
    EventPtr event = NewEvent(ZORB_EVENT_DISPATCHER_ID, ZORB_EVENT_CMD_HANDLER, ZORB_EVENT_DISPATCHER_VM_CONFIG);
    if (!event) {
      zorb_event_free_vm_config(record);
      return -1;
    }
    GivePayload(event.get(), record, sizeof(*record), FreeVmRecord);
    LogSendFailure("notify_vm_config", send_zorb_event_sync(event.get()));
  }
  DoHealthCheck();
  ZORB_LOG(6, "cmd_handler - %s('%s')", "am_set_vm_config", vm_id);
  return 0;
}

}  // namespace

int32_t am_set_global_config(const CAmGlobalConfig& config, int32_t* update, int32_t origin) {
  const int32_t rc = ApplyGlobalConfig(config, update, origin, nullptr);
  WaitForEngineRestart();
  return rc;
}

int32_t am_set_vm_config(const char* vm_id, const CAmVmConfig& config, int32_t origin) {
  return ApplyVmConfig(vm_id, config, origin, nullptr);
}

int32_t do_rq_set_global_config(const CmdRequest& rq, CmdReply& reply) {
  CAmGlobalConfig applied;
  if (ParseBody(rq, applied, "am_set_global_config") != 0) return -1;
  CAmGlobalConfig stored;
  stored.CopyFrom(applied);
  if (!EncipherSecrets(stored)) return -1;
  std::ostringstream text;
  if (!stored.ToXML(text, 0, false)) {
    ZORB_LOG(3, "[AMCMDIPC] am_set_global_config refused: the configuration cannot be printed");
    return -1;
  }

  // The store mutex is held from the new file's write through the apply: no
  // reload takes the temporary file for the leftover of a crash, and no other
  // request stores between this one's rename and its apply. It is let go
  // before the wait for the engine restart the configuration needs.
  std::unique_lock<std::mutex> store_lock(State().store);
  wxString old_stamp;
  const bool had_old = StoredResetTimestamp(old_stamp);
  const std::string stored_text = text.str();
  ZorbPendingReplace pending(kGlobalConfigFile, 0600, ZorbReplaceMode::kExact,
                             zorb_replace_bytes(stored_text.data(), stored_text.size()));
  if (!pending.Written()) {
    StoreFailed(pending, kGlobalConfigFile, "global");
    return -1;
  }
  auto store = [&]() {
    if (pending.Commit() != ZorbReplaceOutcome::kDone) return StoreFailed(pending, kGlobalConfigFile, "global");
    const wxString& new_stamp = applied.blpSetting.resetTimestamp;
    if (!had_old || old_stamp.utf8_string() != new_stamp.utf8_string()) {
      ZORB_LOG(7, "[AMCMDIPC] [BLP][Reset] oldResetTimestamp=%s newResetTimestamp=%s Reset BLP",
               had_old ? old_stamp.utf8_string().c_str() : "", new_stamp.utf8_string().c_str());
      am_reset_blp_failure_count();
    }
    return true;
  };
  int32_t update = 0;
  int32_t rc = ApplyGlobalConfig(applied, &update, 1, store);
  store_lock.unlock();
  WaitForEngineRestart();
  if (rc != 0) return rc;
  if (update) reply.text = "UpdateComponent";
  SetEpsecScanTimeout(applied);
  return rc;
}

int32_t do_rq_set_vm_config(const CmdRequest& rq, CmdReply&) {
  CAmVmConfig config;
  if (ParseBody(rq, config, "am_set_vm_config") != 0) return -1;
  std::lock_guard<std::mutex> store_lock(State().store);  // as for request 1
  MachineDir machine_dir(rq.VmId());
  const std::string path = MachineFile(rq.VmId(), "amvmcfg.xml");
  ZorbPendingReplace pending(path, 0600, ZorbReplaceMode::kExact, zorb_replace_bytes(rq.body, rq.length));
  if (!pending.Written()) {
    StoreFailed(pending, path, "vm");
    return -1;
  }
  auto store = [&]() {
    if (pending.Commit() != ZorbReplaceOutcome::kDone) return StoreFailed(pending, path, "vm");
    machine_dir.Stored();
    return true;
  };
  return ApplyVmConfig(rq.VmId(), config, 1, store);
}

int32_t woxam_reload() {
  // A request's store and apply happen wholly before or wholly after each
  // part of the reload, so the reload never applies a file older than what
  // is in force.
  wxLogNull quiet;
  {
    std::lock_guard<std::mutex> store(State().store);
    RemoveAllStaleTemporaries();
    CAmGlobalConfig config;
    if (LoadDocument(kGlobalConfigFile, config)) {
      DecipherSecrets(config);
      ApplyGlobalConfig(config, nullptr, 0, nullptr);
      SetEpsecScanTimeout(config);
    } else {
      ZORB_LOG(3, "[AMCMDIPC] could not load global config");
    }
  }
  // Scan control takes a machine's configuration only once a scan object
  // serves, which the global configuration may have to build first: waited
  // for with the store let go.
  WaitForEngineRestart();
  std::lock_guard<std::mutex> store(State().store);
  // The machines' ids must not stay on the lines this thread logs next.
  const char* uuid = zorb_log_get_uuid();
  const std::string caller_uuid = uuid ? uuid : "";
  ReloadMachines();
  zorb_log_set_uuid(caller_uuid.c_str());
  return 0;
}

bool forget_stored_vm_config(const char* vm_id) {
  std::lock_guard<std::mutex> store(State().store);
  // Through the directories' descriptors: a link planted for the machine's
  // directory is not followed, and only the configuration file's own name
  // is removed (the machine's quarantine stays).
  const int guests = open(kGuestsDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (guests < 0) return errno == ENOENT;
  bool forgotten = true;
  const int machine = openat(guests, vm_id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (machine >= 0) {
    if (unlinkat(machine, "amvmcfg.xml", 0) != 0 && errno != ENOENT) {
      ZORB_LOG(3, "[AMCMDIPC] remove vm config of %s failed: %s", vm_id, strerror(errno));
      forgotten = false;
    }
    close(machine);
    // Taken only while empty: whatever else the machine left there stays.
    if (forgotten) unlinkat(guests, vm_id, AT_REMOVEDIR);
  } else if (errno != ENOENT) {
    ZORB_LOG(3, "[AMCMDIPC] open %s/%s failed: %s", kGuestsDir, vm_id, strerror(errno));
    forgotten = false;
  }
  close(guests);
  return forgotten;
}

}  // namespace cmd
