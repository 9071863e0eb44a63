// Parses the input as a pattern and builds the automaton of its records.
#include <cstddef>
#include <cstdint>

#include "woxc_acrun.h"
#include "woxc_aho.h"
#include "woxc_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  woxc_stdout = 0;  // keep the fuzzer's output readable
  woxc_diag diag{};
  woxc_pool pool;
  woxc_pool_init(&pool);
  woxc_patlist list{};
  int filter_extended = 0;
  const int first = woxc_patlist_append(&list);
  list.rules[first].limit[0] = 7;
  woxc_patctx ctx{&diag, &pool, &list, &filter_extended};
  const int chain = parsepat(&ctx, reinterpret_cast<const char*>(data), static_cast<int>(size), 0, 0);
  if (chain >= 0) {
    woxc_pset set;
    initpattern(&set);
    for (int k = 0; k < list.count; k++) {
      const woxc_patrule& r = list.rules[k];
      // Only the bytes between a record's lead and trail go into the automaton, e.g. length 6,
      // lead 1, trail 2 gives 3 bytes from offset + 1; records with nothing left are skipped.
      const int n = r.length - r.lead - r.trail;
      if (n > 0) addpattern1(&set, pool.data + r.offset + r.lead, n, &list.rules[k]);
    }
    // The builder needs failure links, then full rows, then compilation, in this order.
    add_faillinks(&set);
    optimizepattern(&set);
    woxc_matcher m{};
    // The input is walked from the root only when compilation kept within the state and entry
    // limits.
    if (compilepattern(&diag, &set, &m) == 0) woxc_ac_run(&m, 0, data, size, nullptr, nullptr);
    // freepattern leaves the descriptor's arrays, so they are freed separately.
    freepattern(&set);
    woxc_matcher_free(&m);
  }
  woxc_patlist_free(&list);
  woxc_pool_free(&pool);
  return 0;
}
