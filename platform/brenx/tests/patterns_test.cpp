// Pattern files on disk, loading, sharing between handles, properties, and
// the Wardlyn lists and rule exclusions applied to scans.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "brenx_test_util.h"
#include "pattern_file.h"
#include "scratch_dir.h"

using namespace brenx_test;

namespace {

// Each signature line reads as name, type index, level, flags and hex bytes, so "A 0 1 clean,cloud
// ..." takes type 0 ("Virus"), level 1 and both flags.
TEST(PatternFile, ParsesAndRejects) {
  std::string good = Sealed(PatternBody("brx$vpn.", 100100, {"2 25 Virus"}, {"A 0 1 clean,cloud 41 ?? {1-3} 42"}));
  brenx::PatternFile pf;
  std::string why;
  ASSERT_EQ(brenx::ParsePatternFile(good, &pf, &why), 0) << why;
  ASSERT_EQ(pf.signatures.size(), 1u);
  EXPECT_EQ(pf.signatures[0].regex, "\\x41..{1,3}\\x42");
  EXPECT_TRUE(pf.signatures[0].cleanable);
  EXPECT_TRUE(pf.signatures[0].cloud);
  EXPECT_EQ(pf.signatures[0].type.name, "Virus");

  // Unsealed base text for the failure cases below; each case changes one thing about it.
  std::string body = PatternBody("brx$vpn.", 100100, {"2 25 Virus"}, {"A 0 1 - 4142"});
  struct Case {
    const char* why;
    std::string text;
    int rc;
  } cases[] = {
      {"no checksum", body, VS_RC_CHECKSUM},
      {"checksum of other text", body + brenx::PatternChecksumLine("x"), VS_RC_CHECKSUM},
      {"text after checksum", Sealed(body) + "sig B 0 0 - 41\n", VS_RC_BAD_FORMAT},
      {"bad magic", Sealed("BRENX-PATTERN 2\n" + body.substr(16)), VS_RC_BAD_FORMAT},
      {"type index out of range", Sealed(PatternBody("f.", 100, {}, {"A 0 0 - 41"})), VS_RC_BAD_FORMAT},
      {"wildcards only", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 0 - ?? ??"})), VS_RC_BAD_FORMAT},
      {"odd hex", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 0 - 414"})), VS_RC_BAD_FORMAT},
      {"gap reversed", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 0 - 41 {3-1} 42"})), VS_RC_BAD_FORMAT},
      {"unknown flag", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 0 fast 41"})), VS_RC_BAD_FORMAT},
      {"actions half given", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 0 act:3 41"})), VS_RC_BAD_FORMAT},
      {"actions twice", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 0 act:3:2,act:1:1 41"})), VS_RC_BAD_FORMAT},
      {"level out of range", Sealed(PatternBody("f.", 100, {"1 1 V"}, {"A 0 10 - 41"})), VS_RC_BAD_FORMAT},
      {"type name too long", Sealed(PatternBody("f.", 100, {"1 1 ABCDEFGHIJKLMNOPQR"}, {})), VS_RC_BAD_FORMAT},
      {"no family", Sealed("BRENX-PATTERN 1\nversion 1\n"), VS_RC_BAD_FORMAT},
      {"sealed detection family, no signature", Sealed(PatternBody("brx$vpn.", 100100, {"2 25 Virus"}, {})),
       VS_RC_BAD_FORMAT},
      {"unterminated", "BRENX-PATTERN 1", VS_RC_BAD_FORMAT},
  };
  // pf and why are reused across cases, and only the return code is checked.
  for (const auto& c : cases) EXPECT_EQ(brenx::ParsePatternFile(c.text, &pf, &why), c.rc) << c.why;
  // A detection family with no signature is refused above, but the ovkwhite. family parses with an
  // empty list.
  EXPECT_EQ(brenx::ParsePatternFile(Sealed(PatternBody("ovkwhite.", 100100, {"2 25 Virus"}, {})), &pf, &why), 0)
      << "an exception family may hold no exception: " << why;
}

// Each test gets its own dir_, which serves as the pattern path for the handles it makes.
class PatternDir : public ::testing::Test {
 protected:
  ScratchDir dir_{"zorb_brenx_ptn."};
};

// The second argument of VSGetLastPattern picks between taking the newest name (0) and the newest
// file that validates (1).
TEST_F(PatternDir, NewestFileOfAFamilyWithAndWithoutValidation) {
  VSCTYPE h = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &h), 0);
  ASSERT_EQ(VSSetPatternPath(h, dir_.path().c_str()), 0);
  char name[VS_PATTERN_NAME_MAX];
  int number = 0;
  // Before any file is written, both lookup modes and the directory search report NOT_FOUND.
  EXPECT_EQ(VSGetLastPattern(h, "brx$vpn.", 0, name, sizeof name, &number), VS_RC_NOT_FOUND);
  EXPECT_EQ(VSGetLastPattern(h, "brx$vpn.", 1, name, sizeof name, &number), VS_RC_NOT_FOUND);
  EXPECT_EQ(VSFindNewestPattern(h, ".", "brx$vpn.", name, sizeof name), VS_RC_NOT_FOUND);

  // The version has to fit the file's name; per the trailing comments these get numbers 345 and
  // 346.
  WritePattern(dir_.path(), "brx$vpn.", 1234501, DefaultTypes(), {"A 0 0 - 41424344"});  // number 345
  WritePattern(dir_.path(), "brx$vpn.", 1234601, DefaultTypes(), {"B 0 0 - 41424344"});  // 346
  WriteFile(dir_.file("brx$vpn.347"), "BRENX-PATTERN 1\nbroken\n");                    // newest name, invalid
  WriteFile(dir_.file("brx$vpn.3470"), "not ours");                                    // not three digits
  // Without validation the highest three-digit name wins even though its contents are broken, and
  // its number comes back parsed from the name.
  ASSERT_EQ(VSGetLastPattern(h, "brx$vpn.", 0, name, sizeof name, &number), 0);
  EXPECT_STREQ(name, "brx$vpn.347");
  EXPECT_EQ(number, 347);
  // With validation, 347 is passed over and 346 is the newest usable file.
  ASSERT_EQ(VSGetLastPattern(h, "brx$vpn.", 1, name, sizeof name, &number), 0);
  EXPECT_STREQ(name, "brx$vpn.346");
  // The directory search validates the same way as mode 1.
  ASSERT_EQ(VSFindNewestPattern(h, dir_.path().c_str(), "brx$vpn.", name, sizeof name), 0);
  EXPECT_STREQ(name, "brx$vpn.346");
  // "brx$vpn.346" needs 12 bytes with its terminator, so a 4-byte buffer is refused rather than
  // cut short.
  EXPECT_EQ(VSFindNewestPattern(h, dir_.path().c_str(), "brx$vpn.", name, 4), VS_RC_OUT_OF_RANGE);

  // A file whose number does not fit its version is not a valid one.
  WriteFile(dir_.file("brx$vpn.348"), Sealed(PatternBody("brx$vpn.", 1234601, DefaultTypes(), {})));
  // 348 is sealed, but its version 1234601 belongs to 346, so validation still stops at 346.
  ASSERT_EQ(VSGetLastPattern(h, "brx$vpn.", 1, name, sizeof name, &number), 0);
  EXPECT_STREQ(name, "brx$vpn.346");
  // Sealed and fitting its name, but with nothing to detect: passed over.
  WritePattern(dir_.path(), "brx$vpn.", 1234901, DefaultTypes(), {});
  // The empty 349 is now the newest name, so mode 0 takes it while mode 1 keeps 346.
  ASSERT_EQ(VSGetLastPattern(h, "brx$vpn.", 0, name, sizeof name, &number), 0);
  EXPECT_STREQ(name, "brx$vpn.349");
  ASSERT_EQ(VSGetLastPattern(h, "brx$vpn.", 1, name, sizeof name, &number), 0);
  EXPECT_STREQ(name, "brx$vpn.346");

  uint32_t version = 0;
  // A property of a family comes back NOT_FOUND until that family is loaded.
  EXPECT_EQ(VSGetPatternProperty(h, VSPP_VERSION, "brx$vpn.", &version, sizeof version), VS_RC_NOT_FOUND);
  VSPatternLoadInfo info{};
  // The caller fills in size before the call.
  info.size = sizeof info;
  // Loading picks the same file as validated lookup, so 347, 348 and 349 are all skipped.
  ASSERT_EQ(VSReadVirusPattern(h, 0, "brx$vpn.", &info), 0);
  EXPECT_STREQ(info.file, "brx$vpn.346");
  EXPECT_EQ(info.signatures, 1u);
  ASSERT_EQ(VSGetPatternProperty(h, VSPP_VERSION, "brx$vpn.", &version, sizeof version), 0);
  // The property reports the version written inside the loaded file, not its name's number.
  EXPECT_EQ(version, 1234601u);
  // Families never loaded stay NOT_FOUND both for properties and for loading.
  EXPECT_EQ(VSGetPatternProperty(h, VSPP_VERSION, "ovkcpr.", &version, sizeof version), VS_RC_NOT_FOUND);
  EXPECT_EQ(VSReadVirusPattern(h, 0, "ovkblack.", &info), VS_RC_NOT_FOUND);
  VSQuit(h);
}

TEST_F(PatternDir, TypeRecordsAndPropertyByName) {
  WritePattern(dir_.path(), "brx$vpn.", 100100, {"2 25 Test_Virus", "3 2 Trojan.Gen"},
               {"T 1 0 - 54524f4a", "Own 1 0 clean,act:4:25 4f574e"});
  VSCTYPE h = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &h), 0);
  ASSERT_EQ(VSSetPatternPath(h, dir_.path().c_str()), 0);
  // The load-info pointer may be null.
  ASSERT_EQ(VSReadVirusPattern(h, 0, "brx$vpn.", nullptr), 0);
  // With a null buffer of size 0, the call returns only the count of type records.
  ASSERT_EQ(VSGetPatternProperty(h, VSPP_QUERY_MAJOR, nullptr, nullptr, 0), 2);
  VSTypeRecord recs[2];
  ASSERT_EQ(VSGetPatternProperty(h, VSPP_QUERY_MAJOR, nullptr, recs, sizeof recs), 2);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(recs);
  // In the raw buffer a record's name starts at byte 4 and records lie 22 bytes apart, so the
  // second name is at byte 26.
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 4), "Test_Virus");  // name from byte 4
  EXPECT_STREQ(reinterpret_cast<const char*>(raw + 22 + 4), "Trojan.Gen");
  VSTypeRecord r{};
  // "T" has type index 1, so it reports the second type record unchanged: actions 3 and 2 and its
  // name.
  ASSERT_EQ(VSGetVirusPropertyByName(h, "T", VSPP_QUERY_MAJOR, &r, sizeof r), 0);
  EXPECT_EQ(r.action1, 3);
  EXPECT_EQ(r.action2, 2);
  EXPECT_STREQ(r.name, "Trojan.Gen");
  // "Own" has the same type, but its act:4:25 flag replaces both actions while the name stays the
  // type's.
  ASSERT_EQ(VSGetVirusPropertyByName(h, "Own", VSPP_QUERY_MAJOR, &r, sizeof r), 0);
  EXPECT_EQ(r.action1, 4);
  EXPECT_EQ(r.action2, 25);
  EXPECT_STREQ(r.name, "Trojan.Gen");
  EXPECT_EQ(VSGetVirusPropertyByName(h, "nope", VSPP_QUERY_MAJOR, &r, sizeof r), VS_RC_NOT_FOUND);
  VSQuit(h);
}

// Children share the parent's patterns and inherit its settings and
// callbacks; a clone keeps working after its parent is gone.
TEST_F(PatternDir, SharedPatternsOutliveTheParent) {
  WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar 0 0 - " + Hex(Eicar())});
  std::string target = dir_.file("e").string();
  WriteFile(target, Eicar());
  Recorder rec;
  VSCTYPE parent = 0, child = 0, clone = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &parent), 0);
  ASSERT_EQ(VSSetPatternPath(parent, dir_.path().c_str()), 0);
  ASSERT_EQ(VSReadVirusPattern(parent, 0, "brx$vpn.", nullptr), 0);
  ASSERT_EQ(VSSetProcessFileCallBackFunc(parent, Recorder::OnObject), 0);
  // Settings made on the parent before a child is created are what the child inherits.
  ASSERT_EQ(VSSetDecompressLayer(parent, 3), 0);
  ASSERT_EQ(VSInit(0, "ZRB", parent, &child), 0);
  int layers = 0;
  ASSERT_EQ(VSGetDecompressLayer(child, &layers), 0);
  EXPECT_EQ(layers, 3);
  // Passing the parent as the source shares its loaded patterns instead of reading files.
  ASSERT_EQ(VSReadVirusPattern(child, parent, nullptr, nullptr), 0);
  ASSERT_EQ(VSInit(0, "ZRB", child, &clone), 0);
  // The clone takes its patterns from the child, which itself shares them from the parent.
  ASSERT_EQ(VSReadVirusPattern(clone, child, nullptr, nullptr), 0);
  ASSERT_EQ(VSQuit(parent), 0);
  ASSERT_EQ(VSQuit(child), 0);
  // A second quit of the same handle is refused, not repeated.
  EXPECT_EQ(VSQuit(child), VS_RC_BAD_HANDLE);
  VSScanTarget t{target.c_str(), target.c_str(), nullptr, VS_RT_FILE};
  // The clone still detects with both its sources gone, so the shared patterns stay alive as long
  // as any handle uses them.
  ASSERT_EQ(VSScanResource(clone, &t, &rec), 0);
  EXPECT_EQ(rec.Detections().size(), 1u);
  // The quit parent's handle is refused by later calls.
  EXPECT_EQ(VSScanResource(parent, &t, &rec), VS_RC_BAD_HANDLE);
  VSQuit(clone);
}


