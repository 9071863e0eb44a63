// Short accessors of the scan result's named blocks, used throughout this
// module. The members themselves are named in zorb_scan_records.h; the ones
// the command handler reads are pinned there to their offsets.
#pragma once

#include "zorb_scan_records.h"

enum { SLOT_UDF = 0, SLOT_CDF = 1, SLOT_GLOBAL = 2 };  // zorb_scan_result::groups

inline zorb_scan_verdict& V(zorb_scan_result* r) { return r->verdict; }
inline zorb_scan_process& P(zorb_scan_result* r) { return r->process; }
inline zorb_scan_levels& L(zorb_scan_result* r) { return r->levels; }
inline zorb_scan_hash_settings& H(zorb_scan_result* r) { return r->hash_settings; }
inline zorb_scan_error_counts& T(zorb_scan_result* r) { return r->error_counts; }
inline zorb_scan_slot_values& SlotValues(zorb_scan_result* r, int slot) { return r->groups[slot].values; }

// Other members by meaning: the item list is the object information {text1
// name, value1 data type (low 32) and subtype (high 32), text2 MIME type,
// text3 extension, value2 mismatch}; the note list is the error information
// {text detail, value code}; a virus node's reserved72 is its kind and its
// compressed_path the detail text.
