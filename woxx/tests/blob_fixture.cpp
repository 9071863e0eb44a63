/*
 * Builds rule sets whose tables are filled from a seeded generator, and records each table's bytes
 * so tests can compare what the reader gives back. RuleSet owns the tables until Write passes them
 * to woxx_write_filters, which releases them. If Write is never called, the destructor writes to
 * /dev/null so the writer still releases them. The free functions work on written blobs:
 * unscrambling the part between the header's mark and the four-byte trailer, and finding where the
 * two structure records start from the header's counts.
 */
#include "blob_fixture.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>

#include "file_text.h"
#include "scrambler.h"
#include "woxc_bpreg.h"
#include "woxc_diag.h"

namespace woxx_test {

namespace {
// Record keys used in contents_: header, filter configuration, packet filter.
enum { H = 0, F = 1, P = 2 };
constexpr uint32_t kMarkSize = 8;
// Rounds up to a multiple of 8, e.g. 13 becomes 16 and 16 stays 16.
size_t Pad8(size_t v) { return (v + 7) & ~size_t{7}; }
}  // namespace

void* RuleSet::Array(int rec, int off, size_t bytes) {
  // malloc(0) may return null, so empty tables still get a one-byte block.
  auto* p = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  for (size_t i = 0; i < bytes; i++) {
    // A linear congruential step: the bytes depend only on the seed and the order of Array calls,
    // so two rule sets built with one seed are byte-identical.
    rng_ = rng_ * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(rng_ >> 16);
  }
  // Keyed by record and pointer field offset; code that later edits an array in place must patch
  // this copy too.
  contents_[{rec, off}] = std::string(reinterpret_cast<char*>(p), bytes);
  return p;
}

RuleSet::RuleSet(bool full, uint32_t seed, const std::vector<woxc_matcher>& matchers) : rng_(seed) {
  auto* f = static_cast<woxc_fconf*>(calloc(1, sizeof(woxc_fconf)));
  auto* p = static_cast<woxc_pfilter*>(calloc(1, sizeof(woxc_pfilter)));
  hdr_.fconf = f;
  hdr_.pfilter = p;
  hdr_.settings_base = 1024;
  for (int i = 0; i < 173; i++) hdr_.settings[i] = seed + 7u * i;
  memset(hdr_.compiler4156, static_cast<int>(seed & 0xff), sizeof hdr_.compiler4156);
  memset(f->compiler1864, 0x5c, sizeof f->compiler1864);
  // A run-time value the file must not carry.
  f->runtime = f;
  // k scales every count, so an empty set has zero counts but still a pointer in every field.
  const int k = full ? 1 : 0;
  hdr_.nmicro = 2 * k;
  hdr_.micro1 = Array(H, 4288, WOXC_MICRO_ENTRY * hdr_.nmicro);
  hdr_.micro2 = Array(H, 4296, WOXC_MICRO_ENTRY * hdr_.nmicro);
  hdr_.nlogrules = 3 * k;
  hdr_.logrules = Array(H, 4304, WOXC_LOGRULE_ENTRY * hdr_.nlogrules);

  f->n1800 = 5 * k;
  f->v1808 = static_cast<uint32_t*>(Array(F, 1808, 4 * f->n1800));
  // The writer does not release these two, so the destructor frees them through kept_.
  f->v1816 = kept_[0] = static_cast<uint32_t*>(Array(F, 1816, 4 * f->n1800));
  f->v1824 = kept_[1] = static_cast<uint32_t*>(Array(F, 1824, 4 * f->n1800));
  f->n1832 = 3 * k;
  f->v1840 = static_cast<uint32_t*>(Array(F, 1840, 4 * f->n1832));
  f->n1848 = 2 * k;
  f->v1856 = Array(F, 1856, 36 * f->n1848);
  f->n2896 = 4 * k;
  f->v2904 = static_cast<uint32_t*>(Array(F, 2904, 4 * f->n2896));
  f->nfilterdefs = 2 * k;
  f->filterdefs = Array(F, 2920, WOXC_FILTERDEF_ENTRY * f->nfilterdefs);
  f->strpool_len = 13 * k;
  f->strpool = static_cast<char*>(Array(F, 2928, f->strpool_len));
  f->npairs = static_cast<int16_t>(3 * k);
  f->pairs = Array(F, 2984, 8 * f->npairs);
  f->pairbytes_len = 5 * k;
  f->pairbytes = static_cast<uint8_t*>(Array(F, 3000, f->pairbytes_len));
  f->n3016 = 2 * k;
  f->v3008 = static_cast<uint32_t*>(Array(F, 3008, 4 * f->n3016));
  f->n3032 = 1 * k;
  f->v3024 = Array(F, 3024, 44 * f->n3032);
  f->ntypeprogs = 2 * k;
  f->typeprogs = Array(F, 3040, WOXC_TYPEPROG_ENTRY * f->ntypeprogs);
  f->ninsns = 3 * k;
  f->insns = Array(F, 3056, WOXC_INSN_ENTRY * f->ninsns);
  f->ntl256 = k;
  f->tl256 = Array(F, 3072, 256 * f->ntl256);
  f->ntl1052 = k;
  f->tl1052 = Array(F, 3088, 1052 * f->ntl1052);
  f->ntl1036 = k;
  f->tl1036 = Array(F, 3104, 1036 * f->ntl1036);
  if (full) {
    // The reader checks search records: this one searches the pool's bytes
    // 1 to 5, prefixed with their length.
    f->strpool[0] = 5;
    // The pool byte was changed after Array recorded it, so the recorded copy is updated to match.
    contents_[{F, 2928}][0] = 5;
    woxc_hptab t{};
    // The search table covers pool bytes 1 to 5; pool_offset 0 points at the length prefix before
    // them.
    hp_prep(reinterpret_cast<uint8_t*>(f->strpool) + 1, 5, &t, 0);
    t.pool_offset = 0;
    memcpy(f->tl1036, &t, sizeof t);
    contents_[{F, 3104}].assign(reinterpret_cast<const char*>(&t), sizeof t);
  }
  f->n3116 = 2 * k;
  f->v3120 = Array(F, 3120, 40 * f->n3116);
  // These two tables keep their 256 entries even in an empty set.
  f->tab3128 = Array(F, 3128, 256 * WOXC_TAB256_ENTRY);
  f->tab3136 = Array(F, 3136, 256 * WOXC_TAB256_ENTRY);

  const int sizes[10] = {WOXC_IFCONF_ENTRY, WOXC_PKTRULE_ENTRY, 24, 10, 1, 16, 8, 4, 36, 36};
  const int counts[10] = {2, 3, 1, 3, 11, 2, 1, 5, 1, 2};
  // Ten consecutive woxc_pf_vec fields from ifconfs on are walked as one array, each recorded
  // under offset 16*i of the packet filter.
  woxc_pf_vec* vecs = &p->ifconfs;
  for (int i = 0; i < 10; i++) {
    vecs[i].count = counts[i] * k;
    vecs[i].data = Array(P, 16 * i, static_cast<size_t>(sizes[i]) * vecs[i].count);
  }

  f->nmatchers = static_cast<uint32_t>(matchers.size());
  for (size_t i = 0; i < matchers.size(); i++) f->matchers[i] = matchers[i];

  // Taken after every pointer is set, so the snapshots hold in-memory addresses.
  header_bytes_.assign(reinterpret_cast<const char*>(&hdr_), sizeof hdr_);
  fconf_bytes_.assign(reinterpret_cast<const char*>(f), sizeof *f);
  pfilter_bytes_.assign(reinterpret_cast<const char*>(p), sizeof *p);
}

RuleSet::~RuleSet() {
  if (!written_) {
    // The writer is what releases the tables.
    const int saved = woxc_stdout;
    // Silences the writer's output while the tables are only being released.
    woxc_stdout = 0;
    FILE* f = fopen("/dev/null", "wb");
    woxx_write_filters(&hdr_, f);
    fclose(f);
    woxc_stdout = saved;
  }
  free(kept_[0]);
  free(kept_[1]);
}

int RuleSet::Write(const std::filesystem::path& path, bool capture_stdout) {
  FILE* f = fopen(path.c_str(), "wb");
  // Returns -2 if the file cannot be opened, -3 if it fails to close, otherwise the writer's
  // result.
  if (!f) return -2;
  if (capture_stdout) testing::internal::CaptureStdout();
  const int rc = woxx_write_filters(&hdr_, f);
  if (capture_stdout) stdout_ = testing::internal::GetCapturedStdout();
  written_ = true;
  return fclose(f) == 0 ? rc : -3;
}

// Rounding up to whole uint64_t words gives 8-byte alignment, e.g. 13 bytes take 2 words.
BlobBuffer::BlobBuffer(const std::string& bytes) : words_(bytes.size() / 8 + 1), size_(bytes.size()) {
  memcpy(words_.data(), bytes.data(), bytes.size());
}

namespace {
std::string Scrambled(const std::string& in, bool scramble) {
  std::string out = in;
  const size_t start = WOXC_BLOB_HEADER_SIZE + kMarkSize;
  // Anything shorter than the header, its mark and the trailer is returned unchanged.
  if (out.size() < start + 4) return out;
  woxx_blob::Scrambler s;
  auto* p = reinterpret_cast<uint8_t*>(out.data()) + start;
  // Stops before the trailing four bytes, which stay plain.
  const size_t n = out.size() - 4 - start;
  if (scramble)
    s.ScrambleInPlace(p, n);
  else
    s.UnscrambleInPlace(p, n);
  return out;
}
}  // namespace

std::string Unscrambled(const std::string& blob) { return Scrambled(blob, false); }
std::string Rescrambled(const std::string& plain) { return Scrambled(plain, true); }

size_t FconfOffset(const std::string& blob) {
  woxc_blob_header h;
  memcpy(&h, blob.data(), sizeof h);
  // The micro tables and logging rules are each padded to 8 bytes and followed by a mark; with
  // both counts zero this is the header size plus 32.
  return WOXC_BLOB_HEADER_SIZE + kMarkSize + 2 * (Pad8(size_t{WOXC_MICRO_ENTRY} * h.nmicro) + kMarkSize) +
         Pad8(size_t{WOXC_LOGRULE_ENTRY} * h.nlogrules) + kMarkSize;
}

// The packet filter follows the filter configuration record and its mark.
size_t PfilterOffset(const std::string& blob) { return FconfOffset(blob) + WOXC_BLOB_FCONF_SIZE + kMarkSize; }

}  // namespace woxx_test