TEST_F(PatternDir, ListEntriesMatchBySha1OnlyWhileTheFlagIsSet) {
  WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar 0 0 - " + Hex(Eicar())});
  std::string object = "harmless looking content";
  std::string target = dir_.file("obj").string();
  WriteFile(target, object);
  Recorder rec;
  Engine e(dir_.path(), &rec);
  // Each block carries its source, an entry built from the object's content and a rule name.
  std::string udf = ListBlock(VS_SOURCE_UDF, object, "UDF_RULE_1");
  std::string cdf = ListBlock(VS_SOURCE_CDF, object, "CDF_RULE_1");
  // As the daemon hands over a list file cut short: count 2, the second
  // entry never read (all zero), which must match nothing.
  uint32_t two = 2;
  // Bytes 4 to 7 of the block hold its entry count; it is raised to 2 and 48 zero bytes are added
  // as the second entry.
  memcpy(&cdf[4], &two, 4);
  cdf.append(48, '\0');
  ASSERT_EQ(VSLoadWardlynList(e.h(), static_cast<uint32_t>(cdf.size()), cdf.data()), 0);
  ASSERT_EQ(VSLoadWardlynList(e.h(), static_cast<uint32_t>(udf.size()), udf.data()), 0);
  // The lists are loaded but not consulted until the Wardlyn flag is set.
  ASSERT_EQ(e.ScanPath(target, &rec), 0);
  EXPECT_TRUE(rec.Detections().empty());
  ASSERT_EQ(VSSetConfig(e.h(), VSCFG_WARDLYN_FLAG, 1), 0);
  ASSERT_EQ(e.ScanPath(target, &rec), 0);
  auto d = rec.Detections();
  // Both lists match the same object, and it is reported once with both rule names, each paired
  // with its source.
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].names, (std::vector<std::string>{"CDF_RULE_1", "UDF_RULE_1"}));
  EXPECT_EQ(d[0].sources, (std::vector<int>{VS_SOURCE_CDF, VS_SOURCE_UDF}));
  // Excluded rule names are suppressed; a CRC that does not fit never matches.
  ASSERT_EQ(VSSetConfigEx(e.h(), VSCFG_RULE_EXCLUSION, "CDF_RULE_1", 0), 0);
  // After this load no detection is expected, which holds only if the block takes the place of the
  // earlier UDF list.
  std::string wrong_crc = ListBlock(VS_SOURCE_UDF, object, "UDF_RULE_1", 0x1234);
  ASSERT_EQ(VSLoadWardlynList(e.h(), static_cast<uint32_t>(wrong_crc.size()), wrong_crc.data()), 0);
  // Recorder keeps everything it has seen, so it is cleared before each new check.
  rec.seen.clear();
  ASSERT_EQ(e.ScanPath(target, &rec), 0);
  EXPECT_TRUE(rec.Detections().empty());
  ASSERT_EQ(VSSetConfig(e.h(), VSCFG_WARDLYN_FLAG, 0), 0);
  // Malformed blocks are refused.
  std::string short_block = udf.substr(0, 40);
  // At 40 bytes the block is too short to be taken.
  EXPECT_EQ(VSLoadWardlynList(e.h(), static_cast<uint32_t>(short_block.size()), short_block.data()), VS_RC_BAD_FORMAT);
  // 7 is not one of the sources the loader accepts.
  std::string bad_source = ListBlock(7, object, "X");
  EXPECT_EQ(VSLoadWardlynList(e.h(), static_cast<uint32_t>(bad_source.size()), bad_source.data()), VS_RC_BAD_FORMAT);
}

