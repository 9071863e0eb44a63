// Turning the signatures that matched an object (and its digests) into the
// detections the callbacks see: exceptions, greyware, rule exclusions, cloud
// confirmation and the Wardlyn lists are applied here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace brenx {

struct Findings {
  int status = 0;                    // 1 detection, 0 clean, VS_RC_CLOUD_QUERY
  VSVirusInfo info{};
  std::vector<unsigned> pattern_ids; // signatures that made detections
  bool list_hit = false;             // a detection came from a Wardlyn list
};

// Whether the object's SHA-1 / CRC are needed for the lists.
bool ListsActive(const EngineSnapshot& eng);

struct ObjectDigests {
  bool have_sha1 = false;
  uint8_t sha1[20] = {};
  uint32_t crc = 0;
};

// sha1_source: reads the object again when a cloud query needs its SHA-1 and
// the digests were not taken while streaming; may be empty.
using Sha1Source = bool (*)(const void* object, uint8_t out[20]);

Findings Judge(const EngineSnapshot& eng, const std::vector<unsigned>& matched, ObjectDigests* digests,
               Sha1Source sha1_source, const void* object, bool* cloud_enumerated);

}  // namespace brenx
