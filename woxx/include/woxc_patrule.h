// The 44-byte pattern-rule record and the per-tag list that holds them.
// A record names one piece of a payload pattern: its bytes in the filter
// configuration's string pool, the masks the filter driver checks, and the
// links that chain the pieces of an extended pattern.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  WOXC_PR_CONTINUES = 0x8000,       // chained: the next record continues this one
  WOXC_PR_HANDLER1 = 0x10000,       // set by the element handlers
  WOXC_PR_HANDLER2 = 0x20000,       // set by the element handlers
  WOXC_PR_SAMELEN = 0x40000,        // rule-table list: all rules of equal length
  WOXC_PR_LISTEND = 0x100000,       // rule-table list: last entry
  WOXC_PR_COUNTED = 0x400000,       // counted chain
  WOXC_PR_LIMIT_LAST = 0x800000,    // limits count from the last byte
};

// Class codes that stand in pattern bytes for a character class.
enum {
  WOXC_CLASS_ALPHA = 1, WOXC_CLASS_DIGIT = 2, WOXC_CLASS_ALNUM = 3,
  WOXC_CLASS_SPACE = 4, WOXC_CLASS_PUNCT = 8, WOXC_CLASS_C = 16,
  WOXC_CLASS_ANY = 255,  // complements are 255 - code
};

typedef struct woxc_patrule {
  uint16_t rule_index;   // the rule's index within its payload filter
  uint8_t filter;        // payload filter number
  uint8_t length;        // pattern bytes of this record, class codes included
  uint32_t offset;       // offset of the bytes in the string pool
  uint32_t aux8;
  uint16_t limit[2];     // position limits, 0 = none
  uint8_t lead;          // class codes at the start of the bytes
  uint8_t trail;         // class codes at the end of the bytes
  uint8_t aux18;
  uint8_t extended;      // 1..15 on the head of an extended pattern, else 0
  uint8_t cumlen;        // chain length up to and including this record
  uint8_t aux21[3];
  uint32_t posmask;      // record ends, bit 0 = this record's end
  uint32_t classmask;    // one bit per byte, most significant first
  uint16_t aux32;
  uint16_t counter;      // counter number 1..8191, 0 = none
  uint32_t flags;        // WOXC_PR_*
  uint32_t aux40;
} woxc_patrule;

// Per-tag list of records. The records are contiguous; pointers into it are
// invalidated by woxc_patlist_append.
typedef struct woxc_patlist {
  woxc_patrule* rules;
  int count;
  int cap;
  int counters;  // counter numbers handed out (the last one given)
  int extended;  // extended-pattern heads in this list
  int chains;    // counted chains
} woxc_patlist;

// Appends one zeroed record and returns its index. Grows the list by half
// plus 128 when fewer than 128 free slots remain; exits on out of memory.
int woxc_patlist_append(woxc_patlist* l);
// Frees the records; the list is empty afterwards.
void woxc_patlist_free(woxc_patlist* l);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(woxc_patrule) == 44);
static_assert(offsetof(woxc_patrule, filter) == 2);
static_assert(offsetof(woxc_patrule, length) == 3);
static_assert(offsetof(woxc_patrule, offset) == 4);
static_assert(offsetof(woxc_patrule, limit) == 12);
static_assert(offsetof(woxc_patrule, lead) == 16);
static_assert(offsetof(woxc_patrule, trail) == 17);
static_assert(offsetof(woxc_patrule, extended) == 19);
static_assert(offsetof(woxc_patrule, cumlen) == 20);
static_assert(offsetof(woxc_patrule, posmask) == 24);
static_assert(offsetof(woxc_patrule, classmask) == 28);
static_assert(offsetof(woxc_patrule, counter) == 34);
static_assert(offsetof(woxc_patrule, flags) == 36);
#endif
