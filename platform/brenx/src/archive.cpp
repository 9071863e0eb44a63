#include "archive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "file_util.h"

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

// The place a listing takes its blocks from: none given, memory without a
// bound.
const BlockPlace& PlaceOf(const BlockPlace* place) {
  static const BlockPlace kUnbound;
  return place != nullptr ? *place : kUnbound;
}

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

int ListTar(const VSResource& r, ArchiveListing* out, const BlockPlace* place) {
  out->Clear();
  out->zip = false;
  const BlockPlace& where = PlaceOf(place);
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
    if (done == 0) return out->empty() ? VS_RC_CORRUPTED : 0;  // no end marker: tolerated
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
    if (out->count_ >= kMaxArchiveEntries) return VS_RC_CORRUPTED;
    std::string name;
    if (have_long) {
      name = std::move(long_name);
    } else {
      name = CString(h, 100);
      if (memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0) name = CString(h + 345, 155) + "/" + name;
    }
    // Its record and its name, each block grown by doubling.
    const size_t entries_need = (out->count_ + 1) * sizeof(ArchiveEntry), bytes_need = out->bytes_used_ + name.size();
    if (!out->entries_.Reserve(entries_need, where) || !out->bytes_.Reserve(bytes_need, where)) {
      // Room the bound may give later; none where the system refused.
      if (out->entries_.refused_by_memory_bound() || out->bytes_.refused_by_memory_bound())
        out->wanted = out->memory_held() + entries_need + bytes_need;
      return VS_RC_SIZE_LIMIT;
    }
    ArchiveEntry e;
    e.name_at = out->bytes_used_;
    e.name_size = static_cast<uint32_t>(name.size());
    if (!name.empty()) memcpy(out->bytes_.data() + out->bytes_used_, name.data(), name.size());
    out->bytes_used_ += name.size();
    e.regular = flag == '0' || flag == '\0' || flag == '7';
    e.start = group_start;
    e.header = off;
    e.data = data;
    e.stored = e.size = e.regular ? size : 0;
    e.end = next;
    out->Entries()[out->count_++] = e;
    have_long = false;
    long_name.clear();
    off = group_start = next;
  }
}

int ListZip(const VSResource& r, ArchiveListing* out, const BlockPlace* place) {
  out->Clear();
  out->zip = true;
  const BlockPlace& where = PlaceOf(place);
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
  // The directory is read whole into the listing's bytes, and the entries
  // name their records and names there: both blocks are known in size
  // before a byte is read, and taken at once.
  const size_t entries_need = static_cast<size_t>(count) * sizeof(ArchiveEntry);
  if (!out->bytes_.Reserve(std::max<size_t>(cd_size, 1), where) ||
      !out->entries_.Reserve(std::max<size_t>(entries_need, 1), where)) {
    // Room the bound may give later; none where the system refused.
    const bool bound = out->bytes_.refused_by_memory_bound() || out->entries_.refused_by_memory_bound();
    out->Clear();
    if (bound) out->wanted = static_cast<uint64_t>(cd_size) + entries_need;
    return VS_RC_SIZE_LIMIT;
  }
  out->bytes_used_ = cd_size;
  if (cd_size && !ReadExact(r, cd_off, out->bytes_.data(), cd_size)) return VS_RC_CORRUPTED;
  const uint8_t* c = reinterpret_cast<const uint8_t*>(out->bytes_.data());
  size_t pos = 0;
  ArchiveEntry* entries = out->Entries();
  for (unsigned i = 0; i < count; ++i) {
    if (pos + 46 > cd_size || Le32(c + pos) != kCentralSig) return VS_RC_CORRUPTED;
    size_t n = Le16(c + pos + 28), x = Le16(c + pos + 30), k = Le16(c + pos + 32);
    if (pos + 46 + n + x + k > cd_size) return VS_RC_CORRUPTED;
    ArchiveEntry e;
    e.flags = Le16(c + pos + 8);
    e.method = Le16(c + pos + 10);
    e.crc = Le32(c + pos + 16);
    e.stored = Le32(c + pos + 20);
    e.size = Le32(c + pos + 24);
    e.header = e.start = Le32(c + pos + 42);
    e.name_at = pos + 46;
    e.name_size = static_cast<uint32_t>(n);
    e.record_at = static_cast<uint32_t>(pos);
    e.record_size = static_cast<uint32_t>(46 + n + x + k);
    e.regular = n != 0 && c[pos + 46 + n - 1] != '/';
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
    entries[out->count_++] = e;
    pos += 46 + n + x + k;
  }
  out->directory = cd_off;
  out->directory_end = static_cast<uint64_t>(cd_off) + cd_size;
  out->end_record = static_cast<uint64_t>(size) - tail_len + eocd;
  out->rewritable = out->directory_end == out->end_record;
  // Entries in the order they lie: checked in a pass over them as listed
  // where that order holds (as archivers write them), else sorted apart.
  uint64_t at = 0;
  bool in_order = true;
  for (const ArchiveEntry& e : *out) {
    if (e.header < at) {
      in_order = false;
      break;
    }
    at = e.end + e.descriptor;
  }
  if (!in_order) {
    std::vector<const ArchiveEntry*> by_place;
    for (const ArchiveEntry& e : *out) by_place.push_back(&e);
    std::sort(by_place.begin(), by_place.end(), [](auto* a, auto* b) { return a->header < b->header; });
    at = 0;
    for (const ArchiveEntry* e : by_place) {
      if (e->header < at) out->rewritable = false;
      at = e->end + e->descriptor;
    }
  }
  if (at > out->directory) out->rewritable = false;
  return 0;
}

