#include "match_start.h"

#include <algorithm>
#include <vector>

namespace brenx {

bool LeftmostMatchStart(const Signature& sig, std::string_view data, size_t end, size_t* start) {
  if (end > data.size() || sig.pieces.empty()) return false;
  const size_t span = std::min(sig.max_len, end);
  // reach[d]: the pieces walked so far (from the last one backwards) can
  // cover exactly the d bytes before end.
  std::vector<char> reach(span + 1, 0), next(span + 1, 0);
  reach[0] = 1;
  for (auto it = sig.pieces.rbegin(); it != sig.pieces.rend(); ++it) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (it->value >= 0) {
      const char want = static_cast<char>(it->value);
      for (size_t d = 0; d < span; ++d)
        if (reach[d] && data[end - d - 1] == want) {
          next[d + 1] = 1;
          any = true;
        }
    } else {
      // next[d] = reach[d - hi] | ... | reach[d - lo]: a sliding window count.
      size_t lo = it->lo, hi = it->hi, in_window = 0;
      for (size_t d = 0; d <= span; ++d) {
        if (d >= lo) in_window += reach[d - lo];
        if (d >= hi + 1) in_window -= reach[d - hi - 1];
        if (in_window) {
          next[d] = 1;
          any = true;
        }
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  for (size_t d = span + 1; d-- > 0;)
    if (reach[d]) {
      *start = end - d;
      return true;
    }
  return false;
}

}  // namespace brenx
