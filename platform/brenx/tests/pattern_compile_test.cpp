// Signatures Hyperscan refuses or cannot follow back to their start: the
// newest pattern file that compiles is loaded, zero-length and wide gaps
// detect and clean, a clean cuts from each match's leftmost start; and the
// compiled databases kept beside the pattern files are used only when they
// are ours and match, and give the verdicts a fresh compile gives.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "brenx_test_util.h"
#include "compiled_family.h"
#include "db_cache.h"
#include "digest.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "signature_db.h"

using namespace brenx_test;

namespace {

const char* kFamily = "brx$vpn.";

std::string Sha256Bytes(const std::string& data) {
  uint8_t out[32];
  brenx::Digest d(EVP_sha256());
  d.Update(data.data(), data.size());
  EXPECT_TRUE(d.Final(out));
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// "41 ?? 41 ?? ... 42": parses (801 bytes) but Hyperscan finds it too large.
std::string TooLargeForHyperscan() {
  std::string hex;
  for (int i = 0; i < 400; ++i) hex += "41 ?? ";
  return hex + "42";
}

std::vector<std::string> GapSignatures() {
  return {"Zero_gap 1 0 clean " + Hex("ZERO") + " {0-0} " + Hex("GAP-OK"),
          "Wide_gap 1 0 clean " + Hex("WIDE") + " {0-200} " + Hex("END!"),
          "Plain 1 0 clean " + Hex("PLAIN-SIGNATURE-1")};
}

std::vector<std::string> DetectedNames(const Recorder& rec) {
  std::vector<std::string> out;
  for (const auto& d : rec.Detections())
    for (const auto& n : d.names) out.push_back(n);
  return out;
}

class PatternCompile : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& data) {
    auto p = dir_.file(name);
    WriteFile(p, data);
    return p.string();
  }
  ScratchDir dir_{"zorb_brenx_cmp."};
};

TEST_F(PatternCompile, ZeroAndWideGapsLoadDetectAndClean) {
  WritePattern(dir_.path(), kFamily, 100100, DefaultTypes(), {"Old 1 0 clean " + Hex("OLD-PATTERN-SIG")});
  WritePattern(dir_.path(), kFamily, 100200, DefaultTypes(), GapSignatures());
  const std::string dots(150, '.');
  struct Case {
    const char* why;
    std::string data;
    std::vector<std::string> names;
    std::string cleaned;  // after a clean; the data itself when nothing is found
  } cases[] = {
      {"zero gap", "aaZEROGAP-OKbb", {"Zero_gap"}, "aabb"},
      {"wide gap", "xxWIDE" + dots + "END!yy", {"Wide_gap"}, "xxyy"},
      {"gap wider than allowed", "WIDE" + std::string(201, '.') + "END!", {}, "WIDE" + std::string(201, '.') + "END!"},
      {"from the leftmost start", "qWIDE--WIDE--END!q", {"Wide_gap"}, "qq"},
      {"literal beside wide gaps", "1PLAIN-SIGNATURE-12", {"Plain"}, "12"},
      {"two signatures", "<ZEROGAP-OK|WIDEEND!>", {"Zero_gap", "Wide_gap"}, "<|>"},
      {"older file not loaded", "OLD-PATTERN-SIG", {}, "OLD-PATTERN-SIG"},
  };
  for (const auto& c : cases) {
    for (bool by_callback : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (by_callback ? ", clean asked at the detection" : ", VSCleanVirus"));
      Recorder rec;
      rec.ask_action = VS_ACTION_CLEAN;
      Engine e(dir_.path(), &rec);
      char name[VS_PATTERN_NAME_MAX];
      ASSERT_EQ(VSFindNewestPattern(e.h(), nullptr, kFamily, name, sizeof name), 0);
      EXPECT_STREQ(name, "brx$vpn.002");
      std::string f = File("target", c.data);
      if (by_callback) {
        ASSERT_EQ(e.ScanPath(f, &rec), 0);
        EXPECT_EQ(DetectedNames(rec), c.names);
        if (!c.names.empty()) {
          const Seen* done = rec.Find(f, VS_TIME_ACTION1_DONE);
          ASSERT_NE(done, nullptr);
          EXPECT_EQ(done->status, 0);
        }
      } else {
        // Nothing found is nothing cleaned: a failure.
        EXPECT_EQ(VSCleanVirus(e.h(), f.c_str(), 0, 0, 0), c.names.empty() ? VS_RC_FAILED : 0);
      }
      EXPECT_EQ(ReadFile(f), c.cleaned);
    }
  }
}

