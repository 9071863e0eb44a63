// Reference walker of an emitted Aho-Corasick matcher: runs the tables the
// way the filter driver does, for tests and the woxx-match tool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "woxc_aho.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called once per rule-table entry of an accepting state; `end` is the
// offset just past the byte at which the state was reached.
typedef void (*woxc_ac_hit)(void* arg, size_t end, const woxc_patrule* rule);

// Runs `n` bytes from state `state` (0 = root) and returns the state to
// continue the stream with. Offsets passed to `hit` count from data.
uint32_t woxc_ac_run(const woxc_matcher* m, uint32_t state, const uint8_t* data, size_t n,
                     woxc_ac_hit hit, void* arg);

#ifdef __cplusplus
}
#endif
