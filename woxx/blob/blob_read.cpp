// The rule blob reader: in place, every count and offset checked against
// the buffer's size in 64-bit arithmetic before the bytes are touched.
#include <stdio.h>
#include <string.h>

#include "blob_layout.h"
#include "blob_tables.h"
#include "scrambler.h"
#include "sha1.h"
#include "woxc_blob.h"

int woxx_debug = 0;

using namespace woxx_blob;

namespace {

class Reader {
 public:
  Reader(uint8_t* buf, uint64_t size) : buf_(buf), size_(size) {}

  int Read(bool mini);

 private:
  // Zeroes the pad after [off, off+len) and returns its end, or 0 when the
  // pad plus `extra` bytes would pass the end of the buffer.
  uint64_t PadAfter(uint64_t off, uint64_t len, uint64_t extra) {
    if (len > size_ || off > size_ - len) return 0;
    const uint64_t end = off + len;
    const uint64_t padded = Align8(end);
    if (padded > size_ || extra > size_ - padded) return 0;
    if (woxx_debug && padded != end) printf("pad @%lx pad=%d\n", (unsigned long)end, (int)(padded - end));
    memset(buf_ + end, 0, padded - end);
    return padded;
  }
  // Record or array of len bytes at the cursor, then pad and the mark with
  // the next tag; false when it does not fit or the mark is wrong.
  bool Marked(uint64_t len) {
    const uint64_t padded = PadAfter(pos_, len, kMarkSize);
    if (padded == 0) return Fail();
    if (do_hash_) hash_.Update(buf_ + pos_, padded + kMarkSize - pos_);
    const uint32_t magic = Load<uint32_t>(buf_, padded);
    const uint32_t tag = Load<uint32_t>(buf_, padded + 4);
    if (woxx_debug) printf("check @%lx magic=%x tag=%d\n", (unsigned long)pos_, magic, (int)tag);
    if (magic != WOXC_BLOB_MAGIC || tag != static_cast<uint32_t>(tag_)) return Fail();
    pos_ = padded + kMarkSize;
    tag_++;
    return true;
  }
  // Bytes at the cursor, then pad, no mark.
  bool Unmarked(uint64_t len) {
    const uint64_t padded = PadAfter(pos_, len, 0);
    if (padded == 0) return Fail();
    if (do_hash_) hash_.Update(buf_ + pos_, padded - pos_);
    pos_ = padded;
    return true;
  }
  bool Fail() {
    if (woxx_debug) printf("structure integrity check failed at tag %d\n", tag_);
    return false;
  }
  void StorePtr(uint8_t* rec, uint16_t off, uint64_t at) { Store<uint8_t*>(rec, off, buf_ + at); }
  bool ReadMatchers(uint8_t* f);
  static bool TablesSound(const woxc_fconf& f);
  void ClearUnread(uint8_t* rec[3]);

