// The scan-result cache holding 100,000 entries against the bare work of a
// keyed lookup:
//   scancache_get (hit, copy handed out)   vs  SHA-256 of the same key bytes
//   scancache_add (evicts one, stays full)      plus a std::map lookup among
//                                               100,000 keys
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <map>
#include <random>
#include <string>

#include "ratio_reporter.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace {

constexpr int kEntries = 100000;
constexpr const char* kVm = "bench-vm";
constexpr uint32_t kPolicy = 10;
const _zorb_file_attr_basic kAttr{1700000000, 1700000001, 123456, 0};

std::string NameOf(int i) {
  char name[64];
  snprintf(name, sizeof name, "/srv/data/project/file-%07d.bin", i);
  return name;
}

void* Blob() {
  void* b = malloc(64);
  memset(b, 'r', 64);
  return b;
}

using Key = std::array<uint8_t, 32>;

// The same bytes the cache hashes: name, policy id, ctime, mtime, size and
// the machine configuration's digest.
Key HashKey(const std::string& name, const uint8_t digest[32]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Key key{};
  unsigned n = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestUpdate(ctx, &kPolicy, sizeof kPolicy);
  EVP_DigestUpdate(ctx, &kAttr.ctime, 8);
  EVP_DigestUpdate(ctx, &kAttr.mtime, 8);
  EVP_DigestUpdate(ctx, &kAttr.size, 8);
  EVP_DigestUpdate(ctx, digest, 32);
  EVP_DigestFinal_ex(ctx, key.data(), &n);
  EVP_MD_CTX_free(ctx);
  return key;
}

int g_next = kEntries;

void BM_CacheGet(benchmark::State& state) {
  std::mt19937 rng(7);
  int hits = 0;
  for (auto _ : state) {
    // Only the newest kEntries names are cached.
    const std::string name = NameOf(g_next - 1 - static_cast<int>(rng() % kEntries));
    void* blob = nullptr;
    uint32_t size = 0;
    hits += scancache_get(kVm, 0, name.c_str(), &kAttr, nullptr, 0, &blob, &size);
    free(blob);
  }
  if (hits != state.iterations()) state.SkipWithError("lookups missed");
}
BENCHMARK(BM_CacheGet);

void BM_CacheAdd(benchmark::State& state) {
  for (auto _ : state) {
    const std::string name = NameOf(g_next++);
    scancache_add(kVm, 0, name.c_str(), 5, &kAttr, nullptr, 0, Blob(), 64);
  }
}
BENCHMARK(BM_CacheAdd);

// Reference: the digest of the key and one ordered-map lookup.
void BM_Sha256MapLookup(benchmark::State& state) {
  static const uint8_t digest[32] = {1, 2, 3};
  static const std::map<Key, std::string> map = [] {
    std::map<Key, std::string> m;
    for (int i = 0; i < kEntries; i++) m.emplace(HashKey(NameOf(i), digest), std::string(64, 'r'));
    return m;
  }();
  std::mt19937 rng(7);
  size_t found = 0;
  for (auto _ : state) {
    const std::string name = NameOf(static_cast<int>(rng() % kEntries));
    found += map.count(HashKey(name, digest));
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_Sha256MapLookup);

}  // namespace

int main(int argc, char** argv) {
  zorb_log_mask = 0x1f;  // no per-lookup trace lines
  scancache_stats stats{};
  scancache_cfgstats(0, &stats);
  scancache_config_s sizes{0, kEntries, 0};
  scancache_cfg(&sizes);
  scancache_policy_set(1, kPolicy, 3600, 0, nullptr, nullptr);
  scancache_vm_cfg_set(kVm, 0, kPolicy, 1, "normalised-config");
  for (int i = 0; i < kEntries; i++) scancache_add(kVm, 0, NameOf(i).c_str(), 5, &kAttr, nullptr, 0, Blob(), 64);
  if (stats.size != kEntries) return 1;

  InitializeRepeated(argc, argv, 5);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("cache entries %u, evicted %u\n", stats.size, stats.evict);
  reporter.PrintRatio("BM_CacheGet", "BM_Sha256MapLookup");
  reporter.PrintRatio("BM_CacheAdd", "BM_Sha256MapLookup");
  benchmark::Shutdown();
  scancache_flush_all();
  scancache_cfgstats(0, nullptr);
  return 0;
}
