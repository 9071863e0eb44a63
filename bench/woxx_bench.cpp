// The rule compiler's matchers against established ones, in one run:
//   automaton build (1,000 / 10,000 / 50,000 literals): time and peak heap
//     against Hyperscan's compile of the same caseless literal set
//   scanning --scan_mb MB (default 8, repeated for at least 2 s) with the
//     10,000-literal set
//     against Hyperscan's block scan
//   Horspool against the C library's memmem
// Peak heap is counted by this program's own malloc family (it wraps glibc's
// allocator), so both builders are measured the same way.
#include <benchmark/benchmark.h>
#include <hs.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "scan_mb_flag.h"
#include "woxc_acrun.h"
#include "woxc_aho.h"
#include "woxc_bpreg.h"
#include "woxc_diag.h"

// ---- heap accounting -------------------------------------------------------

extern "C" {
// These are glibc's own entry points: the wrappers below forward to them, so they never call
// themselves.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Word counts of the build pairs and the scans' minimum time (tiny in the
// smoke run).
const int64_t kWords[3] = {SmokeOr<int64_t>(1000, 50), SmokeOr<int64_t>(10000, 100), SmokeOr<int64_t>(50000, 200)};
const double kScanSeconds = SmokeOr(2.0, 0.01);

// g_live holds the usable bytes currently allocated; g_peak holds the highest level reached since
// the last PeakWindow reset it.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Account(long long delta) {
  // fetch_add returns the old level, so adding delta gives the level after this change.
  const long long now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  long long peak = g_peak.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads peak and the test runs again, so a concurrent update
  // can raise the peak but never lower it. Relaxed ordering is enough because only the numbers
  // themselves are read.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// The usable size can exceed the requested size, and allocation and free count the same amount;
// null counts as 0, so free(nullptr) and failed allocations change nothing.
long long Usable(void* p) { return p ? static_cast<long long>(malloc_usable_size(p)) : 0; }

// Peak of live heap bytes above the level at construction.
class PeakWindow {
 public:
  // Construction resets the global peak to the current level, so opening a second window restarts
  // the first one's peak.
  PeakWindow() : base_(g_live.load()) { g_peak.store(base_); }
  // Example: base 1,000 and a peak of 5,000 return 4,000.
  long long Peak() const { return g_peak.load() - base_; }

 private:
  long long base_;
};

}  // namespace

extern "C" {
// Defining malloc in the program replaces glibc's for the whole process, Hyperscan included, so
// both builders are counted through this path.
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Account(Usable(p));
  return p;
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Account(Usable(p));
  return p;
}
void* realloc(void* old, size_t n) {
  // Read before the call, because realloc may free or move the old block.
  const long long before = Usable(old);
  void* p = __libc_realloc(old, n);
  // A failed realloc with n > 0 leaves the old block in place, so nothing is counted. Growing a
  // block with 24 usable bytes to one with 104 adds 80.
  if (p || n == 0) Account(Usable(p) - before);
  return p;
}
void free(void* p) {
  // The size is read while the block is still allocated.
  Account(-Usable(p));
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  void* p = __libc_memalign(align, n);
  Account(Usable(p));
  return p;
}
// Goes through memalign so its bytes are counted there.
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  // On failure *out is left unchanged.
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {

// ---- inputs -----------------------------------------------------------------

// Lower-case words of 4 to 8 letters: short enough that 50,000 of them stay
// within the automaton's 18-bit state numbers.
std::vector<std::string> Words(size_t count) {
  // A fixed seed gives both builders the same words on every run.
  std::mt19937 rng(1234);
  std::vector<std::string> out(count);
  for (std::string& w : out)
    for (size_t n = 4 + rng() % 5; n; n--) w += static_cast<char>('a' + rng() % 26);
  return out;
}

// Text of mixed-case letters and blanks with a planted word every ~4 KiB.
std::string Text(size_t bytes, const std::vector<std::string>& plant) {
  std::string text(bytes, ' ');
  // A shift-xor generator with shifts 13, 7 and 17 fills the text, the same on every run.
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < bytes; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // r runs from 0 to 63: values 0 to 25 give lower case, 26 to 51 upper case (r = 30 gives 'E'),
    // and 52 to 63 give a blank, about 19% of the bytes.
    const unsigned r = static_cast<unsigned>(x % 64);
    text[i] = r < 26 ? static_cast<char>('a' + r) : r < 52 ? static_cast<char>('A' + r - 26) : ' ';
  }
  // Every 4,096 bytes the next word overwrites the text at that offset; the test at + 16 < bytes
  // keeps the longest, 8-letter word inside the text.
  for (size_t at = 0, k = 0; at + 16 < bytes; at += 4096, k++) {
    const std::string& w = plant[k % plant.size()];
    text.replace(at, w.size(), w);
  }
  return text;
}

