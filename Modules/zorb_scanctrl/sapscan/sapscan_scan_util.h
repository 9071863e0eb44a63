// Small helpers every scanner shares: keyword matches that respect the final
// flag and tables that failed to build, and units read in the scan's mode.
#pragma once

#include <stdint.h>

#include "bt_unit.h"
#include "sapscan_ctx.h"

namespace sapscan {

inline int FinalFlag(const scan_ctx* ctx) { return (ctx->flags & SCAN_CTX_FINAL) ? 1 : 0; }

enum class Match { kYes, kNo, kUndecided };

// A single keyword at text. A keyword that could not be built matches
// nothing; too few bytes are undecided unless final (then no match).
inline Match MatchWord(const bt_str* keyword, const uint8_t* text, uint32_t available, int final_flag, int* rc_out,
                       int* matched_out) {
  int matched = 0;
  const int rc = keyword->size == 0 ? 1 : bt_str_match(keyword, text, available, &matched);
  *rc_out = rc;
  *matched_out = matched;
  if (matched) return Match::kYes;
  if (rc == 0 && !final_flag) return Match::kUndecided;
  return Match::kNo;
}

// A keyword of the group at text: the keyword, or NULL with *undecided set
// when more bytes could still decide (never when final).
inline const bt_str* MatchGroup(const bt_gstrs* group, const uint8_t* text, uint32_t available, int final_flag,
                                int* rc_out, bool* undecided) {
  const bt_str* keyword = nullptr;
  const int rc = bt_gstrs_match(group, text, available, final_flag, &keyword);
  *rc_out = rc;
  *undecided = rc == 0 && !keyword && !final_flag;
  return keyword;
}

// The ASCII character of the unit at p, or -1 (no whole unit left, or a unit
// outside ASCII).
inline int UnitAt(const uint8_t* p, const uint8_t* end, uint32_t mode) {
  if (p + bt::UnitSize(mode) > end) return -1;
  return bt::AsciiUnit(p, mode);
}

inline bool Blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline bool AsciiLetterOrDigit(int c) { return c >= 0 && (bt::IsAsciiLetter(uint32_t(c)) || (c >= '0' && c <= '9')); }

}  // namespace sapscan

// ZORB_LOG under a given function name: helpers shared by a machine's states
// trace under the name of the state that called them.
#define SAPSCAN_LOG_AS(func, level, fmt, ...)                                                       \
  do {                                                                                              \
    if (ZORB_LOG_ENABLED(level))                                                                    \
      g_log(NULL, G_LOG_LEVEL_MESSAGE, "[wox_am/%d] | " fmt " | %s:%d:%s", (int)(level), ##__VA_ARGS__, \
            __FILE_NAME__, __LINE__, (func));                                                       \
  } while (0)
