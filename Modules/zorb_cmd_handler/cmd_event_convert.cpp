/*
 * Turns the daemon's scan-state events, scan results with their detections, behaviour reports and
 * clean-up reports into what the agent reads: a pipe-separated text line, record objects filled
 * field by field, and for clean-up reports their XML texts. Each public converter copies the
 * payload's machine id into vm and then fills its output. Every converter returns 0, and a NULL
 * input leaves every output untouched. The anonymous helpers hold the shared rules: action
 * mapping, fixed-width text cut at its NUL, timestamps in milliseconds and the displayed infected
 * path.
 */
#include "cmd_event_convert.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "adc_event.h"
#include "am_event.h"
#include "cmd_agent_event_records.h"
#include "cmd_ids.h"
#include "cmd_names.h"
#include "cmd_record_access.h"
#include "halcy_event.h"
#include "zorb_behavior_records.h"
#include "zorb_event.h"
#include "zorb_hash.h"
#include "zorb_log.h"
#include "zorb_scan_records.h"
#include "zorb_time.h"

namespace cmd {

namespace {

// One row of the table map_scan_type walks in order; engine actions not listed map to 0.
struct ActionRow {
  int32_t engine;
  int32_t agent;
};
// Engine action -> agent action; 0 is decided by the scan kind.
constexpr std::array<ActionRow, 5> kActions = {{{2, 3}, {3, 4}, {4, 2}, {5, 6}, {25, 1}}};

// Texts the daemon may leave out stay unset.
template <typename Record, typename Owner>
void SetIf(Record& record, void (Owner::*setter)(const char*), const char* text) {
  // A NULL text skips the setter, so the record field keeps its earlier state instead of being set
  // to an empty text.
  if (text) (record.*setter)(text);
}

// A fixed text field: up to its first NUL or its end.
std::string FixedText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Record time has one-second resolution: the wall clock in whole seconds times 1000, so 12 s gives
// 12000 ms.
long long RecordTimeMs() { return static_cast<long long>(time(nullptr)) * 1000; }
// Detection time is converted from a nanosecond stamp rather than from whole seconds.
long long DetectionTimeMs() { return static_cast<long long>(ZORBTimeNsToMs(ZORBTimeGetTimeStampNS())); }

// Clears the whole id, then copies at most sizeof(WoxAm_VmId)-1 bytes up to the source's NUL, so
// vm always ends in a NUL even when from is longer than the field; from must not be NULL.
void CopyVmId(const char* from, WoxAm_VmId vm) {
  memset(vm, 0, sizeof(WoxAm_VmId));
  memcpy(vm, from, strnlen(from, sizeof(WoxAm_VmId) - 1));
}

// Returns the part after the last '/': "/a/b.txt" gives "b.txt", "b.txt" stays as it is, and
// "/dir/" gives an empty text. The result points into path, so path must outlive it.
const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// "%d" cut to four characters, as the agent's field holds.
std::string Level(int value) {
  // Sixteen bytes hold any 32-bit int in decimal, so to_chars cannot run out of room here. The cut
  // keeps the first four characters: 12345 becomes "1234" and -100 stays "-100".
  char text[16];
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, std::min<size_t>(4, static_cast<size_t>(end - text)));
}

// Twenty-four bytes hold any int64 in decimal with its sign, so the whole number is kept.
std::string HashIdText(int64_t id) {
  char text[24];
  const char* end = std::to_chars(text, text + sizeof text, id).ptr;
  return std::string(text, static_cast<size_t>(end - text));
}

// Builds "code|class|..." where code is base plus an offset per event, and base is 9200 when
// scan_type is 3 and 9000 otherwise. Codes other than the six handled return an empty text, which
// the caller treats as nothing to send. A stopped scan falls through to the reason checks below
// the switch.
std::string ScanStateLine(uint32_t code, const ScanStateRecord& r) {
  const int base = r.scan_type == 3 ? 9200 : 9000;
  const int cls = ScanClass(r.profile_type, r.scan_type);
  const uint32_t* c = r.counter;
  switch (code) {
    case ZORB_EVENT_CMD_HANDLER_SCAN_STARTED: return FormatString("%d|%d|%u", base + 1, cls, 0u);
    case ZORB_EVENT_CMD_HANDLER_SCAN_PAUSED: return FormatString("%d|%d|vm scan paused", base + 4, cls);
    case ZORB_EVENT_CMD_HANDLER_SCAN_RESUMED: return FormatString("%d|%d|vm scan resumed", base + 5, cls);
    case ZORB_EVENT_CMD_HANDLER_SCAN_STALLED: return FormatString("%d|%d|vm scan stalled", base + 9, cls);
    case ZORB_EVENT_CMD_HANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED:
      return FormatString("%d|%d|%s|A directory was not scanned because the directory depth exceeded the maximum "
                    "directory depth limit.",
                    base + 19, cls, r.dir_path ? r.dir_path : "");
    case ZORB_EVENT_CMD_HANDLER_SCAN_STOPPED:
      break;
    default:
      return std::string();
  }
  // With reason 0 the counters appear in the order 0, 2, 1, 3, 4. For example, counters
  // {10,20,30,40,50} with scan_type 1 and profile 1 give "9002|0|10|30|20|40|50".
  if (r.reason == 0) return FormatString("%d|%d|%u|%u|%u|%u|%u", base + 2, cls, c[0], c[2], c[1], c[3], c[4]);
  // Reason 1 splits on result_code: 0 writes four counters with offset 6, and any other code
  // writes the failure text with offset 7. Reason 2 gives offset 8 with only counter 0.
  if (r.reason == 1 && r.result_code == 0)
    return FormatString("%d|%d|%u|%u|%u|%u", base + 6, cls, c[0], c[2], c[1], c[3]);
  if (r.reason == 1)
    return FormatString("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", base + 7, cls, r.result_code,
                        r.task_alive);
  if (r.reason == 2)
    return FormatString("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", base + 8, cls, c[0], r.result_code,
                        r.task_alive);
  // Every reason other than 0, 1 and 2 ends here, which is why the reason value itself is written
  // into the line.
  return FormatString("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", base + 3, cls, c[0], c[2],
                      c[1], c[3], r.reason, r.result_code, r.task_alive);
}

// The path the agent shows: the result's prefix, the file path (from its
// skip offset when the result says so, never past its end) and the path
// inside an archive.
std::string InfectedPath(const zorb_scan_result* result, const zorb_scan_virus_info* virus) {
  // Reads path_prefix through its offset from the start of the result; FixedText stops at the
  // field's NUL or at its size.
  const char* prefix = reinterpret_cast<const char*>(result) + offsetof(zorb_scan_result, path_prefix);
  std::string path = FixedText(prefix, sizeof result->path_prefix);
  if (const char* target = result->target_path) {
    size_t skip = 0;
    // The skip applies only when path_marker is 1, remote_access is 0 and skip_offset is positive.
    // Clamping to strlen keeps target+skip inside the text. For example, "/mnt/vm/a" with
    // skip_offset 5 appends "vm/a", and with 50 it appends nothing.
    if (result->path_marker == 1 && result->remote_access == 0 && result->skip_offset > 0)
      skip = std::min(static_cast<size_t>(result->skip_offset), strlen(target));
    path += target + skip;
  }
  // The path inside the archive is appended with no separator added, so any '/' between the two
  // parts has to come from compressed_path itself.
  if (virus && virus->compressed_path) path += virus->compressed_path;
  return path;
}

// The path as the record's text: from the local multibyte encoding, and
// where that fails (a daemon left in the C locale meets any non-ASCII name;
// a name in another encoding than the locale's) as UTF-8 with U+FFFD for
// each bad byte, rather than the empty text the failed conversion gives.
wxString PathText(const std::string& path) {
  // Converted with the C library's multibyte conversion for the current locale.
  wxString text(path.c_str(), wxConvLibc);
  // An empty result from a non-empty path marks a failed conversion; an empty path returns the
  // empty text directly.
  if (!text.empty() || path.empty()) return text;
  return wxString::FromUTF8(Utf8Repaired(path.c_str()).c_str());
}

// The detection's own actions replace the result's when the result says the
// action was taken per detection.
bool DetectionActionsWin(const zorb_scan_result* result, const zorb_scan_virus_info* v) {
  // Three result fields must agree: action status 2, override1 non-zero and override2 zero.
  // Otherwise the result's own actions are used.
  if (At<int32_t>(result, ZORB_SR_OFF_ACTION_STATUS) != 2) return false;
  if (At<int32_t>(result, ZORB_SR_OFF_OVERRIDE1) == 0 || At<int32_t>(result, ZORB_SR_OFF_OVERRIDE2) != 0) return false;
  auto quarantine_like = [](uint8_t action) { return action == 3 || action == 4; };
  // The first action decides when its result is 0. Only when that result is non-zero does the
  // second action count, and then it needs result 0 and action 3 or 4.
  if (v->act_1st_result == 0) return quarantine_like(v->act_1st);
  return v->act_2nd_result == 0 && quarantine_like(v->act_2nd);
}

// errorCode always comes from the result. The four action fields come either all from the
// detection or all from the result, never mixed. Both engine actions go through map_scan_type with
// the result's scan_kind.
void FillActions(const zorb_scan_result* result, const zorb_scan_virus_info* virus, WoxaPluginAm::CSqlAmEvent& r) {
  const int32_t kind = result->scan_kind;
  Put(r, r.errorCode, At<int32_t>(result, ZORB_SR_OFF_ERROR_CODE));
  if (virus && DetectionActionsWin(result, virus)) {
    Put(r, r.scanResultAction1, virus->act_1st_result);
    Put(r, r.scanResultAction2, virus->act_2nd_result);
    Put(r, r.scanAction1, map_scan_type(virus->act_1st, kind));
    Put(r, r.scanAction2, map_scan_type(virus->act_2nd, kind));
    return;
  }
  Put(r, r.scanResultAction1, At<int32_t>(result, ZORB_SR_OFF_ACT_1ST_RESULT));
  Put(r, r.scanResultAction2, At<int32_t>(result, ZORB_SR_OFF_ACT_2ND_RESULT));
  Put(r, r.scanAction1, map_scan_type(At<uint8_t>(result, ZORB_SR_OFF_ACT_1ST), kind));
  Put(r, r.scanAction2, map_scan_type(At<uint8_t>(result, ZORB_SR_OFF_ACT_2ND), kind));
}

// Items of a clean-up report: "attacking program\ttarget" lines.
std::vector<std::pair<std::string, std::string>> AdcItems(const char* text) {
  std::vector<std::pair<std::string, std::string>> items;
  if (text == nullptr) return items;
  // Splits on '\n', and a last line without a newline still counts. Empty lines are skipped, and
  // only the first tab splits a line. For example, "p1\tt1\n\np2" yields (p1,t1) and (p2,""), and
  // "a\tb\tc" yields (a,"b\tc").
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    std::string row(line, end ? static_cast<size_t>(end - line) : strlen(line));
    size_t tab = row.find('\t');
    if (!row.empty()) items.emplace_back(row.substr(0, tab), tab == std::string::npos ? "" : row.substr(tab + 1));
    if (end == nullptr) break;
    line = end + 1;
  }
  return items;
}

}  // namespace

