// True data type of content by its first bytes (the engine's type numbers:
// 20 tar, 4003 zip, 4049 Java archive, 7 executable, 18 text, 28 HTML, ...).
#pragma once

#include <string_view>

#include "brenx.h"

namespace brenx {

inline constexpr size_t kTypeHeadBytes = 4096;

// From up to the first kTypeHeadBytes bytes; {-2, -2} when not recognised.
VSDataType DetectDataType(std::string_view head);

inline bool IsTar(VSDataType t) { return t.type == 20; }
inline bool IsZip(VSDataType t) { return t.type == 4003 || t.type == 4049 || t.type == 4045; }
// Content with a structure of its own around what it holds (archives, the
// compound document): cutting bytes out of it unparsed breaks that structure.
inline bool IsContainer(VSDataType t) {
  return IsTar(t) || IsZip(t) || t.type == 1 || t.type == 25 || t.type == 2003 || t.type == 121;
}

}  // namespace brenx
