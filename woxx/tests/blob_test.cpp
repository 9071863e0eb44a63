// The rule blob: writer and reader round trips, the independent checker,
// the scrambler and a table of damaged blobs.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "aho_fixture.h"
#include "blob_fixture.h"
#include "blob_layout.h"
#include "command_output.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "scrambler.h"
#include "woxc_blob.h"

namespace {

using woxx_test::BlobBuffer;
using woxx_test::RuleSet;

// The hashlib checker's verdict on a blob file.
CommandOutput Check(const std::filesystem::path& blob) {
  std::string cmd = std::string("/usr/bin/python3 ") + BLOB_CHECK_PY + " " + blob.string();
  for (uint32_t w : WOXC_BLOB_KEY) {
    char hex[16];
    snprintf(hex, sizeof hex, " %08x", w);
    cmd += hex;
  }
  return RunCommand(cmd + " 2>&1");
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class BlobTest : public testing::Test {
 protected:
  // Writes a rule set and returns the file's bytes.
  std::string WriteBlob(RuleSet& rs, const std::string& name = "rules.kxf") {
    EXPECT_EQ(rs.Write(dir_.file(name)), 0);
    return ReadFile(dir_.file(name));
  }

  ScratchDir dir_{"woxx_blob."};
  woxx_test::Automaton he_{{"he", "she", "his", "hers"}};
  woxx_test::Automaton empty_{{"x"}};
  woxx_test::Automaton ab_{{"abc", "bcd", "cdab"}};
  // Slot 1's state counts are zero: it takes no bytes, whatever its other
  // counts say.
  std::vector<woxc_matcher> Matchers() {
    woxc_matcher hollow = empty_.m();
    hollow.nstates = hollow.nstates2 = 0;
    hollow.nfull[0] = hollow.nfull[1] = hollow.nfull[2] = 0;
    return {he_.m(), hollow, ab_.m()};
  }
};

TEST_F(BlobTest, EmptyRuleSetPassesTheIndependentCheck) {
  RuleSet rs(false, 1);
  const std::string blob = WriteBlob(rs);
  const CommandOutput r = Check(dir_.file("rules.kxf"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, 12), "ok marks=32 ");
  // The digest line gives the first four bytes.
  EXPECT_EQ(rs.written_stdout(), "hash: " + Hex(reinterpret_cast<const uint8_t*>(blob.data()) + 28, 4) + "\n");
  EXPECT_NE(r.out.find("sha1=" + Hex(reinterpret_cast<const uint8_t*>(blob.data()) + 28, 20)), std::string::npos);
  // The file ends in the plain magic.
  uint32_t tail;
  memcpy(&tail, blob.data() + blob.size() - 4, 4);
  EXPECT_EQ(tail, WOXC_BLOB_MAGIC);
}

TEST_F(BlobTest, EmptyRuleSetCarriesAllMarksBackToBack) {
  RuleSet rs(false, 1);
  const std::string plain = woxx_test::Unscrambled(WriteBlob(rs));
  // Only the header and structures, then the two 256-entry tables have bytes.
  std::vector<size_t> at;
  for (size_t off = 0; off + 8 <= plain.size(); off += 8) {
    uint32_t w[2];
    memcpy(w, plain.data() + off, 8);
    if (w[0] == WOXC_BLOB_MAGIC && w[1] == at.size() + 1) at.push_back(off);
  }
  ASSERT_EQ(at.size(), 32u);
  EXPECT_EQ(at[0], 4344u);
  EXPECT_EQ(at[3], 4344u + 3 * 8);                       // empty micro tables and logging rules
  EXPECT_EQ(at[4], at[3] + 8 + WOXC_BLOB_FCONF_SIZE);     // filter configuration
  EXPECT_EQ(at[5], at[4] + 8 + WOXC_BLOB_PFILTER_SIZE);   // packet filter
  EXPECT_EQ(at[20], at[19] + 8 + 256 * 32);
  EXPECT_EQ(at[21], at[20] + 8 + 256 * 32);
  // The magic copy ends the fixed part; the empty pools add nothing.
  EXPECT_EQ(at[22], at[21] + 8 + 8);
  EXPECT_EQ(at[31], at[22] + 9 * 8);
  EXPECT_EQ(plain.size(), at[31] + 8 + 4);
}

TEST_F(BlobTest, FullRuleSetPassesTheIndependentCheck) {
  RuleSet rs(true, 7, Matchers());
  WriteBlob(rs);
  const CommandOutput r = Check(dir_.file("rules.kxf"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, 12), "ok marks=32 ");
}

TEST_F(BlobTest, FullRoundTripGivesBackEveryTable) {
  RuleSet rs(true, 7, Matchers());
  const std::string blob = WriteBlob(rs);
  BlobBuffer buf(blob);
  ASSERT_EQ(buf.ReadFull(), 0);
  woxc_blob_header* h = buf.header();
  uint8_t* base[3] = {buf.data(), reinterpret_cast<uint8_t*>(h->fconf), reinterpret_cast<uint8_t*>(h->pfilter)};
  for (const auto& [key, bytes] : rs.contents()) {
    const uint8_t* p = woxx_blob::Load<uint8_t*>(base[key.first], key.second);
    ASSERT_GE(p, buf.data());
    ASSERT_LE(p + bytes.size(), buf.data() + buf.size());
    EXPECT_EQ(Bytes(p, bytes.size()), bytes) << "record " << key.first << " field " << key.second;
  }
  // Fields the format leaves to the compiler come back as they were.
  EXPECT_EQ(Bytes(h->settings, sizeof h->settings), rs.header_bytes().substr(56, sizeof h->settings));
  EXPECT_EQ(h->nmicro, 2);
  EXPECT_EQ(h->settings_base, 1024u);
  EXPECT_EQ(Bytes(h->fconf->compiler1864, 1024), rs.fconf_bytes().substr(1864, 1024));
  EXPECT_EQ(h->fconf->runtime, nullptr);
  EXPECT_EQ(h->revision, 5064u);
  EXPECT_EQ(h->version[3], 6431u);
  EXPECT_EQ(Hex(h->digest, 20), Hex(reinterpret_cast<const uint8_t*>(blob.data()) + 28, 20));
  EXPECT_EQ(h->mini_size % 8, 4u);
  // The matchers read back run as the ones they were written from.
  ASSERT_EQ(h->fconf->nmatchers, 3u);
  EXPECT_EQ(h->fconf->matchers[1].full, nullptr);
  const std::string text = "ushers abcdabc his sheer";
  std::vector<woxx_test::Hit> he, ab;
  auto collect = [](void* arg, size_t end, const woxc_patrule* r) {
    static_cast<std::vector<woxx_test::Hit>*>(arg)->emplace_back(end, r->rule_index);
  };
  woxc_ac_run(&h->fconf->matchers[0], 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(), collect, &he);
  woxc_ac_run(&h->fconf->matchers[2], 0, reinterpret_cast<const uint8_t*>(text.data()), text.size(), collect, &ab);
  EXPECT_EQ(he, he_.run(text));
  EXPECT_EQ(ab, ab_.run(text));
  EXPECT_FALSE(he.empty());
  EXPECT_FALSE(ab.empty());
}

TEST_F(BlobTest, WriterReleasesWhatItWroteAndClearsTheHeader) {
  RuleSet rs(true, 3);
  WriteBlob(rs);
  // Under the sanitizer build a missed release shows as a leak.
  EXPECT_EQ(rs.header()->fconf, nullptr);
  EXPECT_EQ(rs.header()->pfilter, nullptr);
  EXPECT_EQ(rs.header()->micro1, nullptr);
  EXPECT_EQ(rs.header()->logrules, nullptr);
}

TEST_F(BlobTest, MiniReadGivesTheFixedPart) {
  RuleSet rs(true, 11, Matchers());
  const std::string blob = WriteBlob(rs);
  BlobBuffer full(blob);
  ASSERT_EQ(full.ReadFull(), 0);
  const uint32_t mini_size = full.header()->mini_size;
  ASSERT_GT(mini_size, 4352u);
  ASSERT_LT(mini_size, blob.size());

  BlobBuffer mini(blob.substr(0, mini_size));
  ASSERT_EQ(mini.ReadMini(), 0);
  woxc_blob_header* f = full.header();
  woxc_blob_header* m = mini.header();
  EXPECT_EQ(m->mini_size, 0u);
  EXPECT_EQ(Hex(m->digest, 20), std::string(40, '0'));
  EXPECT_EQ(Bytes(m->micro1, 2 * WOXC_MICRO_ENTRY), Bytes(f->micro1, 2 * WOXC_MICRO_ENTRY));
  EXPECT_EQ(Bytes(m->logrules, 3 * WOXC_LOGRULE_ENTRY), Bytes(f->logrules, 3 * WOXC_LOGRULE_ENTRY));
  EXPECT_EQ(Bytes(m->fconf->v1856, 72), Bytes(f->fconf->v1856, 72));
  EXPECT_EQ(Bytes(m->fconf->tab3136, 8192), Bytes(f->fconf->tab3136, 8192));
  EXPECT_EQ(Bytes(m->pfilter->v144.data, 72), Bytes(f->pfilter->v144.data, 72));
  // Nothing of the unread part is left to follow.
  EXPECT_EQ(m->fconf->nmatchers, 0u);
  EXPECT_EQ(m->fconf->insns, nullptr);
  EXPECT_EQ(m->fconf->ninsns, 0);
  EXPECT_EQ(m->fconf->strpool, nullptr);
  EXPECT_EQ(m->fconf->strpool_len, 0u);
  EXPECT_EQ(m->fconf->npairs, 0);
  EXPECT_EQ(m->fconf->pairbytes, nullptr);
  EXPECT_EQ(m->fconf->filterdefs, nullptr);
  EXPECT_EQ(m->pfilter->strpool.data, nullptr);
  EXPECT_EQ(m->pfilter->v96.count, 0);

  // Each reader refuses the other's input by its trailer.
  BlobBuffer cut(blob.substr(0, mini_size));
  EXPECT_EQ(cut.ReadFull(), WOXC_BLOB_BAD_TRAILER);
  BlobBuffer whole(blob);
  EXPECT_EQ(whole.ReadMini(), WOXC_BLOB_BAD_TRAILER);
}

TEST_F(BlobTest, SameTablesGiveTheSameBytesWhereverTheyLie) {
  // Two builds of one rule set lie at different addresses.
  RuleSet a(true, 5, Matchers());
  RuleSet b(true, 5, Matchers());
  ASSERT_NE(a.header()->fconf, b.header()->fconf);
  EXPECT_EQ(WriteBlob(a, "a.kxf"), WriteBlob(b, "b.kxf"));
}

TEST_F(BlobTest, DigestLeavesTheStructureRecordsOut) {
  RuleSet a(true, 5);
  RuleSet b(true, 5);
  // Bytes the format does not name, inside the filter configuration.
  b.header()->fconf->compiler1864[10] ^= 0xff;
  const std::string x = WriteBlob(a, "a.kxf");
  const std::string y = WriteBlob(b, "b.kxf");
  EXPECT_NE(x, y);
  EXPECT_EQ(x.substr(28, 20), y.substr(28, 20));
  RuleSet c(true, 5);
  c.header()->settings[100] ^= 1;
  EXPECT_NE(WriteBlob(c, "c.kxf").substr(28, 20), x.substr(28, 20));
}

TEST_F(BlobTest, DescriptorsPastTheCountAreNotWritten) {
  RuleSet a(true, 6, Matchers());
  RuleSet b(true, 6, Matchers());
  b.header()->fconf->matchers[3] = he_.m();
  const std::string x = WriteBlob(a, "a.kxf");
  const std::string y = WriteBlob(b, "b.kxf");
  EXPECT_EQ(x.size(), y.size());
  EXPECT_EQ(x.substr(28, 20), y.substr(28, 20));
}

TEST(BlobScrambler, RoundTripsAcrossCallBoundaries) {
  std::string plain(10007, '\0');
  uint32_t r = 99;
  for (char& c : plain) c = static_cast<char>((r = r * 69069u + 1) >> 24);
  // Scrambled in uneven pieces, unscrambled in one go.
  std::string scrambled = plain;
  woxx_blob::Scrambler s;
  size_t at = 0;
  for (size_t piece = 1; at < scrambled.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, scrambled.size() - at);
    s.ScrambleInPlace(reinterpret_cast<uint8_t*>(scrambled.data()) + at, n);
    at += n;
  }
  EXPECT_NE(scrambled, plain);
  woxx_blob::Scrambler u;
  u.UnscrambleInPlace(reinterpret_cast<uint8_t*>(scrambled.data()), scrambled.size());
  EXPECT_EQ(scrambled, plain);
}

TEST(BlobScrambler, BlocksGiveTheByteByByteKeystream) {
  std::string plain(4099, '\0');
  uint32_t r = 7;
  for (char& c : plain) c = static_cast<char>((r = r * 69069u + 1) >> 24);
  // Pieces of every length around the block size, so blocks start at every
  // key index and carry over between calls.
  woxx_blob::Scrambler bytes, blocks;
  std::string one(plain.size(), '\0'), many(plain.size(), '\0');
  size_t at = 0;
  for (size_t piece = 0; at < plain.size(); piece = (piece + 1) % 50) {
    const size_t n = std::min(piece, plain.size() - at);
    const auto* in = reinterpret_cast<const uint8_t*>(plain.data()) + at;
    for (size_t i = 0; i < n; i++) one[at + i] = static_cast<char>(bytes.Scramble(in[i]));
    blocks.ScrambleBlock(in, reinterpret_cast<uint8_t*>(many.data()) + at, n);
    at += n;
  }
  EXPECT_EQ(many, one);
  // The running value went along too.
  EXPECT_EQ(blocks.Scramble(0x5a), bytes.Scramble(0x5a));
}

TEST(BlobScrambler, KeystreamFollowsTheRule) {
  // Byte by byte: t = k + key[kix]; out = t ^ b; k = t + b.
  woxx_blob::Scrambler s;
  const uint8_t in[3] = {0x00, 0xff, 0x10};
  uint32_t k = 0;
  for (int i = 0; i < 3; i++) {
    const uint32_t t = k + WOXC_BLOB_KEY[i];
    EXPECT_EQ(s.Scramble(in[i]), static_cast<uint8_t>(t ^ in[i]));
    k = t + in[i];
  }
}

TEST_F(BlobTest, ScramblingStartsAfterTheHeaderMark) {
  RuleSet rs(false, 1);
  const std::string blob = WriteBlob(rs);
  const std::string plain = woxx_test::Unscrambled(blob);
  EXPECT_EQ(blob.substr(0, 4352), plain.substr(0, 4352));
  uint32_t first;
  memcpy(&first, plain.data() + 4352, 4);
  EXPECT_EQ(first, WOXC_BLOB_MAGIC);  // the filter configuration's first word
  EXPECT_NE(blob.substr(4352, 4), plain.substr(4352, 4));
}

// Damage to a good blob, made on its plain form unless `raw`.
struct Damage {
  const char* name;
  bool raw;
  void (*apply)(std::string& blob);
  int want;
};

template <typename T>
void Put(std::string& b, size_t off, T v) {
  memcpy(b.data() + off, &v, sizeof v);
}

size_t Fc(const std::string& b) { return woxx_test::FconfOffset(b); }
size_t Pf(const std::string& b) { return woxx_test::PfilterOffset(b); }

const Damage kDamage[] = {
    {"last byte changed", true, [](std::string& b) { b.back() ^= 1; }, WOXC_BLOB_BAD_TRAILER},
    {"one byte short", true, [](std::string& b) { b.pop_back(); }, WOXC_BLOB_BAD_TRAILER},
    {"three bytes long", true, [](std::string& b) { b.resize(3); }, WOXC_BLOB_BAD_TRAILER},
    {"header only, with trailer", true, [](std::string& b) { b = b.substr(0, 4344) + b.substr(b.size() - 4); }, -1},
    {"mark tag out of order", false, [](std::string& b) { Put<uint32_t>(b, Pf(b) + 160 + 4, 8); }, -1},
    {"mark magic broken", false, [](std::string& b) { b[4344] ^= 1; }, -1},
    {"logging rule byte", false, [](std::string& b) { b[4352 + 2 * (16416 * 2 + 8) + 100] ^= 1; }, -1},
    {"settings word", false, [](std::string& b) { b[56 + 4 * 50] ^= 1; }, -1},
    {"pointer inside the filter configuration", false,
     [](std::string& b) { Put<uint64_t>(b, Fc(b) + 3056, 0x1234567890ull); }, 0},
    {"pointer inside the packet filter", false, [](std::string& b) { Put<uint64_t>(b, Pf(b) + 64, ~0ull); }, 0},
    {"pad after a 10-byte vector", false,
     // Three 10-byte entries: 30 bytes and 2 pad bytes before tag 16's mark.
     [](std::string& b) {
       uint32_t want[2] = {WOXC_BLOB_MAGIC, 16};
       const size_t mark = b.find(std::string(reinterpret_cast<char*>(want), 8));
       b[mark - 1] = 0x7f;
     },
     0},
    {"negative shared count", false, [](std::string& b) { Put<int32_t>(b, Fc(b) + 1800, -1); }, -1},
    {"logging-rule count past the end", false, [](std::string& b) { Put<int32_t>(b, 4312, 0x7fffffff); }, -1},
    {"micro count past the end", false, [](std::string& b) { Put<int32_t>(b, 4152, 0x7fffffff); }, -1},
    {"string pool length past the end", false, [](std::string& b) { Put<uint32_t>(b, Pf(b) + 72, ~0u); }, -1},
    {"negative pair count", false, [](std::string& b) { Put<int16_t>(b, Fc(b) + 2976, -2); }, -1},
    {"pair bytes past the end", false, [](std::string& b) { Put<uint32_t>(b, Fc(b) + 2992, ~0u); }, -1},
    {"matcher count above the slots", false, [](std::string& b) { Put<uint32_t>(b, Fc(b) + 4, 17); }, -1},
    {"matcher states past the end", false, [](std::string& b) { Put<uint32_t>(b, Fc(b) + 8 + 40, ~0u); }, -1},
    {"matcher counter count wraps", false, [](std::string& b) { Put<uint32_t>(b, Fc(b) + 8 + 80, ~0u); }, -1},
    {"matcher rule counts large", false,
     [](std::string& b) {
       Put<uint32_t>(b, Fc(b) + 8 + 84, ~0u);
       Put<uint32_t>(b, Fc(b) + 8 + 88, ~0u);
     },
     -1},
    {"bytes before the trailer", false, [](std::string& b) { b.insert(b.size() - 4, 8, '\0'); }, -1},
    {"matcher byte", false, [](std::string& b) { b[b.size() - 10] ^= 1; }, -1},
};

TEST_F(BlobTest, DamagedBlobsAreRefused) {
  RuleSet rs(true, 21, Matchers());
  const std::string good = WriteBlob(rs);
  for (const Damage& d : kDamage) {
    std::string blob = d.raw ? good : woxx_test::Unscrambled(good);
    d.apply(blob);
    if (!d.raw) blob = woxx_test::Rescrambled(blob);
    BlobBuffer buf(blob);
    EXPECT_EQ(buf.ReadFull(), d.want) << d.name;
    if (d.want == WOXC_BLOB_BAD_TRAILER) {
      EXPECT_EQ(buf.bytes(), blob) << d.name << ": buffer touched";
    }
  }
}

TEST_F(BlobTest, MisalignedBufferIsRefused) {
  RuleSet rs(false, 1);
  const std::string blob = WriteBlob(rs);
  std::vector<uint64_t> words(blob.size() / 8 + 2);
  auto* p = reinterpret_cast<uint8_t*>(words.data()) + 4;
  memcpy(p, blob.data(), blob.size());
  EXPECT_EQ(woxx_read_filters(blob.size(), p), -1);
}

TEST_F(BlobTest, EveryChangedByteIsRefusedOrStaysInTheStructures) {
  RuleSet rs(false, 2, {he_.m()});
  const std::string good = WriteBlob(rs);
  const size_t fc = Fc(good), pf = Pf(good);
  // One buffer for every read, so the pointers the reader stores compare.
  BlobBuffer work(good);
  ASSERT_EQ(work.ReadFull(), 0);
  const std::string want = work.bytes();
  // The two 256-entry tables are two thirds of the blob and all alike to
  // the reader: a sample of their bytes keeps the run short.
  const size_t tables = pf + WOXC_BLOB_PFILTER_SIZE + 8 + 7 * 8;
  size_t accepted = 0;
  for (size_t i = 0; i < good.size(); i += (i >= tables && i < tables + 2 * 8200) ? 7 : 1) {
    memcpy(work.data(), good.data(), good.size());
    work.data()[i] ^= 0x41;
    if (work.ReadFull() != 0) continue;
    accepted++;
    // The scrambler carries one byte's change into the bytes after it, so
    // an accepted change can only lie in the structures that the digest
    // leaves out, and only there may the tables differ.
    ASSERT_TRUE(i >= fc && i < pf + WOXC_BLOB_PFILTER_SIZE + 8) << "byte " << i;
    const std::string got = work.bytes();
    ASSERT_TRUE(got.compare(0, fc, want, 0, fc) == 0) << "byte " << i;
    const size_t tail = pf + WOXC_BLOB_PFILTER_SIZE;
    ASSERT_TRUE(got.compare(tail, std::string::npos, want, tail, std::string::npos) == 0) << "byte " << i;
  }
  EXPECT_GT(accepted, 0u);
}

TEST_F(BlobTest, TraceNamesTheFailingMark) {
  RuleSet rs(false, 1);
  std::string plain = woxx_test::Unscrambled(WriteBlob(rs));
  Put<uint32_t>(plain, Pf(plain) + 160 + 4, 9);
  BlobBuffer buf(woxx_test::Rescrambled(plain));
  woxx_debug = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(buf.ReadFull(), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  woxx_debug = 0;
  EXPECT_NE(out.find("ptrread @0 sz 4344 tag 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("check @0 magic=acfeedac tag=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("structure integrity check failed at tag 6\n"), std::string::npos) << out;
}

TEST_F(BlobTest, ShortWritesFailTheBlob) {
  RuleSet rs(true, 4);
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(woxx_write_filters(rs.header(), full), -1);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  fclose(full);
  EXPECT_NE(err.find("obfwrite "), std::string::npos) << err;
  EXPECT_NE(err.find(" bytes, but only "), std::string::npos) << err;
}

TEST_F(BlobTest, UnseekableOutputFailsTheBlob) {
  // The digest goes into the header after the rest is written; a stream
  // that cannot go back would keep a zero digest.
  RuleSet rs(false, 4);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* out = fdopen(fds[1], "wb");
  ASSERT_NE(out, nullptr);
  std::string drained;
  std::thread reader([&] {
    char b[4096];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0) drained.append(b, static_cast<size_t>(n));
  });
  testing::internal::CaptureStdout();
  EXPECT_EQ(woxx_write_filters(rs.header(), out), -1);
  testing::internal::GetCapturedStdout();
  fclose(out);
  reader.join();
  close(fds[0]);
  EXPECT_GT(drained.size(), 4344u);
  EXPECT_EQ(drained.substr(28, 20), std::string(20, '\0'));
}

}  // namespace