// Measures with a first vsnprintf on a NULL buffer, then formats into a string of exactly that
// length. The first pass consumes args, so the second pass needs the va_copy. A format error
// (negative count) or empty output gives an empty string.
std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // size()+1 lets vsnprintf write its terminator into the string's own trailing NUL slot, so no
  // character is lost.
  if (n > 0) vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

// Action 0 has no fixed row: it gives 5 for scan kind 1 and 1 for any other kind. Other actions go
// through kActions, so 4 gives 2, 25 gives 1, and unlisted actions give 0.
int32_t map_scan_type(int32_t action, int32_t scan_kind) {
  if (action == 0) return scan_kind == 1 ? 5 : 1;
  for (const ActionRow& row : kActions)
    if (row.engine == action) return row.agent;
  return 0;
}

// For scan_type 3 only profile 5 counts, giving class 1. Otherwise profile 2 gives 1 and profile 3
// gives 2. Every other pair gives 0; for example, profile 5 with scan_type 1 gives 0.
int32_t ScanClass(int32_t profile_type, int32_t scan_type) {
  if (scan_type == 3) return profile_type == 5 ? 1 : 0;
  if (profile_type == 2) return 1;
  if (profile_type == 3) return 2;
  return 0;
}

std::string format_int_string(int value) { return FormatString("%d", value); }

