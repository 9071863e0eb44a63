// Whether the engine may cut bytes out of an object: an allow-list, since a
// cut through a structure the engine does not parse (an archive's headers,
// sizes, offsets or directory) destroys what lies around the match.
#pragma once

#include <string_view>

namespace brenx {

// True only for content the engine knows holds no such structure: a text
// type by its head, text as a whole, neither a text-only archive (ar,
// cpio) nor a tar, and no ZIP end record near its end (a ZIP may follow
// any stub).
bool IsPlainContent(std::string_view data);

}  // namespace brenx
