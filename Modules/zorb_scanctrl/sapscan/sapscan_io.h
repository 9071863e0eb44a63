// Reading the file under scan through the engine's I/O plug-in record
// outside the scan frame (head and tail checks).
#pragma once

#include <stdint.h>

#include "zorb_vsio.h"

namespace sapscan {

// Reads from the current position until want bytes, the end of the file
// (*eof set) or a failure. 0, or the failing call's result (-1 for a missing
// slot or a read reporting more than asked). *got counts the bytes read
// either way; nothing is written past buf + want.
int32_t ReadFully(const VSIOPlugIn* io, uint8_t* buf, uint32_t want, uint32_t* got, bool* eof);

// The file size: GetSizeEx when the record has it; else cf_GetSize, whose
// negative values (files of 2 GiB and more) are read as unsigned, so a large
// file never passes for a small or negative one. 0, or the call's result.
int32_t FileSize(const VSIOPlugIn* io, uint64_t* size);

// cf_Seek; -1 for a missing record or slot.
int32_t Seek(const VSIOPlugIn* io, int32_t offset, int32_t whence, int32_t* pos);

}  // namespace sapscan