// Rejects a missing event, missing data, or data shorter than a ScanStateRecord before reading
// anything. vm and text are written only when the event code yields a line, so an unhandled code
// leaves both unchanged. The return value is 0 in every case.
int32_t convert_agent_event(const _zorb_event* event, WoxAm_VmId vm, std::string& text) {
  if (event == nullptr || event->data == nullptr || event->data_size < sizeof(ScanStateRecord)) return 0;
  const auto& record = *static_cast<const ScanStateRecord*>(event->data);
  std::string line = ScanStateLine(event->type, record);
  if (line.empty()) return 0;
  CopyVmId(record.vm_id, vm);
  text = std::move(line);
  ZORB_LOG(6, "convert_agent_event = '%s'", text.c_str());
  return 0;
}

int32_t convert_am_event(const zorb_scan_result* result, const zorb_scan_virus_info* virus, WoxAm_VmId vm,
                         WoxaPluginAm::CSqlAmEvent& r) {
  if (result == nullptr) return 0;
  CopyVmId(result->vm_uuid, vm);
  Put(r, r.amConfigId, At<int32_t>(result, ZORB_SR_OFF_CONFIG_ID));
  Put(r, r.recordTime, RecordTimeMs());
  // The malware name, the archive part of the path and the two file times come from virus only
  // when it is given; with NULL those fields stay untouched.
  if (virus) r.SetMalwareName(FixedText(virus->name, sizeof virus->name).c_str());
  r.SetInfectedFilePath(PathText(InfectedPath(result, virus)));
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetContainerId, result->container_id);
  // ScanClass receives scan_kind as its profile argument and kind2 as its scan type.
  Put(r, r.scanType, ScanClass(result->scan_kind, result->kind2));
  FillActions(result, virus, r);
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetQuarantineFileId, result->qtn_file_id);
  Put(r, r.quarantineFileSizeBytes, result->qtn_file_size);
  Put(r, r.quarantineType, result->qtn_type);
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetQuarantineFileSHA256, result->qtn_file_sha256);
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetQuarantineFilePath, result->qtn_file_path);
  if (virus) Put(r, r.virusMajorType, virus->virus_major_type);
  Put(r, r.engineType, At<int32_t>(result, ZORB_SR_OFF_ENGINE_TYPE));
  const char* bytes = reinterpret_cast<const char*>(result);
  // Engine and pattern versions are 64-byte fixed fields at raw offsets in the result, read up to
  // their NUL.
  r.SetEngineVersion(FixedText(bytes + ZORB_SR_OFF_ENGINE_VERSION, 64).c_str());
  r.SetPatternVersion(FixedText(bytes + ZORB_SR_OFF_PATTERN_VERSION, 64).c_str());
  if (virus) {
    Put(r, r.creationTime, ZORBTimeNsToMs(virus->file_ctime_ns));
    Put(r, r.modificationTime, ZORBTimeNsToMs(virus->file_mtime_ns));
  }
  r.SetOperation(ZORBConvertOperationName(result->operation_code));
  // A NULL target path is replaced by an empty text, so the hash and base name below still get a
  // valid string.
  const char* target = result->target_path ? result->target_path : "";
  // The hash covers the target text and both file ids; it is cast to int64_t and written in
  // decimal.
  r.SetObjHashId(HashIdText(static_cast<int64_t>(ZORBCalcFNVFileHashId(target, result->file_id1, result->file_id2)))
                     .c_str());
  // The detected SHA-1 is taken as UTF-8, whereas the infected path goes through PathText's locale
  // conversion first.
  if (virus && virus->sha1) r.SetDetectedSHA1(wxString::FromUTF8(virus->sha1));
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetFileMD5, result->md5);
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetFileSHA1, result->sha1);
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetFileSHA256, result->sha256);
  const int32_t engine_level = At<int32_t>(result, ZORB_SR_OFF_ENGINE_AGGRESSIVE_LEVEL);
  const int32_t aggressiveness = At<int32_t>(result, ZORB_SR_OFF_DETECTION_AGGRESSIVENESS);
  Put(r, r.brenxDetectionLevel, engine_level);
  // An aggressiveness of -100 leaves the level empty, 0 falls back to the engine level, and any
  // other value is used as given. Level keeps at most four characters; for example, aggressiveness
  // 0 with engine level 3 gives "3".
  r.SetDetectionAggressivenessLevel(
      aggressiveness == -100 ? "" : Level(aggressiveness == 0 ? engine_level : aggressiveness).c_str());
  Put(r, r.processPid, At<int32_t>(result, ZORB_SR_OFF_PROCESS_ID));
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetProcessImagePath, result->process_image_path);
  SetIf(r, &WoxaPluginAm::CSqlAmEvent::SetProcessChainInfo, result->process_chain);
  r.SetInfectedFileBaseName(BaseName(target));
  Put(r, r.infectedFileSize, result->file_size);
  Put(r, r.infectedFileTrueType, At<int32_t>(result, ZORB_SR_OFF_TRUE_TYPE));
  Put(r, r.infectedFileSubTrueType, At<int32_t>(result, ZORB_SR_OFF_SUB_TRUE_TYPE));
  // Stored as a bool, so any non-zero remote_access counts as true.
  Put(r, r.remoteAccess, result->remote_access != 0);
  Put(r, r.detectionTime, DetectionTimeMs());
  return 0;
}

