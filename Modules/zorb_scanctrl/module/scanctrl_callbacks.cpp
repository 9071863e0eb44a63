// Engine callbacks: every scanned object's status, the detection that
// decides the file's actions, and the action the engine takes on members.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "scanctrl_scan.h"
#include "zorb_actions.h"
#include "zorb_work_stop.h"

// Indexed by malware type index: the code below uses 7 for Other, 10 for CVE Exploit, 11 for
// Heuristic File, 12 and 13 for the CDF_ and UDF_ list detections and 16 for the predictive
// setting.
const char* const zorb_scan_malware_type_table[17] = {
    "Joke",         "Trojan",      "Virus",          "Test_Virus",        "Spyware",     "Packer",
    "Generic",      "Other",       "Active Content", "Blocked File Type", "CVE Exploit", "Heuristic File",
    "CDF_",         "UDF_",        "Halcy",          "Halcy Adc",         "Predictive Detection"};
// Log label of each detection slot: entry s names slot s, so the order must follow the slot
// numbers.
const char* const zorb_scan_virus_detection_type_table[3] = {"UDF", "CDF", "GLOBAL"};

namespace {

// Macro detections that, with scan flag 0x4, are reported as active content instead of as
// infections.
const char* const kOfficeMacros[] = {"GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",
                                     "GenericMac7_XM",   "GenericMac8_P97M", "GenericMac8_W97M",
                                     "GenericMac8_X97M", "GenericMac_W97M",  "GenericMac_XM"};

// Statuses always counted as unscanable rather than as errors; the cloud failure -66 joins them
// only when the caller asks.
constexpr int kUnscanable[] = {-92, -91, -82, -74, -73, -65};
// FNV-1a 64-bit offset basis; ObjectKey multiplies in the matching prime.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ull;

// Why the engine left an object's content unscanned.
const char* UnscanableReason(int status) {
  switch (status) {
    case -92: return "encrypted archive member";
    case -91: return "archive deeper than the decompress layer limit";
    case -82: return "extract count limit reached";
    case -74: return "member above the extract size limit";
    case -73: return "member above the extract ratio limit";
    case -66: return "cloud reputation query failed";
    case -65: return "archive structure broken";
    default: return "not scanned";
  }
}

// The scan callback passes cloud_counts true and the error callback false, so a failed cloud query
// counts as a scan error only on the latter path.
bool IsUnscanable(int status, bool cloud_counts) {
  if (cloud_counts && status == -66) return true;
  for (int code : kUnscanable)
    if (status == code) return true;
  return false;
}

ScanUserData* Data(void* user_data) { return static_cast<ScanUserData*>(user_data); }

// Whether the engine should stop the file now: its task was stopped or
// cancelled, or the daemon or this module stops. Asked at each object and
// around each member's extraction, so a file of millions of objects or of
// members held in memory frees its thread within one object's work.
// A reload of the module makes it leave too, marked so the file is asked
// again of the new copy rather than counted failed.
bool Leave(ScanUserData* d) {
  // Sticky: once a file has left, every later call returns at once without reading the stop flags
  // again.
  if (d->left) return true;
  const bool stop = zorb_work_stop_asked() != 0 || __atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_RELAXED) != 0;
  // Neither a stop nor a reload: the scan continues.
  if (!stop && __atomic_load_n(&sctrl_reload_leave, __ATOMIC_RELAXED) == 0) return false;
  d->left = true;
  zorb_scan_result* r = d->result;
  // A reload alone marks the result instead of logging the scan as unfinished.
  if (!stop) {
    V(r).left_by_reload = 1;
    ZORB_LOG(5, "[SCAN/%X] scan of %s left for the module's reload: asked again of the new copy", V(r).scan_id,
             r->target_path ? r->target_path : "");
    return true;
  }
  ZORB_LOG(4, "[SCAN/%X] scan of %s left unfinished: its task was stopped or the daemon stops", V(r).scan_id,
           r->target_path ? r->target_path : "");
  return true;
}

