// Readers and rewriters of the archive formats the engine opens: ustar tar
// (with GNU long names and pax paths) and ZIP (stored and deflated members,
// no ZIP64). Every offset and count read from the archive is checked against
// hard bounds; member names are only ever reported, never used as paths.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bound_block.h"
#include "file_util.h"
#include "memory_budget.h"
#include "resource.h"

namespace brenx {

inline constexpr size_t kMaxArchiveEntries = 65535;
// Members up to this size are extracted into memory (where the engine's
// budget has room); larger ones into an unnamed temporary file.
inline constexpr size_t kInMemoryMemberBytes = 4u << 20;
// Largest object read whole into memory (a clean's cut); the engine's
// memory bound is smaller, so it is what bounds such reads.
inline constexpr size_t kMaxMemberBytes = 256u << 20;
// Largest archive rewritten (into a temporary file, within the disk bound).
inline constexpr uint64_t kMaxRewriteBytes = 1ull << 30;

// One entry of a listing: plain numbers, kept in the listing's block; its
// name, and a ZIP entry's raw central directory record, lie in the
// listing's bytes.
struct ArchiveEntry {
  uint64_t start = 0;        // first byte of its record(s) (tar: extension headers too)
  uint64_t header = 0;       // tar: its ustar header; zip: its local header
  uint64_t data = 0;         // first content byte
  uint64_t stored = 0;       // content bytes in the archive
  uint64_t size = 0;         // content bytes once extracted
  uint64_t end = 0;          // one past its last byte (tar: padding included)
  uint64_t name_at = 0;      // its name in the listing's bytes
  uint32_t name_size = 0;
  // ZIP only.
  uint32_t record_at = 0, record_size = 0;  // its central directory record
  uint32_t crc = 0;
  uint16_t method = 0, flags = 0;
  uint8_t descriptor = 0;    // data descriptor bytes after its data (flag 8)
  bool regular = false;      // a file with content to scan
};
static_assert(std::is_trivially_copyable_v<ArchiveEntry>);

// An archive's entries in two blocks drawn from the engine's bounds (see
// bound_block.h): the entries themselves and the bytes their names lie in
// (a ZIP's central directory as read, a tar's names one after another), so
// a listing of any size costs what the bounds count and no allocation per
// entry.
class ArchiveListing {
 public:
  bool zip = false;
  // tar: the first byte no entry holds (its end blocks and whatever follows
  // them: a second archive, padding, any other bytes).
  uint64_t tail = 0;
  // ZIP: where its central directory and end record lie.
  uint64_t directory = 0, directory_end = 0, end_record = 0;
  // Every byte lies where a rewrite can keep it: entries that do not
  // overlap, all before the central directory, which runs up to the end
  // record. A rewrite of any other layout fails.
  bool rewritable = true;
  // Refused by the bounds (VS_RC_SIZE_LIMIT): what it held and asked for
  // then, the least a new try needs.
  uint64_t wanted = 0;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const ArchiveEntry& operator[](size_t i) const { return Entries()[i]; }
  const ArchiveEntry* begin() const { return Entries(); }
  const ArchiveEntry* end() const { return Entries() + count_; }
  std::string_view name(const ArchiveEntry& e) const { return {bytes_.data() + e.name_at, e.name_size}; }
  std::string_view record(const ArchiveEntry& e) const { return {bytes_.data() + e.record_at, e.record_size}; }
  // Whether its blocks lie in a temporary file (memory had no room).
  bool on_disk() const { return entries_.on_disk() || bytes_.on_disk(); }
  // What it holds of the memory bound.
  uint64_t memory_held() const { return entries_.memory_held() + bytes_.memory_held(); }
  void Clear();

