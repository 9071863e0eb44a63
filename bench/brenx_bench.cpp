// The scan engine's throughput against established tools, in one run:
//   one --scan_mb MB file (default 1024) and 10,000 literals:
//     engine scan                  vs  grep -c -F -f (same literals)
//     engine scan                  vs  Hyperscan block scan of the literals
//                                      (file already in memory)
//   a tree of --tree_files files (default 10,000):
//     engine scan of every file    vs  clamscan with the same signatures as
//                                      its own .ndb database
//   --load_sigs signatures (default 2,000) of 20-200 random bytes, by CPU time:
//     engine pattern load (compiled,   vs  clamscan loading the same signatures
//     from the cache, and brenxscan        as an .ndb and scanning one empty
//     as a process loading from it)        file
// The data is generated in a scratch directory (--bench_dir, default /tmp)
// and removed at the end (--keep_data keeps it). Not part of the test suite.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <hs.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "brenx.h"
#include "db_cache.h"
#include "pattern_file.h"
#include "ratio_reporter.h"

namespace {

// Set by --scan_mb, with a minimum of 8 applied in main.
size_t g_scan_mb = 1024;
// Set by --tree_files, with a minimum of 100.
size_t g_tree_files = 10000;
// Set by --load_sigs, with a minimum of 10.
size_t g_load_sigs = 2000;
std::string g_base = "/tmp";
bool g_keep = false;

// Builds every input file and one engine handle with the literal patterns loaded. It is created
// once through D(), and main calls that before any benchmark, so generation is never timed.
struct Data {
  std::filesystem::path dir, big, tree, literals, ndb, load_dir, load_ndb, empty;
  std::vector<std::string> words;
  VSCTYPE engine = 0;
  size_t big_bytes = 0, tree_bytes = 0;

