// What the inventory's caches keep, against this host's clock set back: a
// later write may then carry the whole key (path, size, inode, device, both
// times) of a state the clock had settled, and be answered with the digests
// and type of the bytes before it.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>

#include "woxinv_records.h"

class KeptStates {
 public:
  KeptStates();
  KeptStates(const KeptStates&) = delete;
  KeptStates& operator=(const KeptStates&) = delete;

  // Before a query of `in`. Empties both caches when the clock was seen set
  // back since they were last looked at. Leaves in->mtime 0 (nothing looked
  // up or kept) when the caller judged the state under a clock set back
  // since (its settleEpoch is not the epoch now), or while a query judged
  // under another epoch is still inside (what it keeps is dropped only as
  // it leaves). The ticket goes to Leave.
  uint64_t Enter(metadata_input_s* in);
  // After the query: one the clock was set back during, or one judged
  // under an epoch the caches have left, may have kept a state that clock
  // settled: both caches are emptied again.
  void Leave(uint64_t ticket);

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  // Under lock_: empties both caches; `epoch` is theirs from then on.
  void DropLocked(uint64_t epoch);

  std::mutex lock_;
  uint64_t epoch_;                  // the epoch what the caches hold was judged under
  std::map<uint64_t, int> inside_;  // queries that may look up or keep, by that epoch
};
