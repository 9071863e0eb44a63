// Records of the scan control module (0x47d000). Every record starts with a
// pointer to its fixed type-name text; the *_check functions compare that
// pointer so a foreign or freed record is refused instead of used.
#pragma once

#include <glib.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "brenx.h"
#include "zorb_config_records.h"
#include "zorb_ids.h"
#include "zorb_scan_records.h"

#define SCTRL_MAX_OBJS 8
#define SCTRL_NO_INDEX 8
#define SCTRL_STATE_INIT 1
#define SCTRL_VM_ID_LEN 48
#define SCTRL_RT_SLOTS 168

// Log through the daemon's line with the module's tag.
#define SCAN_LOG(level, fmt, ...) ZORB_LOG(level, "[SCAN] " fmt, ##__VA_ARGS__)

struct _sctrl_manager;
struct _scanctrl_am_config_info;
struct scanctrl_am_engine_t;

// Cloud reputation plug-in (libzorb_nubra), bound by name at init.
typedef int (*scanctrl_purge_cache_fn)(void);
struct _nubra_init_option {
  scanctrl_purge_cache_fn purge_cache;
  int32_t try_update;
  int32_t ipresolve_mode;
};
struct nubra_module_ope {
  void* (*init)(_nubra_init_option* option);
  void (*fini)(void* ctx);
  void (*start)(void* ctx);
  void (*stop)(void* ctx);
  VS_NUBRA_HANDLE* (*get_handle)(void* ctx, int reserved);
  int (*set_config)(void* ctx, zorb_global_config* config);
  void (*freeback_query_fail)(void* ctx, int value);
};
typedef nubra_module_ope* (*get_nubra_operations_fn)(void);

// Engine manager: the parent handle holding one generation of patterns.
struct _am_eng_info {
  const char* tag;
  VSCTYPE parent;
  VSPatternLoadInfo load;
  GList* engines;  // scanctrl_am_engine_t*, newest first
  VS_NUBRA_HANDLE* nubra_handle;
};

// Engine object: a child handle of one profile.
struct scanctrl_am_engine_t {
  const char* tag;
  _scanctrl_am_config_info* info;  // one reference held
  VSCTYPE handle;
  uint32_t scan_mode;
};

// One scan object (one generation of engine state).
struct _sctrl_obj {
  uint32_t threads;  // events running on the object; 32 bits so it never wraps
  uint8_t shutdown;
  uint8_t state;
  // Out of the table, a newer object serving: the last event to leave frees it.
  uint8_t retired;
  _am_eng_info* engine_manager;
  _sctrl_manager* manager;
  int32_t nubra_enabled;
};

static_assert(sizeof(_sctrl_obj::threads) == 4, "a byte-wide count wraps above 255 scans");

// One distinct profile with its parsed lists.
struct _scanctrl_am_config_info {
  const char* tag;
  zorb_am_config* am_config;
  struct timeval created;
  struct timeval updated;
  std::atomic<int32_t> ref;
  scanctrl_am_engine_t* engine;
  const char** scan_dir_array;
  const char** exception_file_list;
  const char** exception_dir_list;
  const char** extlist_ProcessExclude;
  const char** extlist_ProcessBlock;
  const char** extlist_Process;
  const char** mime_typelist_ProcessExclude;
  const char** mime_typelist_ProcessBlock;
  const char** mime_typelist_Process;
  uint32_t extlist_match_flags;
};

struct _scanctrl_am_config_manager {
  const char* tag;
  GList* m_configlist;  // _scanctrl_am_config_info*, newest first
  std::atomic<int32_t> id_counter;
  _sctrl_manager* instance;
};

struct _scanctrl_vm {
  const char* tag;
  char id[SCTRL_VM_ID_LEN];
  int32_t conf_from_agent;
  _scanctrl_am_config_info* rts[SCTRL_RT_SLOTS];
  _scanctrl_am_config_info* ms;
  _scanctrl_am_config_info* ss;
};

struct _scanctrl_am_vm_manager {
  const char* tag;
  GList* m_vmlist;  // _scanctrl_vm*, newest first
};

struct _sctrl_manager {
  uint16_t nr_objs;
  uint16_t access_index;
  uint16_t working_objs;  // objects in the table
  _sctrl_obj* objs[SCTRL_MAX_OBJS];
  // Objects out of the table that events still run on. Counted, not slotted:
  // a scan held in a file system that never answers must not cost a slot
  // that a pattern update needs.
  uint32_t retired_objs;
  _scanctrl_am_config_manager* m_pconfig_manager;
  _scanctrl_am_vm_manager* m_pvm_manager;
  // The process's binding of the cloud plug-in, shared by every copy of
  // the module (sctrl_nubra_acquire); nubra_acquired while this copy holds it.
  void* nubra_lib;
  nubra_module_ope* nubra_ops;
  void* nubra_ctx;
  uint8_t nubra_acquired;
  int32_t nubra_enable;
  uint32_t max_file_scan_size_mb;
  int32_t conf_from_agent;
  uint8_t stopping;
};

// The profile kinds a lookup takes.
enum { SCTRL_PROFILE_REALTIME = 1, SCTRL_PROFILE_MANUAL = 2, SCTRL_PROFILE_SCHEDULED = 3 };
