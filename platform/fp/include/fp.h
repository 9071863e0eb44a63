// libfp: protected binary blocks.
//
// KX_N_Choose_K_Decrypt gives the plain form of a protected block; the
// encrypting side exists for tests and for our own tools that make such
// blocks (see README.md for the format and the key).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Unprotects `data`. *length is the input length on entry and the plain
// length on return. *flag receives the block's flag (0 when it has none).
// Returns a malloc'ed buffer the caller frees, or NULL when data or length is
// NULL, the input is empty, larger than 16 MiB, or not an intact block; on
// failure *length and *flag are left as they were.
unsigned char* KX_N_Choose_K_Decrypt(const unsigned char* data, uint32_t* length, int32_t* flag);

// Protects `length` bytes with the given flag (0..255). Returns a malloc'ed
// block of *outLength bytes, or NULL on bad arguments or allocation failure.
unsigned char* KX_N_Choose_K_Encrypt(const unsigned char* data, uint32_t length, int32_t flag,
                                     uint32_t* outLength);

#ifdef __cplusplus
}
#endif