// The object's name as detail text: one bracket pair per layer (or only the
// object's own with flag 0x40); empty for the scanned file itself.
std::string NestedName(const VSCallbackRecord* rec, uint32_t flags) {
  if (rec->layer <= 0) return std::string();
  std::string name(rec->file_name, strnlen(rec->file_name, sizeof rec->file_name));
  if (flags & 0x40) return "(" + name + ")";
  // Example: layer 2, layers[1] named a.zip and object b.txt give "(a.zip(b.txt))"; layers[0] is
  // never named, and the text is cut to 4095 characters.
  std::string out;
  const int outer = rec->layer < VS_MAX_LAYER ? rec->layer : VS_MAX_LAYER;
  for (int i = 1; i < outer; ++i) out += "(" + std::string(rec->layers[i].name, strnlen(rec->layers[i].name, VS_MAX_NAME));
  out += "(" + name + ")";
  for (int i = 1; i < outer; ++i) out += ")";
  if (out.size() >= 4096) out.resize(4095);
  return out;
}

// Identity of the object a record reports; the detection slots belong to one.
uint64_t ObjectKey(const VSCallbackRecord* rec) {
  // FNV-1a over the layer depth, every layer name from layer 0 with its terminating byte, and the
  // object's own name; the terminator keeps "ab"+"c" apart from "a"+"bc". Records of the same
  // object at the same path give the same key, which is what keeps its slots across records.
  uint64_t h = kFnvOffset;
  auto mix = [&h](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 0x100000001b3ull;
  };
  mix(&rec->layer, sizeof rec->layer);
  const int outer = rec->layer < VS_MAX_LAYER ? rec->layer : VS_MAX_LAYER;
  for (int i = 0; i < outer; ++i) mix(rec->layers[i].name, strnlen(rec->layers[i].name, VS_MAX_NAME) + 1);
  mix(rec->file_name, strnlen(rec->file_name, sizeof rec->file_name));
  return h | 1;  // never 0, which marks empty slots
}

// Frees the slot's strings and digest and zeroes its values, which clears filled; an empty slot
// only frees null pointers.
void ClearSlot(zorb_scan_result* r, int slot) {
  zorb_scan_result_group& g = r->groups[slot];
  for (char*& t : g.text) {
    free(t);
    t = nullptr;
  }
  free(g.digest);
  g.digest = nullptr;
  g.values = zorb_scan_slot_values{};
}

void ClearSlots(zorb_scan_result* r) {
  for (int s = 0; s < 3; ++s) ClearSlot(r, s);
}

bool Filled(zorb_scan_result* r, int slot) { return SlotValues(r, slot).filled != 0; }

void FillSlot(zorb_scan_result* r, int slot, const char* virus, const char* rule, const char* type_name,
              int a1, int a2, int type_index, int level, const char* sha1) {
  // Clearing first frees whatever an earlier detection of this object left in the slot.
  ClearSlot(r, slot);
  zorb_scan_result_group& g = r->groups[slot];
  g.text[0] = virus ? strdup(virus) : nullptr;
  g.text[1] = rule ? strdup(rule) : nullptr;
  g.text[2] = type_name ? strdup(type_name) : nullptr;
  // The digest field holds the hex SHA-1 text, not raw bytes.
  g.digest = sha1 ? reinterpret_cast<uint8_t*>(strdup(sha1)) : nullptr;
  zorb_scan_slot_values& v = SlotValues(r, slot);
  v.act_1st = static_cast<uint16_t>(a1);
  v.act_2nd = static_cast<uint16_t>(a2);
  v.type_index = type_index;
  v.level = level;
  v.filled = 1;
}

void SetDetectedSha1(zorb_scan_result* r, const char* sha1) {
  free(r->detected_sha1);
  r->detected_sha1 = sha1 ? strdup(sha1) : nullptr;
}

// Per-type actions of the profile.
void TypeActions(zorb_scan_result* r, int type, int* a1, int* a2) {
  *a1 = V(r).type_act_1st[type];
  *a2 = V(r).type_act_2nd[type];
}

// The first table entry whose whole text begins type_name wins, e.g. "Trojan.X" gives 1; -1 when
// none matches.
int MalwareTypeOf(const char* type_name) {
  for (int j = 0; j < 17; ++j)
    if (strncmp(type_name, zorb_scan_malware_type_table[j], strlen(zorb_scan_malware_type_table[j])) == 0) return j;
  return -1;
}

