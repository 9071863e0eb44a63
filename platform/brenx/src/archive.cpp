#include "archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "zorb_decimal.h"

namespace brenx {
namespace {

constexpr size_t kMaxExtensionData = 64 * 1024;  // GNU long name / pax record block
constexpr size_t kMaxCentralDirectory = 64u << 20;

bool ReadExact(const VSResource& r, uint64_t off, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    size_t got = 0;
    if (r.Read(off + done, static_cast<char*>(buf) + done, len - done, &got) != 0 || got == 0) return false;
    done += got;
  }
  return true;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Patch32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void Patch16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xff);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

// ---- tar ----
// An octal field: leading spaces or NULs, digits, trailing spaces or NULs.
bool ParseOctalDigits(const uint8_t* p, size_t n, uint64_t* out) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return false;
    v = v * 8 + (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  *out = any ? v : 0;
  return true;
}

// A size field: octal, or base-256 (high bit set) for sizes octal cannot hold.
bool ParseOctal(const uint8_t* p, size_t n, uint64_t* out) {
  if (p[0] & 0x80) {
    uint64_t v = p[0] & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 55) return false;
      v = v << 8 | p[i];
    }
    *out = v;
    return true;
  }
  return ParseOctalDigits(p, n, out);
}

unsigned TarChecksum(const uint8_t* h) {
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum;
}

std::string CString(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

// "path" from pax records "<len> <key>=<value>\n".
bool PaxPath(const std::string& data, std::string* path) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) return false;
    uint64_t len = 0;
    if (!zorb_read_decimal(std::string_view(data).substr(pos, sp - pos), data.size(), &len)) return false;
    if (len <= sp - pos || pos + len > data.size() || data[pos + len - 1] != '\n') return false;
    std::string rec = data.substr(sp + 1, pos + len - sp - 2);
    if (rec.compare(0, 5, "path=") == 0) *path = rec.substr(5);
    pos += len;
  }
  return true;
}

// What one entry of a listing holds: its record (twice, for the list's
// growth), its name and its raw directory record, each with its terminator.
size_t EntryBytes(size_t name, size_t central) { return 2 * sizeof(ArchiveEntry) + name + 1 + central + 1; }

// ---- zip ----
constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;

}  // namespace

bool IsTarHeader(const uint8_t* block) {
  // Tar writers put the checksum in octal; the field is read before the
  // 512 bytes are summed, so most blocks that are no header cost little.
  uint64_t sum = 0;
  return ParseOctalDigits(block + 148, 8, &sum) && sum != 0 && sum == TarChecksum(block);
}

size_t FindZipEndRecord(std::string_view tail) {
  if (tail.size() < 22) return std::string_view::npos;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(tail.data());
  for (size_t i = tail.size() - 22 + 1; i-- > 0;)
    if (Le32(t + i) == kEndSig) return i;
  return std::string_view::npos;
}

int ListTar(const VSResource& r, ArchiveListing* out, MemoryBudget* budget) {
  out->zip = false;
  out->entries.clear();
  out->hold = BudgetHold(budget);
  uint64_t off = 0, group_start = 0;
  std::string long_name;
  bool have_long = false;
  for (;;) {
    uint8_t h[512];
    size_t got = 0, done = 0;
    while (done < 512) {
      if (r.Read(off + done, h + done, 512 - done, &got) != 0) return VS_RC_CORRUPTED;
      if (got == 0) break;
      done += got;
    }
    out->tail = group_start;
    if (done == 0) return out->entries.empty() ? VS_RC_CORRUPTED : 0;  // no end marker: tolerated
    if (done < 512) return VS_RC_CORRUPTED;
    if (std::all_of(h, h + 512, [](uint8_t b) { return b == 0; })) return 0;
    uint64_t size = 0;
    if (!IsTarHeader(h)) return VS_RC_CORRUPTED;
    if (!ParseOctal(h + 124, 12, &size) || size > (1ull << 40)) return VS_RC_CORRUPTED;
    uint64_t data = off + 512, next = data + ((size + 511) & ~511ull);
    char flag = static_cast<char>(h[156]);
    if (flag == 'L' || flag == 'x' || flag == 'g') {
      if (size > kMaxExtensionData) return VS_RC_CORRUPTED;
      std::string ext(size, '\0');
      if (size && !ReadExact(r, data, ext.data(), size)) return VS_RC_CORRUPTED;
      if (flag == 'L') {
        long_name = CString(reinterpret_cast<const uint8_t*>(ext.data()), ext.size());
        have_long = true;
      } else if (flag == 'x') {
        std::string p;
        if (!PaxPath(ext, &p)) return VS_RC_CORRUPTED;
        if (!p.empty()) {
          long_name = p;
          have_long = true;
        }
      }
      off = next;
      continue;  // belongs to the next header
    }
    if (out->entries.size() >= kMaxArchiveEntries) return VS_RC_CORRUPTED;
    // Its name, and twice its record for the list's growth.
    if (!out->hold.Take(EntryBytes(have_long ? long_name.size() : 256, 0))) return VS_RC_SIZE_LIMIT;
    ArchiveEntry e;
    if (have_long) {
      e.name = long_name;
    } else {
      e.name = CString(h, 100);
      if (memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0) e.name = CString(h + 345, 155) + "/" + e.name;
    }
    e.regular = flag == '0' || flag == '\0' || flag == '7';
    e.start = group_start;
    e.header = off;
    e.data = data;
    e.stored = e.size = e.regular ? size : 0;
    e.end = next;
    out->entries.push_back(std::move(e));
    have_long = false;
    long_name.clear();
    off = group_start = next;
  }
}