int32_t convert_bm_event(const zorb_bm_report_event_t* report, WoxAm_VmId vm, WoxaPluginAm::CSqlHalcyEvent& r) {
  if (report == nullptr) return 0;
  using V = BmReportView;
  using E = WoxaPluginAm::CSqlHalcyEvent;
  const V& b = ViewOf(*report);
  auto text = [&](V::Text t) { return b.texts[t]; };
  CopyVmId(b.vm_id, vm);
  Put(r, r.amConfigId, b.config_id);
  Put(r, r.recordTime, RecordTimeMs());
  // Without a malware name in the report, the record gets the fixed name shown. Scan type is
  // always 0, and the action maps as for scan kind 1, so action 0 becomes 5.
  r.SetMalwareName(text(V::kMalwareName) ? text(V::kMalwareName) : "OVK_MALWARE_BEHAVIOR");
  Put(r, r.scanType, 0);
  Put(r, r.scanAction, map_scan_type(b.action, 1));
  Put(r, r.scanResultAction, b.scan_result_action);
  Put(r, r.errorCode, b.error_code);
  SetIf(r, &E::SetSectionId, text(V::kSectionId));
  SetIf(r, &E::SetPolicyId, text(V::kPolicyId));
  r.SetPatternVersion(FixedText(b.pattern_version, sizeof b.pattern_version).c_str());
  r.SetEngineVersion(FixedText(b.engine_version, sizeof b.engine_version).c_str());
  SetIf(r, &E::SetFileMD5, text(V::kFileMD5));
  SetIf(r, &E::SetFileSHA1, text(V::kFileSHA1));
  SetIf(r, &E::SetFileSHA256, text(V::kFileSHA256));
  SetIf(r, &E::SetProcessName, text(V::kProcessName));
  SetIf(r, &E::SetInfectedFilePath, text(V::kInfectedFilePath));
  SetIf(r, &E::SetCommandLine, text(V::kCommandLine));
  SetIf(r, &E::SetTarget, text(V::kTarget));
  Put(r, r.targetType, b.target_type);
  // Target-file fields are filled only for target type 1; other types keep only the target text
  // and the type.
  if (b.target_type == 1) {
    SetIf(r, &E::SetTargetMD5, text(V::kTargetMD5));
    SetIf(r, &E::SetTargetSHA1, text(V::kTargetSHA1));
    SetIf(r, &E::SetTargetSHA256, text(V::kTargetSHA256));
    if (const char* target = text(V::kTarget)) {
      r.SetTargetFileBaseName(BaseName(target));
      // The size comes from stat on this host at conversion time, not from the report. When stat
      // fails, the size stays unset and errno is logged at level 3.
      struct stat st {};
      if (stat(target, &st) == 0) Put(r, r.targetFileSize, st.st_size);
      else ZORB_LOG(3, "[CmdHdlr] stat(%s) failed: %d", target, errno);
    }
    Put(r, r.targetFileTrueType, b.target_true_type);
    Put(r, r.targetFileSubTrueType, b.target_sub_true_type);
    Put(r, r.modificationTime, b.modification_time);
    Put(r, r.objProcessPid, b.obj_process_pid);
    SetIf(r, &E::SetObjCommandLine, text(V::kObjCommandLine));
    SetIf(r, &E::SetObjProcessUserName, text(V::kObjProcessUserName));
    Put(r, r.objProcessLaunchTime, b.obj_process_launch_time);
  }
  SetIf(r, &E::SetCVE, text(V::kCve));
  SetIf(r, &E::SetMITRE, text(V::kMitre));
  r.SetDetectionAggressivenessLevel(Level(b.detection_level).c_str());
  // uid and gid are written as decimal text; for example, uid 0 gives "0".
  r.SetUserSid(format_int_string(b.uid).c_str());
  r.SetGroupID(format_int_string(b.gid).c_str());
  SetIf(r, &E::SetUserName, text(V::kUserName));
  SetIf(r, &E::SetGroupName, text(V::kGroupName));
  SetIf(r, &E::SetProcessChainInfo, text(V::kProcessChainInfo));
  Put(r, r.detectionTime, DetectionTimeMs());
  r.SetObjHashId(HashIdText(b.obj_hash_id).c_str());
  return 0;
}

