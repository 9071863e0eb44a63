// One file through the engine: content checks, the engine scan, the outcome
// and the profile's actions (deny, quarantine, clean, delete, pass).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "scanctrl_exclude.h"
#include "scanctrl_file_guard.h"
#include "scanctrl_quarantine.h"
#include "scanctrl_quarantine_files.h"
#include "scanctrl_scan.h"
#include "scanctrl_temp_files.h"
#include "zorb_actions.h"

std::mutex sctrl_clean_mutex;

namespace {

using qtn::Fd;

constexpr size_t kChunk = 1024;

bool AllPacp(zorb_scan_result* r) { return V(r).nr_virus > 0 && V(r).nr_pacp == V(r).nr_virus; }

void PacpOverwrite(zorb_scan_result* r) {
  V(r).virus_found = ZORB_SCAN_OUTCOME_NOT_SCANNED;
  V(r).act_1st = SE_ACT_BYPASS;
  V(r).act_2nd = SE_ACT_UNDEFINED;
  zorb_event_free_virus_info(r);
  SCAN_LOG(5, "Overwrite PACP file virus_found to %d, actions to (%d/%d), target=%s", ZORB_SCAN_OUTCOME_NOT_SCANNED,
           SE_ACT_BYPASS, SE_ACT_UNDEFINED,
           r->target_path ? r->target_path : "");
}

// The outcome from the engine's result R and the callbacks' counts.
void DecideOutcome(zorb_scan_result* r, int rc) {
  zorb_scan_verdict& v = V(r);
  if (rc != 0) {
    if (v.nr_virus == 0) {
      v.virus_found = ZORB_SCAN_OUTCOME_SCAN_ERROR;
      if (v.error_code == 0) v.error_code = rc;
      sctrl_scan_add_virus_info(r, nullptr, nullptr, ZORB_SCAN_OUTCOME_SCAN_ERROR, 7);
    } else if (AllPacp(r)) {
      PacpOverwrite(r);
    } else {
      v.virus_found = ZORB_SCAN_OUTCOME_INFECTED;
    }
    return;
  }
  if (v.nr_virus > 0) {
    if (AllPacp(r))
      PacpOverwrite(r);
    else
      v.virus_found = ZORB_SCAN_OUTCOME_INFECTED;
  } else if (v.nr_unscanable != 0) {
    v.virus_found = ZORB_SCAN_OUTCOME_UNSCANNABLE;
    sctrl_scan_add_virus_info(r, nullptr, nullptr, ZORB_SCAN_OUTCOME_UNSCANNABLE, 7);
  } else if (v.virus_found == ZORB_SCAN_OUTCOME_UNKNOWN) {
    v.virus_found = ZORB_SCAN_OUTCOME_NOT_INFECTED;
  }
}

// Bytes the engine left unread for want of its own memory or disk: it
// answers VS_RC_NO_MEMORY at the end of a scan that otherwise went on,
// having told them unscannable where they lie and written nothing back.
// The file is marked, so its sender counts it lost, never scanned whole;
// and without a detection it is judged as a file with unscannable content,
// so the profile's unscannable action decides it (an open's verdict
// included), never passed as a failed scan. With a detection the scan stays
// failed: what was done to its members in the engine's copy never reached
// the file, and the file's own actions decide.
void JudgeLeftUnread(zorb_scan_result* r, int* rc) {
  if (*rc != VS_RC_NO_MEMORY) return;
  zorb_scan_verdict& v = V(r);
  v.engine_scanned = ZORB_ENGINE_SCANNED_IN_PART;
  ZORB_LOG(3, "[SCAN/%X] %s not read whole: the engine had no room for part of it (%d)", v.scan_id,
           r->target_path ? r->target_path : "", *rc);
  if (v.nr_virus != 0) return;
  // Left before any object was told: the file itself is what went unread.
  if (v.nr_unscanable == 0) {
    v.nr_unscanable = 1;
    if (v.error_code == 0) v.error_code = *rc;
  }
  *rc = 0;
}

// Copies the plug-in's file into the empty file open on fd; 0 or a negative
// code.
int CopyToTemp(zorb_ioplugin* plugin, int fd, bool log_ok) {
  int32_t pos = 0;
  int rc = plugin->cf_Seek ? plugin->cf_Seek(plugin->context, 0, &pos, 0) : -1;
  if (rc != 0 || pos != 0) {
    SCAN_LOG(3, "ioplugin->cf_Seek() = %d failed: %d", rc, pos);
    return rc != 0 ? rc : -1;
  }
  char buffer[kChunk];
  off_t total = 0;
  for (;;) {
    uint32_t got = 0;
    rc = plugin->cf_Read ? plugin->cf_Read(plugin->context, buffer, kChunk, &got) : -1;
    if (rc != 0 || got > kChunk) {
      SCAN_LOG(3, "ioplugin->cf_Read() = %d failed: %d", rc, errno);
      return rc != 0 ? rc : -1;
    }
    if (got == 0) break;
    const ssize_t w = write(fd, buffer, got);
    if (w != static_cast<ssize_t>(got)) {
      SCAN_LOG(3, "write() = %d failed: %d", static_cast<int>(w), errno);
      return -97;
    }
    total += got;
  }
  if (ftruncate(fd, total) != 0) {
    const int err = errno;
    ZORB_LOG(3, "[SCAN] ftruncate(%d, %lu) = %d failed: %d", fd, static_cast<unsigned long>(total), -1, err);
    return -err;
  }
  if (log_ok) ZORB_LOG(5, "[SCAN] ftruncate(%d, %lu) ok\n", fd, static_cast<unsigned long>(total));
  return 0;
}

// The file's copy, for the engine to clean, in a file without a name (it
// holds the detected bytes: a process killed now leaves nothing behind).
// Its descriptor in *copy, or a negative code.
int MakeCleanCopy(zorb_ioplugin* plugin, Fd* copy, bool log_ok) {
  copy->Reset(sctrl_open_private_temp(ZORB_AM_PATH_TMP));
  if (copy->get() < 0) {
    SCAN_LOG(3, "open() failed: %d", errno);
    return -95;
  }
  return CopyToTemp(plugin, copy->get(), log_ok);
}

// What logs call the copy: its descriptor's path.
std::string CopyName(const Fd& copy) { return "/proc/self/fd/" + std::to_string(copy.get()); }

int TakeOneAction(zorb_ioplugin* plugin, VSCTYPE handle, zorb_scan_result* r, unsigned action,
                  const SctrlFileGuard* scanned) {
  const uint32_t id = V(r).scan_id;
  const char* target = r->target_path ? r->target_path : "";
  // Pass and deny change nothing, but neither is answered for a scan that
  // ended without this thread.
  if (sctrl_scan_given_up(r, "its action")) return QTN_ERR_REFUSED;
  int rc = 0;
  switch (action) {
    case SE_ACT_DENY:
      SCAN_LOG(5, "sctrl_engine_take_action_local() - Deny Access:%s ret=%d", target, 0);
      return 0;
    case SE_ACT_QUARANTINE:
      if (plugin == nullptr) {
        // Nothing was moved: the second action must still decide.
        SCAN_LOG(3, "sctrl_engine_take_action_local() iolpugin == NULL");
        return -1;
      }
      rc = quarantine_file(plugin, r, 0);
      ZORB_LOG(5, "[SCAN/%X] sctrl_engine_take_action_local() - quarantine virus file: %s ret=%d", id, target, rc);
      return rc;
    case SE_ACT_CLEAN:
      if (plugin == nullptr) return -1;
      rc = V(r).scan_type == 1 ? am_engine_clean_virus_local(plugin, handle, target)
                               : am_engine_clean_virus(plugin, handle, target);
      ZORB_LOG(5, "[SCAN/%X] sctrl_engine_take_action_local() - VSCleanVirus():%s ret=%d", id, target, rc);
      return rc;
    case SE_ACT_DELETE:
      if (plugin == nullptr || plugin->cf_Replace == nullptr) return -1;
      rc = plugin->cf_Replace(plugin->context, nullptr);
      rc = (rc & 0xffff) != 0 ? rc : 0;
      ZORB_LOG(5, "[SCAN/%X] sctrl_engine_take_action_local() - delete virus file:%s ret=%d", id, target, rc);
      return rc;
    case SE_ACT_BYPASS: {
      const int level = L(r).brenx_detection_level;
      if (V(r).soSubmissionEnabled == 0 || level <= 1 || r->file_size > 2147483647ull) return 0;
      if (plugin == nullptr) {
        SCAN_LOG(3, "Backup suspicious file failed - ioplugin == NULL (brenx_detection_level=%d, target=%s)", level,
                 target);
        return 0;
      }
      rc = quarantine_file(plugin, r, 1, scanned);
      SCAN_LOG(5,
               "Backup suspicious file done - ret=%d, quarantine_info=%s, quarantine_size=%jd, quarantine_type=%d, "
               "brenx_detection_level=%d, target=%s",
               rc, r->qtn_file_id ? r->qtn_file_id : "", static_cast<intmax_t>(r->qtn_file_size), r->qtn_type, level,
               target);
      return rc;
    }
    default:
      return 0;
  }
}

// A file left unfinished by a stop, whose engine had already reported
// detections (not only "PACP_" ones, never told): the scan stays failed, so
// its sender answers and counts it as one never finished, but each detection
// is kept and told with no action taken (action codes "not set", results 0):
// the agent learns of a known threat in the file, and nothing claims it was
// treated. False, changing nothing, when there is none to tell.
bool LeftWithFindings(zorb_scan_result* r, int rc) {
  zorb_scan_verdict& v = V(r);
  if (v.nr_virus == 0 || AllPacp(r) || r->virus_head == nullptr) return false;
  for (zorb_scan_virus_info* d = r->virus_head; d != nullptr; d = d->next) {
    d->act_1st = d->act_2nd = SE_ACT_UNDEFINED;
    d->act_1st_result = d->act_2nd_result = 0;
  }
  v.virus_found = ZORB_SCAN_OUTCOME_SCAN_ERROR;
  if (v.error_code == 0) v.error_code = rc;
  v.act_1st = v.act_2nd = SE_ACT_UNDEFINED;
  v.act_1st_error_code = v.act_2nd_error_code = 0;
  ZORB_LOG(4, "[SCAN/%X] %s left unfinished with %u detections: told with no action taken", v.scan_id,
           r->target_path ? r->target_path : "", v.nr_virus);
  return true;
}

// When the file's own actions replace the members' (their actions were never
// written back, or the rewritten archive never replaced the file), each
// detection's event tells what was done to the file: a member's cleaned or
// deleted answer would describe the engine's copy, which never became the file.
// The node of an unscannable file tells the same of its action.
void NodesTookTheFilesActions(zorb_scan_result* r, int32_t kind) {
  for (zorb_scan_virus_info* d = r->virus_head; d != nullptr; d = d->next) {
    if (d->reserved72 != kind) continue;  // a node of that kind only, not a note of an error
    d->act_1st = V(r).act_1st;
    d->act_1st_result = V(r).act_1st_error_code;
    d->act_2nd = V(r).act_2nd;
    d->act_2nd_result = V(r).act_2nd_error_code;
  }
}

void Hashes(zorb_ioplugin* plugin, zorb_scan_result* r, const SctrlFileGuard& scanned) {
  if (H(r).hashValueCalEnabled == 0) return;
  const int rc = SctrlCalculateScannedFileHashes(plugin, r, scanned);
  if (rc != 0) SCAN_LOG(4, "calculate file hash failed: rc=%d, file=%s", rc, r->target_path ? r->target_path : "");
}

}  // namespace