  uint8_t* buf_;
  uint64_t size_;
  uint64_t pos_ = 0;
  int tag_ = 1;
  Sha1 hash_;
  bool do_hash_ = false;
};

bool Reader::ReadMatchers(uint8_t* f) {
  const uint32_t n = Load<uint32_t>(f, kMatcherCountOff);
  if (n > WOXC_BLOB_MATCHERS) return false;
  for (uint32_t i = 0; i < WOXC_BLOB_MATCHERS; i++) {
    uint8_t* d = f + kMatchersOff + 112 * i;
    // Arrays are sized by one copy of each count and walked by another.
    if (i < n && !MatcherCountsAgree(*reinterpret_cast<const woxc_matcher*>(d))) return false;
    if (i >= n || Load<uint32_t>(d, 40) == 0) {
      // Nothing of the blob backs these pointers.
      for (uint16_t off : kMatcherPtrOffs) Store<void*>(d, off, nullptr);
      continue;
    }
    uint64_t sizes[8];
    MatcherArraySizes(d, sizes);
    uint64_t at = pos_;
    for (int a = 0; a < 8; a++) {
      if (sizes[a] > size_ - at) return false;
      StorePtr(d, kMatcherPtrOffs[a], at);
      at += sizes[a];
    }
    hash_.Update(buf_ + pos_, at - pos_);
    pos_ = at;
  }
  return true;
}

// A mini read leaves nothing pointing past the fixed part.
void Reader::ClearUnread(uint8_t* rec[3]) {
  bool past_fixed = false;
  for (size_t i = 0; i < kStepCount; i++) {
    const Step& s = kSteps[i];
    if (s.kind == Kind::MagicCopy) past_fixed = true;
    if (!past_fixed || s.kind == Kind::MagicCopy || s.kind == Kind::Matchers) continue;
    uint8_t* r = rec[static_cast<int>(s.rec)];
    Store<void*>(r, s.ptr_off, nullptr);
    ClearCount(s, r);
  }
  Store<void*>(rec[1], kPairBytesPtrOff, nullptr);
  Store<uint32_t>(rec[1], kPairBytesLenOff, 0);
  Store<uint32_t>(rec[1], kMatcherCountOff, 0);
}

int Reader::Read(bool mini) {
  if (reinterpret_cast<uintptr_t>(buf_) % 8 != 0) return -1;
  if (!mini && (size_ < 4 || Load<uint32_t>(buf_, size_ - 4) != WOXC_BLOB_MAGIC)) return WOXC_BLOB_BAD_TRAILER;
  if (size_ < kScrambleStart) return -1;

  uint8_t stored[20];
  uint8_t* digest = buf_ + offsetof(woxc_blob_header, digest);
  memcpy(stored, digest, sizeof stored);
  memset(digest, 0, sizeof stored);
  if (!hash_.Started()) return -1;
  do_hash_ = true;

  // rec[] holds where the header and the two structures lie in the buffer.
  uint8_t* rec[3] = {buf_, nullptr, nullptr};
  for (size_t i = 0; i < kStepCount; i++) {
    const Step& s = kSteps[i];
    uint8_t* r = rec[static_cast<int>(s.rec)];
    switch (s.kind) {
      case Kind::Header: {
        if (woxx_debug) printf("ptrread @%lx sz %d tag %d\n", (unsigned long)pos_, (int)s.entry, tag_);
        if (!Marked(s.entry)) return -1;
        Scrambler scr;
        scr.UnscrambleInPlace(buf_ + pos_, size_ - pos_);
        break;
      }
      case Kind::Record: {
        if (woxx_debug) printf("ptrread @%lx sz %d tag %d\n", (unsigned long)pos_, (int)s.entry, tag_);
        const uint64_t at = pos_;
        do_hash_ = s.hashed;
        if (!Marked(s.entry)) return -1;
        do_hash_ = true;
        StorePtr(r, s.ptr_off, at);
        rec[s.ptr_off == 4328 ? 1 : 2] = buf_ + at;
        break;
      }
      case Kind::Vector: {
        const int64_t n = ReadCount(s, r);
        if (woxx_debug)
          printf("vecread @%lx sz %d n=%d tag %d\n", (unsigned long)pos_, (int)s.entry, (int)n, tag_);
        if (n < 0) return Fail(), -1;
        const uint64_t at = pos_;
        if (!Marked(uint64_t(n) * s.entry)) return -1;
        StorePtr(r, s.ptr_off, at);
        break;
      }
      case Kind::MagicCopy:
        Store<void*>(rec[1], kRuntimeOff, nullptr);
        if (mini) {
          ClearUnread(rec);
          return 0;
        }
        if (size_ - pos_ < 4) return -1;
        hash_.Update(buf_ + pos_, 4);
        pos_ += 4;
        Store<uint32_t>(buf_, offsetof(woxc_blob_header, mini_size), static_cast<uint32_t>(pos_));
        break;
      case Kind::Pool: {
        const uint64_t at = pos_;
        if (!Unmarked(uint64_t(ReadCount(s, r)))) return -1;
        StorePtr(r, s.ptr_off, at);
        break;
      }
      case Kind::PairBlock: {
        const int64_t n = ReadCount(s, r);
        if (n < 0) return -1;
        const uint64_t at = pos_;
        if (!Unmarked(8 * uint64_t(n) + Load<uint32_t>(r, kPairBytesLenOff))) return -1;
        StorePtr(r, s.ptr_off, at);
        StorePtr(r, kPairBytesPtrOff, at + 8 * uint64_t(n));
        break;
      }
      case Kind::Matchers:
        if (!ReadMatchers(rec[1])) return -1;
        break;
    }
  }
  // The blob ends with the trailer right after the last array.
  if (pos_ + 4 != size_) return -1;
  if (!hash_.Final(digest)) return -1;
  if (memcmp(digest, stored, sizeof stored) != 0) {
    if (woxx_debug) printf("HASH check failed\n");
    return -1;
  }
  // The digest is no seal (anyone can compute it): what a walker follows is
  // checked as well.
  if (!TablesSound(*reinterpret_cast<const woxc_fconf*>(rec[1]))) {
    if (woxx_debug) printf("table check failed\n");
    return -1;
  }
  return 0;
}

bool Reader::TablesSound(const woxc_fconf& f) {
  for (uint32_t i = 0; i < f.nmatchers; i++)
    if (f.matchers[i].nstates != 0 && !MatcherTablesSound(f.matchers[i])) return false;
  return SearchRecordsSound(f);
}

}  // namespace

int woxx_read_filters_gen(size_t size, void* buf, int mini) {
  if (buf == nullptr) return -1;
  Reader r(static_cast<uint8_t*>(buf), size);
  return r.Read(mini != 0);
}

int woxx_read_filters(size_t size, void* buf) { return woxx_read_filters_gen(size, buf, 0); }

int woxx_read_filters_mini(size_t size, void* buf) {
  const int rc = woxx_read_filters_gen(size, buf, 1);
  if (rc != 0) return rc;
  if (Load<uint32_t>(static_cast<uint8_t*>(buf), size - 4) != WOXC_BLOB_MAGIC) return WOXC_BLOB_BAD_TRAILER;
  return 0;
}