int ListZip(const VSResource& r, ArchiveListing* out, MemoryBudget* budget) {
  out->zip = true;
  out->entries.clear();
  out->hold = BudgetHold(budget);
  int64_t size = r.SizeHint();
  if (size < 22) return VS_RC_CORRUPTED;
  size_t tail_len = static_cast<size_t>(std::min<int64_t>(size, kZipEndSearchBytes));
  std::string tail(tail_len, '\0');
  if (!ReadExact(r, static_cast<uint64_t>(size) - tail_len, tail.data(), tail_len)) return VS_RC_CORRUPTED;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(tail.data());
  const size_t eocd = FindZipEndRecord(tail);
  if (eocd == std::string_view::npos) return VS_RC_CORRUPTED;
  uint16_t count = Le16(t + eocd + 10);
  uint32_t cd_size = Le32(t + eocd + 12), cd_off = Le32(t + eocd + 16);
  if (count == 0xffff || cd_size == 0xffffffff || cd_off == 0xffffffff) return VS_RC_CORRUPTED;  // ZIP64
  if (cd_size > kMaxCentralDirectory || static_cast<uint64_t>(cd_off) + cd_size > static_cast<uint64_t>(size))
    return VS_RC_CORRUPTED;
  // The directory is read whole while the entries are made from it.
  BudgetHold cd_hold(budget);
  if (!cd_hold.Take(cd_size)) return VS_RC_SIZE_LIMIT;
  std::string cd(cd_size, '\0');
  if (cd_size && !ReadExact(r, cd_off, cd.data(), cd_size)) return VS_RC_CORRUPTED;
  const uint8_t* c = reinterpret_cast<const uint8_t*>(cd.data());
  size_t pos = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (pos + 46 > cd.size() || Le32(c + pos) != kCentralSig) return VS_RC_CORRUPTED;
    size_t n = Le16(c + pos + 28), x = Le16(c + pos + 30), k = Le16(c + pos + 32);
    if (pos + 46 + n + x + k > cd.size()) return VS_RC_CORRUPTED;
    if (!out->hold.Take(EntryBytes(n, 46 + n + x + k))) return VS_RC_SIZE_LIMIT;
    ArchiveEntry e;
    e.flags = Le16(c + pos + 8);
    e.method = Le16(c + pos + 10);
    e.crc = Le32(c + pos + 16);
    e.stored = Le32(c + pos + 20);
    e.size = Le32(c + pos + 24);
    e.header = e.start = Le32(c + pos + 42);
    e.name.assign(reinterpret_cast<const char*>(c + pos + 46), n);
    e.central.assign(cd, pos, 46 + n + x + k);
    e.regular = !e.name.empty() && e.name.back() != '/';
    uint8_t lh[30];
    if (e.header + 30 > static_cast<uint64_t>(size) || !ReadExact(r, e.header, lh, 30) || Le32(lh) != kLocalSig)
      return VS_RC_CORRUPTED;
    e.data = e.header + 30 + Le16(lh + 26) + Le16(lh + 28);
    e.end = e.data + e.stored;
    if (e.end > static_cast<uint64_t>(size)) return VS_RC_CORRUPTED;
    if (e.flags & 8) {
      // The data descriptor after the data travels with its entry.
      uint8_t sig[4];
      e.descriptor = ReadExact(r, e.end, sig, 4) && Le32(sig) == 0x08074b50 ? 16 : 12;
    }
    out->entries.push_back(std::move(e));
    pos += 46 + n + x + k;
  }
  out->directory = cd_off;
  out->directory_end = static_cast<uint64_t>(cd_off) + cd_size;
  out->end_record = static_cast<uint64_t>(size) - tail_len + eocd;
  out->rewritable = out->directory_end == out->end_record;
  std::vector<const ArchiveEntry*> by_place;
  for (const ArchiveEntry& e : out->entries) by_place.push_back(&e);
  std::sort(by_place.begin(), by_place.end(), [](auto* a, auto* b) { return a->header < b->header; });
  uint64_t at = 0;
  for (const ArchiveEntry* e : by_place) {
    if (e->header < at) out->rewritable = false;
    at = e->end + e->descriptor;
  }
  if (at > out->directory) out->rewritable = false;
  return 0;
}