TEST_F(PatternDir, ExceptionFamilyGreywareAndRuleExclusion) {
  WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(),
               {"Eicar 0 0 - " + Hex(Eicar()), "Joker 2 0 - " + Hex("JOKE-MARKER")});
  WritePattern(dir_.path(), "ovkwhite.", 100100, DefaultTypes(), {"Trusted 1 0 - " + Hex("TRUSTED-VENDOR")});
  Recorder rec;
  Engine e(dir_.path(), &rec);
  // The exception family is loaded next to the detection family that Engine has already set up.
  ASSERT_EQ(VSReadVirusPattern(e.h(), 0, "ovkwhite.", nullptr), 0);
  std::string plain = dir_.file("p").string(), white = dir_.file("w").string(), joke = dir_.file("j").string();
  WriteFile(plain, Eicar());
  WriteFile(white, Eicar() + " TRUSTED-VENDOR");
  WriteFile(joke, "JOKE-MARKER");
  // The file holding both Eicar and the trusted marker is not reported, so only plain and joke
  // count, in the order they were scanned.
  for (const auto& f : {plain, white, joke}) ASSERT_EQ(e.ScanPath(f, &rec), 0);
  auto d = rec.Detections();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].path, plain);
  EXPECT_EQ(d[1].path, joke);
  rec.seen.clear();
  // Clearing the grey flag is what suppresses the joke file; the exclusion covers only the Eicar
  // rule.
  ASSERT_EQ(VSSetConfig(e.h(), VSCFG_GREY_FLAG, 0), 0);
  ASSERT_EQ(VSSetConfigEx(e.h(), VSCFG_RULE_EXCLUSION, "Eicar", 0), 0);
  for (const auto& f : {plain, joke}) ASSERT_EQ(e.ScanPath(f, &rec), 0);
  EXPECT_TRUE(rec.Detections().empty());
  char names[128];
  uint32_t n = sizeof names;
  // n goes in as the buffer's size.
  ASSERT_EQ(VSGetConfigEx(e.h(), VSCFG_RULE_EXCLUSION, names, &n), 0);
  EXPECT_STREQ(names, "Eicar");
}

