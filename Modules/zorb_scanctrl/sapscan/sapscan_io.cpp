/*
 * Thin wrappers over the engine's I/O plug-in record. Each checks that the record and the slot it
 * calls exist, returns -1 when either is missing, and otherwise calls through with the record's
 * context.
 */
#include "sapscan_io.h"

namespace sapscan {

int32_t ReadFully(const VSIOPlugIn* io, uint8_t* buf, uint32_t want, uint32_t* got, bool* eof) {
  *got = 0;
  *eof = false;
  if (!io || !io->cf_Read) return -1;
  while (*got < want) {
    const uint32_t ask = want - *got;
    uint32_t n = 0;
    const int32_t rc = io->cf_Read(io->context, reinterpret_cast<char*>(buf + *got), ask, &n);
    if (rc != 0) return rc;
    // A count above what was asked would move *got past want, and the next read would land beyond
    // buf + want.
    if (n > ask) return -1;
    if (n == 0) {
      *eof = true;
      break;
    }
    *got += n;
  }
  return 0;
}

int32_t FileSize(const VSIOPlugIn* io, uint64_t* size) {
  if (!io) return -1;
  if (io->GetSizeEx) return io->GetSizeEx(io->context, size);
  if (!io->cf_GetSize) return -1;
  int32_t small = 0;
  const int32_t rc = io->cf_GetSize(io->context, &small);
  if (rc == 0) *size = uint64_t(uint32_t(small));
  return rc;
}

int32_t Seek(const VSIOPlugIn* io, int32_t offset, int32_t whence, int32_t* pos) {
  if (!io || !io->cf_Seek) return -1;
  return io->cf_Seek(io->context, offset, pos, whence);
}

}  // namespace sapscan
