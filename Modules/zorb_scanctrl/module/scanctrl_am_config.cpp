// Profile configuration manager: one reference-counted info per distinct
// profile, with its comma lists split once.
#include <cstring>
#include <string>
#include <vector>

#include "scanctrl_internal.h"
#include "scanctrl_scan.h"
#include "zorb_list_split.h"

namespace {

// The check functions compare a tag's address, not its text, so only objects stamped by the
// constructors below pass; each delete clears the tag before freeing.
const char kManagerTag[] = "scanctrl_am_config_manager_t";
const char kInfoTag[] = "scanctrl_am_config_info_t";

// Returns null for a null manager or an out-of-range access index, so callers can skip the scan
// object's engine work instead of indexing past objs.
_sctrl_obj* AccessObject(_sctrl_manager* m) {
  if (m == nullptr || m->access_index >= SCTRL_MAX_OBJS) return nullptr;
  return m->objs[m->access_index];
}

}  // namespace

// A list is split (the shared list rule, zorb_list_split.h) into one
// block: the pointer array, then the entries' bytes, so g_free of the array
// frees it all and nothing outlives the profile.
const char** am_config_strsplit(const char* text, bool allow_blank) {
  // An empty result covers both a null text and a list with nothing kept; the info then holds a
  // null array, which g_free accepts on delete.
  const std::vector<std::string> kept = ZorbSplitList(text, allow_blank, "[SCAN]");
  if (kept.empty()) return nullptr;
  // Worked size on a 64-bit build for the entries "a" and "bc": three pointers (the last is the
  // null terminator) are 24 bytes, plus 2 and 3 bytes of text, 29 in all.
  size_t bytes = (kept.size() + 1) * sizeof(const char*);
  for (const std::string& entry : kept) bytes += entry.size() + 1;
  // Zeroed allocation leaves array[kept.size()] null, which is the terminator readers stop at.
  auto** array = static_cast<const char**>(g_malloc0(bytes));
  // Entry bytes start right after the pointer slots, terminator slot included.
  char* at = reinterpret_cast<char*>(array + kept.size() + 1);
  for (size_t i = 0; i < kept.size(); ++i) {
    memcpy(at, kept[i].c_str(), kept[i].size() + 1);
    array[i] = at;
    at += kept[i].size() + 1;
  }
  return array;
}

const char* scanctrl_am_config_manager_check(const _scanctrl_am_config_manager* manager) {
  // Returns the tag itself so callers can test the result against null.
  return (manager != nullptr && manager->tag == kManagerTag) ? manager->tag : nullptr;
}

const char* am_config_info_check(const _scanctrl_am_config_info* info) {
  return (info != nullptr && info->tag == kInfoTag) ? info->tag : nullptr;
}

_scanctrl_am_config_manager* scanctrl_am_config_manager_new(void) {
  auto* manager = new (std::nothrow) _scanctrl_am_config_manager{};
  if (manager != nullptr) manager->tag = kManagerTag;
  return manager;
}

void scanctrl_am_config_manager_delete(_scanctrl_am_config_manager* manager) {
  // A null, never-stamped or already-deleted manager is logged and left alone.
  if (scanctrl_am_config_manager_check(manager) == nullptr) {
    SCAN_LOG(3, "scanctrl_am_config_manager_check() failed.");
    return;
  }
  for (GList* l = manager->m_configlist; l != nullptr; l = l->next) {
    // Engines belong to the engine managers of the scan objects, which are
    // ended before this list: only the infos are freed here.
    am_config_info_delete(static_cast<_scanctrl_am_config_info*>(l->data));
  }
  g_list_free(manager->m_configlist);
  // Cleared so a later check of this object fails instead of passing.
  manager->tag = nullptr;
  delete manager;
}

int32_t zorb_am_config_get_new_id(_scanctrl_am_config_manager* manager) {
  if (manager == nullptr) {
    SCAN_LOG(3, "SCTRL object has NOT been initialized.");
    return -1;
  }
  // Pre-increment: the first id handed out is 1, and -1 is reserved for a null manager. No tag
  // check is made here.
  return ++manager->id_counter;
}

// Takes ownership of owned only when it returns an info; on failure the caller still owns the
// config and must free it, as scanctrl_am_config_add does.
_scanctrl_am_config_info* am_config_info_new(zorb_am_config* owned) {
  auto* info = new (std::nothrow) _scanctrl_am_config_info{};
  if (info == nullptr || owned == nullptr) {
    SCAN_LOG(3, "pconfig_info_new() failed");
    delete info;
    return nullptr;
  }
  info->tag = kInfoTag;
  info->am_config = owned;
  SctrlHashLogConfig(owned);
  gettimeofday(&info->created, nullptr);
  // created and updated start equal.
  info->updated = info->created;
  // One blank-entry rule from the profile applies to every list split below.
  const bool blank = owned->list_allow_blank_item != 0;
  info->scan_dir_array = am_config_strsplit(owned->scan_dir_list, blank);
  info->exception_file_list = am_config_strsplit(owned->exception_file_list, blank);
  info->exception_dir_list = am_config_strsplit(owned->exception_dir_list, blank);
  info->extlist_ProcessExclude = am_config_strsplit(owned->extlist_ProcessExclude, blank);
  info->extlist_ProcessBlock = am_config_strsplit(owned->extlist_ProcessBlock, blank);
  info->extlist_Process = am_config_strsplit(owned->extlist_Process, blank);
  info->mime_typelist_ProcessExclude = am_config_strsplit(owned->mime_typelist_ProcessExclude, blank);
  info->mime_typelist_ProcessBlock = am_config_strsplit(owned->mime_typelist_ProcessBlock, blank);
  info->mime_typelist_Process = am_config_strsplit(owned->mime_typelist_Process, blank);
  // The profile word after cpu_usage_level.
  info->extlist_match_flags = static_cast<uint32_t>(owned->engine_option);
  return info;
}

