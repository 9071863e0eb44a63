#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "zorb_log.h"
#include "zorb_scancache.h"

namespace {

constexpr const char* kVm = "vm-1";

class ScanCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal_scancache_policy_reset_for_test();
    for (int t = 0; t < 4; ++t) {
      stats_[t] = {};
      scancache_cfgstats(t, &stats_[t]);
    }
    scancache_config_s sizes{0, 0, 0};
    scancache_cfg(&sizes);
    scancache_flush_all();
    stats_[0] = stats_[1] = stats_[2] = stats_[3] = {};
    for (int t = 0; t < 4; ++t) scancache_cfgstats(t, &stats_[t]);
    scancache_policy_set(1, 10, 3600, 0, nullptr, nullptr);
    for (int t = 0; t < 4; ++t) scancache_vm_cfg_set(kVm, t, 10, 1, "normalised-config");
  }
  void TearDown() override {
    scancache_flush_all();
    for (int t = 0; t < 4; ++t) scancache_cfgstats(t, nullptr);
    internal_scancache_policy_reset_for_test();
  }

  static void* Blob(const std::string& text) {
    void* b = malloc(text.size() + 1);
    memcpy(b, text.c_str(), text.size() + 1);
    return b;
  }
  static void Add(int type, const char* name, uint32_t cost, const std::string& payload = "result") {
    _zorb_file_attr_basic attr{1, 2, 3, 4};
    scancache_add(kVm, type, name, cost, &attr, nullptr, 0, Blob(payload), payload.size() + 1);
  }
  // The cached text, or "" when the lookup does not hit.
  static std::string Get(int type, const char* name, const char* vm = kVm) {
    _zorb_file_attr_basic attr{1, 2, 3, 4};
    void* blob = nullptr;
    uint32_t size = 0;
    if (!scancache_get(vm, type, name, &attr, nullptr, 0, &blob, &size)) {
      EXPECT_EQ(blob, nullptr);
      return "";
    }
    std::string s(static_cast<char*>(blob), size ? size - 1 : 0);
    free(blob);
    return s;
  }

  scancache_stats stats_[4];
};

TEST_F(ScanCacheTest, HitHandsOutACopyAndCountsStatistics) {
  Add(0, "/a", 5, "verdict-a");
  EXPECT_EQ(Get(0, "/a"), "verdict-a");
  EXPECT_EQ(Get(0, "/b"), "");
  EXPECT_EQ(stats_[0].add, 1u);
  EXPECT_EQ(stats_[0].size, 1u);
  EXPECT_EQ(stats_[0].query, 2u);
  EXPECT_EQ(stats_[0].hit, 1u);
  EXPECT_EQ(stats_[0].miss, 1u);
  EXPECT_EQ(stats_[0].max, 100000u);
}

TEST_F(ScanCacheTest, DifferentAttributesOrExtraBytesMiss) {
  Add(0, "/a", 5);
  _zorb_file_attr_basic changed{1, 99, 3, 4};
  void* blob;
  uint32_t size;
  EXPECT_EQ(scancache_get(kVm, 0, "/a", &changed, nullptr, 0, &blob, &size), 0);
  _zorb_file_attr_basic same{1, 2, 3, 4};
  const char extra[] = "x";
  EXPECT_EQ(scancache_get(kVm, 0, "/a", &same, extra, 1, &blob, &size), 0);
  // usn is not part of the key unless the policy says so
  _zorb_file_attr_basic other_usn{1, 2, 3, 77};
  EXPECT_EQ(scancache_get(kVm, 0, "/a", &other_usn, nullptr, 0, &blob, &size), 1);
  free(blob);
}

TEST_F(ScanCacheTest, DuplicateKeyKeepsTheOldEntryAndCountsACollision) {
  Add(0, "/a", 5, "first");
  Add(0, "/a", 9, "second");
  EXPECT_EQ(Get(0, "/a"), "first");
  EXPECT_EQ(stats_[0].collision, 1u);
  EXPECT_EQ(stats_[0].size, 1u);
}

