// The rule blob: the compiler's result tables as one file that the filter
// driver loads. Its writer (the compiler's last step) and its in-place
// reader (the compiler's preload, the driver).
//
// Layout: the header record, the micro tables and logging rules, the filter
// configuration and packet filter structures, then every array those point
// to, each record or array padded to 8 bytes and followed by an 8-byte mark
// (0xACFEEDAC, tag). Everything after the header's mark is scrambled with a
// rolling XOR over WOXC_BLOB_KEY; a SHA-1 over the plain bytes (the two
// structure records left out, since they hold pointers) sits in the header;
// a plain 0xACFEEDAC ends the file. The blob has no length field.
//
// Integers are in the host's byte order (little-endian here): blobs are not
// portable across byte orders. Fields that hold addresses or names in network
// order keep that order; the compiler fills them so.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "woxc_aho.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WOXC_BLOB_MAGIC 0xACFEEDACu

enum {
  WOXC_BLOB_REVISION = 5064,
  WOXC_BLOB_HEADER_SIZE = 4344,
  WOXC_BLOB_FCONF_SIZE = 3152,
  WOXC_BLOB_PFILTER_SIZE = 160,
  WOXC_BLOB_MARKS = 32,
  WOXC_BLOB_MATCHERS = 16,       // matcher descriptor slots
  WOXC_BLOB_SETTINGS = 1024,     // system-setting words in the header
  WOXC_BLOB_MICRO_MAX = 32,      // micro-table entries the compiler allocates
  // Entry sizes of the tables the format knows only by size.
  WOXC_MICRO_ENTRY = 16416,
  WOXC_LOGRULE_ENTRY = 536,
  WOXC_FILTERDEF_ENTRY = 104,
  WOXC_INSN_ENTRY = 12,
  WOXC_TYPEPROG_ENTRY = 8,
  WOXC_IFCONF_ENTRY = 56,
  WOXC_PKTRULE_ENTRY = 152,
  WOXC_TAB256_ENTRY = 32,        // the two 256-entry tables
  // Reader results besides 0 and -1.
  WOXC_BLOB_BAD_TRAILER = -28,
};

// Version words every blob carries (bytes 8-23 of the header).
#define WOXC_BLOB_VERSION_WORDS {12u, 6u, 0u, 6431u}

// Header record (4344 bytes): the root of the tables. Bytes the format does
// not name are the compiler's and are written as they stand.
typedef struct woxc_blob_header {
  uint32_t revision;            // 5064
  uint32_t unused4;
  uint32_t version[4];          // 12, 6, 0, 6431
  uint32_t zero24;
  uint8_t digest[20];           // SHA-1 of the blob
  uint32_t mini_size;           // 0 in the file; the full reader stores the fixed part's length
  uint32_t settings_base;       // 1024, set by the compiler
  uint32_t settings[WOXC_BLOB_SETTINGS];  // system setting id n at word n
  int32_t nmicro;               // entries in each micro-table vector
  uint8_t compiler4156[132];
  void* micro1;                 // nmicro × 16416
  void* micro2;                 // nmicro × 16416
  void* logrules;               // nlogrules × 536
  int32_t nlogrules;
  uint32_t pad4316;
  struct woxc_pfilter* pfilter;
  struct woxc_fconf* fconf;
  uint8_t compiler4336[8];
} woxc_blob_header;