// A pattern detection into the GLOBAL slot.
void PatternDetection(zorb_scan_result* r, VSCTYPE handle, const VSVirusInfo* info, const VSDetection& d) {
  const char* vname = info->name;
  VSTypeRecord prop{};
  int p1 = SE_ACT_BYPASS, p2 = SE_ACT_BYPASS;
  char type_name[19] = {0};
  // On failure both engine actions stay bypass and the type name stays empty, so the type lookup
  // below finds no type.
  const int rc = VSGetVirusPropertyByName(handle, vname, VSPP_QUERY_MAJOR, &prop, sizeof prop);
  if (rc < 0) {
    ZORB_LOG(3, "[SCAN/%X] VSGetVirusPropertyByName(%s) failed: %d", V(r).scan_id, vname, rc);
  } else {
    p1 = prop.action1;
    p2 = prop.action2;
    memcpy(type_name, prop.name, sizeof prop.name);
  }
  const int level = info->level;
  int type = 7, a1 = SE_ACT_BYPASS, a2 = SE_ACT_BYPASS;
  // With active actions off, the profile's per-type actions apply and an unknown type counts as
  // Other (7). With them on, the engine's own actions apply and an unknown type gets 17, one past
  // the table; Generic (6) still takes the profile's actions when the profile defines them.
  auto by_type = [&]() {
    const int found = MalwareTypeOf(type_name);
    if (V(r).active_action_enable == 0) {
      if (found < 0) {
        SCAN_LOG(3, "Global pattern: error malware type = %d", 17);
        type = 7;
      } else {
        type = found;
      }
      TypeActions(r, type, &a1, &a2);
    } else {
      SCAN_LOG(7, "Global pattern: set active action!");
      type = found < 0 ? 17 : found;
      a1 = p1;
      a2 = p2;
      if (type == 6 && V(r).type_act_1st[6] != SE_ACT_UNDEFINED) TypeActions(r, 6, &a1, &a2);
    }
  };
  // Levels 0 and below go by malware type; 1 is treated as a CVE exploit with the first per-level
  // actions; 2 to 4 as heuristic with per-level entry level-1, e.g. level 3 uses index 2.
  if (level == 0) {
    by_type();
  } else if (level == 1) {
    type = 10;
    a1 = V(r).level_act_1st[0];
    a2 = V(r).level_act_2nd[0];
  } else if (level >= 2 && level <= 4) {
    type = 11;
    a1 = V(r).level_act_1st[level - 1];
    a2 = V(r).level_act_2nd[level - 1];
  } else if (level < 0) {
    by_type();
    if (V(r).active_action_enable == 0 && MalwareTypeOf(type_name) < 0) type = 7;
  } else {
    // Levels above 4 have no per-level actions: the "Other" ones apply.
    type = 7;
    TypeActions(r, 7, &a1, &a2);
  }
  // Names beginning VSX_ follow the predictive setting: bypass or quarantine there sets both
  // actions to it, and any other value quarantines only a Trojan type (1) and passes the rest.
  // Tolvix bit 0x2 then passes everything.
  if (strncmp(vname, "VSX_", 4) == 0) {
    const uint8_t predictive = V(r).type_act_1st[16];
    if (predictive == SE_ACT_BYPASS)
      a1 = a2 = SE_ACT_BYPASS;
    else if (predictive == SE_ACT_QUARANTINE)
      a1 = a2 = SE_ACT_QUARANTINE;
    else
      a1 = a2 = (type == 1 ? SE_ACT_QUARANTINE : SE_ACT_BYPASS);
    if (g_tolvix_scan_config & 0x2) {
      ZORB_LOG(5, "[SCAN/%X] tolvix assessment mode enabled. Change action to pass", V(r).scan_id);
      a1 = a2 = SE_ACT_BYPASS;
    }
  }
  // Pattern detections carry no SHA-1.
  FillSlot(r, SLOT_GLOBAL, vname, d.rule_name, type_name, a1, a2, type, level, nullptr);
}

void ListDetection(zorb_scan_result* r, const VSDetection& d, const char* vname) {
  const bool cdf = d.source == VS_SOURCE_CDF;
  char sha1[41];
  // Each snprintf writes two uppercase hex digits and a terminator that the next pair overwrites,
  // so 20 bytes give 40 digits plus one terminator in 41 bytes.
  for (int i = 0; i < 20; ++i) snprintf(sha1 + 2 * i, 3, "%02X", d.sha1[i]);
  const uint8_t overwrite = cdf ? V(r).overwrite_cdf_act : V(r).overwrite_udf_act;
  // A profile override replaces the list's own first action unless it is SE_ACT_UNDEFINED; the
  // second action is always bypass and the level -1.
  const int a1 = overwrite != SE_ACT_UNDEFINED ? overwrite : d.default_action;
  char rule[65] = {0};
  memcpy(rule, d.rule_name, sizeof d.rule_name);
  FillSlot(r, cdf ? SLOT_CDF : SLOT_UDF, vname, rule, cdf ? "CDF_DETECTION" : "UDF_DETECTION", a1, SE_ACT_BYPASS,
           cdf ? 12 : 13, -1, sha1);
}

