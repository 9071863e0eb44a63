// The rule blob writer. Its state is process-wide because obfwrite, the
// one write path, is exported with no context argument.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "blob_layout.h"
#include "scrambler.h"
#include "sha1.h"
#include "woxc_blob.h"
#include "woxc_diag.h"

using namespace woxx_blob;

namespace {

// Process-wide writer state: woxx_write_filters resets it at both ends. do_hash feeds written
// bytes to hash, and do_fob turns on scrambling. do_init makes the next scrambled write restart
// the keystream. do_err is set by any failed write and is never cleared until the reset.
struct WriterState {
  std::unique_ptr<Sha1> hash;
  bool do_hash = false;
  bool do_fob = false;
  bool do_init = false;
  bool do_err = false;
  Scrambler scrambler;
  uint64_t pos = 0;  // bytes written so far: pads align on it
};
WriterState w;

// Two 32-bit words, the magic and the tag, go through obfwrite like any data, so they are hashed,
// scrambled and counted in pos.
void Mark(FILE* out, int tag) {
  const uint32_t m[2] = {WOXC_BLOB_MAGIC, static_cast<uint32_t>(tag)};
  obfwrite(m, sizeof m, 1, out);
}

// Writes the zero bytes that take pos up to Align8(pos); writes nothing when pos already equals
// it.
void Pad(FILE* out) {
  static const uint8_t zeros[8] = {};
  const uint64_t n = Align8(w.pos) - w.pos;
  if (n) obfwrite(zeros, static_cast<long>(n), 1, out);
}

// Each vector is followed by its padding and then a marker whose tag counts up from 1, so markers
// are numbered in the order of kSteps.
void VecWrite(const void* data, long entry, long count, FILE* out, int* tag) {
  obfwrite(data, entry, count, out);
  Pad(out);
  Mark(out, (*tag)++);
}

void* LoadPtr(const uint8_t* rec, uint16_t off) { return Load<void*>(rec, off); }

// The structures' pointer fields mean nothing in the file; zeros keep the
// output a function of the tables alone.
void ClearPointers(uint8_t* rec, Rec which) {
  for (size_t i = 0; i < kStepCount; i++) {
    const Step& s = kSteps[i];
    if (s.rec == which && (s.kind == Kind::Vector || s.kind == Kind::Pool || s.kind == Kind::PairBlock))
      Store<void*>(rec, s.ptr_off, nullptr);
  }
  // Only the F record has the extra pointer fields, including every embedded matcher descriptor's
  // array pointers, which sit 112 bytes apart.
  if (which != Rec::F) return;
  Store<void*>(rec, kPairBytesPtrOff, nullptr);
  Store<void*>(rec, kRuntimeOff, nullptr);
  for (int d = 0; d < WOXC_BLOB_MATCHERS; d++)
    for (uint16_t off : kMatcherPtrOffs) Store<void*>(rec, kMatchersOff + 112 * d + off, nullptr);
}

// Writes each descriptor's arrays back to back, with no padding or marker between them, and skips
// arrays whose size is zero.
void WriteMatchers(const woxc_fconf* f, FILE* out) {
  if (f->nmatchers > WOXC_BLOB_MATCHERS) {
    // The reader refuses such a count; never hand out a blob it cannot read.
    if (woxc_stdout) fprintf(stderr, "obfwrite: %u matchers, at most %d\n", f->nmatchers, WOXC_BLOB_MATCHERS);
    w.do_err = true;
    return;
  }
  for (uint32_t i = 0; i < f->nmatchers; i++) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(&f->matchers[i]);
    uint64_t sizes[8];
    MatcherArraySizes(d, sizes);
    for (int a = 0; a < 8; a++)
      if (sizes[a]) obfwrite(LoadPtr(d, kMatcherPtrOffs[a]), static_cast<long>(sizes[a]), 1, out);
  }
}