// ---- our automaton -------------------------------------------------------------

struct Ours {
  // Sized once in the constructor and never resized, so the addresses passed to addpattern1 stay
  // fixed.
  std::vector<woxc_patrule> rules;
  woxc_matcher m{};
  int rc = -1;

  explicit Ours(const std::vector<std::string>& words) : rules(words.size()) {
    woxc_pset set;
    initpattern(&set);
    for (size_t i = 0; i < words.size(); i++) {
      // The largest set, 50,000 words, fits in the 16-bit index.
      rules[i].rule_index = static_cast<uint16_t>(i);
      rules[i].length = static_cast<uint8_t>(words[i].size());
      addpattern1(&set, reinterpret_cast<const uint8_t*>(words[i].data()), static_cast<int>(words[i].size()),
                  &rules[i]);
    }
    // Runs in order: words added, fail links, optimisation, compilation into m; after that only m
    // is kept and the pattern set is freed.
    add_faillinks(&set);
    optimizepattern(&set);
    woxc_diag diag{};
    rc = compilepattern(&diag, &set, &m);
    freepattern(&set);
  }
  ~Ours() { woxc_matcher_free(&m); }

  // The sum of the matcher's counts, each multiplied by a fixed per-item size.
  size_t TableBytes() const {
    return size_t{m.nfull[0]} * 1024 + size_t{m.nstates} * 12 + size_t{m.nbranches} * 4 +
           size_t{m.naccept + m.reserve + 1} * (sizeof(woxc_patrule) + 16);
  }
};

// ---- Hyperscan -------------------------------------------------------------------

struct Hs {
  hs_database_t* db = nullptr;
  hs_scratch_t* scratch = nullptr;

  explicit Hs(const std::vector<std::string>& words) {
    std::vector<const char*> texts;
    std::vector<size_t> lengths;
    // Every literal is caseless, and each id is the word's index.
    std::vector<unsigned> flags(words.size(), HS_FLAG_CASELESS), ids;
    for (size_t i = 0; i < words.size(); i++) {
      texts.push_back(words[i].data());
      lengths.push_back(words[i].size());
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* err = nullptr;
    if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(words.size()), HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      db = nullptr;
      return;
    }
    if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) scratch = nullptr;
  }
  ~Hs() {
    hs_free_scratch(scratch);
    hs_free_database(db);
  }
  // A run needs both the database and the scratch space.
  bool ok() const { return db && scratch; }
  size_t DatabaseBytes() const {
    size_t n = 0;
    hs_database_size(db, &n);
    return n;
  }
  size_t ScratchBytes() const {
    size_t n = 0;
    hs_scratch_size(scratch, &n);
    return n;
  }
};

size_t g_scan_mb = 8;

const std::vector<std::string>& ScanWords() {
  static const std::vector<std::string> words = Words(10000);
  return words;
}
const std::string& ScanText() {
  // Built on first use inside a benchmark, which comes after main has read --scan_mb into
  // g_scan_mb.
  static const std::string text = Text(g_scan_mb << 20, ScanWords());
  return text;
}

// ---- benchmarks ------------------------------------------------------------------

