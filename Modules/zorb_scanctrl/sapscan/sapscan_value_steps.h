// Internal: the steps the value scanners are made of (skip or find a class,
// match a keyword or group), each writing its trace line at level 5 under
// the name of the state that took it.
#pragma once

#include <stdint.h>

#include "bt_unit.h"
#include "sapscan_ctx.h"
#include "sapscan_trace.h"
#include "zorb_log.h"

// ZORB_LOG with the state's name in place of the C function's.
#define SCAN_STATE_LOG(state_name, fmt, ...)                                                          \
  do {                                                                                                \
    if (ZORB_LOG_ENABLED(5))                                                                          \
      g_log(NULL, G_LOG_LEVEL_MESSAGE, "[wox_am/%d] | " fmt " | %s:%d:%s", 5, ##__VA_ARGS__, __FILE_NAME__, \
            __LINE__, state_name);                                                                    \
  } while (0)

namespace sapscan {

// One call of a value scanner: the text from cur, its whole units, the unit
// size, and where the scanner has consumed up to.
struct Steps {
  scan_ctx* ctx;
  uint8_t* cur;
  uint32_t length;  // whole units only
  uint32_t mode;
  uint32_t unit;
  const char* state_name;

  Steps(scan_ctx* c, uint8_t* at, uint32_t len, int32_t m)
      : ctx(c), cur(at), length(bt::WholeUnits(len, uint32_t(m))), mode(uint32_t(m)),
        unit(bt::UnitSize(uint32_t(m))), state_name("") {}

  uint8_t* end() const { return cur + length; }
  uint32_t left(const uint8_t* p) const { return uint32_t(end() - p); }
  int At(const uint8_t* p) const { return bt::AsciiUnit(p, mode); }
  bool Final() const { return (ctx->flags & SCAN_CTX_FINAL) != 0; }

  // Offset of the first unit from p outside the class; left(p) when none.
  uint32_t Skip(const uint16_t* table, uint16_t mask, const uint8_t* p) const {
    const uint32_t n = bt_chars_skip(table, mask, p, left(p), mode);
    if (n >= left(p))
      SCAN_STATE_LOG(state_name, "[%d:%d]:bt_chars_skip(0x%x,%d) = not end @%jd/%jd\n", ctx->kind, ctx->depth,
                     unsigned(mask), int(mode), SCAN_POS(ctx, end()));
    else
      SCAN_STATE_LOG(state_name, "[%d:%d]:bt_chars_skip(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth,
                     unsigned(mask), int(mode), unsigned(At(p + n)), SCAN_POS(ctx, p + n));
    return n;
  }

  // Offset of the first unit from p in the class; left(p) when none.
  uint32_t Find(const uint16_t* table, uint16_t mask, const uint8_t* p) const {
    const uint32_t n = bt_chars_find(table, mask, p, left(p), mode);
    if (n >= left(p))
      SCAN_STATE_LOG(state_name, "[%d:%d]:bt_chars_find(0x%x,%d) = not found @%jd/%jd\n", ctx->kind, ctx->depth,
                     unsigned(mask), int(mode), SCAN_POS(ctx, end()));
    else
      SCAN_STATE_LOG(state_name, "[%d:%d]:bt_chars_find(0x%x,%d) = %x @%jd/%jd\n", ctx->kind, ctx->depth,
                     unsigned(mask), int(mode), unsigned(At(p + n)), SCAN_POS(ctx, p + n));
    return n;
  }

  // bt_gstrs_match at p with the final flag of the context: 0 matched
  // (*keyword set) or undecided (*keyword NULL), 1 no keyword here.
  int Group(const bt_gstrs* group, const char* name, const uint8_t* p, const bt_str** keyword) const {
    *keyword = nullptr;
    const int final_flag = Final() ? 1 : 0;
    const int rc = bt_gstrs_match(group, p, left(p), final_flag, keyword);
    SCAN_STATE_LOG(state_name, "[%d:%d]:bt_gstrs_match(%s[%d],%x) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, name,
                   int(mode), unsigned(final_flag), *keyword ? int((*keyword)->id) : 0, rc, SCAN_POS(ctx, p));
    return rc;
  }

  // bt_str_match at p: 1 matched, 0 undecided (too few bytes), -1 no match.
  // A keyword that was never built matches nothing.
  int Word(const bt_str* keyword, const char* name, const uint8_t* p) const {
    int matched = 0;
    const int rc = keyword->size == 0 ? 1 : bt_str_match(keyword, p, left(p), &matched);
    SCAN_STATE_LOG(state_name, "[%d:%d]:bt_str_match(%s[%d]) = %d,%d@%jd/%jd\n", ctx->kind, ctx->depth, name,
                   int(mode), rc, matched, SCAN_POS(ctx, p));
    return matched ? 1 : rc == 0 ? 0 : -1;
  }
};

}  // namespace sapscan