// A signature whose start Hyperscan cannot track leaves cleaning working for
// it and for every other signature, from the first clean on.
TEST_F(PatternCompile, WideGapKeepsEverySignatureCleanable) {
  WritePattern(dir_.path(), kFamily, 100100, DefaultTypes(),
               {"Wide_gap 1 0 clean " + Hex("WIDE") + " {0-200} " + Hex("END!"),
                "Plain 1 0 clean " + Hex("PLAIN-SIGNATURE-1")});
  Engine e(dir_.path(), nullptr);
  for (auto [data, cleaned] : {std::pair<std::string, std::string>{"1PLAIN-SIGNATURE-12", "12"},
                               {"xWIDE" + std::string(199, '~') + "END!y", "xy"}}) {
    std::string f = File("target", data);
    EXPECT_EQ(VSCleanVirus(e.h(), f.c_str(), 0, 0, 0), 0) << data;
    EXPECT_EQ(ReadFile(f), cleaned);
  }
}

TEST_F(PatternCompile, NewestFileThatDoesNotCompileGivesWayToAnOlderOne) {
  WritePattern(dir_.path(), kFamily, 100100, DefaultTypes(), {"Old 1 0 - " + Hex("OLD-PATTERN-SIG")});
  WritePattern(dir_.path(), kFamily, 100200, DefaultTypes(),
               {"Fine 1 0 - " + Hex("NEW-PATTERN-SIG"), "Too_large 1 0 - " + TooLargeForHyperscan()});
  VSCTYPE h = 0;
  ASSERT_EQ(VSInit(0, "TST", 0, &h), 0);
  ASSERT_EQ(VSSetPatternPath(h, dir_.path().c_str()), 0);
  char name[VS_PATTERN_NAME_MAX];
  int number = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(VSGetLastPattern(h, kFamily, 1, name, sizeof name, &number), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(name, "brx$vpn.001");
  EXPECT_NE(log.find("brx$vpn.002 does not compile"), std::string::npos) << log;
  EXPECT_NE(log.find("Too_large"), std::string::npos) << log;
  ASSERT_EQ(VSGetLastPattern(h, kFamily, 0, name, sizeof name, &number), 0);
  EXPECT_STREQ(name, "brx$vpn.002");  // by name only
  ASSERT_EQ(VSFindNewestPattern(h, nullptr, kFamily, name, sizeof name), 0);
  EXPECT_STREQ(name, "brx$vpn.001");
  VSPatternLoadInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(VSReadVirusPattern(h, 0, kFamily, &info), 0);
  EXPECT_STREQ(info.file, "brx$vpn.001");
  Recorder rec;
  ASSERT_EQ(VSSetProcessFileCallBackFunc(h, Recorder::OnObject), 0);
  std::string f = File("target", "OLD-PATTERN-SIG NEW-PATTERN-SIG");
  VSScanTarget t{f.c_str(), f.c_str(), nullptr, VS_RT_FILE};
  ASSERT_EQ(VSScanResource(h, &t, &rec), 0);
  EXPECT_EQ(DetectedNames(rec), std::vector<std::string>{"Old"});

  // With no older file there is nothing to load.
  std::filesystem::remove(dir_.file("brx$vpn.001"));
  EXPECT_EQ(VSFindNewestPattern(h, nullptr, kFamily, name, sizeof name), VS_RC_NOT_FOUND);
  EXPECT_EQ(VSReadVirusPattern(h, 0, kFamily, &info), VS_RC_NOT_FOUND);
  VSQuit(h);
}

// The ranges a clean cuts are those Hyperscan's own start-of-match tracking
// gives, over patterns narrow enough for it to track.
TEST(MatchStart, CutRangesAgreeWithHyperscanStartOfMatch) {
  std::mt19937 rnd(7);
  const char alphabet[] = "ABC";
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> lines;
    for (int s = 0; s < 4; ++s) {
      std::string hex;
      int pieces = 1 + static_cast<int>(rnd() % 5);
      for (int p = 0; p < pieces; ++p) {
        if (p > 0 && rnd() % 3 == 0) {
          unsigned lo = rnd() % 3, hi = lo + rnd() % 6;
          hex += " {" + std::to_string(lo) + "-" + std::to_string(hi) + "} ";
        } else if (p > 0 && rnd() % 5 == 0) {
          hex += " ?? ";
        }
        hex += Hex(std::string(1, alphabet[rnd() % 3]));
      }
      lines.push_back("S" + std::to_string(s) + " 0 0 clean " + hex);
    }
    brenx::PatternFile pf;
    std::string why;
    ASSERT_EQ(brenx::ParsePatternFile(Sealed(PatternBody(kFamily, 100, {"1 1 V"}, lines)), &pf, &why), 0) << why;
    std::vector<brenx::LoadedSignature> sigs;
    for (auto& s : pf.signatures) sigs.push_back({s, kFamily, false});
    auto db = brenx::SignatureDb::Build({}, sigs, &why);
    ASSERT_TRUE(db) << why;
    std::string data(300, 'A');
    for (char& ch : data) ch = alphabet[rnd() % 3];

    for (unsigned id = 0; id < sigs.size(); ++id) {
      SCOPED_TRACE(lines[id]);
      std::vector<std::pair<size_t, size_t>> ours, theirs;
      ASSERT_TRUE(db->Matches(data, {id}, &ours));
      hs_database_t* hdb = nullptr;
      hs_compile_error_t* err = nullptr;
      ASSERT_EQ(hs_compile(sigs[id].sig.regex.c_str(), HS_FLAG_DOTALL | HS_FLAG_SOM_LEFTMOST, HS_MODE_BLOCK, nullptr,
                           &hdb, &err),
                HS_SUCCESS);
      hs_scratch_t* scratch = nullptr;
      ASSERT_EQ(hs_alloc_scratch(hdb, &scratch), HS_SUCCESS);
      hs_scan(hdb, data.data(), static_cast<unsigned>(data.size()), 0, scratch,
              [](unsigned, unsigned long long from, unsigned long long to, unsigned, void* c) {
                static_cast<std::vector<std::pair<size_t, size_t>>*>(c)->emplace_back(from, to);
                return 0;
              },
              &theirs);
      hs_free_scratch(scratch);
      hs_free_database(hdb);
      // Compared as the sets of bytes covered.
      auto covered = [&](std::vector<std::pair<size_t, size_t>> r) {
        std::vector<char> bytes(data.size(), 0);
        for (auto [from, to] : r)
          for (size_t i = from; i < to; ++i) bytes[i] = 1;
        return bytes;
      };
      EXPECT_EQ(covered(ours), covered(theirs));
    }
  }
}

