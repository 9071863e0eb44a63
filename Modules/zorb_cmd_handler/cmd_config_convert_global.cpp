/*
 * Builds a newly allocated zorb_global_config from the parsed global configuration, one group of
 * settings per helper, and hands it to the caller, who owns it. A failed identity, cloud-server or
 * text copy frees the record and yields null. Some steps also act at once: they write the two
 * suspicious-object list files, apply the scan-cache sizes, set zorb_ipc_conn_timeout and update
 * the shared CPU label that CpuLabel reads under its mutex. Proxy entries come from the
 * configuration's proxy list by id, through FillProxy.
 */
#include "cmd_config_convert_global.h"

#include <stdlib.h>
#include <string.h>

#include <array>
#include <mutex>

#include "cmd_config_lists.h"
#include "cmd_wardlyn_list.h"
#include "cmd_watchdog.h"
#include "zorb_ctx.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace cmd {

// When non-zero, ConvertModes uses it as the request-thread time-out in place of the configured
// one; it is read again at each conversion.
uint32_t custom_ipc_conn_timeout = 0;

namespace {

using WoxaPluginAm::CAmGlobalConfig;

// Request threads count as hung after this long unless configured.
constexpr int32_t kDefaultIpcConnTimeout = 600;

// The mutex guards a label that ConvertTexts writes and CpuLabel reads from other threads; it
// reads "UL" until a conversion has run.
struct CpuLabelHolder {
  std::mutex mutex;
  std::string label = "UL";
};

// A function-local static, so it is built once on first use, and that first use is thread-safe
// under C++11.
CpuLabelHolder& CpuLabelState() {
  static CpuLabelHolder holder;
  return holder;
}

struct FeatureBit {
  const char* name;
  uint16_t bit;
};

// Each active feature name adds one bit, from 0x8000 down to 0x0020; the low five bits of the mask
// are never set.
constexpr std::array<FeatureBit, 11> kFeatureBits = {{
    {"AC", 0x8000}, {"AM", 0x4000}, {"DPI", 0x2000}, {"FW", 0x1000}, {"ICAP", 0x0800}, {"IM", 0x0400},
    {"LI", 0x0200}, {"RELAY", 0x0100}, {"SAP", 0x0080}, {"URV", 0x0040}, {"SENSOR", 0x0020},
}};

// The member is passed by address because the owner object answers for the null state of its own
// attributes.
bool Present(const WoxaCore::XMLObject& owner, const void* member) { return !owner.IsAttributeNull(member); }

// Copies a present text attribute into slot; false only when memory is short.
bool CopyIfPresent(const WoxaCore::XMLObject& owner, const wxString& member, char** slot) {
  // An absent attribute counts as success and leaves the slot untouched.
  if (!Present(owner, &member)) return true;
  return SetText(slot, member);
}

// Fills a proxy from the global proxy list entry with that id; false when
// there is none.
bool FillProxy(const CAmGlobalConfig& config, int id, zorb_proxy_config& proxy) {
  // A null lookup result and an entry of another type both come out of dynamic_cast as null, so
  // either one gives false.
  auto* entry = dynamic_cast<WoxaCore::CProxyConfiguration*>(find_idobject(id, config.proxyConfigurations));
  if (entry == nullptr) return false;
  proxy.enabled = 1;
  proxy.proxy_type = entry->proxyType;
  proxy.port = static_cast<uint32_t>(entry->port);
  SetText(&proxy.host, entry->address);
  // Authentication is turned on only for a non-empty user name; the SetText results for host, user
  // and password are not checked.
  if (!entry->userName.empty()) {
    proxy.auth_enabled = 1;
    SetText(&proxy.user, entry->userName);
    SetText(&proxy.password, entry->psw);
  }
  return true;
}

// Entries with sourceType 0 go to the CDF list and every other value goes to UDF. Both files are
// written on each call, even when a list is empty, and each write may update changed.
void BuildSuspiciousLists(const CAmGlobalConfig& config, int& changed) {
  static const char* const tag = "convert_global_config";
  const auto objects = config.suspiciousObjects.ChildrenAs<WoxaPluginAm::CAmSuspiciousObject>();
  ZORB_LOG(5, "[%s] Total SuspiciousObjects entries is %d", tag, static_cast<int>(objects.size()));
  WardlynList cdf, udf;
  for (const auto* object : objects) {
    const std::string rule = object->ruleName.utf8_string();
    const std::string crc = object->filterCRC.utf8_string();
    const std::string sha1 = object->sha1.utf8_string();
    ZORB_LOG(7, "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, ExpireTime=%lld", tag,
             rule.c_str(), crc.c_str(), sha1.c_str(), object->detectedAction, object->sourceType,
             object->expireTime);
    WardlynEntry entry = MakeWardlynEntry(crc.c_str(), object->sourceType, map_action(object->detectedAction),
                                          object->expireTime, sha1.c_str(), rule.c_str());
    (object->sourceType == 0 ? cdf : udf).push_back(entry);
  }
  write_wardlyn_list_data("WardlynListCDF.dat", cdf, changed);
  write_wardlyn_list_data("WardlynListUDF.dat", udf, changed);
}

// Identity, host and tenant; false when a text cannot be copied.
bool ConvertIdentity(const CAmGlobalConfig& c, zorb_global_config* g) {
  // The && chain stops at the first failed copy, so the later texts stay uncopied; the caller then
  // frees the record.
  g->agent_hardening = c.agentHardening;
  g->host_id = c.hostId;
  g->tenant_id = c.tenantId;
  return CopyIfPresent(c, c.agentHardenPassword, &g->agent_harden_password) &&
         CopyIfPresent(c, c.woxmGUID, &g->woxmGUID) && CopyIfPresent(c, c.agentGUID, &g->agentGUID) &&
         CopyIfPresent(c, c.databaseKey, &g->database_key) &&
         CopyIfPresent(c, c.agentVersion, &g->agent_version) && CopyIfPresent(c, c.hostGuid, &g->host_guid) &&
         CopyIfPresent(c, c.hostName, &g->host_name) && CopyIfPresent(c, c.tenantGuid, &g->tenant_guid) &&
         CopyIfPresent(c, c.tenantName, &g->tenant_name) && CopyIfPresent(c, c.companyId, &g->company_id);
}

// Cloud scan servers and the cloud proxy; false ends the conversion.
bool ConvertNubra(const CAmGlobalConfig& c, zorb_global_config* g) {
  const auto& n = c.nubraSetting;
  g->global_server_enable = n.useGlobalScanServer;
  g->nubra_enable = n.swiftorEnabled;
  // An empty global server text is skipped without failing; only a failed copy ends the
  // conversion.
  if (n.useGlobalScanServer && !n.globalScanServer.empty() && !SetText(&g->nubra_global_server, n.globalScanServer)) {
    ZORB_LOG(2, "strdup() nubra_global_server failed\n");
    return false;
  }
  // A server list must be present unless the global scan server is in use; when it is present, its
  // parse failing ends the conversion.
  if (Present(n, &n.swiftorServers)) {
    int rc = parse_nubra_servers(g, n.swiftorServers.utf8_string().c_str());
    if (rc != 0) {
      ZORB_LOG(2, "convert_nubra_servers() failed: %d\n", rc);
      return false;
    }
  } else if (!n.useGlobalScanServer) {
    ZORB_LOG(2, "invalid global_config: no swiftor servers\n");
    return false;
  }
  g->disable_verify_peer = n.disableVerifyPeer;
  // Id 0 means no proxy. An unknown id is only logged, and the texts FillProxy allocated are
  // handed straight to the record's fields.
  if (n.swiftorProxyIDForGlobal != 0) {
    zorb_proxy_config proxy{};
    if (FillProxy(c, n.swiftorProxyIDForGlobal, proxy)) {
      g->proxy_enable = 1;
      g->proxy_addr = proxy.host;
      g->proxy_port = proxy.port;
      g->proxy_auth_enable = proxy.auth_enabled;
      g->proxy_auth_user = proxy.user;
      g->proxy_auth_pass = proxy.password;
    } else {
      ZORB_LOG(2, "ERROR %s() invalid proxy setting", "convert_global_config");
    }
  }
  return true;
}

void ConvertLimits(const CAmGlobalConfig& c, zorb_global_config* g) {
  const auto& q = c.quarantineSetting;
  g->max_quarantined_space_mb = static_cast<uint32_t>(q.maxQuarantinedSpaceMB);
  g->max_guest_quarantined_space_mb = static_cast<uint32_t>(q.maxGuestQuarantinedSpaceMB);
  g->max_quarantined_file_size_b = static_cast<uint32_t>(q.maxQuarantinedFileSizeBytes);
  g->auto_purge_quarantine = q.enableAutoPurgeQuarantinedFolder;
  const auto& l = c.scanLimitationSetting;
  g->max_file_scan_size_mb = static_cast<uint32_t>(l.maxFileScanSize);
  g->multiThreadScan = l.multiThreadScan;
  g->multiThreadScanCount = static_cast<uint32_t>(l.multiThreadScanCount);
  const auto& s = c.scanCacheSettings;
  // The cache sizes are applied right away through scancache_cfg rather than stored in the record.
  scancache_config_s sizes{static_cast<uint32_t>(s.maxEntriesIM), static_cast<uint32_t>(s.maxEntriesAM),
                           static_cast<uint32_t>(s.maxEntriesAMRT)};
  scancache_cfg(&sizes);
  g->max_concurrent_scans = static_cast<uint32_t>(s.maxConcurrentScans);
}

// Only features in state 1 count, names must match exactly, and unknown names add nothing.
// Example: AM and FW active give 0x4000 | 0x1000 = 0x5000.
uint16_t FeatureMask(const WoxaCore::CFeatures& features) {
  uint16_t mask = 0;
  for (const auto* feature : features.ChildrenAs<WoxaCore::CFeature>()) {
    if (feature->state != 1) continue;
    for (const FeatureBit& row : kFeatureBits)
      if (feature->name == row.name) mask |= row.bit;
  }
  return mask;
}

void ConvertModes(const CAmGlobalConfig& c, zorb_global_config* g) {
  g->write_deferred_scan = c.scanOptionSetting.enableWriteDeferredScan;
  g->im_realtime = c.enableImRealtime;
  g->container_on_access_scan = c.enableContainerFileOnAccessScan;
  g->driver_fallback = c.enableDriverFallback;
  g->pattern_ring_paused = c.patternRingPaused;
  // A channel time-out below 1 means "not configured".
  int32_t timeout = kDefaultIpcConnTimeout;
  // The module argument wins, then a configured value of 1 or more, else 600. Example: argument 0
  // and configured 0 give 600; argument 0 and configured 120 give 120.
  if (custom_ipc_conn_timeout != 0)
    timeout = static_cast<int32_t>(custom_ipc_conn_timeout);
  else if (c.timeoutWoxamCommandChannel >= 1)
    timeout = c.timeoutWoxamCommandChannel;
  zorb_ipc_conn_timeout.store(timeout);
  // An invalid thread-pool mode falls back to 0 and an invalid event-source mode to -1.
  g->thread_pool_mode = zorb_thread_pool_mode_valid(c.threadPoolMode) ? c.threadPoolMode : 0;
  g->event_source_mode = zorb_event_source_mode_valid(c.eventSourceMode) ? c.eventSourceMode : -1;
}

bool ConvertTexts(const CAmGlobalConfig& c, zorb_global_config* g) {
  // The array order sets the cloud_backend index each text lands in, 0 through 7.
  const wxString* backend[8] = {&c.yeltHostGUID, &c.yeltTenantGUID, &c.yeltInvUrl,    &c.yeltHardcodeDeviceKey,
                                &c.yeltDeviceKey, &c.yeltBackendUrl, &c.yeltDeviceID, &c.yeltServerKey};
  for (int i = 0; i < 8; ++i)
    if (!CopyIfPresent(c, *backend[i], &g->cloud_backend[i])) return false;
  const auto& f = c.fastTrackSetting;
  if (!CopyIfPresent(f, f.status, &g->fast_track_status)) return false;
  g->fast_track_duration = f.durationSecond;
  g->fast_track_upload_interval = f.uploadIntervalSecond;
  g->fast_track_start_time = f.startTime;

  // An absent attribute gives "UL". EL maps to 3 and L to 2; every other label, UL included, maps
  // to 1.
  std::string label = Present(c, &c.cpuUsage) ? c.cpuUsage.utf8_string() : std::string("UL");
  if (Present(c, &c.cpuUsage) && !SetText(&g->cpu_usage_text, c.cpuUsage)) return false;
  g->cpu_level = label == "EL" ? 3 : label == "L" ? 2 : 1;
  {
    // The shared label is updated before the copies that follow, so it keeps the new value even if
    // a later copy fails and the conversion returns null.
    CpuLabelHolder& holder = CpuLabelState();
    std::lock_guard<std::mutex> guard(holder.mutex);
    holder.label = label;
  }
  ZORB_LOG(7, "copy global cpu usage to cpuLabel = %s ", label.c_str());

  const auto& o = c.scanOptionSetting;
  if (!CopyIfPresent(o, o.skipFileSystemTypeListForRTScan, &g->skip_fs_types_rtscan)) return false;
  g->backend_spc = c.yeltIsSPC;
  if (!CopyIfPresent(c, c.sysRootCA, &g->sys_root_ca)) return false;
  g->hypersensitive_mode = c.hyperSensitiveModeSetting.hyperSensitiveModeEnabled;
  g->suspicious_trigger_type = c.hyperSensitiveModeSetting.suspiciousTriggerType;
  return CopyIfPresent(c, c.filterDriverVer, &g->filter_driver_version) &&
         CopyIfPresent(c, c.vfsFilterDriverVer, &g->fs_filter_driver_version);
}

void ConvertLoopPrevention(const CAmGlobalConfig& c, zorb_global_config* g) {
  const auto& b = c.blpSetting;
  g->loop_prevention_enabled = b.enabled;
  g->auto_reset_seconds = b.autoResetSecond;
  // A failed copy of the reset timestamp is only logged and does not end the conversion.
  if (Present(b, &b.resetTimestamp) && !SetText(&g->reset_time_stamp, b.resetTimestamp))
    ZORB_LOG(3, "[BLP][Reset] resetTimeStamp failed to get.");
  // Only the first driver named "sellan" is used. If malloc fails, driver_reset stays unset and
  // the conversion goes on.
  for (const auto* driver : b.drivers.ChildrenAs<WoxaPluginAm::CAmBlpDriver>()) {
    if (driver->name != "sellan") continue;
    auto* triple = static_cast<zorb_driver_reset_setting*>(malloc(sizeof(zorb_driver_reset_setting)));
    if (triple == nullptr) {
      ZORB_LOG(3, "[BLP] malloc failed! BLP Sellan Config is missing.");
      return;
    }
    *triple = {driver->enabled ? 1 : 0, driver->threshold, driver->autoResetSecond};
    g->driver_reset = triple;
    return;
  }
}

}  // namespace

