// The suspicious-object list files WardlynListCDF.dat / WardlynListUDF.dat.
//
// File layout, big-endian: u32 entry count, then count entries of 64 bytes:
//   0  u32  filter CRC          4  i32  source type     8  u32  engine action
//   12 u32  zero                16 i64  expire time     24 20 bytes SHA-1
//   44 16 bytes rule name (zero-padded)                 60 u32  zero
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

namespace cmd {

constexpr size_t kWardlynEntrySize = 64;
using WardlynEntry = std::array<uint8_t, kWardlynEntrySize>;
using WardlynList = std::vector<WardlynEntry>;

// One entry in file byte order. filter_crc is hex text (strtoul base 16; not
// hex gives 0); engine_action is already mapped; sha1 is up to 40 hex digits,
// a pair per byte, where a missing or non-hex digit counts as 0; rule_name is
// cut to 16 bytes.
WardlynEntry MakeWardlynEntry(const char* filter_crc, int32_t source_type, uint32_t engine_action,
                              int64_t expire_time, const char* sha1, const char* rule_name);

// The 20 bytes of a SHA-1 hex text, reading no further than its NUL.
void ParseSha1Text(const char* text, uint8_t out[20]);

// Replaces dat_path with list (zorb_file_replace.h) when the content
// differs (an empty list removes dat_path). Sets changed to 1 when dat_path
// was replaced or removed; never clears it. 0, or minus errno when the new
// file cannot be written or take the name (dat_path then keeps its
// content). Calls are serialised, so each first removes the temporaries of
// dat_path that a crash or kill left.
int write_wardlyn_list_data(const char* dat_path, const WardlynList& list, int& changed);

}  // namespace cmd