TEST_F(ScanCacheTest, EvictsTheCheapestEntryFirst) {
  scancache_config_s sizes{0, 3, 0};
  scancache_cfg(&sizes);
  EXPECT_EQ(stats_[0].max, 3u);
  Add(0, "/cheap", 1);
  Add(0, "/dear", 100);
  Add(0, "/middle", 50);
  Add(0, "/new", 10);  // full: evicts /cheap (H=1); L becomes 1, /new gets H=11
  EXPECT_EQ(Get(0, "/cheap"), "");
  EXPECT_NE(Get(0, "/dear"), "");
  EXPECT_EQ(stats_[0].evict, 1u);
  Add(0, "/newer", 1);  // evicts /new (H=11), the lowest now
  EXPECT_EQ(Get(0, "/new"), "");
  EXPECT_NE(Get(0, "/middle"), "");
  EXPECT_NE(Get(0, "/newer"), "");
  EXPECT_EQ(stats_[0].size, 3u);
}

// Equal H: the older sequence number goes first, and a hit renews it.
TEST_F(ScanCacheTest, EqualPriorityEvictsTheOlderSequenceFirst) {
  scancache_config_s sizes{0, 2, 0};
  scancache_cfg(&sizes);
  Add(0, "/first", 5);
  Add(0, "/second", 5);
  Add(0, "/third", 5);  // H 5 for all three: /first has the lower sequence
  EXPECT_EQ(Get(0, "/first"), "");
  EXPECT_NE(Get(0, "/second"), "");  // hit: H = L(5) + 5 = 10 with a new sequence
  // /third (H 10, older sequence) now goes before /second (H 10, newer).
  Add(0, "/fourth", 5);
  EXPECT_EQ(Get(0, "/third"), "");
  EXPECT_NE(Get(0, "/second"), "");
  EXPECT_NE(Get(0, "/fourth"), "");
}

// An entry stored without a blob is a hit like any other.
TEST_F(ScanCacheTest, EntryWithoutBlobHitsWithoutAMemoryError) {
  _zorb_file_attr_basic attr{1, 2, 3, 4};
  scancache_add(kVm, 0, "/no-blob", 5, &attr, nullptr, 0, nullptr, 0);
  LogCapture log;
  void* blob = reinterpret_cast<void*>(1);
  uint32_t size = 7;
  EXPECT_EQ(scancache_get(kVm, 0, "/no-blob", &attr, nullptr, 0, &blob, &size), 1);
  EXPECT_EQ(blob, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(log.Contains("no memory"));
  EXPECT_TRUE(log.Contains("scancache fn=/no-blob hit in cache"));
}

// Costs over the whole 32-bit range put live H values more than 2^31 apart,
// where the wrapping comparison stops being an order. The cache must stay
// whole: sizes add up, every entry is freed once (the sanitizer run checks).
TEST_F(ScanCacheTest, HugeCostsKeepTheCacheWhole) {
  scancache_config_s sizes{0, 16, 0};
  scancache_cfg(&sizes);
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 32);
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "/huge/" + std::to_string(next() % 64);
    if (next() % 2) Add(0, name.c_str(), next());
    else Get(0, name.c_str());
    ASSERT_LE(stats_[0].size, 16u) << i;
    ASSERT_EQ(stats_[0].add - stats_[0].collision - stats_[0].evict - stats_[0].expire, stats_[0].size) << i;
  }
  scancache_flush(0);
  EXPECT_EQ(stats_[0].size, 0u);
  Add(0, "/after", 1);
  EXPECT_NE(Get(0, "/after"), "");
  EXPECT_EQ(stats_[0].size, 1u);
}

TEST_F(ScanCacheTest, ShrinkingRemovesLowestAndZeroMeansDefault) {
  Add(2, "/a", 1);
  Add(2, "/b", 2);
  Add(2, "/c", 3);
  scancache_config_s sizes{0, 0, 1};
  scancache_cfg(&sizes);
  EXPECT_EQ(stats_[2].size, 1u);
  EXPECT_NE(Get(2, "/c"), "");
  scancache_config_s zero{0, 0, 0};
  scancache_cfg(&zero);
  EXPECT_EQ(stats_[2].max, 100000u);
}

