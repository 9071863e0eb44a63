// The quarantine store: encrypted backups of detected files under
// "../guests/<machine id>/quarantined/" (one level above the working
// directory), their space accounting over all machines, the quarantine-full
// event, restore and delete on the agent's request, and the quarantine
// fields of the scan result.
//
// Files of one item share a stem: "<stem>.qtn" (the engine's encrypted
// backup), "<stem>.inf" (the original path with its NUL, host files only),
// "<stem>.meta" (never written here, removed with the item). The stem itself
// only reserves the name while one quarantine runs; the plain copy has no
// name (or, where the file system has no unnamed files, is the stem).
//
// Locking: qtn_info_lock guards the limits, qtn_info (with the space
// reservations), the items in restore and every change of the quarantine
// directories. It is never held across a call into a file system the store
// does not own: a quarantine holds it for its space check and reservation
// (one step) and its stem, lets it go while it reads the file through the
// plug-in, and takes it again for the backup and the usage update; a
// restore claims its item under it, lets it go while the file is written
// back, and takes it again to remove the item. Across processes a
// quarantine also holds its machine directory's flock shared, the sweep at
// start exclusive.
#pragma once

#include <stdint.h>
#include <time.h>

#include <mutex>
#include <string>

#include "scanctrl_records.h"
#include "zorb_event.h"

// ---- results -----------------------------------------------------------------
enum {
  QTN_ERR_NO_SPACE = -77,     // too large, negative size, or no quarantine space left
  QTN_ERR_NO_STEM = -95,      // stem or ".inf" not created
  QTN_ERR_REFUSED = -95,      // the file changed, has another name, or its removal was refused
  QTN_ERR_COPY = -96,         // copy through the I/O plug-in failed
  QTN_ERR_INF_WRITE = -97,    // ".inf" not written
  QTN_ERR_ENGINE = -72,       // the engine's backup failed with -1 to -3
  QTN_ERR_NO_DETECTION = -1,  // submission copy without a detection
  QTN_ERR_BAD_NAME = -22,     // restore id or delete path the store never made
  QTN_ERR_TARGET_EXISTS = -17,  // restore target name is taken (nothing is replaced)
  QTN_ERR_TARGET_UNSAFE = -13,  // restore target behind a link, "..", or a directory others may change
  QTN_ERR_ITEM_MISMATCH = -74,  // restore refused: the item's ".qtn" owner or ".inf" disagrees with its backup
  QTN_ERR_BUSY = -16,           // restore or delete refused: the item is being restored
  QTN_ERR_NO_ANSWER = -110,     // restore: the target's file system did not answer within the daemon's bound
  QTN_NOT_FOUND = 404,
};

// ---- module-wide state (guarded by qtn_info_lock) ------------------------------
struct quarantine_info {
  time_t last_update;
  int32_t status;   // 0 a full event may be sent, 1 one was sent, 2 one reset has passed since
  int64_t used_kb;  // usage over all machines
  // Space held by quarantines that copy their file with the lock let go;
  // a recount leaves it alone.
  int64_t reserved_kb;
};

extern std::mutex qtn_info_lock;
extern quarantine_info qtn_info;
extern int64_t max_quarantined_file_size_b;
extern int64_t max_quarantined_space_mb;
extern bool enable_auto_purge_quarantined_folder;
extern uint64_t dedup_cache_ttl;

// Payload of the quarantine-full event 0x13200a (freed with free).
struct zorb_qtn_full_t {
  char vm_id[48];
  uint32_t vm_flag;  // always 0
  uint32_t pad;
  int64_t used_kb;
  int64_t max_quarantined_space_mb;
  int64_t file_size;
};
static_assert(sizeof(zorb_qtn_full_t) == 80);
static_assert(__builtin_offsetof(zorb_qtn_full_t, used_kb) == 56);

class SctrlFileGuard;

// ---- the store -------------------------------------------------------------------
// Quarantines the file the plug-in reads (qtype 0) or copies it for
// submission (any other qtype, through the dedup cache). The backup is made
// from the bytes read through the plug-in, i.e. what was scanned. For qtype
// 0 the scanned file is removed through the plug-in once the ".qtn" (and
// ".inf") are durable. A submission copy is held to the file as scanned:
// to scanned (taken before the engine read it) when given, else to the
// file as this call finds it; a file that changed since, or a copy whose
// SHA-1 is not the dedup key's, is not submitted (QTN_ERR_REFUSED). Fills
// the result's quarantine fields. 0, or a QTN_ERR_* code, or a code passed
// through from the plug-in, the hash calculation, the helper thread or the
// engine. Never throws.
int quarantine_file(zorb_ioplugin* plugin, zorb_scan_result* result, int qtype,
                    const SctrlFileGuard* scanned = nullptr);
