/*
 * Turns the built and optimized set into the matcher descriptor that the run loop reads: full
 * states keep their row index as number and sparse states are numbered after them, then each state
 * gets its failure entry, its copied rule list and either its converted row or a branch list. The
 * rows move into the descriptor, so compilepattern succeeds once per set; dumppset still works
 * afterwards.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aho_impl.h"
#include "woxc_diag.h"

using woxc::AcState;
using woxc::kNil;

namespace {

// Asks for at least one element so an empty table is never NULL; out of memory ends the process.
template <typename T>
T* alloc_zeroed(size_t count, size_t size = sizeof(T)) {
  void* p = calloc(count ? count : 1, size);
  if (!p) {
    fputs("compilepattern: memory allocation failed\n", stderr);
    exit(1);
  }
  return static_cast<T*>(p);
}

// Row entry: number * 4, plus 2 when sparse, plus 1 when accepting; sparse state 5 accepting gives
// 23, which the run loop reads as state 5 (>> 2) and accept (& 1).
uint32_t row_entry(const AcState& t) { return t.number * 4 + (t.sparse ? 2 : 0) + (t.accepting ? 1 : 0); }

uint32_t branch_entry(const AcState& t) {
  return t.byte | (t.accepting ? WOXC_BR_ACCEPT : 0) | (t.sparse ? WOXC_BR_SPARSE : 0) |
         t.number << WOXC_BR_SHIFT;
}

// Copies a non-empty rule list to consecutive slots from `slot`, advancing it. The first copy
// collects the handler flags of the whole list and WOXC_PR_SAMELEN when every length equals the
// first's; the last gets WOXC_PR_LISTEND, which stops the run loop's walk.
void copy_rules(const woxc_pset_impl& p, const AcState& s, woxc_matcher* m, uint32_t& slot) {
  const uint32_t first = slot;
  bool same_length = true;
  uint32_t any_flags = 0;
  const uint8_t length = s.rules == kNil ? 0 : p.nodes[s.rules].rule->length;
  for (uint32_t k = s.rules; k != kNil; k = p.nodes[k].next) {
    const woxc_patrule* r = p.nodes[k].rule;
    m->rules[slot++] = *r;
    same_length = same_length && r->length == length;
    any_flags |= r->flags & (WOXC_PR_HANDLER1 | WOXC_PR_HANDLER2);
  }
  m->rules[first].flags |= any_flags | (same_length ? WOXC_PR_SAMELEN : 0);
  m->rules[slot - 1].flags |= WOXC_PR_LISTEND;
}

// Rebuilds the edge bytes from the root by walking parents; the bytes are the folded ones, and
// unprintable bytes are shown as \xHH.
std::string path_text(const woxc_pset_impl& p, uint32_t id) {
  std::string rev;
  for (uint32_t s = id; s != 0; s = p.states[s].parent) rev.push_back(static_cast<char>(p.states[s].byte));
  std::string out;
  for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
    const unsigned char c = static_cast<unsigned char>(*it);
    if (isprint(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string state_name(const woxc_pset_impl& p, uint32_t id) {
  if (id == 0) return "root";
  const AcState& s = p.states[id];
  char head[64];
  snprintf(head, sizeof head, "id %u depth %u: ", id, s.depth);
  std::string path = path_text(p, id);
  if (path.size() > 252) path.resize(252);
  // '*' marks an accepting state, '!' one without children.
  return head + path + (s.accepting ? "*" : "") + (s.first_child == kNil ? "!" : "");
}

}  // namespace

extern "C" int compilepattern(woxc_diag* d, woxc_pset* ps, woxc_matcher* m) {
  if (!ps->impl) return 0;  // no pattern: the descriptor stays empty
  woxc_pset_impl& p = *ps->impl;
  if (p.compiled) return -1;
  if (!p.optimized) optimizepattern(ps);
  const uint32_t total = static_cast<uint32_t>(p.states.size());
  if (total > WOXC_AC_MAX_STATES) {
    errf(d, "too many automaton states: %u, at most %d", total, WOXC_AC_MAX_STATES);
    return -1;
  }
  if (p.too_many_entries) {
    errf(d, "too many pattern matches: rule lists over %d entries", WOXC_AC_MAX_ENTRIES);
    return -1;
  }

  // Full states take the numbers 0 .. F-1 in creation order, sparse states
  // the numbers after them.
  uint32_t sparse = 0, branch_total = 0, naccept = 0;
  // For sparse states `children` is still the sibling count, so branch_total is the number of
  // branch entries.
  for (AcState& s : p.states) {
    if (s.row != kNil) {
      s.number = s.row;
    } else {
      s.sparse = 1;
      s.number = p.nfull + sparse++;
      branch_total += s.children;
    }
    naccept += s.accepting;
  }
  if (woxc_stdout) printf("total %u; simple tr: %u totbranch=%u\n", total, sparse, branch_total);
  if (woxc_statsfp) {
    for (const AcState& s : p.states)
      fprintf(woxc_statsfp, "%u\t%u\t%u\t%s\n", s.number, s.depth, s.children, s.accepting ? "*" : "");
  }

  // Slot 0 is left unused, because a match index of 0 means no list.
  const uint32_t nrules = naccept + m->reserve + 1;
  m->sparse_index = alloc_zeroed<uint32_t>(total);
  // One extra entry per sparse state for its WOXC_BR_END marker.
  m->nbranches = branch_total + sparse;
  m->branches = alloc_zeroed<uint32_t>(m->nbranches);
  m->failure = alloc_zeroed<uint32_t>(total);
  m->match_index = alloc_zeroed<uint32_t>(total);
  m->rules = alloc_zeroed<woxc_patrule>(nrules);
  m->table16 = static_cast<uint8_t(*)[16]>(static_cast<void*>(alloc_zeroed<uint8_t>(nrules, 16)));
  // A negative counter count is taken as 0.
  m->counters = alloc_zeroed<uint32_t>(static_cast<size_t>(m->ncounters < 0 ? 0 : m->ncounters) + 1);

  // Each state's row entry, looked up by id: a row names states anywhere in
  // the set, this table is a few bytes per state.
  std::vector<uint32_t> entries(total);
  // Built before any row is rewritten, since rows still hold creation ids until the loop below.
  for (uint32_t id = 0; id < total; id++) entries[id] = row_entry(p.states[id]);

  uint32_t slot = 1, branch = 0;
  for (uint32_t id = 0; id < total; id++) {
    const AcState& s = p.states[id];
    const AcState& f = p.states[s.fail];
    // The root's failure entry is 0; others encode the failure state's number and sparse bit.
    m->failure[s.number] = id == 0 ? 0 : f.number * 2 + f.sparse;
    if (s.accepting) {
      // An accepting state without a list gets only a message; its match index stays 0.
      if (s.rules == kNil) {
        fprintf(stderr, "error: empty rulelist for matching state %u\n", id);
      } else {
        m->match_index[s.number] = slot;
        copy_rules(p, s, m, slot);
      }
    }
    if (!s.sparse) {
      // The row becomes the output: state ids turn into entries in place.
      uint32_t* row = p.rows[s.row];
      for (int c = 0; c < 256; c++) row[c] = entries[row[c]];
      // Upper-case slots copy the lower-case ones, since trie edges use folded bytes.
      for (int c = 'a'; c <= 'z'; c++) row[c - 32] = row[c];
    } else {
      m->sparse_index[s.number] = branch;
      // Siblings are sorted by byte, so each branch list is too.
      for (uint32_t k = s.first_child; k != kNil; k = p.states[k].next_sibling)
        m->branches[branch++] = branch_entry(p.states[k]);
      m->branches[branch++] = WOXC_BR_END;
    }
  }

  // The descriptor now owns the rows; woxc_matcher_free releases them with free.
  m->full = p.rows.release();
  m->nstates = m->nstates2 = total;
  m->naccept = naccept;
  m->nfull[0] = m->nfull[1] = m->nfull[2] = p.nfull;
  p.compiled = true;  // the rows are gone: the set can be dumped, not compiled again
  return 0;
}

extern "C" void woxc_matcher_free(woxc_matcher* m) {
  free(m->full);
  free(m->sparse_index);
  free(m->branches);
  free(m->failure);
  free(m->match_index);
  free(m->rules);
  free(m->table16);
  free(m->counters);
  // Zeroing leaves NULL pointers, so a second call frees nothing.
  memset(m, 0, sizeof *m);
}

extern "C" void dumppset(const woxc_pset* ps, FILE* out) {
  if (!ps->impl) {
    fprintf(out, "0 nodes\n\n");
    return;
  }
  const woxc_pset_impl& p = *ps->impl;
  fprintf(out, "%zu nodes\n", p.states.size());
  for (uint32_t id = 0; id < p.states.size(); id++) {
    const AcState& s = p.states[id];
    fprintf(out, "node %03u (%s) ", id, id == 0 ? "root" : path_text(p, id).c_str());
    if (s.accepting) fputs("* ", out);
    // "XXX" marks a state numbered sparse, which is set only by compilepattern.
    if (s.sparse) fputs("XXX ", out);
    if (s.first_child == kNil) fputs("! ", out);
    if (s.fail != 0) fprintf(out, "fail-> %s", state_name(p, s.fail).c_str());
    fputc('\n', out);
    for (uint32_t k = s.first_child; k != kNil; k = p.states[k].next_sibling) {
      const uint8_t c = p.states[k].byte;
      fprintf(out, "\t%02x '%c' -> %u (%s)\n", c, isprint(c) ? c : '.', k, state_name(p, k).c_str());
    }
  }
  fputc('\n', out);
}