am_time_info* am_time_info_new(void) {
  auto* info = static_cast<am_time_info*>(g_try_malloc0(sizeof(am_time_info)));
  if (info == nullptr) {
    SCAN_LOG(3, "g_new0() fail.");
    return nullptr;
  }
  info->timer = g_timer_new();
  if (info->timer == nullptr) {
    SCAN_LOG(3, "g_timer_new() fail.");
    g_free(info);
    return nullptr;
  }
  return info;
}

void am_time_info_show(int id, const am_time_info* info, const char* text) {
  if (info == nullptr) return;
  ZORB_LOG(5, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", id, info->scan, info->action, info->total, text ? text : "");
}

void am_time_info_delete(am_time_info* info) {
  if (info == nullptr) return;
  if (info->timer) g_timer_destroy(info->timer);
  g_free(info);
}

int sctrl_engine_take_action_local(zorb_ioplugin* plugin, VSCTYPE handle, zorb_scan_result* r,
                                   const SctrlFileGuard* scanned) {
  V(r).act_1st_error_code = TakeOneAction(plugin, handle, r, V(r).act_1st, scanned);
  if (V(r).act_1st_error_code == 0) {
    V(r).act_2nd_error_code = 0;
    return 0;
  }
  V(r).act_2nd_error_code = TakeOneAction(plugin, handle, r, V(r).act_2nd, scanned);
  return 0;
}

int am_engine_clean_virus(zorb_ioplugin* plugin, VSCTYPE handle, const char* name) {
  // The file is rewritten in place, so every name gets the cleaned bytes;
  // but a file written after the copy was taken keeps what was written.
  SctrlFileGuard guard;
  int rc = guard.Start(plugin, "clean", "", SctrlFileGuard::Names::kDoNotMatter);
  if (rc != 0) return rc;
  Fd copy;
  rc = MakeCleanCopy(plugin, &copy, false);
  if (rc != 0) return rc;
  rc = VSCleanVirusFDAs(handle, copy.get(), name);
  if (rc != 0) {
    ZORB_LOG(3, "[SCAN] %s(%s) failed: %d", "VSCleanVirus", CopyName(copy).c_str(), rc);
    return rc == VS_RC_FAILED ? SCTRL_CLEAN_FAILED : rc;
  }
  struct stat st;
  if (fstat(copy.get(), &st) != 0) return -72;
  if ((rc = guard.Check()) != 0) return rc;
  // A clean reads at most 256 MiB (a rewritten archive may grow a little
  // past what it read), so the size fits the plug-in's 32-bit call.
  rc = plugin->cf_SetSize ? plugin->cf_SetSize(plugin->context, static_cast<int32_t>(st.st_size)) : -1;
  if (rc != 0) {
    ZORB_LOG(3, "[SCAN] %sioplugin->cf_SetSize(%d) failed: %d", "", static_cast<int>(st.st_size), rc);
    return rc;
  }
  int32_t pos = 0;
  rc = plugin->cf_Seek(plugin->context, 0, &pos, 0);
  if (rc != 0) return rc;
  char buffer[kChunk];
  for (off_t at = 0;;) {
    const ssize_t n = pread(copy.get(), buffer, sizeof buffer, at);
    if (n < 0) return -96;
    if (n == 0) break;
    at += n;
    uint32_t written = 0;
    rc = plugin->cf_Write ? plugin->cf_Write(plugin->context, buffer, static_cast<uint32_t>(n), &written) : -1;
    if (rc != 0 || written != static_cast<uint32_t>(n)) {
      ZORB_LOG(3, "[SCAN] ioplugin->write() failed: %d", rc);
      return rc != 0 ? rc : -97;
    }
  }
  return 0;
}

int am_engine_clean_virus_local(zorb_ioplugin* plugin, VSCTYPE handle, const char* name) {
  Fd copy;
  int rc = MakeCleanCopy(plugin, &copy, true);
  if (rc != 0) return rc;
  const std::string path = CopyName(copy);
  {
    std::lock_guard<std::mutex> lock(sctrl_clean_mutex);
    rc = VSCleanVirusFDAs(handle, copy.get(), name);
  }
  if (rc != 0) {
    ZORB_LOG(3, "[SCAN] VSCleanVirus (%s) = %d failed: %s(%d)", path.c_str(), rc, strerror(errno), errno);
    return rc == VS_RC_FAILED ? SCTRL_CLEAN_FAILED : rc;
  }
  // The copy has no name to open: the engine reads it through its
  // descriptor's link.
  VSResource* res = nullptr;
  rc = VSOpenResource(const_cast<char*>(path.c_str()), VS_RT_FILE, VS_MODE_READ, 0, 0, &res);
  if (rc != 0) {
    ZORB_LOG(3, "[SCAN] VSOpenResource(%s) failed.", path.c_str());
    return rc;
  }
  rc = plugin->cf_Replace ? plugin->cf_Replace(plugin->context, res) : -1;
  if (rc != 0) ZORB_LOG(3, "[SCAN] ioplugin->replace() failed.");
  VSCloseResource(res);
  return rc;
}

int am_engine_scan_content(VSCTYPE handle, zorb_ioplugin* plugin, zorb_scan_result* r, VSResource* res,
                           const _scanctrl_am_config_info* profile) {
  am_engine_check_mime_type(handle, plugin, r, res);
  zorb_scan_verdict& v = V(r);
  zorb_scan_result_item* node = nullptr;
  uint32_t mismatch = 0;
  if (v.scan_flags & 0x2) {
    node = sctrl_scan_add_object_info(r, nullptr, r->file_ext, v.dt_type, v.dt_subtype, &mismatch);
    if (mismatch && (v.scan_flags & 0x20)) {
      sctrl_scan_add_virus_info(r, nullptr, "OVK_BLOCK_UNSUITABLE_EXTENSION", ZORB_SCAN_OUTCOME_UNSUITABLE_EXTENSION, 9);
      v.virus_found = ZORB_SCAN_OUTCOME_UNSUITABLE_EXTENSION;
    } else if (const int listed = scanctrl_mime_list_outcome(profile, node ? node->text2 : nullptr)) {
      v.virus_found = listed;
    }
    SCAN_LOG(7, "am_engine_scanfile_local() - dt_type(%d,%d),mime_type(%s),mismatch(%u)\n", v.dt_type, v.dt_subtype,
             node && node->text2 ? node->text2 : "", mismatch);
  } else if (v.scan_flags & 0x1) {
    node = sctrl_scan_add_object_info(r, nullptr, r->file_ext, v.dt_type, v.dt_subtype, &mismatch);
    SCAN_LOG(7, "am_engine_scanfile_local() - dt_type(%d,%d),mime_mismatch(%u)\n", v.dt_type, v.dt_subtype, mismatch);
  }
  if (node && node->text2) {
    if (r->mime_type) {
      SCAN_LOG(7, "am_engine_scanfile_local() - releasing mime_type(%s) which was allocated previously\n", r->mime_type);
      free(r->mime_type);
    }
    r->mime_type = strdup(node->text2);
  }
  if (v.virus_found == ZORB_SCAN_OUTCOME_UNKNOWN && (v.scan_flags & 0x4)) am_engine_scan_active_content(handle, plugin, r);
  return 0;
}

int am_engine_scanfile_local(zorb_ioplugin* plugin, scanctrl_am_engine_t* engine, const char* path,
                             zorb_scan_result* r) {
  if (engine == nullptr) {
    SCAN_LOG(3, "sctrl_enginfo_scanfile_local(): enginfo is NULL.");
    return 14;
  }
  VSCTYPE handle = 0;
  {
    std::lock_guard<std::mutex> lock(am_engine_mutex);
    int rc = VSInit(0, "ZRB", engine->handle, &handle);
    if (rc < 0) {
      SCAN_LOG(3, "sctrl_engine_scanfile_local(): VSIinit() failed. error code: %d", rc);
      return 14;
    }
    rc = VSReadVirusPattern(handle, engine->handle, nullptr, nullptr);
    if (rc != 0) {
      SCAN_LOG(3, "sctrl_engine_scanfile_local(): VSReadVirusPattern() failed. error code: %d", rc);
      VSQuit(handle);
      return 14;
    }
  }
  zorb_scan_verdict& v = V(r);
  ScanUserData data{r, plugin, handle};
  am_time_info* timing = v.time_info;
  double start = 0;
  if (timing) {
    timing->scan = timing->action = 0;
    start = g_timer_elapsed(timing->timer, nullptr);
  }
  int rc = 0;
  // The file as the engine reads it, which its digests and a submission
  // copy are held to: taken before the scan, so a file written during it
  // (the engine judged bytes it no longer holds) has neither.
  SctrlFileGuard scanned;
  if (plugin != nullptr) {
    scanned.Start(plugin, "digests and submission", path ? path : "", SctrlFileGuard::Names::kDoNotMatter);
    VSResource* res = nullptr;
    rc = VSOpenResource(plugin, VS_RT_IOPLUGIN, 1, 0, 0, &res);
    if (rc != 0) {
      ZORB_LOG(3, "[SCAN/%X] VSOpenResource() failed: %d", v.scan_id, rc);
      v.engine_scanned = ZORB_ENGINE_SCANNED;
    } else {
      am_engine_scan_content(handle, plugin, r, res, engine->info);
      if (v.virus_found == ZORB_SCAN_OUTCOME_UNKNOWN) {
        SCAN_LOG(7, "SE_VIRUS_UNKNOWN: begin VSScanResource");
        VSScanTarget target{path, path, res, VS_RT_IOPLUGIN};
        rc = VSScanResource(handle, &target, &data);
        v.engine_scanned = ZORB_ENGINE_SCANNED;
      }
      VSCloseResource(res);
    }
  } else {
    SCAN_LOG(7, "No ioplugin: begin VSScanResource()");
    VSScanTarget target{path, path, nullptr, VS_RT_FILE};
    rc = VSScanResource(handle, &target, &data);
    v.engine_scanned = ZORB_ENGINE_SCANNED;
  }
  // Stopped on purpose at the file's own detection: nothing was written
  // back, and the scan itself did not fail.
  if (data.whole_file && rc == VS_RC_STOP_SCAN) rc = 0;
  JudgeLeftUnread(r, &rc);
  // Left unfinished by a stop: what the engine did to its copy (members
  // cleaned or deleted) was never written back, and what it found so far is
  // no verdict on the file: the scan is failed, and nothing is done to it.
  // The detections already found are still told, untreated, unless a reload
  // left it: the new copy scans it again and tells what it finds.
  const bool told_untreated = data.left && rc != 0 && v.left_by_reload == 0 && LeftWithFindings(r, rc);
  if (data.left && rc != 0 && !told_untreated) {
    zorb_event_free_virus_info(r);
    v.nr_virus = 0;
    v.virus_found = ZORB_SCAN_OUTCOME_UNKNOWN;
  }
  // Finished before the stop question was heard: its answer stands.
  if (rc == 0) v.left_by_reload = 0;
  if (timing) timing->scan = g_timer_elapsed(timing->timer, nullptr) - start;
  const bool content_verdict = v.virus_found != ZORB_SCAN_OUTCOME_UNKNOWN;
  if (!told_untreated && (!content_verdict || rc != 0 || v.nr_virus > 0)) DecideOutcome(r, rc);
  int result = 0;
  switch (v.virus_found) {
    case ZORB_SCAN_OUTCOME_NOT_INFECTED:
      result = 0;
      break;
    case ZORB_SCAN_OUTCOME_INFECTED: {
      Hashes(plugin, r, scanned);
      bool take = true;
      // Whether the actions taken on the file stand for every detection.
      bool files_actions_replace_members = data.whole_file;
      if (v.max_compressed_layer != 0 && v.detection_recorded == 1) {
        // Members are cleaned or deleted in the engine's copy; a failed scan
        // result means the archive was never written back and still holds them.
        const bool handled_not_written = rc != 0 && v.nr_virus_handled != 0;
        // A detection in the archive's own bytes (outside its members) is
        // no member's to act on: the file's actions as set act on it,
        // unless they are pass where a member asked for deny.
        const bool own_detection = v.nr_virus > v.nr_virus_in_compressed_file;
        if (data.whole_file) {
          // the actions as set, on the file as it was scanned
        } else if (v.nr_error != 0 || T(r).nr_action_error != 0 || v.nr_action_quarantine != 0 || handled_not_written) {
          v.act_1st = SE_ACT_QUARANTINE;
          v.act_2nd = SE_ACT_DENY;
          files_actions_replace_members = true;
        } else if (own_detection && !(v.act_1st == SE_ACT_BYPASS && v.nr_action_deny != 0)) {
          // the actions as set
        } else if (v.nr_action_deny != 0) {
          v.act_1st = SE_ACT_DENY;
          take = false;
        } else if (v.nr_virus_handled == v.nr_virus) {
          v.act_1st = SE_ACT_CLEAN;
          take = false;
        } else {
          v.act_1st = SE_ACT_BYPASS;
          take = false;
        }
        if (!take) {
          SCAN_LOG(5,
                   "[SCAN/%X] SKIP sctrl_engine_take_action_local(%d,%d) for compressed file nr_error(%d), "
                   "nr_action_error(%d), nr_virus(%d/%d), nr_virus_in_compressed_file(%d), nr_action_deny(%d) "
                   "nr_action_quarantine(%d)",
                   v.scan_id, v.act_1st, v.act_2nd, v.nr_error, T(r).nr_action_error, v.nr_virus_handled, v.nr_virus,
                   v.nr_virus_in_compressed_file, v.nr_action_deny, v.nr_action_quarantine);
          v.act_1st_error_code = 0;
        }
      }
      if (take) sctrl_engine_take_action_local(plugin, handle, r, &scanned);
      if (files_actions_replace_members) NodesTookTheFilesActions(r, ZORB_SCAN_OUTCOME_INFECTED);
      SCAN_LOG(4, "sctrl_engine_take_action_local(%d(%d),%d(%d)) ret=%d(%d)", v.act_1st, v.act_1st_error_code,
               v.act_2nd, v.act_2nd_error_code, rc, rc);
      result = 0;
      break;
    }
    case ZORB_SCAN_OUTCOME_SCAN_ERROR:
      if (!told_untreated) v.act_1st = v.act_2nd = SE_ACT_BYPASS;
      SCAN_LOG(4, "scan error - ret=%d(%d)", rc, rc);
      result = rc;
      break;
    case ZORB_SCAN_OUTCOME_UNSCANNABLE:
      Hashes(plugin, r, scanned);
      v.act_1st = v.action_other;
      v.act_2nd = SE_ACT_BYPASS;
      sctrl_engine_take_action_local(plugin, handle, r, &scanned);
      NodesTookTheFilesActions(r, ZORB_SCAN_OUTCOME_UNSCANNABLE);
      if (v.act_1st == SE_ACT_BYPASS)
        SCAN_LOG(5, "sctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", v.act_1st,
                 v.act_1st_error_code, rc, rc);
      else
        SCAN_LOG(4, "sctrl_engine_take_action_local(other_action=%d(%d)) ret=%d(%d)", v.act_1st,
                 v.act_1st_error_code, rc, rc);
      result = 0;
      break;
    default:
      result = 14;
  }
  if (timing) timing->action = g_timer_elapsed(timing->timer, nullptr) - start;
  {
    std::lock_guard<std::mutex> lock(am_engine_mutex);
    VSQuit(handle);
  }
  SCAN_LOG(7, "am_engine_scanfile_local() << ret:%d", result);
  return result;
}