// Restores item qid of the host machine to the path recorded in its
// backup, owned by the owner and group recorded there. The item's side
// files must agree with the backup: a ".qtn" owned by another owner or
// group, or a ".inf" (when there is one) naming another path or unreadable,
// refuses the restore with QTN_ERR_ITEM_MISMATCH and a log line. The
// target's directories are walked without following links and must belong
// to root or that owner and be writable by no one else (unless sticky);
// the file is named only when complete and never replaces anything. 0, 404
// when the item does not exist, QTN_ERR_BAD_NAME for an id the store never
// made, QTN_ERR_BUSY while another restore of the item runs (the write-back
// runs without qtn_info_lock), QTN_ERR_NO_ANSWER when the write-back did not
// come back within the daemon's hung-call bound (the item stays; see
// WriteBackItem), ZORB_ODS_REFUSED_HELD (zorb_scan_records.h) when the
// daemon's given-up threads are at their cap (nothing started),
// QTN_ERR_TARGET_EXISTS when anything is at the target,
// QTN_ERR_TARGET_UNSAFE for such a directory (the item stays in all four),
// else the failing step's code.
int restore_file(const char* qid);
// Deletes the item whose stem path is "../guests/<machine id>/quarantined/<id>".
// 0, 404 when its ".qtn" does not exist, QTN_ERR_BAD_NAME for any other
// path, QTN_ERR_BUSY while the item is being restored, else the unlink
// result.
int delete_file(const char* stem_path);
// Recounts the usage over every machine's quarantine directory.
void quarantine_check_usage(void* unused);
// 1 becomes 2, 2 becomes 0, 0 stays.
void quarantine_reset_status(void);
// Takes the file size limit, the space limit and the auto-purge switch.
void quarantine_set_config(const zorb_global_config* config);
// Removes what quarantines cut short by a crash left in every machine's
// quarantine directory: stems, ".inf" files without their ".qtn", and the
// engine's temporary files; nothing else.
void quarantine_sweep_leftovers(void);
// Back to the defaults (100000 bytes, 10 MiB, no auto-purge, status 0), the
// sweep of leftovers, then the first usage count; run at module init.
void quarantine_init(void);
// The usage now, in kB.
int64_t quarantine_used_kb(void);

// ---- the result's quarantine fields ------------------------------------------------
// The context is the result's qtn_* fields. Clears them, then stores a copy
// of id, size and type; with a path, its realpath and that file's SHA-256.
// NULL result or id, or a negative size, changes nothing.
zorb_scan_result* quarantine_context_update(zorb_scan_result* context, const char* id, int64_t size,
                                            int32_t type, const char* qtn_path);
// Frees the context's texts and zeroes its fields.
void quarantine_context_clear(zorb_scan_result* context);
// SHA-256 of a regular file as 64 lower-case hex digits (malloc-ed, 65
// bytes), or NULL.
char* get_file_sha256(const char* path);

// ---- names (also the fuzz target's entry) ------------------------------------------
// A machine id that may name a directory: 1 to 47 of [A-Za-z0-9._-], first
// a letter or digit.
bool quarantine_valid_vm_id(const char* vm_id, size_t max_len);
// A quarantine id the store makes: 1 to 63 of [A-Za-z0-9_].
bool quarantine_valid_id(const char* id, size_t max_len);
// Splits a stem path "../guests/<vm>/quarantined/<id>" read over at most
// max_len bytes; false unless both parts are valid.
bool quarantine_parse_stem_path(const char* path, size_t max_len, std::string* vm_id, std::string* id);
// The restore target kept in a ".inf" file's bytes: the text up to its
// first NUL, at most 1023 bytes; empty when there is none.
std::string quarantine_inf_target(const char* bytes, size_t size);

// ---- events (handlers of the module's event table) ---------------------------------------
// Restore (0x47d009, payload the id text) and delete (0x47d011, payload the
// stem path text): the value of the integer answer, -1 without payload or
// machine registry. Payload texts are read over at most their payload size.
int32_t scanctrl_zorb_module_handle_quarantine_file_restore_event(_sctrl_manager* m, _zorb_event* event);
int32_t scanctrl_zorb_module_handle_quarantine_file_delete_event(_sctrl_manager* m, _zorb_event* event);

// Where this build's result record keeps what the store reads.
inline const char* qtn_result_file_sha1(const zorb_scan_result* r) { return r->sha1; }
inline const char* qtn_result_path_sha1(const zorb_scan_result* r) { return r->path_sha1; }
inline const char* qtn_result_local_path(const zorb_scan_result* r) { return r->text; }
inline int32_t qtn_result_brenx_detection_level(const zorb_scan_result* r) { return r->levels.brenx_detection_level; }
