// Readers and rewriters of the archive formats the engine opens: ustar tar
// (with GNU long names and pax paths) and ZIP (stored and deflated members,
// no ZIP64). Every offset and count read from the archive is checked against
// hard bounds; member names are only ever reported, never used as paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory_budget.h"
#include "resource.h"

namespace brenx {

inline constexpr size_t kMaxArchiveEntries = 65535;
inline constexpr size_t kMaxMemberBytes = 256u << 20;   // largest member held in memory
inline constexpr size_t kMaxRewriteBytes = 256u << 20;  // largest archive rewritten

struct ArchiveEntry {
  std::string name;
  bool regular = false;      // a file with content to scan
  uint64_t start = 0;        // first byte of its record(s) (tar: extension headers too)
  uint64_t header = 0;       // tar: its ustar header; zip: its local header
  uint64_t data = 0;         // first content byte
  uint64_t stored = 0;       // content bytes in the archive
  uint64_t size = 0;         // content bytes once extracted
  uint64_t end = 0;          // one past its last byte (tar: padding included)
  // ZIP only.
  uint16_t method = 0, flags = 0;
  uint32_t crc = 0;
  uint64_t descriptor = 0;   // data descriptor bytes after its data (flag 8)
  std::string central;       // its central directory record, raw
};

struct ArchiveListing {
  bool zip = false;
  std::vector<ArchiveEntry> entries;
  // tar: the first byte no entry holds (its end blocks and whatever follows
  // them: a second archive, padding, any other bytes).
  uint64_t tail = 0;
  // ZIP: where its central directory and end record lie.
  uint64_t directory = 0, directory_end = 0, end_record = 0;
  // Every byte lies where a rewrite can keep it: entries that do not
  // overlap, all before the central directory, which runs up to the end
  // record. A rewrite of any other layout fails.
  bool rewritable = true;
  // The bytes the entries take from the scan's budget, for as long as the
  // listing lives.
  BudgetHold hold;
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
// what is left of budget (nullptr: no budget but the entry count). The
// listing's entries keep their bytes taken (out->hold).
int ListTar(const VSResource& r, ArchiveListing* out, MemoryBudget* budget = nullptr);
int ListZip(const VSResource& r, ArchiveListing* out, MemoryBudget* budget = nullptr);

struct ExtractLimits {
  uint64_t max_size;   // VS_RC_SIZE_LIMIT above it (UINT64_MAX: none but kMaxMemberBytes)
  uint64_t max_ratio;  // 0: none; VS_RC_RATIO_LIMIT above it
};

// A ZIP member's bytes, inflated and CRC-checked: 0, VS_RC_PASSWORD,
// VS_RC_SIZE_LIMIT (also when its size does not fit what is left of the
// budget hold's budget), VS_RC_RATIO_LIMIT, VS_RC_ZIP_CRC (the bytes are
// still given) or VS_RC_CORRUPTED. The bytes are taken into *hold, which
// the caller keeps as long as it keeps them.
int ExtractZipMember(const VSResource& r, const ArchiveEntry& e, const ExtractLimits& limits, std::string* out,
                     BudgetHold* hold = nullptr);

// What happens to each entry when an archive is rewritten.
struct EntryFate {
  enum { kKeep, kDelete, kReplace } what = kKeep;
  std::string bytes;  // kReplace: the new content
  BudgetHold hold;    // what bytes take of the scan's budget while they wait
};

// The archive rebuilt with the fates applied (fates.size() == entries.size()).
// Every byte outside the entries is kept as it was: a tar's tail, a ZIP's
// bytes between its entries, its comment and whatever follows its end record.
int RewriteArchive(const VSResource& r, const ArchiveListing& listing, const std::vector<EntryFate>& fates,
                   std::string* out);

}  // namespace brenx