void ArchiveListing::Clear() {
  *this = ArchiveListing();
}

int HeldBytes::Read(uint64_t offset, void* buf, size_t len, size_t* got) const {
  *got = 0;
  if (in_file()) return PreadSome(file.get(), offset, buf, len, got) ? 0 : VS_RC_READ_ERROR;
  if (offset < mem.size()) {
    *got = std::min<size_t>(len, mem.size() - offset);
    memcpy(buf, mem.data() + offset, *got);
  }
  return 0;
}

std::unique_ptr<VSResource> HeldBytes::Resource(const std::string& name) {
  if (!in_file()) return MemoryResource(std::move(mem), name);
  int rc = 0;
  auto res = DescriptorResource(file.get(), &rc);
  if (res) res->name = name;
  return res;
}

namespace {

// Bytes appended to a temporary file through a small buffer, each taken
// from the disk budget before it is written; VS_RC_SIZE_LIMIT past max or
// the budget, VS_RC_WRITE_ERROR when the disk refuses.
class FileSink {
 public:
  FileSink(int fd, MemoryBudget* disk, uint64_t max) : fd_(fd), disk_(disk), max_(max) { buf_.reserve(kBuf); }
  int Append(const void* p, size_t n) {
    if (rc_) return rc_;
    if (n > max_ - std::min(max_, size())) return rc_ = VS_RC_SIZE_LIMIT;
    if (buf_.size() + n > kBuf && Flush()) return rc_;
    if (n >= kBuf) return Write(p, n);
    buf_.append(static_cast<const char*>(p), n);
    return 0;
  }
  int Append(std::string_view s) { return Append(s.data(), s.size()); }
  // Bytes [from, to) of r.
  int Copy(const VSResource& r, uint64_t from, uint64_t to) {
    if (to < from) return rc_ = VS_RC_SIZE_LIMIT;
    char chunk[64 * 1024];
    while (from < to && rc_ == 0) {
      size_t got = 0;
      if (r.Read(from, chunk, static_cast<size_t>(std::min<uint64_t>(sizeof chunk, to - from)), &got) != 0 || got == 0)
        return rc_ = VS_RC_READ_ERROR;
      Append(chunk, got);
      from += got;
    }
    return rc_;
  }
  // Every byte from `from` to the end of r.
  int CopyTail(const VSResource& r, uint64_t from) {
    char chunk[64 * 1024];
    for (;;) {
      size_t got = 0;
      if (r.Read(from, chunk, sizeof chunk, &got) != 0) return rc_ = VS_RC_READ_ERROR;
      if (got == 0 || Append(chunk, got)) return rc_;
      from += got;
    }
  }
  int Patch(uint64_t at, const void* p, size_t n) {
    if (rc_ || Flush()) return rc_;
    return PwriteAll(fd_, p, n, at) ? 0 : rc_ = VS_RC_WRITE_ERROR;
  }
  int Flush() {
    if (rc_ == 0 && !buf_.empty()) Write(buf_.data(), buf_.size());
    buf_.clear();
    return rc_;
  }
  uint64_t size() const { return written_ + buf_.size(); }
  BudgetHold& disk() { return disk_; }