// Returns a copy taken under the lock, so a caller never sees a label half-written by a
// conversion.
std::string CpuLabel() {
  CpuLabelHolder& holder = CpuLabelState();
  std::lock_guard<std::mutex> guard(holder.mutex);
  return holder.label;
}

// Splits at commas and keeps empty pieces. "a,,b" gives three names; "a," gives one; a null or
// empty text gives zero names and an array holding only its null terminator. The calloc size of +1
// provides that terminator. The old list is freed only once the new one is fully built, so on -1
// the record keeps its previous servers.
int parse_nubra_servers(zorb_global_config* record, const char* text) {
  std::vector<std::string> names;
  std::string_view rest(text ? text : "");
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto** servers = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
  if (servers == nullptr) return -1;
  for (size_t i = 0; i < names.size(); ++i) {
    servers[i] = DupText(names[i]);
    if (servers[i] == nullptr) {
      for (size_t j = 0; j < i; ++j) free(servers[j]);
      free(servers);
      return -1;
    }
  }
  if (record->nubra_servers) {
    // Frees by the stored count, so n_nubra_server must match the array it describes.
    for (int32_t i = 0; i < record->n_nubra_server; ++i) free(record->nubra_servers[i]);
    free(record->nubra_servers);
  }
  record->nubra_servers = servers;
  record->n_nubra_server = static_cast<int32_t>(names.size());
  return 0;
}

