// Where a signature's match begins, found from where it ends: Hyperscan
// reports match ends, and keeping start-of-match for every signature would
// cost it a database it refuses for wide gaps.
#pragma once

#include <cstddef>
#include <string_view>

#include "pattern_file.h"

namespace brenx {

// The leftmost start of a match of sig ending at end (exclusive) in data,
// looking back at most sig.max_len bytes; false when no match ends there.
bool LeftmostMatchStart(const Signature& sig, std::string_view data, size_t end, size_t* start);

}  // namespace brenx