void LogSlots(zorb_scan_result* r) {
  if (!ZORB_LOG_ENABLED(7)) return;
  for (int s = 0; s < 3; ++s) {
    if (!Filled(r, s)) {
      SCAN_LOG(7, "%s detection event: no matched", zorb_scan_virus_detection_type_table[s]);
      continue;
    }
    const zorb_scan_result_group& g = r->groups[s];
    const zorb_scan_slot_values& v = SlotValues(r, s);
    SCAN_LOG(7, "%s detection event: virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d detectedSHA1=%s target=%s",
             zorb_scan_virus_detection_type_table[s], g.text[0] ? g.text[0] : "", g.text[1] ? g.text[1] : "",
             g.text[2] ? g.text[2] : "", v.type_index, v.act_1st, v.act_2nd, v.level,
             g.digest ? reinterpret_cast<const char*>(g.digest) : "", r->target_path ? r->target_path : "");
  }
}

// Picks the deciding slot; -1 when none is filled.
int sctrl_determine_final_action(zorb_scan_result* r) {
  // Priority is UDF, then GLOBAL, then CDF, except that a GLOBAL match whose first action is
  // bypass yields to a filled CDF slot. Example: GLOBAL bypass with CDF quarantine decides by CDF,
  // so the file is quarantined.
  int slot = -1;
  if (Filled(r, SLOT_UDF)) {
    slot = SLOT_UDF;
  } else if (Filled(r, SLOT_GLOBAL)) {
    slot = SLOT_GLOBAL;
    if (SlotValues(r, SLOT_GLOBAL).act_1st == SE_ACT_BYPASS && Filled(r, SLOT_CDF)) slot = SLOT_CDF;
  } else if (Filled(r, SLOT_CDF)) {
    slot = SLOT_CDF;
  }
  if (slot < 0) return -1;
  // Only list slots carry a SHA-1; a GLOBAL decision leaves detected_sha1 as it was.
  if (slot != SLOT_GLOBAL) SetDetectedSha1(r, reinterpret_cast<const char*>(r->groups[slot].digest));
  const zorb_scan_slot_values& v = SlotValues(r, slot);
  // The slot's actions become the file's actions and its level the brenx level; list slots carry
  // -1 there.
  V(r).act_1st = static_cast<uint8_t>(v.act_1st);
  V(r).act_2nd = static_cast<uint8_t>(v.act_2nd);
  L(r).brenx_detection_level = v.level;
  return slot;
}

void RecordObjectError(zorb_scan_result* r, const VSCallbackRecord* rec, int status) {
  // Only members, and only with flag 0x10, get a per-object error entry; error_code always takes
  // the latest status.
  if (rec->layer > 0 && (V(r).scan_flags & 0x10)) sctrl_scan_add_error_info(r, NestedName(rec, V(r).scan_flags).c_str(), status);
  V(r).error_code = status;
}

// Reached when the engine already set an action for an object; the status is counted as
// unscanable, without the cloud case, or as a scan error, and scanning goes on.
int sctrl_scan_error_callback(zorb_scan_result* r, VSCallbackRecord* rec) {
  RecordObjectError(r, rec, rec->status);
  if (IsUnscanable(rec->status, false)) {
    SCAN_LOG(5, "scan error(unscanable). file: %s (%s) (%d)", r->target_path ? r->target_path : "",
             NestedName(rec, V(r).scan_flags).c_str(), rec->status);
    V(r).nr_unscanable++;
  } else {
    V(r).nr_scan_error++;
  }
  return 0;
}

