// The rule compiler behind woxc: reads one network-filter rule document
// through an OpenSSL BIO chain and fills the blob header record (and the
// records it links) for woxx_write_filters.
#pragma once

#include <openssl/bio.h>
#include <stdint.h>

#include "woxc_blob.h"

#ifdef __cplusplus
extern "C" {
#endif

// Process-wide state the driver sets and the compiler reads.
extern uint8_t trlower[256];  // "A".."Z" -> "a".."z", other bytes unchanged
extern uint8_t trupper[256];
extern int woxc_is_guest;     // -g: packet filters that name a context are dropped
void woxc_build_case_tables(void);

// The compiled blob's program version.
#define WOXC_VERSION "12.6.0.6431"

// The built-in password of encrypted rule documents (32 bytes, no NUL).
#define WOXC_INPUT_PASSWORD "Velmora-woxc/rules:7f3b9c1d2e8a6"
enum { WOXC_INPUT_PASSWORD_LEN = 32 };

// Head of the input chain over `in` (not closed by the chain): the file as
// it stands when `raw`, else the "Salted__" + 16-byte salt + AES-256-CBC
// layout decrypted with a PBKDF2-SHA512 key. NULL after a message on
// standard error.
BIO* woxc_crypto_setup(FILE* in, int raw);
// Frees the whole chain.
void woxc_crypto_cleanup(BIO* chain);
// 1 when the chain's cipher (if any) ended with a good pad, 0 otherwise.
int woxc_crypto_ok(BIO* chain);

// Arrays of a compiled result that the blob writer does not release: the
// filter configuration's tables at 1816 and 1824 and the matchers' arrays.
typedef struct woxc_kept {
  void* ptr[2];
  woxc_matcher matchers[WOXC_BLOB_MATCHERS];
} woxc_kept;

// Compiles the document read from `chain` into `hdr` (zeroed by the
// caller). `dir` is where "preload.kxf" is looked for. Returns 0 with every
// record linked from hdr (hand it to woxx_write_filters, then release
// `kept` with woxc_release_kept), or 1 after the diagnostics were written;
// nothing is left allocated then.
int woxc_compile(const char* dir, BIO* chain, woxc_blob_header* hdr, woxc_kept* kept);
void woxc_release_kept(woxc_kept* kept);

// The compiler's entry for woxc: compiles or ends the process with status 1.
void parsefilters(const char* dir, BIO* chain, woxc_blob_header* hdr, woxc_kept* kept);

#ifdef __cplusplus
}
#endif