 private:
  static constexpr size_t kBuf = 256 * 1024;
  int Write(const void* p, size_t n) {
    if (!DiskShareAllows(fd_, n) || !disk_.Take(n)) return rc_ = VS_RC_SIZE_LIMIT;
    if (!PwriteAll(fd_, p, n, written_)) return rc_ = VS_RC_WRITE_ERROR;
    written_ += n;
    return 0;
  }
  int fd_;
  BudgetHold disk_;
  uint64_t max_;
  uint64_t written_ = 0;
  std::string buf_;
  int rc_ = 0;
};

bool PastDeadline(const WorkPlace& place) {
  return place.deadline != std::chrono::steady_clock::time_point::max() &&
         std::chrono::steady_clock::now() >= place.deadline;
}

// Feeds a member's data, inflated or as stored, to emit in chunks; stops
// at the declared size (the bytes must not pass the claim) and at the
// file's deadline.
template <typename Emit>
int InflateMember(const VSResource& r, const ArchiveEntry& e, const ExtractLimits& limits, WorkPlace& place,
                  Emit emit) {
  std::string in(64 * 1024, '\0');
  uint64_t read_at = 0, produced_all = 0;
  if (e.method == 0) {
    while (read_at < e.stored) {
      if (PastDeadline(place)) {
        place.past_bound = true;
        return VS_RC_SIZE_LIMIT;
      }
      const size_t want = static_cast<size_t>(std::min<uint64_t>(in.size(), e.stored - read_at));
      if (!ReadExact(r, e.data + read_at, in.data(), want)) return VS_RC_CORRUPTED;
      if (int rc = emit(in.data(), want)) return rc;
      read_at += want;
    }
    return 0;
  }
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return VS_RC_NO_MEMORY;
  char buf[64 * 1024];
  int zrc = Z_OK, rc = 0;
  while (zrc != Z_STREAM_END && rc == 0) {
    if (PastDeadline(place)) {
      place.past_bound = true;
      rc = VS_RC_SIZE_LIMIT;
      break;
    }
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
    if (produced_all + produced > e.size) {
      rc = produced_all + produced > limits.max_size ? VS_RC_SIZE_LIMIT : VS_RC_CORRUPTED;
      break;
    }
    produced_all += produced;
    rc = emit(buf, produced);
  }
  inflateEnd(&z);
  if (rc) return rc;
  return zrc == Z_STREAM_END ? 0 : VS_RC_CORRUPTED;
}

}  // namespace

bool TakeOrWait(WorkPlace& place, BudgetHold& hold, uint64_t n) {
  while (!hold.Take(n)) {
    if (place.memory == nullptr ||
        !place.memory->WaitForRoom(hold.held() + n, place.deadline, place.go_on)) {
      place.short_of_room = true;
      return false;
    }
  }
  return true;
}