// The engine's action on an archive member for the decided actions.
void ChooseMemberAction(zorb_scan_result* r, int layer, int* action) {
  V(r).nr_virus_in_compressed_file++;
  int chosen = VS_ACTION_NONE;
  const uint8_t a1 = V(r).act_1st, a2 = V(r).act_2nd;
  // A member cleaned or deleted would be written back into the file.
  if (T(r).nr_action_error != 0 || sctrl_scan_given_up(r, "a member's action")) {
    // Once any member action has failed or sctrl_scan_given_up reports true, members pass
    // untouched.
    chosen = VS_ACTION_PASS;
  } else if (a1 == SE_ACT_QUARANTINE) {
    // A member cannot be quarantined alone: its second action, when it is
    // one the engine carries out, else the whole file's quarantine.
    if (a2 == SE_ACT_CLEAN)
      chosen = VS_ACTION_CLEAN;
    else if (a2 == SE_ACT_DELETE)
      chosen = VS_ACTION_DELETE;
    else
      V(r).nr_action_quarantine++;
  } else if (a1 == SE_ACT_CLEAN) {
    chosen = VS_ACTION_CLEAN;
  } else if (a1 == SE_ACT_DELETE || a2 == SE_ACT_DELETE) {
    // A delete as either action deletes the member, e.g. first action bypass with second action
    // delete.
    chosen = VS_ACTION_DELETE;
  } else if (a1 == SE_ACT_DENY) {
    V(r).nr_action_deny++;
  }
  // The engine's proposed action stays as it was when nothing was chosen, as for deny or a
  // quarantine counted on the file.
  if (action && chosen != VS_ACTION_NONE) *action = chosen;
  SCAN_LOG(7, "compressed layer= %d, nr_action_error(%d) action=%d", layer, T(r).nr_action_error, chosen);
}

int sctrl_scan_callback(zorb_scan_result* r, VSCTYPE handle, VSCallbackRecord* rec, int* action) {
  // Keeps the deepest layer seen in the scan.
  if (static_cast<uint32_t>(rec->layer) > V(r).max_compressed_layer) V(r).max_compressed_layer = rec->layer;
  const uint32_t flags = V(r).scan_flags;
  // Slots describe one object: a new object starts without them.
  const uint64_t key = ObjectKey(rec);
  if (V(r).slot_object != key) {
    ClearSlots(r);
    V(r).slot_object = key;
  }
  if (rec->status < 0) {
    RecordObjectError(r, rec, rec->status);
    // A skipped object is no error to the engine: scanning continues with 0.
    if (IsUnscanable(rec->status, true)) {
      // Content the engine skipped never passes unseen: the first skip of a
      // scan is logged with the file and the reason.
      if (V(r).nr_unscanable++ == 0)
        ZORB_LOG(4, "[SCAN/%X] content not scanned (%d, %s): %s %s", V(r).scan_id, rec->status,
                 UnscanableReason(rec->status), r->target_path ? r->target_path : "", NestedName(rec, flags).c_str());
      return 0;
    }
    V(r).nr_error++;
    ZORB_LOG(3, "[SCAN/%X] scan error %d: %s %s", V(r).scan_id, rec->status, r->target_path ? r->target_path : "",
             NestedName(rec, flags).c_str());
    // Other engine errors are counted and answered with 14.
    return 14;
  }
  if (rec->status == 0) {
    // A clean status still decides actions when list slots of this same object were filled by an
    // earlier record, since slots survive until the key changes; otherwise the object counts
    // clean.
    if (!Filled(r, SLOT_UDF) && !Filled(r, SLOT_CDF)) {
      V(r).nr_clean++;
      return 0;
    }
  } else if (rec->virus != nullptr) {
    const VSVirusInfo* info = rec->virus;
    // With flag 0x4, a listed macro name is reported as active content and ends the record before
    // any slot is filled.
    if (flags & 0x4) {
      for (const char* macro : kOfficeMacros) {
        if (strcasecmp(info->name, macro) != 0) continue;
        sctrl_scan_add_virus_info(r, NestedName(rec, flags).c_str(), info->name, ZORB_SCAN_OUTCOME_ACTIVE_CONTENT, 8);
        V(r).virus_found = ZORB_SCAN_OUTCOME_ACTIVE_CONTENT;
        return 0;
      }
    }
    // A new detection record replaces the object's slots rather than adding to them.
    ClearSlots(r);
    // Detection lists are read only from records above version 27, capped at VS_MAX_DETECTIONS,
    // skipping invalid entries.
    if (info->version > 27) {
      const int count = info->count < VS_MAX_DETECTIONS ? info->count : VS_MAX_DETECTIONS;
      for (int i = 0; i < count; ++i) {
        const VSDetection& d = info->detections[i];
        if (!d.valid) continue;
        if (d.source == VS_SOURCE_CDF || d.source == VS_SOURCE_UDF)
          ListDetection(r, d, info->name);
        else if (d.source == VS_SOURCE_PATTERN)
          PatternDetection(r, handle, info, d);
      }
    }
    LogSlots(r);
  }
  const int slot = sctrl_determine_final_action(r);
  // A record with no usable detection is logged and counted clean.
  if (slot < 0) {
    SCAN_LOG(6, "No virus detection event found for judging final action! Target=%s",
             r->target_path ? r->target_path : "");
    V(r).nr_clean++;
    return 0;
  }
  const zorb_scan_result_group& g = r->groups[slot];
  // The rule name is reported when present, else the virus name, else empty text.
  const char* name = (g.text[1] && g.text[1][0]) ? g.text[1] : (g.text[0] ? g.text[0] : "");
  if (strncmp(name, "PACP_", 5) == 0) V(r).nr_pacp++;
  if (strcmp(name, "PACP_CORRUPTPE.STD") == 0) V(r).corrupted_pe = 1;
  sctrl_scan_add_virus_info(r, NestedName(rec, flags).c_str(), name, ZORB_SCAN_OUTCOME_INFECTED,
                            SlotValues(r, slot).type_index);
  V(r).nr_virus++;
  V(r).detection_recorded = 1;
  SetDetectedSha1(r, nullptr);
  // The member action uses the decided actions as they stand here, before the prevention check
  // below.
  if (rec->layer >= 1) ChooseMemberAction(r, rec->layer, action);
  const int level = L(r).brenx_detection_level;
  const int rule_level = L(r).rule_detection_level;
  const int prevention = L(r).prevention_level;
  // A brenx level above the prevention level passes the file when no rule level is set; e.g. level
  // 3, prevention 2 and rule 0 give bypass. With brenx level 0, the rule level is compared
  // instead.
  if (level != 0 && rule_level == 0 && prevention < level) {
    SCAN_LOG(5, "prevention_level(%d) < brenx_detection_level(%d), bypass", prevention, level);
    V(r).act_1st = V(r).act_2nd = SE_ACT_BYPASS;
  } else if (level == 0 && prevention < rule_level) {
    SCAN_LOG(5, "prevention_level(%d) < rule_detection_level(%d), bypass", prevention, rule_level);
    V(r).act_1st = V(r).act_2nd = SE_ACT_BYPASS;
  }
  ZORB_LOG(5, "[SCAN/%X] [Virus Found]: %s %s (%s) (%s) (brenx_detection_level=%d) (action: %d, %d)", V(r).scan_id,
           r->target_path ? r->target_path : "", NestedName(rec, flags).c_str(), name,
           g.text[2] ? g.text[2] : "", level, V(r).act_1st, V(r).act_2nd);
  return 0;
}