// Appends to out without clearing it, and always returns true.
bool get_active_features(const WoxaCore::CFeatures& features, std::vector<std::string>& out) {
  for (const auto* feature : features.ChildrenAs<WoxaCore::CFeature>())
    if (feature->state == 1) out.push_back(feature->name.utf8_string());
  return true;
}

zorb_global_config* convert_global_config(const CAmGlobalConfig& config, int from_agent, int& changed) {
  zorb_global_config* g = zorb_event_new_global_config(0);
  if (g == nullptr) {
    ZORB_LOG(2, "zorb_event_new_global_config() failed\n");
    return nullptr;
  }
  g->conf_from_agent = from_agent;
  // Identity and cloud servers are converted first, and either failing ends the conversion before
  // any file is written.
  if (!ConvertIdentity(config, g) || !ConvertNubra(config, g)) {
    zorb_event_free_global_config(g);
    return nullptr;
  }
  ConvertLimits(config, g);
  // The list files are written before ConvertTexts runs, so they stay written even when the
  // conversion then returns null.
  BuildSuspiciousLists(config, changed);
  const auto& t = config.tolviXSetting;
  g->scan_enabled = t.scanEnabled;
  g->assessment_mode = t.enableTolvixAssessmentMode;
  g->white_parent_process = t.whiteParentProcessEnabled;
  g->fetch_pattern_with_new_auid = t.fetchPatternWithNewAuid;
  g->wildcard_exclusion = config.enableWildcardExclusion;
  // Failed WOXM and plevo proxy lookups are only logged; the SetText result for plevo_server is
  // not checked.
  if (config.woxmProxyIDForGlobal != 0 && !FillProxy(config, config.woxmProxyIDForGlobal, g->woxm_proxy))
    ZORB_LOG(2, "ERROR %s() invalid WOXM proxy setting", __func__);
  if (Present(config, &config.plevoServer)) SetText(&g->plevo_server, config.plevoServer);
  if (config.plevoProxyIDForGlobal != 0 && !FillProxy(config, config.plevoProxyIDForGlobal, g->plevo_proxy))
    ZORB_LOG(2, "ERROR %s() invalid proxy setting", __func__);
  g->feature_mask = FeatureMask(config.features);
  ConvertModes(config, g);
  if (!ConvertTexts(config, g)) {
    ZORB_LOG(2, "strdup() failed\n");
    zorb_event_free_global_config(g);
    return nullptr;
  }
  // Loop-prevention settings cannot make the conversion fail.
  ConvertLoopPrevention(config, g);
  return g;
}

}  // namespace cmd
