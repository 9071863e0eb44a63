// The scan of one target: objects are read once through the signature
// stream, archives are opened member by member within the layer, count,
// size and ratio limits, every object is reported to the process-file
// callback, and the actions it asks for are carried out (archive members are
// cut or dropped and the archive is rewritten through the plug-in's replace).
#pragma once

#include <chrono>
#include <string>

#include "archive.h"
#include "engine.h"
#include "memory_budget.h"
#include "resource.h"

namespace brenx {

// Matches of one object streamed from res; 0, a read error, or
// VS_RC_SIZE_LIMIT once the deadline (a file's time, once it runs) passes.
int StreamObject(const EngineSnapshot& eng, const VSResource& res, std::vector<unsigned>* matched,
                 struct ObjectDigests* digests, uint64_t* bytes,
                 std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The object's bytes with every match of the given signatures cut out,
// held in memory up to the in-memory member size, else in an unnamed
// temporary file (place); VS_RC_FAILED when a signature is not cleanable,
// the object is not plain content (IsPlainContent), nothing can be cut, or
// the object does not fit what is left of place.memory or its cut copy
// has no room on disk.
int CutMatches(const EngineSnapshot& eng, const VSResource& res, const std::vector<unsigned>& ids, bool list_hit,
               WorkPlace& place, HeldBytes* out);

// Replaces the file at path with the held bytes (zorb_file_replace.h) through a file
// without a name until the rename, given the old one's owner where allowed,
// then its mode.
int ReplaceFileAtomically(const std::string& path, const HeldBytes& data);

}  // namespace brenx