int ExtractZipMember(const VSResource& r, const ArchiveEntry& e, const ExtractLimits& limits, std::string* out,
                     BudgetHold* hold) {
  out->clear();
  if (e.flags & 1) return VS_RC_PASSWORD;
  if (e.size > limits.max_size) return VS_RC_SIZE_LIMIT;
  if (e.size > kMaxMemberBytes) return VS_RC_SIZE_LIMIT;
  if (limits.max_ratio && e.size > limits.max_ratio * std::max<uint64_t>(e.stored, 1)) return VS_RC_RATIO_LIMIT;
  // The declared size bounds what is inflated: taken whole, and allocated
  // once, before a byte is read.
  if (hold != nullptr && !hold->Take(e.size + 1)) return VS_RC_SIZE_LIMIT;
  out->reserve(e.size);
  if (e.method == 0) {
    if (e.stored != e.size) return VS_RC_CORRUPTED;
    out->resize(e.size);
    if (e.size && !ReadExact(r, e.data, out->data(), e.size)) return VS_RC_CORRUPTED;
  } else if (e.method == 8) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return VS_RC_NO_MEMORY;
    std::string in(64 * 1024, '\0');
    char buf[64 * 1024];
    uint64_t read_at = 0;
    int zrc = Z_OK;
    while (zrc != Z_STREAM_END) {
      if (z.avail_in == 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), e.stored - read_at));
        if (want == 0) break;  // compressed data ended before the stream did
        if (!ReadExact(r, e.data + read_at, in.data(), want)) break;
        read_at += want;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(want);
      }
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      zrc = inflate(&z, Z_NO_FLUSH);
      if (zrc != Z_OK && zrc != Z_STREAM_END) break;
      size_t produced = sizeof buf - z.avail_out;
      // The declared size is a claim: the inflated bytes are what counts.
      if (out->size() + produced > e.size) {
        inflateEnd(&z);
        return out->size() + produced > limits.max_size ? VS_RC_SIZE_LIMIT : VS_RC_CORRUPTED;
      }
      out->append(buf, produced);
    }
    inflateEnd(&z);
    if (zrc != Z_STREAM_END) return VS_RC_CORRUPTED;
  } else {
    return VS_RC_CORRUPTED;  // compression method we cannot read
  }
  if (out->size() != e.size) return VS_RC_CORRUPTED;
  // The bytes stay in *out: a member that fails its CRC is still scanned.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out->data()), static_cast<uInt>(out->size()));
  if (crc != e.crc) return VS_RC_ZIP_CRC;
  return 0;
}

namespace {

int CopyRange(const VSResource& r, uint64_t from, uint64_t to, std::string* out) {
  if (to < from || out->size() + (to - from) > kMaxRewriteBytes) return VS_RC_SIZE_LIMIT;
  size_t at = out->size();
  out->resize(at + (to - from));
  return to == from || ReadExact(r, from, out->data() + at, to - from) ? 0 : VS_RC_READ_ERROR;
}

// Every byte from `from` to the end of the resource.
int CopyTail(const VSResource& r, uint64_t from, std::string* out) {
  char buf[64 * 1024];
  for (uint64_t at = from;;) {
    size_t got = 0;
    if (r.Read(at, buf, sizeof buf, &got) != 0) return VS_RC_READ_ERROR;
    if (got == 0) return 0;
    if (out->size() + got > kMaxRewriteBytes) return VS_RC_SIZE_LIMIT;
    out->append(buf, got);
    at += got;
  }
}

int RewriteTar(const VSResource& r, const ArchiveListing& l, const std::vector<EntryFate>& fates, std::string* out) {
  for (size_t i = 0; i < l.entries.size(); ++i) {
    const ArchiveEntry& e = l.entries[i];
    const EntryFate& f = fates[i];
    if (f.what == EntryFate::kDelete) continue;
    if (f.what == EntryFate::kKeep) {
      if (int rc = CopyRange(r, e.start, e.end, out)) return rc;
      continue;
    }
    if (f.bytes.size() >= 077777777777ull) return VS_RC_SIZE_LIMIT;
    if (int rc = CopyRange(r, e.start, e.header + 512, out)) return rc;
    uint8_t* h = reinterpret_cast<uint8_t*>(out->data() + out->size() - 512);
    snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(f.bytes.size()));
    snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", TarChecksum(h));
    h[155] = ' ';
    out->append(f.bytes);
    out->append((512 - f.bytes.size() % 512) % 512, '\0');
    if (out->size() > kMaxRewriteBytes) return VS_RC_SIZE_LIMIT;
  }
  // The end blocks and whatever follows them (a second archive, padding,
  // other bytes) stay as they were; a tar that had no end blocks gets them.
  const size_t before_tail = out->size();
  if (int rc = CopyTail(r, l.tail, out)) return rc;
  if (out->size() == before_tail) out->append(1024, '\0');
  return 0;
}

