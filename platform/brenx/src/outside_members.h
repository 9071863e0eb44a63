// Which of an archive's own matches lie outside its members: the archive is
// streamed whole as a plain object, and a signature its stream matched is
// the archive's own detection unless every match of it lies whole inside a
// member that matched it too.
#pragma once

#include <cstdint>
#include <vector>

#include "engine.h"
#include "resource.h"

namespace brenx {

// A member scanned whole: its bytes in the archive [from, to) and the
// signatures its own stream matched (sorted).
struct CoveredMember {
  uint64_t from = 0, to = 0;
  std::vector<unsigned> ids;
};

// Of own (the ids the archive's stream matched), those with a match not
// whole inside a member that matched the same id: in the bytes between
// members, after them, or across a member's edge. Bytes that cannot be read
// again count as outside, as they were streamed.
std::vector<unsigned> OutsideMembers(const EngineSnapshot& eng, const VSResource& res, const std::vector<unsigned>& own,
                                     const std::vector<CoveredMember>& covered);

}  // namespace brenx
