// Case-insensitive Aho-Corasick automaton builder for one tag's fixed
// pattern strings, and the matcher descriptor it fills for the rule blob.
//
// Use: initpattern, addpattern1 for every pattern, then add_faillinks,
// optimizepattern and compilepattern in this order, then freepattern.
// The working form keeps a sorted child list per state; only full states
// (see below) get 256-entry rows, and those rows become the output.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "woxc_diag.h"
#include "woxc_patrule.h"

#ifdef __cplusplus
extern "C" {
#endif

// Emitted tables of one tag; 112 bytes, one per tag in the filter
// configuration. Array sizes: full rows nfull[0]; sparse index, failure
// table and match index nstates; branch list nbranches; rule table and
// 16-byte table naccept + reserve + 1; counter table ncounters + 1.
//
// Full row entry: 0 = no transition (root), else target * 4 (+2 target is
//   sparse, +1 target accepts); rows answer the same for either letter case.
// Branch entry: bits 0-8 folded byte (256 ends the state's list), bit 12
//   target accepts, bit 13 target sparse, bits 14-31 target number.
// Failure entry: target * 2 (+1 target sparse); 0 for the root.
// Match index: first rule-table entry of the state's list, 0 = none; a list
//   runs to the entry flagged WOXC_PR_LISTEND.
// States 0 .. nfull[0]-1 are full (0 is the root), the rest sparse.
typedef struct woxc_matcher {
  uint32_t (*full)[256];
  uint32_t* sparse_index;
  uint32_t* branches;
  uint32_t nbranches;
  uint32_t pad28;
  uint32_t* failure;
  uint32_t nstates;          // T; 0 = empty descriptor
  uint32_t pad44;
  uint32_t* match_index;
  woxc_patrule* rules;
  uint8_t (*table16)[16];
  uint32_t* counters;
  int32_t ncounters;         // set by the caller before compilepattern
  uint32_t naccept;          // summed lengths of the rule lists
  uint32_t reserve;          // counter-chain count, set by the caller
  int32_t counters_used;     // set by the caller after appending head rules
  uint32_t nstates2;         // T again
  uint32_t nfull[3];         // F three times
} woxc_matcher;

enum {
  WOXC_BR_END = 256,
  WOXC_BR_ACCEPT = 1u << 12,
  WOXC_BR_SPARSE = 1u << 13,
  WOXC_BR_SHIFT = 14,
  // Branch entries hold 18-bit state numbers.
  WOXC_AC_MAX_STATES = 1 << 18,
  // Rule-list entries of one automaton, failure-chain copies included: the
  // copies grow with the product of patterns sharing a suffix, so a small
  // document could otherwise ask for gigabytes (60 blob bytes per entry).
  WOXC_AC_MAX_ENTRIES = 1 << 21,
};

typedef struct woxc_pset_impl woxc_pset_impl;
typedef struct woxc_pset {
  woxc_pset_impl* impl;
} woxc_pset;

// Clears the set; allocates nothing.
void initpattern(woxc_pset* ps);
// Adds one pattern (letters fold to lower case); the rule record is
// borrowed and must outlive the set's compilation. The first call makes the
// root. Returns the pattern's rule id (process-wide, from 1 in insertion
// order). Exits with status 1 when memory runs out.
int addpattern1(woxc_pset* ps, const uint8_t* text, int len, const woxc_patrule* rule);
// Optional, before the first pattern: room for `patterns` patterns of
// `bytes` bytes in all, so the working form is allocated once.
void woxc_pset_reserve(woxc_pset* ps, uint32_t patterns, uint64_t bytes);
// Failure links and output merge.
void add_faillinks(woxc_pset* ps);
// Builds the full states' rows (depth below 4 or more than 4 children).
void optimizepattern(woxc_pset* ps);
// Numbers the states and fills `m` (ncounters and reserve set beforehand).
// The arrays are malloc'ed and owned by the descriptor (woxc_matcher_free).
// Returns 0, or -1 after reporting an error through errf when the states do
// not fit the branch format (more than WOXC_AC_MAX_STATES) or the rule lists
// would hold more than WOXC_AC_MAX_ENTRIES entries.
int compilepattern(woxc_diag* d, woxc_pset* ps, woxc_matcher* m);
// Frees the working form; the descriptor's arrays stay.
void freepattern(woxc_pset* ps);
// Frees the descriptor's arrays and zeroes it.
void woxc_matcher_free(woxc_matcher* m);

// States in the trie (root included); 0 before the first pattern.
uint32_t woxc_pset_states(const woxc_pset* ps);
// Bytes the working form holds now (capacity of its vectors and rows).
size_t woxc_pset_working_bytes(const woxc_pset* ps);

// Debug dumps: every state with its children and failure target.
void dumppset(const woxc_pset* ps, FILE* out);

#ifdef __cplusplus
}
static_assert(sizeof(woxc_matcher) == 112);
static_assert(offsetof(woxc_matcher, sparse_index) == 8);
static_assert(offsetof(woxc_matcher, branches) == 16);
static_assert(offsetof(woxc_matcher, nbranches) == 24);
static_assert(offsetof(woxc_matcher, failure) == 32);
static_assert(offsetof(woxc_matcher, nstates) == 40);
static_assert(offsetof(woxc_matcher, match_index) == 48);
static_assert(offsetof(woxc_matcher, rules) == 56);
static_assert(offsetof(woxc_matcher, table16) == 64);
static_assert(offsetof(woxc_matcher, counters) == 72);
static_assert(offsetof(woxc_matcher, ncounters) == 80);
static_assert(offsetof(woxc_matcher, naccept) == 84);
static_assert(offsetof(woxc_matcher, reserve) == 88);
static_assert(offsetof(woxc_matcher, counters_used) == 92);
static_assert(offsetof(woxc_matcher, nstates2) == 96);
static_assert(offsetof(woxc_matcher, nfull) == 100);
#endif
