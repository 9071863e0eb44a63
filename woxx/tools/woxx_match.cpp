// woxx-match: runs the pattern compilers and the matchers they build over
// an input, the way the filter driver would run the tables. For tests and
// benchmarks; see usage().
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "woxc_acrun.h"
#include "woxc_aho.h"
#include "woxc_blob.h"
#include "woxc_bpreg.h"
#include "woxc_pattern.h"

namespace {

// Prints the command summary to standard error; every caller then exits with status 2, the code
// used for bad invocations.
void usage() {
  fputs("usage: woxx-match pat PATTERN...\n"
        "       woxx-match ac [-i INPUT] PATTERN...\n"
        "       woxx-match regex [-i INPUT] EXPR\n"
        "       woxx-match hp [-n] [-i INPUT] PATTERN\n"
        "       woxx-match blob [-t TAG] [-i INPUT] BLOB\n"
        "pat: parse each pattern and print its records (errors name the pattern's number)\n"
        "ac: build the case-insensitive automaton of the patterns' fixed parts and print\n"
        "    \"match END RULE\" per hit (END just past the last byte, RULE the pattern's number)\n"
        "regex: print \"match I\" for each byte index I at which the expression matches,\n"
        "    \"dead I\" where an anchored expression stops\n"
        "hp: print \"match END\" for each occurrence (-n: letters in either case)\n"
        "blob: load a rule blob with the reader and run the matcher of TAG (default 0):\n"
        "    \"match END PATTERN\" per rule hit, PATTERN the rule's bytes from the blob's pool\n"
        "INPUT defaults to standard input.\n",
        stderr);
}

// Reads the whole file, or standard input when path is null, by appending 64 KiB chunks until
// fread returns 0. A read error ends the loop the same way end of file does, so the function
// returns false only when the open fails.
bool read_all(const char* path, std::string& out) {
  FILE* f = path ? fopen(path, "rb") : stdin;
  if (!f) {
    fprintf(stderr, "woxx-match: can't open %s\n", path);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Only a stream this function opened is closed; standard input stays open.
  if (path) fclose(f);
  return true;
}

// Holds the number of the pattern being parsed. current_line hands it to the diagnostics through
// diag.line, so parse errors name the pattern's number instead of a file line.
unsigned long g_line = 0;
unsigned long current_line(void*) { return g_line; }

// Owns the pool and rule list that the parsed patterns fill, and frees both on destruction. The ac
// mode reads them afterwards, so an instance must outlive any matcher built from it.
struct Patterns {
  woxc_diag diag{};
  woxc_pool pool{};
  woxc_patlist list{};
  int filter_extended = 0;
  bool failed = false;

  Patterns() {
    woxc_pool_init(&pool);
    diag.line = current_line;
  }
  ~Patterns() {
    woxc_pool_free(&pool);
    woxc_patlist_free(&list);
  }

  // Parses the patterns; rule index = the pattern's number, from 1.
  void parse(char** pats, int n, bool print) {
    for (int i = 0; i < n; i++) {
      g_line = static_cast<unsigned long>(i + 1);
      // The flag is reached through ctx by pointer. Resetting it for each pattern keeps a value
      // set by one pattern from carrying into the next.
      filter_extended = 0;
      // Records that parsepat adds land after this slot, so the indices first up to list.count are
      // exactly this pattern's records.
      const int first = woxc_patlist_append(&list);
      list.rules[first].rule_index = static_cast<uint16_t>(i + 1);
      woxc_patctx ctx{&diag, &pool, &list, &filter_extended};
      const int chain = parsepat(&ctx, pats[i], static_cast<int>(strlen(pats[i])), 0, 0);
      if (chain < 0) {
        // Truncating the count drops the pattern's first slot and any records appended before the
        // failure; later patterns still parse.
        list.count = first;  // drop the invalid rule
        failed = true;
        continue;
      }
      if (print) print_records(i + 1, chain, first);
    }
  }

  void print_records(int number, int chain, int first) const {
    printf("pattern %d: chain=%d\n", number, chain);
    for (int k = first; k < list.count; k++) {
      const woxc_patrule& r = list.rules[k];
      printf("  record len=%u lead=%u trail=%u ext=%u cum=%u counter=%u flags=0x%x posmask=0x%x "
             "classmask=0x%x bytes=",
             r.length, r.lead, r.trail, r.extended, r.cumlen, r.counter, r.flags, r.posmask, r.classmask);
      for (unsigned j = 0; j < r.length; j++) printf("%02x", pool.data[r.offset + j]);
      putchar('\n');
    }
  }
};

void print_hit(void*, size_t end, const woxc_patrule* rule) { printf("match %zu %u\n", end, rule->rule_index); }

int run_ac(Patterns& ps, const std::string& input) {
  woxc_pset set;
  initpattern(&set);
  for (int k = 0; k < ps.list.count; k++) {
    const woxc_patrule& r = ps.list.rules[k];
    // The fixed part is the record's bytes without its lead and trail. For example, length 10,
    // lead 2 and trail 3 give 5 bytes starting at offset + 2. Records with no fixed part are left
    // out of the automaton.
    const int n = r.length - r.lead - r.trail;
    if (r.length && n > 0) addpattern1(&set, ps.pool.data + r.offset + r.lead, n, &ps.list.rules[k]);
  }
  add_faillinks(&set);
  optimizepattern(&set);
  woxc_matcher m{};
  const int rc = compilepattern(&ps.diag, &set, &m);
  // The set is freed once compile has run; only m is used from here on.
  freepattern(&set);
  if (rc < 0) return 1;
  printf("tables states=%u full=%u branches=%u accepting=%u\n", m.nstates, m.nfull[0], m.nbranches, m.naccept);
  woxc_ac_run(&m, 0, reinterpret_cast<const uint8_t*>(input.data()), input.size(), print_hit, nullptr);
  woxc_matcher_free(&m);
  // Matching still runs when some patterns failed to parse, but the exit status reports the
  // failure.
  return ps.failed ? 1 : 0;
}

int run_regex(const char* expr, const std::string& input) {
  woxc_bpreg t{};
  if (bpreg_compile(expr, static_cast<int>(strlen(expr)), &t) < 0) {
    fputs("error in regexp\n", stderr);
    return 1;
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(input.data());
  const int n = static_cast<int>(input.size());
  uint32_t state = 0;
  // state carries across calls, and r is the hit's index within the remaining slice. After a hit
  // at at + r, scanning resumes one byte later; for example, a hit with at = 0 and r = 3 prints 3,
  // and the next scan starts at 4. A negative r means no further hit.
  for (int at = 0; at < n;) {
    const int r = bpreg_scan(&t, &state, data + at, n - at);
    if (r < 0) break;
    if (state == 0) {
      printf("dead %d\n", at + r);
      break;
    }
    printf("match %d\n", at + r);
    at += r + 1;
  }
  return 0;
}

int run_hp(const char* pattern, bool nocase, const std::string& input) {
  // The pattern is copied because hp_prep takes a mutable pointer.
  std::string pat(pattern);
  woxc_hptab t{};
  hp_prep(reinterpret_cast<uint8_t*>(pat.data()), static_cast<int>(pat.size()), &t, nocase);
  const int n = static_cast<int>(input.size());
  for (int start = 0;;) {
    const int r = hp_scan(&t, reinterpret_cast<const uint8_t*>(pat.data()),
                          reinterpret_cast<const uint8_t*>(input.data()), n, start);
    if (r < 0) break;
    printf("match %d\n", r);
    if (pat.empty()) break;
    // Restarting one byte past the occurrence's start lets hits overlap. For example, with pattern
    // "aa" in "aaa" the first END is 2, start becomes 1, and the next END is 3.
    start = r - static_cast<int>(pat.size()) + 1;
  }
  return 0;
}

// The blob's matcher of one tag, run as the filter driver runs it.
struct BlobHits {
  const woxc_fconf* fc;
};

// Prints the rule's fixed part from the blob's string pool, clipped to strpool_len. Bytes outside
// the printable range above space, and the backslash, are written as \xNN so each hit stays on one
// line; "a b" prints as a\x20b.
void print_blob_hit(void* arg, size_t end, const woxc_patrule* rule) {
  const woxc_fconf* fc = static_cast<BlobHits*>(arg)->fc;
  const int n = rule->length - rule->lead - rule->trail;
  printf("match %zu ", end);
  // Widened before the sum so that offset + lead cannot wrap before the bound check against
  // strpool_len.
  const uint64_t at = uint64_t{rule->offset} + rule->lead;
  for (int k = 0; n > 0 && k < n && at + static_cast<uint64_t>(k) < fc->strpool_len; k++) {
    const unsigned char c = static_cast<unsigned char>(fc->strpool[at + static_cast<uint64_t>(k)]);
    if (c > ' ' && c < 0x7f && c != '\\')
      putchar(c);
    else
      printf("\\x%02x", c);
  }
  putchar('\n');
}

int run_blob(const char* path, int tag, const std::string& input) {
  std::string bytes;
  if (!read_all(path, bytes)) return 2;
  // The reader works in place on an 8-byte aligned buffer.
  std::vector<uint64_t> buf(bytes.size() / 8 + 1);
  memcpy(buf.data(), bytes.data(), bytes.size());
  if (woxx_read_filters(bytes.size(), buf.data()) != 0) {
    fprintf(stderr, "woxx-match: %s is not a good rule blob\n", path);
    return 1;
  }
  const woxc_fconf* fc = reinterpret_cast<const woxc_blob_header*>(buf.data())->fconf;
  // The tag must fit both the fixed array and the blob's own matcher count, and a matcher with
  // zero states counts as absent.
  if (tag < 0 || tag >= WOXC_BLOB_MATCHERS || static_cast<uint32_t>(tag) >= fc->nmatchers ||
      fc->matchers[tag].nstates == 0) {
    fprintf(stderr, "woxx-match: no matcher for tag %d\n", tag);
    return 1;
  }
  BlobHits hits{fc};
  woxc_ac_run(&fc->matchers[tag], 0, reinterpret_cast<const uint8_t*>(input.data()), input.size(), print_blob_hit,
              &hits);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const std::string mode = argv[1];
  const char* input_path = nullptr;
  bool nocase = false;
  int tag = 0;
  int i = 2;
  // Options stop at the first argument that does not start with '-', at a lone "-", or after "--".
  // An -i or -t with no value falls through to usage. atoi turns a non-numeric tag into 0.
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    if (!strcmp(argv[i], "-i") && i + 1 < argc) {
      input_path = argv[++i];
    } else if (!strcmp(argv[i], "-t") && i + 1 < argc) {
      tag = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "-n")) {
      nocase = true;
    } else if (!strcmp(argv[i], "--")) {
      i++;
      break;
    } else {
      usage();
      return 2;
    }
  }
  // The remaining arguments are the patterns, the expression or the blob path, depending on the
  // mode.
  const int nargs = argc - i;
  // pat mode never reads input.
  if (mode == "pat" && nargs > 0) {
    Patterns ps;
    ps.parse(argv + i, nargs, true);
    return ps.failed ? 1 : 0;
  }
  std::string input;
  if (mode == "ac" && nargs > 0) {
    Patterns ps;
    ps.parse(argv + i, nargs, false);
    if (!read_all(input_path, input)) return 2;
    return run_ac(ps, input);
  }
  if (mode == "blob" && nargs == 1) {
    if (!read_all(input_path, input)) return 2;
    return run_blob(argv[i], tag, input);
  }
  if ((mode == "regex" || mode == "hp") && nargs == 1) {
    if (!read_all(input_path, input)) return 2;
    return mode == "regex" ? run_regex(argv[i], input) : run_hp(argv[i], nocase, input);
  }
  // Reached for an unknown mode or a wrong number of arguments for the mode.
  usage();
  return 2;
}