// Builds one clean-up record on the heap, then one item for each line of the report's item list.
int32_t convert_adc_event(const zorb_adc_report_event_s* report, WoxAm_VmId vm, std::vector<std::string>& out) {
  if (report == nullptr) return 0;
  using V = AdcReportView;
  using E = WoxaPluginAm::CSqlAdcEvent;
  const V& a = ViewOf(*report);
  CopyVmId(a.vm_id, vm);
  auto event = std::make_unique<E>();
  E& r = *event;
  // One timestamp serves as the record's event id, its record time and every item's event id,
  // which ties the items to their record.
  const long long now = RecordTimeMs();
  Put(r, r.eventId, now);
  Put(r, r.recordTime, now);
  Put(r, r.amConfigId, a.config_id);
  // Every clean-up record gets this fixed name, target "Multiple" and target type 3, and its
  // action maps as for scan kind 1.
  r.SetMalwareName("HEU_HALCY_CRYPT");
  Put(r, r.scanType, 0);
  Put(r, r.scanAction, map_scan_type(a.action, 1));
  Put(r, r.scanResultAction, a.scan_result_action);
  Put(r, r.errorCode, a.error_code);
  r.SetTarget("Multiple");
  Put(r, r.targetType, 3);
  SetIf(r, &E::SetPolicyId, a.texts[V::kPolicyId]);
  r.SetPatternVersion(FixedText(a.pattern_version, sizeof a.pattern_version).c_str());
  r.SetEngineVersion(FixedText(a.engine_version, sizeof a.engine_version).c_str());
  SetIf(r, &E::SetFileSHA1, a.texts[V::kFileSHA1]);
  SetIf(r, &E::SetInfectedFilePath, a.texts[V::kInfectedFilePath]);
  SetIf(r, &E::SetCommandLine, a.texts[V::kCommandLine]);
  SetIf(r, &E::SetProcessChainInfo, a.texts[V::kProcessChainInfo]);
  r.SetDetectionAggressivenessLevel(Level(a.detection_level).c_str());
  std::vector<std::string> items;
  for (const auto& [attacker, target] : AdcItems(a.texts[V::kItems])) {
    auto item = std::make_unique<WoxaPluginAm::CSqlAdcEventItem>();
    Put(*item, item->eventId, now);
    item->attackingProgram = wxString::FromUTF8(attacker.c_str());
    item->SetAttributeNull(&item->attackingProgram, false);
    item->target = wxString::FromUTF8(target.c_str());
    item->SetAttributeNull(&item->target, false);
    // Every item is marked with restore result 1 and no reboot restore.
    Put(*item, item->restoreResult, 1);
    Put(*item, item->needRebootRestore, 0);
    // The item's XML is taken before the next line moves the item into the record.
    items.push_back(item->toString(false).utf8_string());
    r.items.Append(std::move(item));
  }
  // The record's XML comes first, then the items' XML in report order. out keeps anything it
  // already held, since both calls append.
  out.push_back(r.toString(false).utf8_string());
  out.insert(out.end(), items.begin(), items.end());
  return 0;
}

}  // namespace cmd