void BM_AhoBuild(benchmark::State& state) {
  // Word generation stays outside the timed loop.
  const std::vector<std::string> words = Words(static_cast<size_t>(state.range(0)));
  long long peak = 0;
  size_t tables = 0, states = 0;
  for (auto _ : state) {
    PeakWindow window;
    Ours ours(words);
    if (ours.rc != 0) {
      state.SkipWithError("automaton refused the set");
      return;
    }
    peak = std::max(peak, window.Peak());
    tables = ours.TableBytes();
    states = ours.m.nstates;
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["table_bytes"] = static_cast<double>(tables);
  state.counters["states"] = static_cast<double>(states);
}
// These produce the names "BM_AhoBuild/<count>" that main rebuilds for its ratios.
BENCHMARK(BM_AhoBuild)->Arg(kWords[0])->Arg(kWords[1])->Arg(kWords[2])->Unit(benchmark::kMillisecond);

void BM_HsCompile(benchmark::State& state) {
  const std::vector<std::string> words = Words(static_cast<size_t>(state.range(0)));
  long long peak = 0;
  size_t database = 0, scratch = 0;
  for (auto _ : state) {
    PeakWindow window;
    Hs hs(words);
    if (!hs.ok()) {
      state.SkipWithError("Hyperscan refused the set");
      return;
    }
    peak = std::max(peak, window.Peak());
    database = hs.DatabaseBytes();
    scratch = hs.ScratchBytes();
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["table_bytes"] = static_cast<double>(database);
  state.counters["scratch_bytes"] = static_cast<double>(scratch);
}
BENCHMARK(BM_HsCompile)->Arg(kWords[0])->Arg(kWords[1])->Arg(kWords[2])->Unit(benchmark::kMillisecond);

void CountHit(void* arg, size_t, const woxc_patrule*) { ++*static_cast<size_t*>(arg); }

void BM_AhoScan(benchmark::State& state) {
  const std::string& text = ScanText();
  // The automaton is built before the loop, so only scanning is timed.
  const Ours ours(ScanWords());
  size_t hits = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the matches of a single scan of the text.
    hits = 0;
    woxc_ac_run(&ours.m, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(), CountHit, &hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["matches"] = static_cast<double>(hits);
}
// CPU time: one thread scanning, and on a shared machine its wall time
// mostly measures the neighbours.
BENCHMARK(BM_AhoScan)->MinTime(kScanSeconds)->Unit(benchmark::kMillisecond);

void BM_HsScan(benchmark::State& state) {
  const std::string& text = ScanText();
  const Hs hs(ScanWords());
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    hs_scan(hs.db, text.data(), static_cast<unsigned>(text.size()), 0, hs.scratch,
            [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
              ++*static_cast<size_t*>(ctx);
              return 0;
            },
            &hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["matches"] = static_cast<double>(hits);
}
BENCHMARK(BM_HsScan)->MinTime(kScanSeconds)->Unit(benchmark::kMillisecond);

// 16 MiB without the pattern but with many near misses, then the pattern.
const std::string& SearchText() {
  static const std::string text = [] {
    // Planted every 4 KiB, "needlx" shares its first five letters with the needle; the only real
    // occurrence is appended at the end, so each search covers the whole 16 MiB.
    std::string t = Text(16 << 20, {"needlx"});
    t += "needle-in-haystack";
    return t;
  }();
  return text;
}
const char kNeedle[] = "needle-in-haystack";

void BM_Horspool(benchmark::State& state) {
  // Arg(1) runs the caseless search, while memmem is always case-sensitive.
  const bool nocase = state.range(0) != 0;
  std::string pattern = kNeedle;
  woxc_hptab table{};
  hp_prep(reinterpret_cast<uint8_t*>(pattern.data()), static_cast<int>(pattern.size()), &table, nocase);
  const std::string& text = SearchText();
  for (auto _ : state)
    benchmark::DoNotOptimize(hp_scan(&table, reinterpret_cast<const uint8_t*>(pattern.data()),
                                     reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Horspool)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Reference: the C library's search (case-sensitive).
void BM_Memmem(benchmark::State& state) {
  const std::string& text = SearchText();
  // sizeof kNeedle - 1 leaves out the terminating NUL.
  for (auto _ : state) benchmark::DoNotOptimize(memmem(text.data(), text.size(), kNeedle, sizeof kNeedle - 1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memmem)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The flag is removed before Google Benchmark parses the arguments.
  g_scan_mb = TakeScanMbFlag(&argc, argv, g_scan_mb);
  woxc_stdout = 0;  // no per-build statistics line in the report

  InitializeRepeated(argc, argv, 3);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const int64_t words : kWords) {
    const std::string n = std::to_string(words);
    const std::string ours = "BM_AhoBuild/" + n, hs = "BM_HsCompile/" + n;
    reporter.PrintRatio(ours, hs);
    reporter.PrintCounterRatio(ours, "peak_bytes", hs, "peak_bytes");
    reporter.PrintCounterRatio(ours, "table_bytes", hs, "table_bytes");
  }
  // The name suffix that MinTime(kScanSeconds) gave both scan runs.
  const std::string scan = MinTimeName(kScanSeconds);
  reporter.PrintRatio("BM_AhoScan/" + scan, "BM_HsScan/" + scan);
  reporter.PrintCounterRatio("BM_AhoScan/" + scan, "matches", "BM_HsScan/" + scan, "matches");
  reporter.PrintRatio("BM_Horspool/0", "BM_Memmem");
  reporter.PrintRatio("BM_Horspool/1", "BM_Memmem");
  benchmark::Shutdown();
  return 0;
}
