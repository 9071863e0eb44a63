// libpelldedupcache: remembers which suspicious-file copies a quarantine
// directory already holds, so the same object is not copied again and again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELL_DEDUP_HIT 0x20000002u       // a live copy exists: do not copy
#define PELL_DEDUP_EXPIRED 0x20000003u   // a copy exists but its time-to-live passed: report it again
#define PELL_DEDUP_MISS 0xE0000001u      // no copy: make one under the returned name
#define PELL_DEDUP_BAD_ARGUMENT 0xE0000002u
#define PELL_DEDUP_IO_ERROR 0xE0000003u
#define PELL_DEDUP_NAME_TOO_LONG 0xE0000004u

#define PELL_DEDUP_SETTLED 0u            // commit_copy_file / drop_copy_file done
#define PELL_DEDUP_NOT_PENDING 0xE0000005u  // commit_copy_file: no copy in progress under that name

// dir: the quarantine directory (ends with '/'); file_sha1 and path_sha1: 40
// hex digits each; level and detection name complete the key; ttl: seconds
// a copy counts as fresh. On HIT, EXPIRED and MISS the copy's name (no
// directory, no suffix) is written to name[*name_len] and *name_len is set to
// its length. HIT and EXPIRED refresh the entry's time; MISS records a new
// entry, in progress until the caller commits or drops it: while its copy
// is made ("<dir><name>" exists, or for a short grace after the miss) a
// query for the key answers HIT with that name. The index
// "<dir>.pelldedup.idx" is rewritten through a temporary file under an
// exclusive lock on "<dir>.pelldedup.lock".
uint32_t query_copy_file(const char* dir, const char* file_sha1, const char* path_sha1, int level,
                         const char* detection_name, uint64_t ttl, uint64_t* name_len, char* name);

// The copy of a MISS is in place as "<dir><name>.qtn": its entry counts as
// a copy from now on. PELL_DEDUP_SETTLED, PELL_DEDUP_NOT_PENDING when no
// entry in progress holds the name (the caller then removes its copy: no
// copy stays without its entry), or another error status.
uint32_t commit_copy_file(const char* dir, const char* name);

// The copy of a MISS was not made: its entry goes, so the next query for
// the key copies again. PELL_DEDUP_SETTLED (also when no such entry is
// left) or an error status.
uint32_t drop_copy_file(const char* dir, const char* name);

#ifdef __cplusplus
}
#endif
