// Post-processing of the pattern rules: one Aho-Corasick matcher per tag
// with its counter table, the one-byte pattern maps, and the event index.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "pinfo.h"

namespace woxc {

namespace {

constexpr int kMaxCounterIndex = 8191;

// Writes one tab-separated line: tag, the pattern with unprintable bytes as \xNN, its length, and
// the filter name.
void StatsPattern(int tag, const uint8_t* p, int n, const char* filter) {
  fprintf(woxc_statsfp, "%d\t", tag);
  for (int i = 0; i < n; i++) {
    if (isprint(p[i]))
      fputc(p[i], woxc_statsfp);
    else
      fprintf(woxc_statsfp, "\\x%02x", p[i]);
  }
  fprintf(woxc_statsfp, "\t%d\t%s\n", n, filter);
}

}  // namespace

// Gathers the trimmed patterns of this tag's list into a set in two passes (first sizing, then
// adding). It compiles the set into m, then fills m->counters so each counter number points at a
// rule entry.
void Compiler::BuildMatcher(int tag, woxc_matcher* m) {
  woxc_patlist& list = lists[tag];
  int inits = 0;
  for (int i = 0; i < list.count; i++)
    if (list.rules[i].flags & WOXC_PR_LISTEND) inits++;
  // Room for the copies appended behind the accepting entries: one per
  // init rule and at most one per counter.
  m->ncounters = list.extended + list.counters + inits;
  m->reserve = static_cast<uint32_t>(inits + list.counters);

  woxc_pset set;
  initpattern(&set);
  uint64_t chars = 0;
  uint32_t patterns = 0;
  for (int i = 0; i < list.count; i++) {
    const woxc_patrule& r = list.rules[i];
    const int n = r.length - r.lead - r.trail;
    // Rules with nothing left after lead and trail are skipped here and in the adding pass, so the
    // reserved counts match what is added.
    if (r.length == 0 || n <= 0) continue;
    chars += static_cast<uint64_t>(n);
    patterns++;
  }
  if (patterns > 0) woxc_pset_reserve(&set, patterns, chars);
  chars = 0;
  for (int i = 0; i < list.count; i++) {
    const woxc_patrule& r = list.rules[i];
    const int n = r.length - r.lead - r.trail;
    if (r.length == 0 || n <= 0) continue;
    const uint8_t* text = fpool.data + r.offset + r.lead;
    addpattern1(&set, text, n, &list.rules[i]);
    chars += static_cast<uint64_t>(n);
    // Single-byte patterns of tags 0 and 6 go into map 0, and those of tags 1 and 7 into map 1.
    // Each byte owns four 64-bit words, so filter 130 on a byte b sets bit 2 of word trlower[b]*4
    // + 2.
    if (n == 1 && (tag == 0 || tag == 6 || tag == 1 || tag == 7)) {
      uint64_t* map = firstbyte[(tag == 0 || tag == 6) ? 0 : 1];
      map[trlower[text[0]] * 4 + r.filter / 64] |= 1ull << (r.filter % 64);
    }
    if (woxc_statsfp) {
      auto it = filter_names.find({r.rule_index, r.filter});
      StatsPattern(tag, text, n, it == filter_names.end() ? "?" : it->second.c_str());
    }
  }
  // Counted before fail links and optimisation, for the report only.
  const uint32_t trie_states = woxc_pset_states(&set);
  add_faillinks(&set);
  optimizepattern(&set);
  const int rc = compilepattern(&diag, &set, m);
  freepattern(&set);
  // No counter linking happens when compiling failed or produced no states.
  if (rc < 0 || m->nstates == 0) return;

  // Counter links: init rules, then every counter an accepting entry names.
  uint32_t slot = m->naccept + 1;
  const uint32_t room = m->naccept + m->reserve + 1;
  std::vector<bool> linked(static_cast<size_t>(m->ncounters) + 1, false);
  auto link_copy = [&](int counter, const woxc_patrule& rule) {
    // Out-of-range counters and a full reserve are silently ignored.
    if (counter <= 0 || counter > m->ncounters || slot >= room) return;
    m->rules[slot] = rule;
    m->counters[counter] = slot++;
    linked[static_cast<size_t>(counter)] = true;
  };
  auto counter_rule = [&](int counter) -> const woxc_patrule* {
    auto it = counter_rules.find({tag, counter});
    return it == counter_rules.end() ? nullptr : &list.rules[it->second];
  };
  // Each list-end rule gets a fresh counter number, which list.counters advances.
  for (int i = 0; i < list.count; i++) {
    if (!(list.rules[i].flags & WOXC_PR_LISTEND)) continue;
    if (list.counters >= kMaxCounterIndex) {
      Error("too many counters");
      break;
    }
    woxc_patrule copy = list.rules[i];
    copy.counter = static_cast<uint16_t>(++list.counters);
    link_copy(copy.counter, copy);
  }
  // Fixed before the loop, so only accepting entries are scanned and not the copies just appended.
  const uint32_t scanned = m->naccept + 1;
  for (uint32_t e = 1; e < scanned; e++) {
    const woxc_patrule& r = m->rules[e];
    const int c = r.counter;
    if (c == 0 || c > m->ncounters || linked[static_cast<size_t>(c)]) continue;
    // An entry with trail owns its counter directly. If it is counted, the next counter is also
    // linked to a copy of that counter's rule.
    if (r.trail) {
      m->counters[c] = e;
      linked[static_cast<size_t>(c)] = true;
      if ((r.flags & WOXC_PR_COUNTED) && list.counters >= c + 1 && !linked[static_cast<size_t>(c) + 1]) {
        if (c + 1 > kMaxCounterIndex - 1) {
          Error("too many counters");
          continue;
        }
        if (const woxc_patrule* cr = counter_rule(c + 1)) link_copy(c + 1, *cr);
      }
    } else if (const woxc_patrule* cr = counter_rule(c)) {
      link_copy(c, *cr);
    }
  }
  // Includes the counters just given to list-end rules.
  m->counters_used = list.counters;

  if (woxc_stdout)
    printf("tag %d: rules=%d pattern chars=%llu; orig states=%u, total states=%u; compressed states=%u "
           "firstoneway=%u; firstmatching=%u total accepting=%u; rulesize=%u\n",
           tag, list.count, static_cast<unsigned long long>(chars), trie_states, m->nstates, m->nstates,
           m->nfull[0], m->nfull[0], m->nstates - m->nfull[0], m->naccept);
}

void Compiler::BuildMatchers() {
  // Stops as soon as an error aborts the compile. nmatchers ends one past the highest tag whose
  // matcher has states.
  for (int tag = 0; tag < 16 && !aborted; tag++) {
    if (lists[tag].count == 0) continue;
    BuildMatcher(tag, &matchers[tag]);
    if (matchers[tag].nstates) nmatchers = tag + 1;
  }
}

// Event rules in event order; the index gives each event's first rule, the
// terminator's place for an event no rule uses.
void Compiler::BuildEventIndex() {
  // Orders by event number (aux8), then by the first four bytes of limit read as a native uint32.
  // Stability keeps source order for ties.
  std::stable_sort(event_rules.begin(), event_rules.end(), [](const woxc_patrule& a, const woxc_patrule& b) {
    uint32_t oa, ob;
    memcpy(&oa, a.limit, 4);
    memcpy(&ob, b.limit, 4);
    return a.aux8 != b.aux8 ? a.aux8 < b.aux8 : oa < ob;
  });
  const uint32_t nevents = static_cast<uint32_t>(event_names.size());
  // Preset to the vector size, which is where the terminator will sit, so an unused event points
  // at it.
  event_index.assign(nevents, static_cast<uint32_t>(event_rules.size()));
  size_t next = 0;
  for (uint32_t k = 0; k < nevents; k++) {
    if (next < event_rules.size() && event_rules[next].aux8 == k) {
      event_index[k] = static_cast<uint32_t>(next);
      while (next < event_rules.size() && event_rules[next].aux8 == k) next++;
    } else if (woxc_stdout) {
      fprintf(stderr, "note: event \"%s\" defined but never used\n", event_names[k].c_str());
    }
  }
  woxc_patrule end{};
  // Higher than any event number, marking the end of the sorted rules.
  end.aux8 = nevents + 1;
  event_rules.push_back(end);
}

}  // namespace woxc
