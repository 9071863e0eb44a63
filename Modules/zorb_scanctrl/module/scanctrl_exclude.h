// Exclusion decision for one file against one profile.
#pragma once

#include <string>

#include "scanctrl_records.h"

// What the decision needs of a scan result; filled from zorb_scan_result by
// file_in_exclude_table, or directly by callers and tests.
struct ExcludeTarget {
  const char* path = nullptr;
  uint8_t location_kind = 0;   // 0 local, 2 network directory
  uint16_t scan_type = 0;      // 1: a real-time request
  uint16_t profile_type = 0;   // 1 real-time, 2 manual, 3 scheduled
  int32_t drive_offset = 0;    // offset of the path inside a drive path, 0 none
  char drive_name[3] = {0};    // two characters once known
  // Asks the drive name of the file (two characters); 0 on success.
  int (*volume_query)(void* ctx, char out[3]) = nullptr;
  void* volume_ctx = nullptr;
  const char* process_path = nullptr;  // process that opened the file
  std::string extension;               // out: the extension, when any
};

// Outcome codes: 0 scan, 5 excluded extension, 6 directory, 7 file, 9 blocked
// extension, 15 process.
int scanctrl_exclude_decide(ExcludeTarget* target, const _scanctrl_am_config_info* info);
// The content step's verdict on a file of MIME type mime by the profile's
// MIME lists, each a later one overriding: 10 (excluded) when the list of
// types to scan exists and lacks it, 10 when the exclude list holds it, 11
// (blocked) when the block list holds it; else 0, and 0 for mime NULL (no
// type known: the file is scanned).
int scanctrl_mime_list_outcome(const _scanctrl_am_config_info* info, const char* mime);
// 0 match, 1 otherwise.
int cmp_path(ExcludeTarget* target, const char* path, const char* pattern, bool prefix);

extern "C" {
int file_in_exclude_table(void* handle, _scanctrl_am_config_info* info, zorb_scan_result* result);
int scanctrl_mime_type_matching(const char* mime, const char** patterns);
const char* scanctrl_get_fname_offset(const char* path, int32_t* sep, int32_t* dot, int32_t* colon);
}