int ExtractZipMember(const VSResource& r, const ArchiveEntry& e, const ExtractLimits& limits, WorkPlace& place,
                     HeldBytes* out) {
  out->Clear();
  if (e.flags & 1) return VS_RC_PASSWORD;
  if (e.size > limits.max_size) return VS_RC_SIZE_LIMIT;
  if (limits.max_ratio && e.size > limits.max_ratio * std::max<uint64_t>(e.stored, 1)) return VS_RC_RATIO_LIMIT;
  if (e.method != 0 && e.method != 8) return VS_RC_CORRUPTED;  // compression method we cannot read
  if (e.method == 0 && e.stored != e.size) return VS_RC_CORRUPTED;
  // The declared size bounds what is extracted: counted against the file's
  // work bound, and taken from memory or disk, before a byte is read.
  if (place.extract_left != nullptr) {
    if (e.size > *place.extract_left) {
      place.past_bound = true;
      return VS_RC_SIZE_LIMIT;
    }
    *place.extract_left -= e.size;
  }
  out->hold = BudgetHold(place.memory);
  uLong crc = crc32(0, nullptr, 0);
  auto sum = [&crc](const char* p, size_t n) { crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)); };
  int rc = 0;
  bool in_memory = e.size <= kInMemoryMemberBytes && out->hold.Take(e.size + 1);
  if (!in_memory) {
    // Past the in-memory size, or no room left in the engine's memory: a
    // file without a name, so nothing is left behind whatever ends the scan.
    bool refused = place.temp_dir.empty();
    if (!refused) out->file.reset(OpenUnnamedTemp(std::string(place.temp_dir)));
    refused = refused || !out->in_file() || !DiskShareAllows(out->file.get(), e.size);
    if (!refused) {
      FileSink sink(out->file.get(), place.disk, e.size);
      rc = InflateMember(r, e, limits, place, [&](const char* p, size_t n) {
        sum(p, n);
        if (int src = sink.Append(p, n)) {
          refused = true;
          return src;
        }
        return 0;
      });
      if (rc == 0 && sink.Flush() != 0) refused = true;
      out->size = sink.size();
      out->disk = std::move(sink.disk());
    }
    // The disk refused the bytes (no folder, no room, a failed write): a
    // spill is a means, not a condition, so they are inflated in memory
    // within its bound, waiting for room as listings do.
    if (refused) {
      out->file.reset();
      out->disk.Give();
      out->size = 0;
      crc = crc32(0, nullptr, 0);
      rc = 0;
      if (!TakeOrWait(place, out->hold, e.size + 1)) return VS_RC_SIZE_LIMIT;
      in_memory = true;
    }
  }
  if (in_memory) {
    out->mem.reserve(e.size);
    rc = InflateMember(r, e, limits, place, [&](const char* p, size_t n) {
      sum(p, n);
      out->mem.append(p, n);
      return 0;
    });
    out->size = out->mem.size();
  }
  if (rc) return rc;
  if (out->size != e.size) return VS_RC_CORRUPTED;
  // The bytes stay: a member that fails its CRC is still scanned.
  if (crc != e.crc) return VS_RC_ZIP_CRC;
  return 0;
}

namespace {

// Held bytes, chunk by chunk.
template <typename Fn>
int ForEachHeldChunk(const HeldBytes& b, Fn fn) {
  if (!b.in_file()) return fn(b.mem.data(), b.mem.size());
  char chunk[64 * 1024];
  for (uint64_t at = 0;;) {
    size_t got = 0;
    if (b.Read(at, chunk, sizeof chunk, &got) != 0) return VS_RC_READ_ERROR;
    if (got == 0) return 0;
    if (int rc = fn(chunk, got)) return rc;
    at += got;
  }
}

}  // namespace

int SpillPieces(WorkPlace& place, const std::vector<std::string_view>& pieces, HeldBytes* out) {
  out->Clear();
  if (place.temp_dir.empty()) return VS_RC_WRITE_ERROR;
  out->file.reset(OpenUnnamedTemp(std::string(place.temp_dir)));
  if (!out->in_file()) return VS_RC_WRITE_ERROR;
  FileSink sink(out->file.get(), place.disk, UINT64_MAX);
  int rc = 0;
  for (std::string_view p : pieces)
    if ((rc = sink.Append(p)) != 0) break;
  if (rc == 0) rc = sink.Flush();
  out->size = sink.size();
  out->disk = std::move(sink.disk());
  if (rc == VS_RC_WRITE_ERROR) rc = VS_RC_SIZE_LIMIT;  // a full disk is no room on disk
  if (rc) out->Clear();
  return rc;
}

bool WriteHeld(int fd, const HeldBytes& b) {
  uint64_t at = 0;
  return ForEachHeldChunk(b, [&](const char* p, size_t n) -> int {
           if (!PwriteAll(fd, p, n, at)) return VS_RC_WRITE_ERROR;
           at += n;
           return 0;
         }) == 0;
}