TEST_F(ScanCacheTest, TypesZeroAndOneShareOneObject) {
  Add(1, "/a", 5);
  EXPECT_EQ(stats_[0].add, 1u);
  EXPECT_EQ(stats_[1].add, 0u);
  EXPECT_EQ(stats_[1].max, 100000u);
  // Type 1 has its own configuration, so its key differs from type 0's only
  // when the configurations differ; here they are equal and the entry is seen.
  EXPECT_NE(Get(0, "/a"), "");
  scancache_flush(1);
  EXPECT_EQ(stats_[0].size, 0u);
  EXPECT_EQ(Get(1, "/a"), "");
}

TEST_F(ScanCacheTest, MachineWithoutConfigurationNeverHitsNorStores) {
  Add(0, "/a", 5);
  EXPECT_EQ(Get(0, "/a", "other-vm"), "");
  _zorb_file_attr_basic attr{1, 2, 3, 4};
  scancache_add("other-vm", 0, "/b", 1, &attr, nullptr, 0, Blob("x"), 2);
  EXPECT_EQ(stats_[0].add, 1u);
  EXPECT_EQ(Get(7, "/a"), "");
  scancache_add(kVm, 7, "/c", 1, &attr, nullptr, 0, Blob("x"), 2);  // freed, not stored
}

TEST_F(ScanCacheTest, ChangedMachineConfigurationMisses) {
  Add(0, "/a", 5);
  scancache_vm_cfg_set(kVm, 0, 10, 1, "another-config");
  EXPECT_EQ(Get(0, "/a"), "");
}

TEST_F(ScanCacheTest, ExpiredEntryIsRemovedByTheLookup) {
  scancache_policy_set(1, 10, 0, 0, nullptr, nullptr);
  Add(0, "/a", 5);
  time_t added = time(nullptr);
  while (time(nullptr) <= added) std::this_thread::yield();  // one second boundary
  EXPECT_EQ(Get(0, "/a"), "");
  EXPECT_EQ(stats_[0].expire, 1u);
  EXPECT_EQ(stats_[0].miss, 0u);
  EXPECT_EQ(stats_[0].size, 0u);
}

TEST_F(ScanCacheTest, PolicyDecidesWhatIsStoredAndHandedOut) {
  scancache_policy_set(1, 10, 3600, 0, "*.exe,*.DLL,,*.exe", "bad*");
  Add(0, "/x/file.EXE", 5);
  Add(0, "/x/file.txt", 5);
  Add(0, "bad.exe", 5);
  EXPECT_EQ(stats_[0].add, 1u);
  EXPECT_NE(Get(0, "/x/file.EXE"), "");
  // Stored while allowed, excluded later: a hit that is not handed out.
  scancache_policy_set(1, 10, 3600, 0, "*.dll", nullptr);
  EXPECT_EQ(Get(0, "/x/file.EXE"), "");
  EXPECT_EQ(stats_[0].hit, 2u);
}

struct MatchCase {
  const char* includes;
  const char* excludes;
  const char* name;
  bool match;
};

TEST_F(ScanCacheTest, PolicyMatchTable) {
  const MatchCase cases[] = {
      {nullptr, nullptr, "anything", true},    {"", "", "anything", true},
      {"*.exe", nullptr, "A.EXE", true},        {"*.exe", nullptr, "a.exe.txt", false},
      {nullptr, "*.log", "x.LOG", false},       {nullptr, "*.log", "x.txt", true},
      {"*.exe,*.dll", "tmp*", "tmpfile.dll", false}, {"?.bin", nullptr, "a.bin", true},
      {" *.exe", nullptr, "a.exe", false},  // items are not trimmed
  };
  for (const auto& c : cases) {
    scancache_policy_set(5, 5, 60, 0, c.includes, c.excludes);
    scancache_policy_s* p = scancache_policy_get(5, 5);
    ASSERT_TRUE(p);
    EXPECT_EQ(scancache_policy_match(p, c.name), c.match)
        << (c.includes ? c.includes : "-") << " / " << (c.excludes ? c.excludes : "-") << " / " << c.name;
    scancache_policy_put(p);
  }
  EXPECT_EQ(scancache_policy_get(99, 99), nullptr);
}