// A family loaded from the cache entry beside its pattern file detects and
// cleans exactly as one compiled afresh.
TEST_F(PatternCompile, VerdictsAreTheSameWithAndWithoutTheCache) {
  auto cached = dir_.dir("cached"), uncached = dir_.dir("uncached");
  for (const auto& d : {cached, uncached})
    WritePattern(d, kFamily, 100100, DefaultTypes(), GapSignatures());
  // Writable by the group: not a place whose files the engine may trust.
  ASSERT_EQ(chmod(uncached.c_str(), 0770), 0);
  std::mt19937 rnd(11);
  std::vector<std::string> corpus;
  const std::vector<std::string> plants = {"ZEROGAP-OK", "WIDE" + std::string(120, '-') + "END!", "PLAIN-SIGNATURE-1",
                                           "WIDE" + std::string(230, '-') + "END!", "ZEROGAP-O"};
  for (int i = 0; i < 60; ++i) {
    std::string data(200 + rnd() % 2000, 'x');
    for (char& ch : data) ch = static_cast<char>(' ' + rnd() % 90);
    for (int k = 0; k < 3; ++k)
      if (rnd() % 2) data.insert(rnd() % data.size(), plants[rnd() % plants.size()]);
    corpus.push_back(data);
  }
  // Verdict and cleaned bytes of every corpus file, through a handle loaded
  // from dir.
  auto verdicts = [&](const std::filesystem::path& d) {
    std::vector<std::string> out;
    Recorder rec;
    rec.ask_action = VS_ACTION_CLEAN;
    Engine e(d, &rec);
    for (size_t i = 0; i < corpus.size(); ++i) {
      rec.seen.clear();
      std::string f = File("c" + std::to_string(i), corpus[i]);
      EXPECT_EQ(e.ScanPath(f, &rec), 0);
      std::string line;
      for (const auto& n : DetectedNames(rec)) line += n + ",";
      out.push_back(line + " " + ReadFile(f));
    }
    return out;
  };
  auto fresh = verdicts(uncached);
  EXPECT_FALSE(std::filesystem::exists(uncached / brenx::CacheFileName(kFamily)));
  EXPECT_EQ(verdicts(cached), fresh);  // compiled, and the entry written
  ASSERT_TRUE(std::filesystem::exists(cached / brenx::CacheFileName(kFamily)));
  EXPECT_EQ(verdicts(cached), fresh);  // from the entry

  brenx::PatternFile pf;
  std::string why;
  ASSERT_EQ(brenx::ParsePatternFile(ReadFile(cached / "brx$vpn.001"), &pf, &why), 0);
  auto again = brenx::CompiledFamily::Build(pf.signatures, cached.string(), kFamily, &why);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->from_cache());
  size_t detected = 0;
  for (const auto& v : fresh) detected += v[0] != ' ';
  EXPECT_GT(detected, 10u);
}