int Deflate(const std::string& in, std::string* out) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return VS_RC_NO_MEMORY;
  out->resize(deflateBound(&z, in.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? 0 : VS_RC_FAILED;
}

int RewriteZip(const VSResource& r, const ArchiveListing& l, const std::vector<EntryFate>& fates, std::string* out) {
  if (!l.rewritable) return VS_RC_CORRUPTED;
  // Entries are written where they lay, with the bytes between them as they
  // were; the central directory keeps its own order.
  std::vector<size_t> by_place(l.entries.size());
  for (size_t i = 0; i < by_place.size(); ++i) by_place[i] = i;
  std::stable_sort(by_place.begin(), by_place.end(),
                   [&](size_t a, size_t b) { return l.entries[a].header < l.entries[b].header; });
  std::vector<std::string> records(l.entries.size());
  uint64_t at = 0;
  for (size_t i : by_place) {
    const ArchiveEntry& e = l.entries[i];
    const EntryFate& f = fates[i];
    if (int rc = CopyRange(r, at, e.header, out)) return rc;
    at = e.end + e.descriptor;
    if (f.what == EntryFate::kDelete) continue;
    if (out->size() > 0xfffffff0u) return VS_RC_SIZE_LIMIT;
    std::string& rec = records[i];
    rec = e.central;
    Patch32(&rec, 42, static_cast<uint32_t>(out->size()));
    if (f.what == EntryFate::kKeep) {
      if (int rc = CopyRange(r, e.header, at, out)) return rc;
    } else {
      std::string packed;
      if (int rc = Deflate(f.bytes, &packed)) return rc;
      uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(f.bytes.data()), static_cast<uInt>(f.bytes.size()));
      uint16_t flags = e.flags & ~(1 | 8);
      Put32(out, kLocalSig);
      Put16(out, 20);
      Put16(out, flags);
      Put16(out, 8);
      out->append(rec, 12, 4);  // time and date as they were
      Put32(out, crc);
      Put32(out, static_cast<uint32_t>(packed.size()));
      Put32(out, static_cast<uint32_t>(f.bytes.size()));
      Put16(out, static_cast<uint16_t>(e.name.size()));
      Put16(out, 0);
      out->append(e.name);
      out->append(packed);
      Patch16(&rec, 8, flags);
      Patch16(&rec, 10, 8);
      Patch32(&rec, 16, crc);
      Patch32(&rec, 20, static_cast<uint32_t>(packed.size()));
      Patch32(&rec, 24, static_cast<uint32_t>(f.bytes.size()));
    }
    if (out->size() > kMaxRewriteBytes) return VS_RC_SIZE_LIMIT;
  }
  if (int rc = CopyRange(r, at, l.directory, out)) return rc;
  if (out->size() > 0xfffffff0u) return VS_RC_SIZE_LIMIT;
  const uint32_t cd_off = static_cast<uint32_t>(out->size());
  uint16_t count = 0;
  for (size_t i = 0; i < l.entries.size(); ++i) {
    if (fates[i].what == EntryFate::kDelete) continue;
    out->append(records[i]);
    ++count;
  }
  const uint32_t cd_size = static_cast<uint32_t>(out->size() - cd_off);
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, cd_size);
  Put32(out, cd_off);
  // The comment's length, the comment and whatever follows, as they were.
  return CopyTail(r, l.end_record + 20, out);
}

}  // namespace

int RewriteArchive(const VSResource& r, const ArchiveListing& listing, const std::vector<EntryFate>& fates,
                   std::string* out) {
  out->clear();
  if (fates.size() != listing.entries.size()) return VS_RC_BAD_ARGUMENT;
  return listing.zip ? RewriteZip(r, listing, fates, out) : RewriteTar(r, listing, fates, out);
}

}  // namespace brenx