TEST_F(ScanCacheTest, ReplacedPolicyStaysUsableWhileReferenced) {
  scancache_policy_s* old = scancache_policy_get(1, 10);
  scancache_policy_set(1, 10, 60, 1, "*.a", nullptr);
  EXPECT_EQ(old->expiry, 3600u);
  EXPECT_TRUE(scancache_policy_match(old, "x.b"));
  scancache_policy_put(old);  // last reference: destroyed here
  scancache_policy_s* now = scancache_policy_get(1, 10);
  EXPECT_EQ(now->use_usn, 1u);
  scancache_policy_put(now);

  scancache_vmconfig_s* cfg = scancache_vm_cfg_get(kVm, 0);
  ASSERT_TRUE(cfg);
  EXPECT_STREQ(cfg->key, "vm-1/ 0");
  scancache_vm_cfg_set(kVm, 0, 11, 1, "x");
  EXPECT_EQ(cfg->policy_id, 10u);
  scancache_vm_cfg_put(cfg);
}

TEST_F(ScanCacheTest, UsnJoinsTheKeyWhenThePolicyAsks) {
  scancache_policy_set(1, 10, 3600, 1, nullptr, nullptr);
  Add(0, "/a", 5);
  _zorb_file_attr_basic other_usn{1, 2, 3, 77};
  void* blob;
  uint32_t size;
  EXPECT_EQ(scancache_get(kVm, 0, "/a", &other_usn, nullptr, 0, &blob, &size), 0);
  // The same attributes, USN included, find the entry: the miss above was the USN's doing.
  EXPECT_EQ(Get(0, "/a"), "result");
}

TEST_F(ScanCacheTest, ConcurrentGetsSurviveEvictionAndFlush) {
  scancache_config_s sizes{0, 8, 0};
  scancache_cfg(&sizes);
  std::atomic<bool> stop{false};
  std::atomic<int> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      while (!stop) {
        std::string name = "/f" + std::to_string(r % 8);
        std::string got = Get(0, name.c_str());
        if (!got.empty()) {
          EXPECT_EQ(got, std::string(4096, 'z'));
          ++hits;
        }
      }
    });
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      std::string name = "/f" + std::to_string(i % 16);
      Add(0, name.c_str(), i % 7, std::string(4096, 'z'));
      if (i % 50 == 0) scancache_flush(0);
    }
    stop = true;
  });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_LE(stats_[0].size, 8u);
  EXPECT_EQ(stats_[0].query, stats_[0].hit + stats_[0].miss + stats_[0].expire);
}

// The documented key and digest bytes, hashed by Python's hashlib: the
// cache must not drift from the layout other builds of the agent share.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs the reference script with the given arguments ("_" for no bytes);
// its one output line.
std::string PythonSha256(const std::string& args) {
  static const char kScript[] =
      "import hashlib,struct,sys\n"
      "h=lambda t: b'' if t=='_' else bytes.fromhex(t)\n"
      "a=sys.argv[1:]\n"
      "if a[0]=='cfg':\n"
      "  data=struct.pack('<II',int(a[1]),int(a[2]))+h(a[3])\n"
      "else:\n"
      "  name,policy,ctime,mtime,size,extra,digest,usn=a\n"
      "  data=h(name)+struct.pack('<I',int(policy))+struct.pack('<QQQ',int(ctime),int(mtime),int(size))\n"
      "  data+=h(extra)+h(digest)\n"
      "  if usn!='-': data+=struct.pack('<Q',int(usn))\n"
      "print(hashlib.sha256(data).hexdigest())\n";
  const std::string cmd = std::string("/usr/bin/python3 -c \"") + kScript + "\" " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[128] = {};
  if (!fgets(line, sizeof line, p)) line[0] = '\0';
  pclose(p);
  std::string out = line;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The key a lookup hashed, from its level-7 trace line.
std::string KeyOfLookup(const char* vm, int type, const std::string& name, const _zorb_file_attr_basic& attr,
                        const std::string& extra) {
  LogCapture log;
  void* blob = nullptr;
  uint32_t size = 0;
  scancache_get(vm, type, name.c_str(), &attr, extra.data(), static_cast<uint32_t>(extra.size()), &blob, &size);
  free(blob);
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find("hashkey -> ");
    if (at != std::string::npos) return line.substr(at + 11, 64);
  }
  return "";
}