  Data() {
    std::string tmpl = g_base + "/brenx_bench.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    // A fixed seed makes every run generate the same data.
    std::mt19937_64 rnd(42);
    const char alpha[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string lit_text, ndb_text;
    // Creates 10,000 literals of 10 to 16 characters, each written three ways: a line of grep's -f
    // list, an .ndb line "Bench.Lit<i>:0:*:<hex>", and a sig line of the engine's pattern file.
    // Example: "ab" becomes hex "6162".
    for (int i = 0; i < 10000; ++i) {
      std::string w;
      size_t n = 10 + rnd() % 7;
      for (size_t k = 0; k < n; ++k) w += alpha[rnd() % 36];
      words.push_back(w);
      lit_text += w + "\n";
      ndb_text += "Bench.Lit" + std::to_string(i) + ":0:*:";
      for (unsigned char c : w) {
        char h[3];
        // Two hex digits plus the terminating NUL.
        snprintf(h, sizeof h, "%02x", c);
        ndb_text += h;
      }
      ndb_text += "\n";
    }
    literals = dir / "literals.txt";
    std::ofstream(literals) << lit_text;
    ndb = dir / "bench.ndb";
    std::ofstream(ndb) << ndb_text;
    std::string body = "BRENX-PATTERN 1\nfamily brx$vpn.\nversion 100100\ntype 2 25 Virus\n";
    for (size_t i = 0; i < words.size(); ++i) {
      body += "sig Lit" + std::to_string(i) + " 0 0 - ";
      for (unsigned char c : words[i]) {
        char h[3];
        snprintf(h, sizeof h, "%02x", c);
        body += h;
      }
      body += "\n";
    }
    // The checksum line is computed over the body and appended after it. The file name matches the
    // family prefix read at engine setup.
    std::ofstream(dir / "brx$vpn.001") << body + brenx::PatternChecksumLine(body);

    // Text the literals rarely hit: letters only (the literals mostly
    // carry digits), words and newlines, a few planted literals.
    auto text = [&](size_t bytes) {
      std::string s(bytes, ' ');
      for (size_t i = 0; i < bytes; ++i) {
        uint64_t r = rnd();
        // Per byte: one in 61 is a newline, one in 7 of the rest is a space, and the others are
        // letters taken from the upper bits. With no digits, digit-bearing literals can match only
        // where they are planted.
        s[i] = r % 61 == 0 ? '\n' : r % 7 == 0 ? ' ' : static_cast<char>('a' + (r >> 8) % 26);
      }
      return s;
    };
    big = dir / "big.txt";
    {
      std::ofstream out(big, std::ios::binary);
      // One 8 MiB chunk is reused. Each copy gets one literal at offset (done * 7919) mod (size -
      // 64), so the copies differ; for example, done = 8 gives offset 63,352.
      std::string chunk = text(8 << 20);
      for (size_t done = 0; done < g_scan_mb; done += 8) {
        std::string c = chunk;
        c.replace((done * 7919) % (c.size() - 64), words[done % words.size()].size(), words[done % words.size()]);
        out.write(c.data(), static_cast<std::streamsize>(c.size()));
      }
      big_bytes = (g_scan_mb / 8 + (g_scan_mb % 8 != 0)) * (8u << 20);
    }
    // The load set: random bytes, as signatures of real malware look.
    load_dir = dir / "load";
    std::filesystem::create_directories(load_dir);
    std::string load_body = "BRENX-PATTERN 1\nfamily brx$vpn.\nversion 100100\ntype 2 25 Virus\n", load_ndb_text;
    for (size_t i = 0; i < g_load_sigs; ++i) {
      std::string hex;
      // Each load signature is 20 to 200 random bytes (20 + 0..180), and the same hex goes into
      // both the engine file and the .ndb.
      for (size_t k = 0, n = 20 + rnd() % 181; k < n; ++k) {
        char h[3];
        snprintf(h, sizeof h, "%02x", static_cast<unsigned>(rnd() & 0xff));
        hex += h;
      }
      load_body += "sig Load" + std::to_string(i) + " 0 0 - " + hex + "\n";
      load_ndb_text += "Bench.Load" + std::to_string(i) + ":0:*:" + hex + "\n";
    }
    std::ofstream(load_dir / "brx$vpn.001") << load_body + brenx::PatternChecksumLine(load_body);
    load_ndb = dir / "load.ndb";
    std::ofstream(load_ndb) << load_ndb_text;
    // The empty file gives the loading processes a scan that costs next to nothing, so their time
    // is mostly the pattern load.
    empty = dir / "empty";
    std::ofstream(empty) << "";

    tree = dir / "tree";
    std::filesystem::create_directories(tree);
    std::string piece = text(1 << 20);
    // Creates slices of 2048 to 18431 bytes from random offsets of 1 MiB of text, spread over 100
    // subdirectories by i % 100. The first 100 iterations meet each remainder once, so that is
    // where the directories get created. Every 50th file gets a literal in its middle.
    for (size_t i = 0; i < g_tree_files; ++i) {
      auto sub = tree / std::to_string(i % 100);
      if (i < 100) std::filesystem::create_directories(sub);
      size_t len = 2048 + rnd() % 16384, at = rnd() % (piece.size() - len);
      std::string f = piece.substr(at, len);
      if (i % 50 == 0) f.replace(len / 2, words[i % words.size()].size(), words[i % words.size()]);
      std::ofstream(sub / ("f" + std::to_string(i)), std::ios::binary) << f;
      tree_bytes += len;
    }
    // Any non-zero return from setup aborts the program.
    if (VSInit(0, "BEN", 0, &engine) || VSSetPatternPath(engine, dir.c_str()) ||
        VSReadVirusPattern(engine, 0, "brx$vpn.", nullptr))
      abort();
  }
  ~Data() {
    VSQuit(engine);
    if (g_keep) {
      fprintf(stderr, "data kept in %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    // The error_code keeps a failed removal from throwing during static destruction.
    std::filesystem::remove_all(dir, ec);
  }
};

// The function-local static is built on first use and destroyed at program exit.
Data& D() {
  static Data d;
  return d;
}

int g_objects = 0;
// Counts scanned objects whose status is positive as detections. Returning 0 lets the scan go on.
int Count(void*, VSCallbackRecord* rec, int time, int*) {
  if (time == VS_TIME_SCANNED && rec->status > 0) ++g_objects;
  return 0;
}

void ScanPath(const std::string& p) {
  VSScanTarget t{p.c_str(), p.c_str(), nullptr, VS_RT_FILE};
  // Any non-zero scan result aborts the run.
  if (VSScanResource(D().engine, &t, nullptr) != 0) abort();
}

void BM_EngineScanFile(benchmark::State& state) {
  VSSetProcessFileCallBackFunc(D().engine, Count);
  for (auto _ : state) {
    g_objects = 0;
    ScanPath(D().big.string());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * D().big_bytes));
  state.counters["detections"] = g_objects;
}

// The -c flag counts matching lines.
void BM_GrepCountFixed(benchmark::State& state) {
  // Not to /dev/null: GNU grep notices it and stops at the first match.
  std::string cmd = "grep -c -F -f '" + D().literals.string() + "' '" + D().big.string() + "' > '" +
                    (D().dir / "grep.out").string() + "'";
  for (auto _ : state) {
    int rc = system(cmd.c_str());
    // grep exits with 1 when no line matched, which still counts as a complete scan.
    if (rc != 0 && WEXITSTATUS(rc) != 1) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * D().big_bytes));
}

int OnHsMatch(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  ++*static_cast<long*>(ctx);
  return 0;
}

// Compiles the same 10,000 literals before the loop. HS_FLAG_SINGLEMATCH reports each literal at
// most once per scan, and the file is read into memory first, so only the scan is timed.
void BM_HyperscanBlock(benchmark::State& state) {
  std::vector<const char*> exprs;
  std::vector<size_t> lens;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < D().words.size(); ++i) {
    exprs.push_back(D().words[i].c_str());
    lens.push_back(D().words[i].size());
    flags.push_back(HS_FLAG_SINGLEMATCH);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), static_cast<unsigned>(exprs.size()),
                           HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
    state.SkipWithError("hs compile");
    return;
  }
  hs_scratch_t* scratch = nullptr;
  hs_alloc_scratch(db, &scratch);
  std::string data;
  {
    std::ifstream in(D().big, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  long matches = 0;
  for (auto _ : state) {
    matches = 0;
    // Block mode takes at most 4 GiB at once; the file is scanned whole.
    hs_scan(db, data.data(), static_cast<unsigned>(data.size()), 0, scratch, OnHsMatch, &matches);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  // Reports the match count of the last iteration.
  state.counters["matches"] = static_cast<double>(matches);
  hs_free_scratch(scratch);
  hs_free_database(db);
}

void BM_EngineScanTree(benchmark::State& state) {
  VSSetProcessFileCallBackFunc(D().engine, Count);
  // The file list is built before timing, so the directory walk is not measured.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(D().tree))
    if (e.is_regular_file()) files.push_back(e.path().string());
  for (auto _ : state) {
    g_objects = 0;
    for (const auto& f : files) ScanPath(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * D().tree_bytes));
  state.counters["detections"] = g_objects;
}

void BM_ClamscanTree(benchmark::State& state) {
  if (system("command -v clamscan > /dev/null") != 0) {
    state.SkipWithError("clamscan not installed (scripts/install-deps)");
    return;
  }
  std::string cmd = "clamscan --no-summary --quiet -r -d '" + D().ndb.string() + "' '" + D().tree.string() + "'";
  for (auto _ : state) {
    int rc = system(cmd.c_str());
    // clamscan exits with 1 when it found something, which is a normal result here.
    if (rc != 0 && WEXITSTATUS(rc) != 1) state.SkipWithError("clamscan failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * D().tree_bytes));
}

// CPU time of the whole process, all threads included.
double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One pattern load into a new handle, by this process's CPU time.
double LoadOnce() {
  // The measured time includes handle setup, the pattern read and VSQuit.
  double t0 = ProcessCpuSeconds();
  VSCTYPE h = 0;
  if (VSInit(0, "BEN", 0, &h) || VSSetPatternPath(h, D().load_dir.c_str()) ||
      VSReadVirusPattern(h, 0, "brx$vpn.", nullptr))
    abort();
  VSQuit(h);
  return ProcessCpuSeconds() - t0;
}

// CPU time (user + system) of one child process; negative when it failed.
double ChildCpuSeconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes to /dev/null.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage ru{};
  // wait4 returns the child's own resource usage. Exit codes 0 and 1 both count as success,
  // because a detection makes clamscan return 1.
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Deletes the compiled cache, so the next load compiles from the pattern source.
void RemoveLoadCache() { std::filesystem::remove(D().load_dir / brenx::CacheFileName("brx$vpn.")); }

void BM_EngineLoadCompiled(benchmark::State& state) {
  for (auto _ : state) {
    // Removing the cache is not measured: LoadOnce times only itself, and SetIterationTime records
    // that figure.
    RemoveLoadCache();
    state.SetIterationTime(LoadOnce());
  }
  state.counters["signatures"] = static_cast<double>(g_load_sigs);
}

void BM_EngineLoadCached(benchmark::State& state) {
  LoadOnce();  // writes the cache entry
  for (auto _ : state) state.SetIterationTime(LoadOnce());
}

std::string BrenxscanPath() {
  std::error_code ec;
  // On error the path is empty, so the result is plain "brenxscan", which posix_spawnp then looks
  // up in PATH.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "brenxscan").string();
}

void BM_BrenxscanLoadCached(benchmark::State& state) {
  // Makes sure the cache exists before any child loads from it.
  LoadOnce();
  std::vector<std::string> cmd = {BrenxscanPath(), "-p", D().load_dir.string(), D().empty.string()};
  for (auto _ : state) {
    double cpu = ChildCpuSeconds(cmd);
    if (cpu < 0) {
      state.SkipWithError("brenxscan failed (build it: scripts/build --target brenxscan)");
      return;
    }
    state.SetIterationTime(cpu);
  }
}

void BM_ClamscanLoad(benchmark::State& state) {
  if (system("command -v clamscan > /dev/null") != 0) {
    state.SkipWithError("clamscan not installed (scripts/install-deps)");
    return;
  }
  std::vector<std::string> cmd = {"clamscan", "--no-summary", "-d", D().load_ndb.string(), D().empty.string()};
  for (auto _ : state) {
    double cpu = ChildCpuSeconds(cmd);
    if (cpu < 0) {
      state.SkipWithError("clamscan failed");
      return;
    }
    state.SetIterationTime(cpu);
  }
}

// Iteration counts are fixed because a single pass over the data already takes long.
BENCHMARK(BM_EngineScanFile)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepCountFixed)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HyperscanBlock)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineScanTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClamscanTree)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Loads are timed by CPU time (their own, or the child's), five repetitions
// each, so each load ratio is a median of five.
BENCHMARK(BM_EngineLoadCompiled)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineLoadCached)->Iterations(3)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrenxscanLoadCached)->Iterations(3)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClamscanLoad)->Iterations(3)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Options are matched by prefix. A non-numeric value parses as 0, so it and small values are
    // raised to the minimum; for example, --scan_mb=4 becomes 8.
    if (a.rfind("--scan_mb=", 0) == 0) g_scan_mb = std::max<size_t>(8, strtoul(a.c_str() + 10, nullptr, 10));
    else if (a.rfind("--tree_files=", 0) == 0) g_tree_files = std::max<size_t>(100, strtoul(a.c_str() + 13, nullptr, 10));
    else if (a.rfind("--load_sigs=", 0) == 0) g_load_sigs = std::max<size_t>(10, strtoul(a.c_str() + 12, nullptr, 10));
    else if (a.rfind("--bench_dir=", 0) == 0) g_base = a.substr(12);
    else if (a == "--keep_data") g_keep = true;
    else rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  D();  // data first, outside every timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the ones the library builds from each registration's options, for
  // example "iterations:2/real_time"; otherwise PrintRatio prints nothing.
  reporter.PrintRatio("BM_EngineScanFile/iterations:2/real_time", "BM_GrepCountFixed/iterations:1/real_time");
  reporter.PrintRatio("BM_EngineScanFile/iterations:2/real_time", "BM_HyperscanBlock/iterations:2/real_time");
  reporter.PrintRatio("BM_EngineScanTree/iterations:1/real_time", "BM_ClamscanTree/iterations:1/real_time");
  // The clamscan load is the reference for all three load ratios.
  const std::string clam = "BM_ClamscanLoad/iterations:3/repeats:5/manual_time";
  reporter.PrintRatio("BM_EngineLoadCached/iterations:3/repeats:5/manual_time", clam);
  reporter.PrintRatio("BM_BrenxscanLoadCached/iterations:3/repeats:5/manual_time", clam);
  reporter.PrintRatio("BM_EngineLoadCompiled/iterations:1/repeats:5/manual_time", clam);
  benchmark::Shutdown();
  return 0;
}