namespace {

int RewriteTar(const VSResource& r, const ArchiveListing& l, const std::vector<EntryChange>& changes, FileSink& out) {
  const EntryFate kept;
  auto change = changes.begin();
  for (size_t i = 0; i < l.size(); ++i) {
    const ArchiveEntry& e = l[i];
    while (change != changes.end() && change->index < i) ++change;
    const EntryFate& f = change != changes.end() && change->index == i ? change->fate : kept;
    if (f.what == EntryFate::kDelete) continue;
    if (f.what == EntryFate::kKeep) {
      if (int rc = out.Copy(r, e.start, e.end)) return rc;
      continue;
    }
    const uint64_t size = f.bytes.size;
    if (size >= 077777777777ull) return VS_RC_SIZE_LIMIT;
    if (int rc = out.Copy(r, e.start, e.header)) return rc;
    uint8_t h[512];
    if (!ReadExact(r, e.header, h, sizeof h)) return VS_RC_READ_ERROR;
    char field[12];
    snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
    memcpy(h + 124, field, sizeof field);
    snprintf(field, 8, "%06o", TarChecksum(h));
    memcpy(h + 148, field, 7);
    h[155] = ' ';
    if (int rc = out.Append(h, sizeof h)) return rc;
    if (int rc = ForEachHeldChunk(f.bytes, [&](const char* p, size_t n) { return out.Append(p, n); })) return rc;
    static const char kZeros[512] = {};
    if (int rc = out.Append(kZeros, (512 - size % 512) % 512)) return rc;
  }
  // The end blocks and whatever follows them (a second archive, padding,
  // other bytes) stay as they were; a tar that had no end blocks gets them.
  const uint64_t before_tail = out.size();
  if (int rc = out.CopyTail(r, l.tail)) return rc;
  if (out.size() == before_tail) {
    static const char kEnd[1024] = {};
    return out.Append(kEnd, sizeof kEnd);
  }
  return 0;
}

// Deflates the held bytes into out; their CRC and the packed size.
int Deflate(const HeldBytes& in, FileSink& out, uint32_t* crc, uint64_t* packed) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return VS_RC_NO_MEMORY;
  uLong sum = crc32(0, nullptr, 0);
  const uint64_t start = out.size();
  char buf[64 * 1024];
  auto pump = [&](int flush) -> int {
    int zrc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      zrc = deflate(&z, flush);
      if (zrc == Z_STREAM_ERROR) return VS_RC_FAILED;
      if (int rc = out.Append(buf, sizeof buf - z.avail_out)) return rc;
    } while (z.avail_out == 0 || (flush == Z_FINISH && zrc != Z_STREAM_END));
    return 0;
  };
  int rc = ForEachHeldChunk(in, [&](const char* p, size_t n) {
    sum = crc32(sum, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  });
  if (rc == 0) rc = pump(Z_FINISH);
  deflateEnd(&z);
  *crc = static_cast<uint32_t>(sum);
  *packed = out.size() - start;
  return rc;
}

// Where entry i is among the changes (sorted by index); changes.size():
// kept.
size_t ChangeOf(const std::vector<EntryChange>& changes, size_t i) {
  auto it = std::lower_bound(changes.begin(), changes.end(), i,
                             [](const EntryChange& c, size_t index) { return c.index < index; });
  return it != changes.end() && it->index == i ? static_cast<size_t>(it - changes.begin()) : changes.size();
}