int sctrl_action_callback(zorb_scan_result* r, VSCallbackRecord* rec, int* action) {
  const int status = rec->status;
  // The scanned file's own action: its status is kept, and a failure counts as an action error and
  // passes.
  if (rec->layer == 0) {
    V(r).top_action_status = status;
    if (status != 0) {
      T(r).nr_action_error++;
      if (action) *action = VS_ACTION_PASS;
    }
    return 0;
  }
  const int done = action ? *action : VS_ACTION_NONE;
  // Kind 2 marks a first-action result; the second action records kind 3.
  sctrl_scan_set_action_result(r, 2, done, status);
  // After any failure, all later members pass untouched.
  if (T(r).nr_action_error != 0) {
    if (action) *action = VS_ACTION_PASS;
    return 0;
  }
  if (status == 0) {
    if (done == VS_ACTION_CLEAN || done == VS_ACTION_DELETE) V(r).nr_virus_handled++;
    return 0;
  }
  const uint8_t a1 = V(r).act_1st, a2 = V(r).act_2nd;
  // A failed member action falls back to the second action; a bypass or deny there means pass.
  if (a2 == SE_ACT_BYPASS || a2 == SE_ACT_DENY) {
    if (a2 == SE_ACT_DENY) V(r).nr_action_deny++;
    if (action) *action = VS_ACTION_PASS;
    return 0;
  }
  // Clean failed with quarantine as the second action: the scan stops so the whole file is
  // quarantined, and the counted error keeps later members from being changed.
  if (a1 == SE_ACT_CLEAN && a2 == SE_ACT_QUARANTINE) {
    SCAN_LOG(4, "Clean compressed file failed (%d) and break TOLVI scanning to take 2nd action to quarantine master file!",
             status);
    T(r).nr_action_error++;
    if (action) *action = VS_ACTION_PASS;
    return VS_RC_STOP_SCAN;
  }
  // A failed delete, or actions with no delete in them, end member handling with an error;
  // otherwise the engine is asked to delete the member instead, returning 1.
  if (done == VS_ACTION_DELETE || (a1 != SE_ACT_DELETE && a2 != SE_ACT_DELETE)) {
    T(r).nr_action_error = 1;
    if (action) *action = VS_ACTION_PASS;
    return 0;
  }
  if (action) *action = VS_ACTION_DELETE;
  return 1;
}

