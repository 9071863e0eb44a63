// Identifiers built as 64-bit hashes of formatted text, and hexadecimal forms
// of binary digests.
//
// The hash is the daemon's own FNV variant: it starts from 0 (not the FNV
// offset basis) and folds in toupper() of every byte before multiplying by
// the 64-bit FNV prime, so it is case-insensitive for ASCII letters. Stored
// and exchanged identifiers depend on exactly this variant.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Hash of the text printf would produce for fmt and the arguments. A NULL
// format, an empty text or a formatting error give 0.
uint64_t ZORBStringToFNVhash(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Identifier of a process object: hash of "process/:<pid>-<path>-<launch ms>-<attr>".
uint64_t ZORBCalcFNVProcessHashId(int pid, const char* path, long long launch_ms, unsigned attr);

// Identifier of a file object: hash of "fileobject/:<path>-<n>", where n is
// the low 32 bits, as a signed decimal, of the hash of
// "permissionobject/:<a>-<b>". Peers compute the same truncated form.
uint64_t ZORBCalcFNVFileHashId(const char* path, int a, int b);

// Writes len bytes of data as 2*len hexadecimal digits and a NUL into out
// (which must hold 2*len + 1 bytes); lower-case digits when lower is non-zero.
void hash_binary_to_string(const unsigned char* data, char* out, unsigned long len,
                           unsigned long lower);

// Reads 2*len hexadecimal digits (either case) from hex into len bytes of out.
// Returns 0, or -1 when a digit is missing or not hexadecimal; out then holds
// the bytes read before the bad pair.
int hash_string_to_binary(const char* hex, unsigned char* out, unsigned long len);

#ifdef __cplusplus
}
#endif