void am_config_info_delete(_scanctrl_am_config_info* info) {
  // A pointer that fails the check is ignored silently.
  if (am_config_info_check(info) == nullptr) return;
  const int32_t ref = info->ref.load();
  // An info still referenced is freed anyway; only the count is logged.
  if (ref > 0) SCAN_LOG(3, "pconfig_info_delete() but ref=%d", ref);
  // The info owns its config copy, so it is freed with the info.
  zorb_event_free_am_config(info->am_config);
  for (const char** array :
       {info->scan_dir_array, info->exception_file_list, info->exception_dir_list,
        info->extlist_ProcessExclude, info->extlist_ProcessBlock, info->extlist_Process,
        info->mime_typelist_ProcessExclude, info->mime_typelist_ProcessBlock,
        info->mime_typelist_Process})
    g_free(array);
  info->tag = nullptr;
  delete info;
}

int32_t am_config_info_ref_inc(_scanctrl_am_config_info* info) {
  // Both counters return the count after the change, and 0 for a null info, so a return of 0 does
  // not tell null apart from a count that reached zero.
  return info == nullptr ? 0 : info->ref.fetch_add(1) + 1;
}

int32_t am_config_info_ref_dec(_scanctrl_am_config_info* info) {
  return info == nullptr ? 0 : info->ref.fetch_sub(1) - 1;
}

_scanctrl_am_config_info* scanctrl_am_config_add(_scanctrl_am_config_manager* manager,
                                                 zorb_am_config* config) {
  if (scanctrl_am_config_manager_check(manager) == nullptr) {
    SCAN_LOG(3, "ERROR zorb_am_config_t_add(): pconfig_manager type error.\n");
    return nullptr;
  }
  if (config == nullptr) {
    SCAN_LOG(3, "zorb_am_config_t_add(): pconfig is NULL.");
    return nullptr;
  }
  // Equal profiles share one info: the existing one is returned with its reference count
  // unchanged, and no new engine is made.
  for (GList* l = manager->m_configlist; l != nullptr; l = l->next) {
    auto* info = static_cast<_scanctrl_am_config_info*>(l->data);
    if (zorb_am_config_t_equal(info->am_config, config)) {
      SCAN_LOG(5, "scanctrl_am_config_add() old: %u", g_list_length(manager->m_configlist));
      return info;
    }
  }
  // The info keeps its own deep copy, so the caller keeps ownership of config.
  zorb_am_config* copy = zorb_am_config_copy(config);
  if (copy == nullptr) {
    SCAN_LOG(3, "zorb_am_config_t_copy() ERROR.");
    return nullptr;
  }
  _scanctrl_am_config_info* info = am_config_info_new(copy);
  if (info == nullptr) {
    SCAN_LOG(3, "am_config_info_new() ERROR.");
    zorb_event_free_am_config(copy);
    return nullptr;
  }
  _sctrl_obj* obj = AccessObject(manager->instance);
  // An engine is made only when the manager's scan object exists; am_engine_new links it to the
  // info and takes one reference on it.
  if (obj != nullptr) am_engine_new(obj->engine_manager, info);
  // Prepended, so the newest profile is first in the list.
  manager->m_configlist = g_list_prepend(manager->m_configlist, info);
  SCAN_LOG(5, "scanctrl_am_config_add() new: %u", g_list_length(manager->m_configlist));
  return info;
}

void scanctrl_am_config_drop_unused(_sctrl_manager* m) {
  _scanctrl_am_config_manager* manager = m->m_pconfig_manager;
  _sctrl_obj* obj = AccessObject(m);
  // next is read before the link can be deleted, so the walk survives removing the current node.
  for (GList* l = manager->m_configlist; l != nullptr;) {
    GList* next = l->next;
    auto* info = static_cast<_scanctrl_am_config_info*>(l->data);
    const int32_t ref = info->ref.load();
    // The engine made for an info holds one reference, so a count of 1 means nothing but that
    // engine uses it; 0 or below is logged as unexpected but dropped the same way.
    if (ref < 2) {
      if (ref != 1) SCAN_LOG(3, "scanctrl_am_config_info_t(%p) ref = %d.", info, ref);
      SCAN_LOG(5, "delete am_config_info [%p]", info);
      if (info->engine != nullptr) {
        if (obj != nullptr) {
          SCAN_LOG(5, "do remove engine(%u) [%p]", g_list_length(obj->engine_manager->engines), info->engine);
          // Taken out of the engine manager's list first, so am_engine_manager_delete does not
          // reach an engine already deleted here.
          obj->engine_manager->engines = g_list_remove(obj->engine_manager->engines, info->engine);
          SCAN_LOG(5, "done remove engine(%u) [%p]", g_list_length(obj->engine_manager->engines), info->engine);
        }
        // The engine is deleted before its info because am_engine_delete lowers the info's
        // reference count.
        am_engine_delete(info->engine);
        info->engine = nullptr;
      }
      am_config_info_delete(info);
      manager->m_configlist = g_list_delete_link(manager->m_configlist, l);
    }
    l = next;
  }
}
