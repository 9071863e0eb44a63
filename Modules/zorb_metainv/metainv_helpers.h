// The inventory engine's host helpers: file digests (HashHelper) and true
// file type through the scan engine (FileTypeHelper), and the read-only I/O
// plug-in over a plain file descriptor they use when the caller gave none.
#pragma once

#include <openssl/types.h>
#include <stdint.h>

#include "woxinv_records.h"
#include "zorb_vsio.h"

// Helper results.
enum {
  METAINV_HELPER_OK = 0,
  METAINV_HELPER_IO_FAILED = 1,  // read, seek, digest or engine type failure
  METAINV_HELPER_NO_MEMORY = 2,
  METAINV_HELPER_INVALID = 3,    // no user data, no plug-in or no engine handle
};

// Exported by the module library.
extern "C" {
// A 72-byte plug-in over path opened read-only (read, seek, size, write and
// the full status record of cf_GetAttrEx); NULL on failure (logged).
__attribute__((visibility("default"))) VSIOPlugIn* CreateMetaInvIOPlugin(const char* path);
// Closes the descriptor and frees the record; NULL does nothing.
__attribute__((visibility("default"))) void FreeMetaInvIOPlugin(VSIOPlugIn* plugin);
}

int32_t HashHelper(metadata_input_s* in, metadata_output_s* out, void* user);
int32_t FileTypeHelper(metadata_input_s* in, metadata_output_s* out, void* user);

// The digest pass behind HashHelper, with the OpenSSL library context to
// fetch the digests from (NULL: the default one). Digests are answered only
// when exactly in->size bytes were read and the plug-in's status record
// (cf_GetAttrEx, mask 0x1000) gives the same size, modification and change
// times after the pass as before it; otherwise 1 and no digest bits.
int32_t ComputeFileDigests(VSIOPlugIn* plugin, metadata_input_s* in, metadata_output_s* out, uint32_t needed,
                           OSSL_LIB_CTX* libctx);

// Makes running digest passes give up at their next block (module stop), or
// lets them run again (module init).
void MetaInvSetHashingCancelled(bool cancelled);
// True from the module's stop until its next init: digest passes and waits
// for another thread's digests end.
bool MetaInvHashingCancelled();

// Writes length bytes as upper-case hexadecimal and a NUL (2 x length + 1).
void DigestToUpperHex(const uint8_t* bytes, char* text, uint32_t length);
