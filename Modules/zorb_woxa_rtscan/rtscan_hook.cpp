// The real-time hook is not part of this system: its operations are stubs
// with the results callers expect. Beside it live the script extension map
// and the file-event dump.
#include <string.h>

#include <map>
#include <string>

#include "rtscan_internal.h"

extern "C" {
// Declared with C linkage, so its name stays unmangled; it starts at zero.
RTSCAN_VISIBLE uint8_t woxa_rtscan_script_ext_enabled = 0;
}

namespace {

// Keys are extensions with their leading dot, as kScriptExts spells them; the value is always
// true, and only presence counts. It is empty until woxa_rtscan_script_ext_init runs, so a match
// answers false before then.
std::map<std::string, bool> g_script_exts;

// Logged at level 3 with the operation's name, for the stubs below that callers are not expected
// to reach.
void Unexpected(const char* operation) { ZORB_LOG(3, "Unexpected function call: %s", operation); }

// Every entry starts with '.' and is lower case. A lookup compares the whole suffix exactly, so
// ".JS" or ".js~" does not match.
const char* const kScriptExts[] = {".bat", ".class", ".cmd", ".ear", ".jar", ".js",  ".lua",      ".php",
                                   ".ps1", ".psml",  ".pl",  ".py",  ".pyc", ".pyz", ".rb",       ".vb",
                                   ".vbs", ".vbscript", ".war", ".ws", ".wsf", ".wsh", ".sh"};

// One printable event: its code, the name shown in the log, and which group of request fields its
// line prints.
struct DumpRow {
  uint32_t code;
  const char* name;
  enum Kind { kFileMs, kOpenClose, kDelete, kRename, kChown, kChmod } kind;
};

// Searched in order for the first row with the event's code. A code with no row prints nothing.
const DumpRow kDumpRows[] = {
    {ZORB_EVENT_DISPATCHER_SCAN_SYNC, "FILE_MS", DumpRow::kFileMs},
    {ZORB_EVENT_RT_FILE_PRE_READ, "OPEN_PRE", DumpRow::kOpenClose},
    {ZORB_EVENT_RT_FILE_POST_READ, "OPEN_POST", DumpRow::kOpenClose},
    {ZORB_EVENT_RT_FILE_PRE_CLOSE, "CLOSE_PRE", DumpRow::kOpenClose},
    {ZORB_EVENT_RT_FILE_POST_CLOSE, "CLOSE_POST", DumpRow::kOpenClose},
    {ZORB_EVENT_RT_FILE_PRE_DELETE, "DELETE_PRE", DumpRow::kDelete},
    {ZORB_EVENT_RT_FILE_POST_DELETE, "DELETE_POST", DumpRow::kDelete},
    {ZORB_EVENT_RT_FILE_PRE_RENAME, "RENAME_PRE", DumpRow::kRename},
    {ZORB_EVENT_RT_FILE_POST_RENAME, "RENAME_POST", DumpRow::kRename},
    {ZORB_EVENT_RT_FILE_PRE_CHOWN, "CHOWN_PRE", DumpRow::kChown},
    {ZORB_EVENT_RT_FILE_POST_CHOWN, "CHOWN_POST", DumpRow::kChown},
    {ZORB_EVENT_RT_FILE_PRE_CHMOD, "CHMOD_PRE", DumpRow::kChmod},
    {ZORB_EVENT_RT_FILE_POST_CHMOD, "CHMOD_POST", DumpRow::kChmod},
};

// Keeps a null path out of the %s conversions.
const char* Text(const char* s) { return s ? s : "(null)"; }

}  // namespace

void woxa_rtscan_script_ext_init() {
  // Cleared first, so calling init again rebuilds the same set rather than adding to it.
  g_script_exts.clear();
  for (const char* ext : kScriptExts) g_script_exts.emplace(ext, true);
}

bool woxa_rtscan_script_ext_matched(const char* path) {
  if (path == nullptr) return false;
  // Only the last path component is searched for a dot. For "/a.d/file" the dot in the directory
  // is ignored and the answer is false. For "/x/b.tar.js" the suffix is ".js", a match.
  const char* slash = strrchr(path, '/');
  const char* last = slash ? slash + 1 : path;
  const char* dot = strrchr(last, '.');
  // With no dot in the last component there is no extension. A hidden file such as ".sh" counts as
  // its own extension.
  if (dot == nullptr) return false;
  return g_script_exts.find(dot) != g_script_exts.end();
}