// Frees by the pointers kept in saved, because the header's own fields are nulled before it is
// written. Once this returns, the caller's fconf and pfilter no longer exist.
void Release(const woxc_blob_header& saved) {
  uint8_t* base[3] = {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(&saved)),
                      reinterpret_cast<uint8_t*>(saved.fconf), reinterpret_cast<uint8_t*>(saved.pfilter)};
  for (size_t i = 0; i < kStepCount; i++) {
    const Step& s = kSteps[i];
    if (s.kind != Kind::Vector && s.kind != Kind::Pool && s.kind != Kind::PairBlock) continue;
    // These two stay with the compiler, which keeps using them.
    if (s.rec == Rec::F && (s.ptr_off == 1816 || s.ptr_off == 1824)) continue;
    free(LoadPtr(base[static_cast<int>(s.rec)], s.ptr_off));
  }
  free(saved.fconf->pairbytes);
  free(saved.pfilter);
  free(saved.fconf);
}

}  // namespace

// Returns the bytes that reached the stream. Negative sizes, an overflowing product, or null data
// with bytes to write write nothing, and the check below flags them.
long obfwrite(const void* data, long size, long count, FILE* out) {
  long total = 0;
  long written = 0;
  if (size < 0 || count < 0 || __builtin_mul_overflow(size, count, &total) || (total > 0 && data == nullptr)) {
    total = size < 0 || count < 0 ? -1 : total;
  } else {
    const auto* p = static_cast<const uint8_t*>(data);
    // The digest covers the plain bytes, taken before scrambling.
    if (w.do_hash) w.hash->Update(p, static_cast<size_t>(total));
    if (w.do_fob) {
      // do_init is true only for the first scrambled write, so the keystream runs unbroken through
      // every later call.
      if (w.do_init) w.scrambler.Restart();
      // Scrambled a chunk at a time and handed to the stream in one piece;
      // a short write ends the call as a failed byte would.
      uint8_t chunk[1 << 16];
      for (long at = 0; at < total;) {
        // A 70000-byte write goes out as 65536 bytes and then 4464.
        const size_t n = static_cast<size_t>(std::min<long>(total - at, sizeof chunk));
        w.scrambler.ScrambleBlock(p + at, chunk, n);
        if (fwrite(chunk, 1, n, out) != n) {
          written = -1;
          break;
        }
        written += static_cast<long>(n);
        at += static_cast<long>(n);
      }
      w.do_init = false;
    } else if (total > 0) {
      written = static_cast<long>(fwrite(p, 1, static_cast<size_t>(total), out));
    }
  }
  // pos counts only bytes that reached the stream, so padding after a short write aligns on what
  // was actually written.
  if (written > 0) w.pos += static_cast<uint64_t>(written);
  if (written != total || total < 0) {
    if (woxc_stdout) fprintf(stderr, "obfwrite %ld*%ld bytes, but only %ld was written\n", size, count, written);
    w.do_err = true;
  }
  return written;
}

