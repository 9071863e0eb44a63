// True data type of content by its first bytes (the engine's type numbers:
// 20 tar, 4003 zip, 4049 Java archive, 7 executable, 18 text, 28 HTML, ...).
#pragma once

#include <string_view>

#include "brenx.h"

namespace brenx {

inline constexpr size_t kTypeHeadBytes = 4096;

// From up to the first kTypeHeadBytes bytes; {-2, -2} when not recognised.
VSDataType DetectDataType(std::string_view head);

// Bytes that read as text: no NUL, at most 1% other control bytes.
bool LooksLikeText(std::string_view bytes);

inline bool IsTar(VSDataType t) { return t.type == 20; }
inline bool IsZip(VSDataType t) { return t.type == 4003 || t.type == 4049 || t.type == 4045; }
// Text, HTML and XML: the types that hold no structure of their own.
inline bool IsTextType(VSDataType t) { return t.type == 18 || t.type == 28 || (t.type == -1 && t.subtype == 10); }

}  // namespace brenx