void woxa_rtscan_dump_file_events(uint32_t code, const zorb_scan_request* r) {
  // Dumps only while rtscan_hook_dump_file_event is nonzero. A request marked
  // ZORB_SCAN_REQ_NO_RESULT is shown as ASYNC.
  if (rtscan_hook_dump_file_event == 0 || r == nullptr) return;
  const char* how = (r->flags & ZORB_SCAN_REQ_NO_RESULT) ? "ASYNC" : "SYNC";
  for (const DumpRow& row : kDumpRows) {
    if (row.code != code) continue;
    // Each value is widened to unsigned long long to match its %llu conversion.
    const auto opt = static_cast<unsigned long long>(r->option_flags);
    const auto at = static_cast<unsigned long long>(r->atime_ns);
    const auto ct = static_cast<unsigned long long>(r->ctime_ns);
    const auto mt = static_cast<unsigned long long>(r->mtime_ns);
    const auto op = static_cast<unsigned long long>(r->request_time_ns);
    const auto pc = static_cast<unsigned long long>(r->process_create_time);
    const auto pe = static_cast<unsigned long long>(r->process_exec_id);
    const auto size = static_cast<unsigned long long>(r->target_size);
    // attr_u32[0] is printed as the system call's result for every kind.
    const int rc = static_cast<int>(r->attr_u32[0]);
    switch (row.kind) {
      case DumpRow::kFileMs:
        ZORB_LOG(7,
                 "[RTSEVT] FILE_MS(%s): mode=0x%o, time(a=%llu/c=%llu/m=%llu/op=%llu/proc_c=%llu), id(u=%u/g=%u), "
                 "option=0x%.08x, proc_exec_id=%llu, syscall_rc=%d, target_size=%llu, target=%s",
                 how, r->mode, at, ct, mt, op, pc, r->uid, r->gid, static_cast<unsigned>(opt), pe, rc, size,
                 Text(r->target_path));
        break;
      case DumpRow::kOpenClose:
        ZORB_LOG(7,
                 "[RTSEVT] %s(%s): option=0x%.08x, mode=0x%o, time(a=%llu/c=%llu/m=%llu/op=%llu/proc_c=%llu), "
                 "id(u=%u/g=%u), pid=%u, proc_execid=%llu, syscall_rc=%d, target_size=%llu, target=%s, "
                 "proc_img_path=%s",
                 row.name, how, static_cast<unsigned>(opt), r->mode, at, ct, mt, op, pc, r->uid, r->gid,
                 r->process_words[0], pe, rc, size, Text(r->target_path), Text(r->process_image_path));
        break;
      case DumpRow::kDelete:
        ZORB_LOG(7, "[RTSEVT] %s(%s): syscall_rc=%d, opTime=%llu, target=%s, proc_img_path=%s", row.name, how, rc,
                 op, Text(r->target_path), Text(r->process_image_path));
        break;
      case DumpRow::kRename:
        ZORB_LOG(7, "[RTSEVT] %s(%s): syscall_rc=%d, opTime=%llu, target=%s, old_target=%s, proc_img_path=%s",
                 row.name, how, rc, op, Text(r->target_path), Text(r->alt_target_path),
                 Text(r->process_image_path));
        break;
      case DumpRow::kChown:
        // attr_u32[1] and attr_u32[2] are printed as the owner and group given to the call, beside
        // the file's own uid and gid.
        ZORB_LOG(7,
                 "[RTSEVT] %s(%s): syscall_rc=%d, opTime=%llu, uid=%u, gid=%u, syscall_uid=%u, syscall_gid=%u, "
                 "target=%s, proc_img_path=%s",
                 row.name, how, rc, op, r->uid, r->gid, r->attr_u32[1], r->attr_u32[2], Text(r->target_path),
                 Text(r->process_image_path));
        break;
      case DumpRow::kChmod:
        // attr_u32[3] is the mode given to the call; r->mode is the file's mode.
        ZORB_LOG(7, "[RTSEVT] %s(%s): syscall_rc=%d, file_mode=0x%o, syscall_mode=0x%o, target=%s, proc_img_path=%s",
                 row.name, how, rc, r->mode, r->attr_u32[3], Text(r->target_path), Text(r->process_image_path));
        break;
    }
    // At most one row is printed per call.
    return;
  }
}

// Each stub below logs its own name through __func__ and answers 0.
int woxa_rtscan_hook_unlink(woxa_scan_priv*) {
  Unexpected(__func__);
  return 0;
}
int woxa_rtscan_hook_reopen(woxa_scan_priv*, int) {
  Unexpected(__func__);
  return 0;
}
int woxa_rtscan_hook_getattr(woxa_scan_priv*, struct stat*) {
  Unexpected(__func__);
  return 0;
}
int woxa_rtscan_hook_truncate(woxa_scan_priv*, int64_t) {
  Unexpected(__func__);
  return 0;
}
void woxa_rtscan_handle_crash(void*) { Unexpected(__func__); }
int woxa_rtscan_handle_async_scan(_zorb_event*) {
  Unexpected(__func__);
  return 0;
}
void woxa_rtscan_handle_set_kernel_exclusion(_zorb_event*) { Unexpected(__func__); }
// These handlers answer 0 without logging, unlike the stubs above.
int woxa_rtscan_handle_config(zorb_rtscan_config*) { return 0; }
int woxa_rtscan_handle_purge_cache() { return 0; }
int rtscan_handle_query_driver_status() { return 0; }
int woxa_rtscan_handle_global_config(_zorb_event*) { return 0; }
int woxa_rtscan_handle_vm_config(_zorb_event*) { return 0; }
int woxa_rtscan_handle_reg_file_events(_zorb_event*) { return 0; }
int woxa_rtscan_handle_disable_hook() { return 0; }