// Filter configuration structure (3152 bytes). Counts are signed unless
// noted; a pointer with a count names count entries of the given size.
typedef struct woxc_fconf {
  uint32_t magic;               // 0xACFEEDAC, set by the writer
  uint32_t nmatchers;           // descriptors in use, 0 to 16
  woxc_matcher matchers[WOXC_BLOB_MATCHERS];
  int32_t n1800;                // shared by the three u32 vectors below
  uint32_t pad1804;
  uint32_t* v1808;
  uint32_t* v1816;              // not released by the writer
  uint32_t* v1824;              // not released by the writer
  int32_t n1832;
  uint32_t pad1836;
  uint32_t* v1840;
  int32_t n1848;
  uint32_t pad1852;
  void* v1856;                  // 36-byte entries
  uint8_t compiler1864[1024];
  void* runtime;                // the driver's; null after a read
  int32_t n2896;
  uint32_t pad2900;
  uint32_t* v2904;
  int32_t nfilterdefs;
  uint32_t pad2916;
  void* filterdefs;             // 104-byte entries
  char* strpool;
  uint32_t strpool_len;         // bytes
  uint8_t compiler2940[36];
  int16_t npairs;               // 8-byte pair entries
  uint8_t compiler2978[6];
  void* pairs;
  uint32_t pairbytes_len;       // bytes of the block that follows the pairs
  uint32_t pad2996;
  uint8_t* pairbytes;
  uint32_t* v3008;
  int32_t n3016;
  uint32_t pad3020;
  void* v3024;                  // 44-byte entries
  int32_t n3032;
  uint32_t pad3036;
  void* typeprogs;              // 8-byte entries
  int32_t ntypeprogs;
  uint32_t pad3052;
  void* insns;                  // 12-byte entries
  int32_t ninsns;
  uint32_t pad3068;
  void* tl256;                  // 256-byte entries
  int32_t ntl256;
  uint32_t pad3084;
  void* tl1052;                 // 1052-byte entries
  int32_t ntl1052;
  uint32_t pad3100;
  void* tl1036;                 // 1036-byte entries
  int32_t ntl1036;
  int32_t n3116;
  void* v3120;                  // 40-byte entries
  void* tab3128;                // 256 × 32 bytes
  void* tab3136;                // 256 × 32 bytes
  uint8_t compiler3144[8];
} woxc_fconf;

// One pointer/count pair of the packet filter structure.
typedef struct woxc_pf_vec {
  void* data;
  int32_t count;                // bytes for the string pool (unsigned there)
  uint32_t pad;
} woxc_pf_vec;

// Packet filter structure (160 bytes): ten pointer/count pairs.
typedef struct woxc_pfilter {
  woxc_pf_vec ifconfs;          // 56-byte entries
  woxc_pf_vec pktrules;         // 152-byte entries
  woxc_pf_vec v32;              // 24-byte entries
  woxc_pf_vec v48;              // 10-byte entries
  woxc_pf_vec strpool;          // bytes
  woxc_pf_vec v80;              // 16-byte entries
  woxc_pf_vec v96;              // 8-byte entries
  woxc_pf_vec v112;             // u32 entries
  woxc_pf_vec v128;             // 36-byte entries
  woxc_pf_vec v144;             // 36-byte entries
} woxc_pfilter;

// The nine key words of the scrambler, shared by writer, reader and driver.
extern const uint32_t WOXC_BLOB_KEY[9];

// Writes the blob of `hdr` to `out` (binary, positioned at 0, seekable).
// Sets fconf->magic, the header's revision and version words, and writes
// every pointer field of the two structure records as zero, so one input
// always gives the same bytes. Afterwards it frees (free()) what it wrote:
// the header's three vectors, the packet filter structure and its ten
// arrays, the filter configuration structure and all its arrays except
// v1816, v1824 and the matcher arrays, which stay the caller's. The header's
// pointer fields are null on return.
// Returns 0, or -1 when a write fell short, the digest could not be made or
// the trailer or header rewrite failed; the caller then discards the file.
// Messages go out only while woxc_stdout is set. One blob at a time per
// process.
int woxx_write_filters(woxc_blob_header* hdr, FILE* out);

// Writes size × count bytes through the writer's digest and scrambler.
// Returns the bytes written, or -1 when a scrambled byte failed.
long obfwrite(const void* data, long size, long count, FILE* out);

// Reads the blob of `size` bytes in `buf` in place: unscrambles it, points
// every pointer field at its array inside `buf` and checks marks, bounds
// and digest. `buf` must start at a multiple of 8 and be writable; after a
// failure its contents are of no further use. Returns 0; -28 when the
// trailing magic is wrong (buffer untouched); -1 for anything else.
// With `mini` set only the fixed part is read (see woxx_read_filters_mini).
int woxx_read_filters_gen(size_t size, void* buf, int mini);
int woxx_read_filters(size_t size, void* buf);
// Reads the fixed part of a blob (its first mini_size bytes): the header,
// micro tables, logging rules, both structures and the vectors up to the two
// 256-entry tables, ending with the plain magic copy. The unread part's
// pointers and counts and the matcher count are zero afterwards; no digest
// is checked. -28 when the last four bytes are not the magic copy.
int woxx_read_filters_mini(size_t size, void* buf);