// A scan of the directory must not find the cache infected: no byte run of
// a signature stands in an entry, for literal-only families (Hyperscan's
// literal compiler) as for those with any-byte positions and gaps. Such an
// entry loads and detects; a damaged one is compiled anew and replaced.
TEST_F(PatternCompile, CacheEntryHoldsNoSignatureBytesAndStillLoads) {
  const std::vector<std::string> pieces = {"LITERAL-ONLY-SIGNATURE", "WILD-PART-BEFORE", "WILD-PART-AFTER",
                                           "GAP-HEAD-OF-SIGNATURE", "GAP-TAIL-OF-SIGNATURE"};
  struct Case {
    const char* why;
    std::vector<std::string> sigs;
    std::vector<std::string> samples;
  } cases[] = {
      {"plain literals", {"Literal 1 0 clean " + Hex(pieces[0]), "Literal2 1 0 clean " + Hex(pieces[1])},
       {"aa" + pieces[0] + "bb", pieces[1]}},
      {"any-byte positions and gaps",
       {"Literal 1 0 clean " + Hex(pieces[0]), "Wild 1 0 clean " + Hex(pieces[1]) + " ?? ?? " + Hex(pieces[2]),
        "Gap 1 0 clean " + Hex(pieces[3]) + " {0-40} " + Hex(pieces[4])},
       {"x" + pieces[0], pieces[1] + "<>" + pieces[2], pieces[3] + std::string(30, '-') + pieces[4]}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = dir_.dir("masked" + std::to_string(n++));
    WritePattern(d, kFamily, 100100, DefaultTypes(), c.sigs);
    const auto cache = d / brenx::CacheFileName(kFamily);
    auto detects_all = [&] {
      Recorder rec;
      Engine e(d, &rec);
      for (const auto& sample : c.samples) {
        rec.seen.clear();
        EXPECT_EQ(e.ScanPath(File("sample", sample), &rec), 0);
        EXPECT_EQ(rec.Detections().size(), 1u) << sample;
      }
    };
    detects_all();
    ASSERT_TRUE(std::filesystem::exists(cache));
    const std::string written = ReadFile(cache);
    for (const auto& piece : pieces) EXPECT_EQ(written.find(piece), std::string::npos) << piece;

    brenx::PatternFile pf;
    std::string why;
    ASSERT_EQ(brenx::ParsePatternFile(ReadFile(d / "brx$vpn.001"), &pf, &why), 0);
    auto loaded = brenx::CompiledFamily::Build(pf.signatures, d.string(), kFamily, &why);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->from_cache());
    detects_all();
    EXPECT_EQ(ReadFile(cache), written) << "a good entry is left as it is";

    std::string damaged = written;
    damaged[damaged.size() / 2] ^= 0x01;
    WriteFile(cache, damaged);
    auto compiled = brenx::CompiledFamily::Build(pf.signatures, d.string(), kFamily, &why);
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(compiled->from_cache());
    const std::string rewritten = ReadFile(cache);
    EXPECT_NE(rewritten, damaged);
    for (const auto& piece : pieces) EXPECT_EQ(rewritten.find(piece), std::string::npos) << piece;
    detects_all();
    auto again = brenx::CompiledFamily::Build(pf.signatures, d.string(), kFamily, &why);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->from_cache());
  }
}