// Returns -1 when fconf or pfilter is missing, or when any write, the hash, the seek or the flush
// fails. Even on failure, everything the header pointed to is freed.
int woxx_write_filters(woxc_blob_header* hdr, FILE* out) {
  if (!hdr->fconf || !hdr->pfilter) return -1;
  // saved keeps the pointers that the steps and Release need, since hdr's pointer fields are
  // cleared before the header is written.
  const woxc_blob_header saved = *hdr;
  woxc_fconf* fconf = hdr->fconf;
  fconf->magic = WOXC_BLOB_MAGIC;
  int tag = 1;
  bool failed = false;

  w = WriterState{};
  w.hash = std::make_unique<Sha1>();
  if (!w.hash->Started()) {
    if (woxc_stdout) fprintf(stderr, "failed to initialize sha\n");
    failed = true;
  }
  // The header is written before do_fob is set, so it goes out plain. Its first scrambled
  // successor then restarts the keystream.
  w.do_init = true;
  const uint32_t version[4] = WOXC_BLOB_VERSION_WORDS;
  hdr->revision = WOXC_BLOB_REVISION;
  memcpy(hdr->version, version, sizeof version);
  hdr->zero24 = 0;
  // The digest is zero while the header is hashed. It is filled in after the last step and the
  // header is written again.
  memset(hdr->digest, 0, sizeof hdr->digest);
  hdr->micro1 = hdr->micro2 = hdr->logrules = nullptr;
  hdr->pfilter = nullptr;
  hdr->fconf = nullptr;
  w.do_hash = true;

  // Records are written from these copies with their pointers zeroed, while the arrays are read
  // through base from the originals.
  woxc_fconf fcopy = *fconf;
  woxc_pfilter pcopy = *saved.pfilter;
  ClearPointers(reinterpret_cast<uint8_t*>(&fcopy), Rec::F);
  ClearPointers(reinterpret_cast<uint8_t*>(&pcopy), Rec::P);
  // Indexed by Rec, as static_cast<int>(s.rec) in the loop expects.
  const uint8_t* base[3] = {reinterpret_cast<const uint8_t*>(&saved), reinterpret_cast<const uint8_t*>(fconf),
                            reinterpret_cast<const uint8_t*>(saved.pfilter)};

  for (size_t i = 0; i < kStepCount; i++) {
    const Step& s = kSteps[i];
    const uint8_t* rec = base[static_cast<int>(s.rec)];
    switch (s.kind) {
      case Kind::Header:
        VecWrite(hdr, s.entry, 1, out, &tag);
        w.do_fob = true;  // the first scrambled write restarts the keystream
        break;
      case Kind::Record:
        // A record step may keep its bytes out of the digest; hashing resumes right after.
        w.do_hash = s.hashed;
        // The F record's step is told apart by its ptr_off; every other record step writes the P
        // copy.
        VecWrite(s.ptr_off == 4328 ? static_cast<const void*>(&fcopy) : &pcopy, s.entry, 1, out, &tag);
        w.do_hash = true;
        break;
      case Kind::Vector:
        VecWrite(LoadPtr(rec, s.ptr_off), s.entry, static_cast<long>(ReadCount(s, rec)), out, &tag);
        break;
      case Kind::MagicCopy:
        // Four bytes with no padding or marker after them.
        obfwrite(&fconf->magic, 4, 1, out);
        break;
      case Kind::Pool:
        obfwrite(LoadPtr(rec, s.ptr_off), 1, static_cast<long>(ReadCount(s, rec)), out);
        Pad(out);
        break;
      case Kind::PairBlock:
        // The pair words and the pair bytes share the one padding that follows them.
        obfwrite(fconf->pairs, 4, 2 * static_cast<long>(fconf->npairs), out);
        obfwrite(fconf->pairbytes, 1, fconf->pairbytes_len, out);
        Pad(out);
        break;
      case Kind::Matchers:
        WriteMatchers(fconf, out);
        break;
    }
  }

  // The closing magic bypasses obfwrite, so it is not hashed, scrambled or counted in pos.
  if (fwrite(&fconf->magic, 4, 1, out) != 1) failed = true;
  if (w.hash->Final(hdr->digest)) {
    // Seeks to the start and overwrites the header, now carrying the digest, unscrambled as it was
    // first written.
    if (fseek(out, 0, SEEK_SET) != 0 || fwrite(hdr, 48, 1, out) != 1) failed = true;
    if (woxc_stdout)
      fprintf(stdout, "hash: %02x%02x%02x%02x\n", hdr->digest[0], hdr->digest[1], hdr->digest[2], hdr->digest[3]);
  } else {
    if (woxc_stdout) fprintf(stderr, "failed to finalize sha\n");
    failed = true;
  }
  if (fflush(out) != 0) failed = true;

  Release(saved);
  const bool err = w.do_err || failed;
  // The reset also destroys the Sha1 context.
  w = WriterState{};
  return err ? -1 : 0;
}