int RewriteZip(const VSResource& r, const ArchiveListing& l, const std::vector<EntryChange>& changes,
               WorkPlace& place, FileSink& out) {
  if (!l.rewritable) return VS_RC_CORRUPTED;
  // Entries are written where they lay, with the bytes between them as they
  // were; the central directory keeps its own order. Only a changed
  // entry's directory record is made anew; the others are their records as
  // read with their new offsets, kept, like the listing, in a block of the
  // engine's bounds.
  BoundBlock offsets;
  if (!offsets.Reserve(std::max<size_t>(l.size(), 1) * sizeof(uint32_t), place)) return VS_RC_SIZE_LIMIT;
  uint32_t* new_offset = reinterpret_cast<uint32_t*>(offsets.data());
  std::vector<std::string> records(changes.size());
  std::vector<size_t> by_place(l.size());
  for (size_t i = 0; i < by_place.size(); ++i) by_place[i] = i;
  std::stable_sort(by_place.begin(), by_place.end(), [&](size_t a, size_t b) { return l[a].header < l[b].header; });
  uint64_t at = 0;
  for (size_t i : by_place) {
    const ArchiveEntry& e = l[i];
    const size_t c = ChangeOf(changes, i);
    const EntryFate::Kind what = c < changes.size() ? changes[c].fate.what : EntryFate::kKeep;
    if (int rc = out.Copy(r, at, e.header)) return rc;
    at = e.end + e.descriptor;
    if (what == EntryFate::kDelete) continue;
    if (out.size() > 0xfffffff0u) return VS_RC_SIZE_LIMIT;
    new_offset[i] = static_cast<uint32_t>(out.size());
    if (what == EntryFate::kKeep) {
      if (int rc = out.Copy(r, e.header, at)) return rc;
      continue;
    }
    const HeldBytes& bytes = changes[c].fate.bytes;
    std::string& rec = records[c];
    rec.assign(l.record(e));
    const std::string_view name = l.name(e);
    if (bytes.size > 0xfffffff0u) return VS_RC_SIZE_LIMIT;
    const uint16_t flags = e.flags & ~(1 | 8);
    // The header's CRC and sizes are known once the data is written.
    std::string head;
    Put32(&head, kLocalSig);
    Put16(&head, 20);
    Put16(&head, flags);
    Put16(&head, 8);
    head.append(rec, 12, 4);  // time and date as they were
    Put32(&head, 0);
    Put32(&head, 0);
    Put32(&head, 0);
    Put16(&head, static_cast<uint16_t>(name.size()));
    Put16(&head, 0);
    head.append(name);
    const uint64_t head_at = out.size();
    if (int rc = out.Append(head)) return rc;
    uint32_t crc = 0;
    uint64_t packed = 0;
    if (int rc = Deflate(bytes, out, &crc, &packed)) return rc;
    if (packed > 0xfffffff0u) return VS_RC_SIZE_LIMIT;
    std::string sums;
    Put32(&sums, crc);
    Put32(&sums, static_cast<uint32_t>(packed));
    Put32(&sums, static_cast<uint32_t>(bytes.size));
    if (int rc = out.Patch(head_at + 14, sums.data(), sums.size())) return rc;
    Patch16(&rec, 8, flags);
    Patch16(&rec, 10, 8);
    Patch32(&rec, 16, crc);
    Patch32(&rec, 20, static_cast<uint32_t>(packed));
    Patch32(&rec, 24, static_cast<uint32_t>(bytes.size));
  }
  if (int rc = out.Copy(r, at, l.directory)) return rc;
  if (out.size() > 0xfffffff0u) return VS_RC_SIZE_LIMIT;
  const uint32_t cd_off = static_cast<uint32_t>(out.size());
  uint16_t count = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    const size_t c = ChangeOf(changes, i);
    if (c < changes.size() && changes[c].fate.what == EntryFate::kDelete) continue;
    if (c < changes.size() && changes[c].fate.what == EntryFate::kReplace) {
      Patch32(&records[c], 42, new_offset[i]);
      if (int rc = out.Append(records[c])) return rc;
    } else {
      const std::string_view kept = l.record(l[i]);
      char offset[4];
      for (int b = 0; b < 4; ++b) offset[b] = static_cast<char>((new_offset[i] >> (8 * b)) & 0xff);
      if (int rc = out.Append(kept.substr(0, 42)); rc || (rc = out.Append(offset, 4)) || (rc = out.Append(kept.substr(46))))
        return rc;
    }
    ++count;
  }
  const uint32_t cd_size = static_cast<uint32_t>(out.size() - cd_off);
  std::string end;
  Put32(&end, kEndSig);
  Put16(&end, 0);
  Put16(&end, 0);
  Put16(&end, count);
  Put16(&end, count);
  Put32(&end, cd_size);
  Put32(&end, cd_off);
  if (int rc = out.Append(end)) return rc;
  // The comment's length, the comment and whatever follows, as they were.
  return out.CopyTail(r, l.end_record + 20);
}

}  // namespace

int RewriteArchive(const VSResource& r, const ArchiveListing& listing, const std::vector<EntryChange>& changes,
                   WorkPlace& place, HeldBytes* out) {
  out->Clear();
  for (size_t i = 0; i < changes.size(); ++i)
    if (changes[i].index >= listing.size() || (i > 0 && changes[i].index <= changes[i - 1].index))
      return VS_RC_BAD_ARGUMENT;
  if (place.temp_dir.empty()) return VS_RC_WRITE_ERROR;
  // Built in a file without a name: a rewrite of any size costs a small
  // buffer of memory, and nothing is left behind whatever ends the scan.
  out->file.reset(OpenUnnamedTemp(std::string(place.temp_dir)));
  if (!out->in_file()) return VS_RC_WRITE_ERROR;
  FileSink sink(out->file.get(), place.disk, kMaxRewriteBytes);
  int rc = listing.zip ? RewriteZip(r, listing, changes, place, sink) : RewriteTar(r, listing, changes, sink);
  if (rc == 0) rc = sink.Flush();
  out->size = sink.size();
  out->disk = std::move(sink.disk());
  if (rc) out->Clear();
  return rc;
}

}  // namespace brenx