// Second-action outcome: failures are only counted, as no further fallback exists; a successful
// clean or delete counts the member handled.
int sctrl_action2_callback(zorb_scan_result* r, VSCallbackRecord* rec, int* action) {
  const int status = rec->status;
  if (rec->layer == 0) {
    if (status != 0) {
      T(r).nr_action_error++;
      if (action) *action = VS_ACTION_PASS;
    }
    return 0;
  }
  const int done = action ? *action : VS_ACTION_NONE;
  sctrl_scan_set_action_result(r, 3, done, status);
  if (status != 0)
    T(r).nr_action_error++;
  else if (done == VS_ACTION_CLEAN || done == VS_ACTION_DELETE)
    V(r).nr_virus_handled++;
  return 0;
}

// Whether the detection just recorded (nr_virus was `before`) lies in the
// scanned file's own bytes, outside the members of the archive it is,
// while members were detected too, and its actions act on the file. A
// member action carried out first would leave the file rewritten under its
// name, and the file's own detection would stay in it: the scan stops
// before anything is written back, and the file takes the actions whole.
bool WholeFileTakesOver(zorb_scan_result* r, const VSCallbackRecord* rec, uint32_t before) {
  if (rec->layer != 0 || V(r).nr_virus == before || V(r).nr_virus_in_compressed_file == 0) return false;
  const uint8_t a1 = V(r).act_1st;
  return a1 == SE_ACT_QUARANTINE || a1 == SE_ACT_CLEAN || a1 == SE_ACT_DELETE;
}

}  // namespace

int sctrl_process_file(void* user_data, VSCallbackRecord* rec, int time, int* action) {
  if (rec == nullptr) {
    SCAN_LOG(3, "%s: pfcb NULL", __func__);
    return 0;
  }
  // user_data falls back to the record's own pointer.
  ScanUserData* d = Data(user_data ? user_data : rec->user_data);
  zorb_scan_result* r = d ? d->result : nullptr;
  if (r == nullptr) {
    SCAN_LOG(3, "%s: sresult NULL", __func__);
    return 0;
  }
  // A ZIP CRC error counts as no error, and the engine's proposed action is dropped.
  if (rec->status == VS_RC_ZIP_CRC) {
    SCAN_LOG(5, "ZIP CRC error encountered. Changing status to VS_RC_NO_ERROR and setting action to -1");
    rec->status = 0;
    if (action) *action = VS_ACTION_NONE;
  }
  switch (time) {
    case VS_TIME_SCANNED: {
      // The stop check comes first, so a stopped task never records another object.
      if (Leave(d)) return VS_RC_STOP_SCAN;
      // An action the engine already chose marks an error record.
      if (action != nullptr && *action != VS_ACTION_NONE) return sctrl_scan_error_callback(r, rec);
      // The snapshot lets WholeFileTakesOver see whether this very record added a detection.
      const uint32_t before = V(r).nr_virus;
      const int rc = sctrl_scan_callback(r, d->handle, rec, action);
      if (rc == 0 && WholeFileTakesOver(r, rec, before)) {
        d->whole_file = true;
        ZORB_LOG(5, "[SCAN/%X] detection outside the members of %s: the whole file takes the actions (%d,%d)",
                 V(r).scan_id, r->target_path ? r->target_path : "", V(r).act_1st, V(r).act_2nd);
        return VS_RC_STOP_SCAN;
      }
      return rc;
    }
    case VS_TIME_ACTION1_DONE:
      return sctrl_action_callback(r, rec, action);
    case VS_TIME_ACTION2_DONE:
      return sctrl_action2_callback(r, rec, action);
    default:
      SCAN_LOG(3, "%s time:%d", __func__, time);
      return 0;
  }
}

