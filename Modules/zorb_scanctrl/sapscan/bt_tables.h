// Decoder tables shared by the stream codecs.
#pragma once

#include <stdint.h>

#include "bt_text.h"

namespace bt {

// Entity ids of the numeric character references.
constexpr int kEntityHexRef = 20;
constexpr int kEntityDecRef = 21;

// The entity group of a unit mode (built on first use), NULL when it cannot be built.
const bt_gstrs* EntityGroup(uint32_t mode);
// Decoded value of a named entity id (0-19).
uint32_t EntityValue(int id);
// Named form ("&lt;") of a byte value, or NULL when it has none.
const char* EntityForm(uint32_t value);

// Base64 value of a byte ('A'-'Z' 0-25 ... '/' 63), -1 for a non-alphabet byte.
int Base64Value(uint32_t c);
extern const char kBase64Alphabet[65];

// UTF-7 classes: 16 directly encoded, 32 optional direct, 8 everything else.
uint8_t Utf7Class(uint32_t c);

}  // namespace bt