// Non-zero: the reader traces its walk on standard output.
extern int woxx_debug;

#ifdef __cplusplus
}

static_assert(sizeof(woxc_blob_header) == WOXC_BLOB_HEADER_SIZE);
static_assert(offsetof(woxc_blob_header, digest) == 28);
static_assert(offsetof(woxc_blob_header, mini_size) == 48);
static_assert(offsetof(woxc_blob_header, settings) == 56);
static_assert(offsetof(woxc_blob_header, nmicro) == 4152);
static_assert(offsetof(woxc_blob_header, micro1) == 4288);
static_assert(offsetof(woxc_blob_header, micro2) == 4296);
static_assert(offsetof(woxc_blob_header, logrules) == 4304);
static_assert(offsetof(woxc_blob_header, nlogrules) == 4312);
static_assert(offsetof(woxc_blob_header, pfilter) == 4320);
static_assert(offsetof(woxc_blob_header, fconf) == 4328);

static_assert(sizeof(woxc_fconf) == WOXC_BLOB_FCONF_SIZE);
static_assert(offsetof(woxc_fconf, matchers) == 8);
static_assert(offsetof(woxc_fconf, n1800) == 1800);
static_assert(offsetof(woxc_fconf, v1808) == 1808);
static_assert(offsetof(woxc_fconf, v1824) == 1824);
static_assert(offsetof(woxc_fconf, n1832) == 1832);
static_assert(offsetof(woxc_fconf, v1840) == 1840);
static_assert(offsetof(woxc_fconf, n1848) == 1848);
static_assert(offsetof(woxc_fconf, v1856) == 1856);
static_assert(offsetof(woxc_fconf, runtime) == 2888);
static_assert(offsetof(woxc_fconf, n2896) == 2896);
static_assert(offsetof(woxc_fconf, v2904) == 2904);
static_assert(offsetof(woxc_fconf, nfilterdefs) == 2912);
static_assert(offsetof(woxc_fconf, filterdefs) == 2920);
static_assert(offsetof(woxc_fconf, strpool) == 2928);
static_assert(offsetof(woxc_fconf, strpool_len) == 2936);
static_assert(offsetof(woxc_fconf, npairs) == 2976);
static_assert(offsetof(woxc_fconf, pairs) == 2984);
static_assert(offsetof(woxc_fconf, pairbytes_len) == 2992);
static_assert(offsetof(woxc_fconf, pairbytes) == 3000);
static_assert(offsetof(woxc_fconf, v3008) == 3008);
static_assert(offsetof(woxc_fconf, n3016) == 3016);
static_assert(offsetof(woxc_fconf, v3024) == 3024);
static_assert(offsetof(woxc_fconf, n3032) == 3032);
static_assert(offsetof(woxc_fconf, typeprogs) == 3040);
static_assert(offsetof(woxc_fconf, ntypeprogs) == 3048);
static_assert(offsetof(woxc_fconf, insns) == 3056);
static_assert(offsetof(woxc_fconf, ninsns) == 3064);
static_assert(offsetof(woxc_fconf, tl256) == 3072);
static_assert(offsetof(woxc_fconf, ntl256) == 3080);
static_assert(offsetof(woxc_fconf, tl1052) == 3088);
static_assert(offsetof(woxc_fconf, ntl1052) == 3096);
static_assert(offsetof(woxc_fconf, tl1036) == 3104);
static_assert(offsetof(woxc_fconf, ntl1036) == 3112);
static_assert(offsetof(woxc_fconf, n3116) == 3116);
static_assert(offsetof(woxc_fconf, v3120) == 3120);
static_assert(offsetof(woxc_fconf, tab3128) == 3128);
static_assert(offsetof(woxc_fconf, tab3136) == 3136);

static_assert(sizeof(woxc_pfilter) == WOXC_BLOB_PFILTER_SIZE);
static_assert(offsetof(woxc_pfilter, pktrules) == 16);
static_assert(offsetof(woxc_pfilter, strpool) == 64);
static_assert(offsetof(woxc_pfilter, v80) == 80);
static_assert(offsetof(woxc_pfilter, v144) == 144);
#endif