TEST_F(ScanCacheTest, KeyAndMachineDigestMatchAnIndependentSha256) {
  const struct {
    const char* vm;
    int type;
    uint32_t policy, tenant;
    std::string text;
  } configs[] = {
      {"vm-1", 0, 10, 1, "normalised-config"},
      {"vm-usn", 2, 20, 0xfedcba98, std::string("caf\xc3\xa9\0tail", 10)},
      {"vm-usn", 3, 20, 0xfedcba98, ""},
  };
  scancache_policy_set(0xfedcba98, 20, 60, 1, nullptr, nullptr);
  for (const auto& c : configs) {
    SCOPED_TRACE(c.vm + std::to_string(c.type));
    // The digest runs over the text up to its NUL, as a C caller passes it.
    const std::string text = c.text.c_str();
    scancache_vm_cfg_set(c.vm, c.type, c.policy, c.tenant, text.c_str());
    scancache_vmconfig_s* cfg = scancache_vm_cfg_get(c.vm, c.type);
    ASSERT_NE(cfg, nullptr);
    const std::string digest(reinterpret_cast<const char*>(cfg->digest), sizeof cfg->digest);
    scancache_vm_cfg_put(cfg);
    EXPECT_EQ(Hex(digest), PythonSha256("cfg " + std::to_string(c.policy) + " " + std::to_string(c.tenant) + " " +
                                        (text.empty() ? "_" : Hex(text))));
  }

  const _zorb_file_attr_basic attr{0x1122334455667788ull, 42, 0xffffffffffffffffull, 0x0102030405060708ull};
  const std::string name = "C:\\dir\\f\xc3\xbcr.exe";
  const std::string extra("\x00\x01\xff", 3);
  auto digest_of = [](const char* vm, int type) {
    scancache_vmconfig_s* cfg = scancache_vm_cfg_get(vm, type);
    std::string d = cfg ? Hex(std::string(reinterpret_cast<const char*>(cfg->digest), 32)) : "";
    scancache_vm_cfg_put(cfg);
    return d;
  };
  const std::string fields = std::to_string(attr.ctime) + " " + std::to_string(attr.mtime) + " " +
                             std::to_string(attr.size) + " ";
  // Policy without use_usn: no usn bytes.
  EXPECT_EQ(KeyOfLookup("vm-1", 0, name, attr, extra),
            PythonSha256(Hex(name) + " 10 " + fields + Hex(extra) + " " + digest_of("vm-1", 0) + " -"));
  // Policy with use_usn: the usn closes the key; no extra bytes.
  EXPECT_EQ(KeyOfLookup("vm-usn", 2, name, attr, ""),
            PythonSha256(Hex(name) + " 20 " + fields + "_ " + digest_of("vm-usn", 2) + " " + std::to_string(attr.usn)));
  // A machine without configuration: policy 0, no digest, no usn.
  EXPECT_EQ(KeyOfLookup("no-such-vm", 0, name, attr, extra),
            PythonSha256(Hex(name) + " 0 " + fields + Hex(extra) + " _ -"));
}

TEST(ScanCacheTime, CostBorrowsASecondAndLeavesTheRecords) {
  scancache_time_s start{10, 900000};
  scancache_time_s end{12, 100000};
  EXPECT_EQ(scancache_cost(&start, &end), 1200u);
  EXPECT_EQ(end.microseconds, 100000u);
  scancache_time_s a{5, 1000}, b{5, 4999};
  EXPECT_EQ(scancache_cost(&a, &b), 3u);
  scancache_time_s now = scancache_stamp();
  EXPECT_GT(now.seconds, 0u);
  EXPECT_LT(now.microseconds, 1000000u);
}

}  // namespace