int sctrl_pre_exact_arch(void* user_data, const char* path, const char* arch_name, void*) {
  SCAN_LOG(7, "%s(%s, %s)", __func__, path ? path : "", arch_name ? arch_name : "");
  ScanUserData* d = Data(user_data);
  // Asked before each archive member's extraction; stops the scan once Leave says so.
  return d != nullptr && d->result != nullptr && Leave(d) ? VS_RC_STOP_SCAN : 0;
}

int sctrl_post_exact_arch(VSCTYPE handle, VSResource* res, void* context) {
  auto* d = static_cast<ScanUserData*>(context);
  if (d == nullptr || d->result == nullptr || res == nullptr) return 0;
  if (Leave(d)) return VS_RC_STOP_SCAN;
  zorb_scan_result* r = d->result;
  // Object details are collected only with scan flag 0x1.
  if (!(V(r).scan_flags & 0x1)) return 0;
  VSDataType dt{-1, -1};
  int32_t type = -1, subtype = -1;
  // The type comes from the resource, else from the engine's own detection by content; both stay
  // -1 when neither answers.
  if (VSGetResourceDataType(res, &dt) == 0) {
    type = dt.type;
    subtype = dt.subtype;
  } else if (VSDataTypeFD(handle, res, &dt) == 0) {
    type = dt.type;
    subtype = dt.subtype;
  }
  char name[VS_MAX_NAME] = {0};
  VSGetResourceName(res, name, sizeof name);
  char ext[32] = {0};
  // The extension is the text after the last dot, up to 31 characters; empty when the name has no
  // dot.
  if (const char* dot = strrchr(name, '.')) g_strlcpy(ext, dot + 1, sizeof ext);
  // Type 5 is kept only for names ending in com, case aside; any other name is recorded with type
  // -1 and subtype 11.
  if (type == 5 && g_ascii_strcasecmp(ext, "com") != 0) {
    type = -1;
    subtype = 11;
  }
  uint32_t mismatch = 0;
  sctrl_scan_add_object_info(r, name, ext, type, subtype, &mismatch);
  return 0;
}

int sctrl_process_ole_embed(void* user_data, VSOleRecord* ole, void*) {
  ScanUserData* d = Data(user_data);
  if (d == nullptr || d->result == nullptr || ole == nullptr) return 0;
  zorb_scan_result* r = d->result;
  const size_t n = strnlen(ole->name, sizeof ole->name);
  // With flag 0x8, an embedded OLE object whose name ends in .js, case aside, is reported as
  // active content.
  if ((V(r).scan_flags & 0x8) && n >= 3 && g_ascii_strcasecmp(ole->name + n - 3, ".js") == 0) {
    V(r).virus_found = ZORB_SCAN_OUTCOME_ACTIVE_CONTENT;
    sctrl_scan_add_virus_info(r, nullptr, "OVK_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", ZORB_SCAN_OUTCOME_ACTIVE_CONTENT, 8);
  } else {
    SCAN_LOG(7, "OLE embedded object %.*s", static_cast<int>(n), ole->name);
  }
  return 0;
}

int sctrl_adv_file_info_callback(void* user_data, VSAdvFileInfo* chain, void*) {
  ScanUserData* d = Data(user_data);
  zorb_scan_result* r = d ? d->result : nullptr;
  int guard = 0;
  // The walk stops after 4096 entries, so it ends even on a chain that loops back.
  for (VSAdvFileInfo* a = chain; a != nullptr && guard < 4096; a = a->next, ++guard) {
    if (a->id > 25) continue;
    switch (a->id) {
      case 1: case 6: case 7: case 8: case 9: case 14: case 22:
        SCAN_LOG(7, "AFI ID=%u", a->id);
        break;
      case 25:
        // ID 25 with its flag set, for a file of type 1 subtype 6 with no error yet, is recorded
        // as status -92, the encrypted-member reason, and counted unscanable once, since
        // error_code is then no longer 0.
        if (r && a->flag && V(r).dt_type == 1 && V(r).dt_subtype == 6 && V(r).error_code == 0) {
          V(r).error_code = -92;
          V(r).nr_unscanable++;
        }
        break;
      default:
        SCAN_LOG(5, "Unexpected AFI ID=%d", a->id);
    }
  }
  return 0;
}