// Cloud-checked signatures are confirmed or cleared through the reputation
// handle's callbacks; a failed query reports -66.
TEST_F(PatternDir, CloudCheckedSignatures) {
  WritePattern(dir_.path(), "nubra$oth.", 100100, DefaultTypes(), {"CloudSig 1 0 cloud " + Hex("CLOUD-CHECK-ME")});
  std::string f = dir_.file("c").string();
  WriteFile(f, "xx CLOUD-CHECK-ME xx");
  // The handle's first field gives its size as 48; the same handle with size 40 is refused at the
  // end.
  VS_NUBRA_HANDLE nh{48, 0, 0, Cloud::Query, Cloud::Free, Cloud::Lcrc, nullptr};
  // The callback counters are static, so they are reset before the cases run.
  Cloud::queries = Cloud::frees = Cloud::enums = 0;
  struct Case {
    int verdict, fail, status;
  } cases[] = {{1, 0, 1}, {0, 0, 0}, {1, 1, VS_RC_CLOUD_QUERY}};
  for (const auto& c : cases) {
    Cloud::verdict = c.verdict;
    Cloud::fail = c.fail;
    Recorder rec;
    // Each case builds a new engine, so no cloud answer is carried over from the case before.
    Engine e(dir_.path(), &rec, "nubra$oth.");
    ASSERT_EQ(VSSetConfigEx(e.h(), VSCFG_NUBRA_HANDLE, &nh, 0), 0);
    ASSERT_EQ(e.ScanPath(f, &rec), 0);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].status, c.status);
  }
  // One query and one enumeration run per case, but only the two queries that succeeded get a
  // free, hence 3, 3 and 2.
  EXPECT_EQ(Cloud::queries, 3);
  EXPECT_EQ(Cloud::frees, 2);
  EXPECT_EQ(Cloud::enums, 3);
  VS_NUBRA_HANDLE wrong = nh;
  wrong.size = 40;
  Engine e(dir_.path(), nullptr, "nubra$oth.");
  EXPECT_EQ(VSSetConfigEx(e.h(), VSCFG_NUBRA_HANDLE, &wrong, 0), VS_RC_BAD_ARGUMENT);
}

}  // namespace