// A writer that died before its rename left its temporary file; the next
// write of the entry removes it, and nothing else.
TEST_F(PatternCompile, TemporariesOfDeadWritersAreSwept) {
  WritePattern(dir_.path(), kFamily, 100100, DefaultTypes(), {"Plain 1 0 - " + Hex("PLAIN-SIGNATURE-1")});
  const std::string left = "." + brenx::CacheFileName(kFamily) + ".tmp.0a1B2c";
  const std::vector<std::string> kept = {"." + brenx::CacheFileName(kFamily) + ".tmp.0123",
                                         ".other" + brenx::CacheFileName(kFamily) + ".tmp.0a1B2c", "notes.txt"};
  WriteFile(dir_.file(left), "half an entry");
  for (const auto& k : kept) WriteFile(dir_.file(k), "keep");
  { Engine e(dir_.path(), nullptr); }
  EXPECT_TRUE(std::filesystem::exists(dir_.file(brenx::CacheFileName(kFamily))));
  EXPECT_FALSE(std::filesystem::exists(dir_.file(left)));
  for (const auto& k : kept) EXPECT_TRUE(std::filesystem::exists(dir_.file(k))) << k;
}

// An entry is used only when it sits, under its own name, in a directory
// that nobody but the engine's owner can write, is written by that owner
// alone and matches the signatures in every byte. The forged entry below
// holds databases of other signatures under the right key: used, it would
// detect "FORGED-BYTES" and miss the real signature.
TEST_F(PatternCompile, CacheEntryIsTrustedOnlyWhenOursAndWhole) {
  const std::string real_sig = "Real 1 0 - " + Hex("REAL-SIGNATURE-7");
  brenx::PatternFile real, forged;
  std::string why;
  ASSERT_EQ(brenx::ParsePatternFile(Sealed(PatternBody(kFamily, 100100, DefaultTypes(), {real_sig})), &real, &why), 0);
  ASSERT_EQ(brenx::ParsePatternFile(
                Sealed(PatternBody(kFamily, 100100, DefaultTypes(), {"Other 1 0 - " + Hex("FORGED-BYTES")})), &forged,
                &why),
            0);
  auto other = brenx::CompiledFamily::Build(forged.signatures, "", kFamily, &why);
  ASSERT_TRUE(other);
  brenx::CachedBlobs blobs;
  for (auto [db, out] : {std::pair{other->stream_db(), &blobs.stream}, std::pair{other->block_db(), &blobs.block}}) {
    char* bytes = nullptr;
    size_t len = 0;
    ASSERT_EQ(hs_serialize_database(db, &bytes, &len), HS_SUCCESS);
    out->assign(bytes, len);
    free(bytes);
  }
  const brenx::CacheKey key = brenx::CompileKey(real.signatures);
  const std::string entry = brenx::EncodeCacheEntry(key, blobs);
  const std::string name = brenx::CacheFileName(kFamily);

  struct Case {
    const char* why;
    bool trusted;
    std::function<void(const std::filesystem::path&)> place;
  } cases[] = {
      {"ours, whole and matching", true, [&](const auto& d) { WriteFile(d / name, entry); }},
      {"writable by the group", false,
       [&](const auto& d) {
         WriteFile(d / name, entry);
         chmod((d / name).c_str(), 0620);
       }},
      {"directory writable by others", false,
       [&](const auto& d) {
         WriteFile(d / name, entry);
         chmod(d.c_str(), 0757);
       }},
      {"a symbolic link", false,
       [&](const auto& d) {
         WriteFile(d / "elsewhere", entry);
         std::filesystem::create_symlink(d / "elsewhere", d / name);
       }},
      {"a second name", false,
       [&](const auto& d) {
         WriteFile(d / name, entry);
         std::filesystem::create_hard_link(d / name, d / "alias");
       }},
      {"another key", false,
       [&](const auto& d) {
         brenx::CacheKey k = key;
         k[5] ^= 1;
         WriteFile(d / name, brenx::EncodeCacheEntry(k, blobs));
       }},
      {"a changed byte", false,
       [&](const auto& d) {
         std::string e = entry;
         e[e.size() - 100] ^= 0x20;
         WriteFile(d / name, e);
       }},
      {"cut short", false, [&](const auto& d) { WriteFile(d / name, entry.substr(0, entry.size() - 1)); }},
      {"the unmasked layout of format 1", false,
       [&](const auto& d) {
         // magic, key, digest of the blobs, their lengths, the blobs as they are
         std::string old("BRENX-HSDB 1\n\0\0\0", 16);
         old.append(reinterpret_cast<const char*>(key.data()), key.size());
         old += Sha256Bytes(blobs.stream + blobs.block);
         const uint64_t lens[2] = {blobs.stream.size(), blobs.block.size()};
         old.append(reinterpret_cast<const char*>(lens), sizeof lens);
         WriteFile(d / name, old + blobs.stream + blobs.block);
       }},
      {"another owner", false,
       [&](const auto& d) {
         WriteFile(d / name, entry);
         ASSERT_EQ(chown((d / name).c_str(), 65534, 65534), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (std::string(c.why) == "another owner" && geteuid() != 0) continue;  // only root can give a file away
    auto d = dir_.dir("case" + std::to_string(n++));
    WritePattern(d, kFamily, 100100, DefaultTypes(), {real_sig});
    c.place(d);
    Recorder rec;
    Engine e(d, &rec);
    ASSERT_EQ(e.ScanPath(File("t", "FORGED-BYTES REAL-SIGNATURE-7"), &rec), 0);
    ASSERT_EQ(rec.Detections().size(), 1u);
    // Detected either way; only the forged databases see the forged bytes.
    rec.seen.clear();
    ASSERT_EQ(e.ScanPath(File("t", "FORGED-BYTES only"), &rec), 0);
    EXPECT_EQ(rec.Detections().size(), c.trusted ? 1u : 0u);
    rec.seen.clear();
    ASSERT_EQ(e.ScanPath(File("t", "REAL-SIGNATURE-7 only"), &rec), 0);
    EXPECT_EQ(rec.Detections().size(), c.trusted ? 0u : 1u);
  }
}

}  // namespace
