/*
 * Enter counts a query in inside_ under the current settle epoch only when that epoch equals both
 * epoch_ and the caller's settleEpoch, and no query counted under another epoch is inside.
 * Otherwise it zeroes in->mtime and returns kNone, which Leave ignores. Leave empties both caches
 * again whenever the epoch moved during the query.
 */
#include "metainv_kept_states.h"

#include <algorithm>

#include "woxinv.h"
#include "zorb_file_settle.h"
#include "zorb_log.h"

KeptStates::KeptStates() : epoch_(ZorbSettleEpoch()) {}

void KeptStates::DropLocked(uint64_t epoch) {
  woxinv_flush_cache(WOXINV_CACHE_HASH);
  woxinv_flush_cache(WOXINV_CACHE_FILE_TYPE);
  if (epoch > epoch_) ZORB_LOG(4, "[METAINV] This host's clock was set: the digest and file type caches are emptied");
  epoch_ = std::max(epoch_, epoch);
}

uint64_t KeptStates::Enter(metadata_input_s* in) {
  if (in->mtime == 0) return kNone;
  const uint64_t epoch = ZorbSettleEpoch();
  try {
    std::lock_guard<std::mutex> hold(lock_);
    if (epoch > epoch_) DropLocked(epoch);
    bool other_inside = false;
    for (const auto& [judged_under, count] : inside_) other_inside = other_inside || judged_under != epoch;
    // settleEpoch holds 32 bits, so only the low 32 bits of the current epoch are compared with
    // it.
    if (static_cast<uint32_t>(epoch) == in->settleEpoch && epoch == epoch_ && !other_inside) {
      ++inside_[epoch];
      return epoch;
    }
  } catch (...) {
    // No memory to count it in: it neither looks up nor keeps.
  }
  in->mtime = 0;
  return kNone;
}

void KeptStates::Leave(uint64_t ticket) {
  if (ticket == kNone) return;
  const uint64_t epoch = ZorbSettleEpoch();
  std::lock_guard<std::mutex> hold(lock_);
  if (epoch != ticket || ticket != epoch_) DropLocked(epoch);
  auto it = inside_.find(ticket);
  if (it != inside_.end() && --it->second == 0) inside_.erase(it);
}