 private:
  friend int ListTar(const VSResource&, ArchiveListing*, const BlockPlace*);
  friend int ListZip(const VSResource&, ArchiveListing*, const BlockPlace*);
  const ArchiveEntry* Entries() const { return reinterpret_cast<const ArchiveEntry*>(entries_.data()); }
  ArchiveEntry* Entries() { return reinterpret_cast<ArchiveEntry*>(entries_.data()); }
  BoundBlock entries_;
  BoundBlock bytes_;
  size_t count_ = 0;
  size_t bytes_used_ = 0;
};

// Whether a 512-byte block is a tar header: its checksum field, octal, holds
// the sum of its bytes (so v7 headers, without the "ustar" magic, count too).
bool IsTarHeader(const uint8_t* block);

// Where a ZIP's end-of-central-directory record starts in the last bytes of
// a file (at most kZipEndSearchBytes of them), as ZIP readers look for it:
// the last signature with room for the record, whatever precedes it; npos
// when there is none.
inline constexpr size_t kZipEndSearchBytes = 22 + 65535;
size_t FindZipEndRecord(std::string_view tail);

// 0, VS_RC_CORRUPTED, or VS_RC_SIZE_LIMIT when the listing does not fit
// the place (in memory, else, where it gives a folder, on disk; nullptr:
// in memory with no bound but the entry count).
int ListTar(const VSResource& r, ArchiveListing* out, const BlockPlace* place = nullptr);
int ListZip(const VSResource& r, ArchiveListing* out, const BlockPlace* place = nullptr);

struct ExtractLimits {
  uint64_t max_size;   // VS_RC_SIZE_LIMIT above it (UINT64_MAX: none)
  uint64_t max_ratio;  // 0: none; VS_RC_RATIO_LIMIT above it
};

// Where extracted and rewritten bytes go, and what they may cost.
// The memory and disk bounds (nullptr: none), and where temporary files
// go ("": nothing goes to disk; it outlives the place, the scan's settings
// hold it).
struct WorkPlace : BlockPlace {
  // The file's work bound: bytes it may still extract, counted down
  // (nullptr: none), and when its time is up.
  uint64_t* extract_left = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Set when a work bound (bytes or time) stopped an extraction.
  bool past_bound = false;
  // Asked between waits for room: false ends the wait (nullptr: never).
  std::function<bool()> go_on;
  // Set when bytes were left unread for want of room the engine's own
  // bounds could give, in memory or on disk, even after waiting: not the
  // file's limits but the engine's own state.
  bool short_of_room = false;
};

// Takes n bytes of place.memory into hold, waiting for room as the memory
// bound lets its holders wait (within the file's time, asking go_on); false
// when none came (place.short_of_room is then set).
bool TakeOrWait(WorkPlace& place, BudgetHold& hold, uint64_t n);

// Bytes held for the engine: in memory, or in an unnamed temporary file.
struct HeldBytes {
  std::string mem;
  BudgetHold hold;  // what mem takes of the memory budget
  Fd file;
  BudgetHold disk;  // what file takes of the disk budget
  uint64_t size = 0;
  bool in_file() const { return file.get() >= 0; }
  // Random access read, as VSResource::Read.
  int Read(uint64_t offset, void* buf, size_t len, size_t* got) const;
  // A resource over the bytes (a memory one takes mem; a file one reads
  // through a duplicate of the descriptor).
  std::unique_ptr<VSResource> Resource(const std::string& name);
  void Clear() { *this = HeldBytes(); }
};

// A ZIP member's bytes, inflated and CRC-checked: 0, VS_RC_PASSWORD,
// VS_RC_SIZE_LIMIT (past a size limit, the file's work bound, or with no
// room in memory nor on disk), VS_RC_RATIO_LIMIT, VS_RC_ZIP_CRC (the bytes
// are still given) or VS_RC_CORRUPTED. Small members go to memory where the
// memory budget has room, the others to a temporary file in place.temp_dir;
// one the disk cannot take (no folder, no room, a write refused) is
// inflated in memory after all, within the memory bound.
int ExtractZipMember(const VSResource& r, const ArchiveEntry& e, const ExtractLimits& limits, WorkPlace& place,
                     HeldBytes* out);

// The pieces, one after another, into an unnamed temporary file in
// place.temp_dir taken from place.disk: 0, VS_RC_SIZE_LIMIT (no room on
// disk) or VS_RC_WRITE_ERROR (no temporary file).
int SpillPieces(WorkPlace& place, const std::vector<std::string_view>& pieces, HeldBytes* out);

// Writes the held bytes to fd from offset 0; false on any failure.
bool WriteHeld(int fd, const HeldBytes& b);

// What happens to each entry when an archive is rewritten.
struct EntryFate {
  enum Kind { kKeep, kDelete, kReplace } what = kKeep;
  HeldBytes bytes;  // kReplace: the new content
};

// The fate of the entry at this index of its listing; an entry without one
// is kept.
struct EntryChange {
  size_t index = 0;
  EntryFate fate;
};

// The archive rebuilt with the changes applied (in order of their indexes)
// into an unnamed temporary file in place.temp_dir, taken from place.disk as
// it grows. Every byte outside the entries is kept as it was: a tar's tail,
// a ZIP's bytes between its entries, its comment and whatever follows its
// end record.
int RewriteArchive(const VSResource& r, const ArchiveListing& listing, const std::vector<EntryChange>& changes,
                   WorkPlace& place, HeldBytes* out);

}  // namespace brenx