namespace {

// Scans keep the patterns they started with while the handle loads newer
// ones and another thread quits and makes clones.
TEST_F(PatternDir, ScansRunWhilePatternsAreReloaded) {
  WritePattern(dir_.path(), "brx$vpn.", 100100, DefaultTypes(), {"Eicar 0 0 - " + Hex(Eicar())});
  std::string f = dir_.file("e").string();
  // 300,000 bytes of filler before the marker keep each scan running while the reloads happen.
  WriteFile(f, std::string(300000, 'x') + Eicar());
  VSCTYPE parent = 0;
  ASSERT_EQ(VSInit(0, "ZRB", 0, &parent), 0);
  ASSERT_EQ(VSSetPatternPath(parent, dir_.path().c_str()), 0);
  ASSERT_EQ(VSReadVirusPattern(parent, 0, "brx$vpn.", nullptr), 0);
  std::atomic<int> found{0}, scans{0};
  auto scanner = [&] {
    for (int i = 0; i < 20; ++i) {
      VSCTYPE h = 0;
      // A thread that cannot create or share a handle skips that round, which would bring the
      // counts below 80.
      if (VSInit(0, "ZRB", parent, &h) != 0 || VSReadVirusPattern(h, parent, nullptr, nullptr) != 0) continue;
      Recorder rec;
      VSSetProcessFileCallBackFunc(h, Recorder::OnObject);
      VSScanTarget t{f.c_str(), f.c_str(), nullptr, VS_RT_FILE};
      if (VSScanResource(h, &t, &rec) == 0) ++scans;
      found += static_cast<int>(rec.Detections().size());
      VSQuit(h);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(scanner);
  // The parent reloads five times while the four threads clone from it and scan.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(VSReadVirusPattern(parent, 0, "brx$vpn.", nullptr), 0);
  for (auto& t : threads) t.join();
  // 4 threads times 20 rounds: every scan has to succeed and find Eicar exactly once.
  EXPECT_EQ(scans.load(), 80);
  EXPECT_EQ(found.load(), 80);
  VSQuit(parent);
}

}  // namespace
