#include "outside_members.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "signature_db.h"

namespace brenx {
namespace {

// Bytes searched at once (plus a match's reach): a long stretch after an
// archive is read in steps, never whole. A step is sized to what is left to
// read, as far as the resource's size tells, within these bounds; where the
// size is unknown or passed, steps start small and double.
constexpr uint64_t kMinStep = 16u << 10;
constexpr uint64_t kMaxStep = 1u << 20;

struct Window {
  uint64_t from, to;  // [from, to); UINT64_MAX: to the end
};

bool Has(const std::vector<unsigned>& sorted, unsigned id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t Plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Up to len bytes from off into the reused buffer, fewer only at the end;
// false on a read error. Only the buffer's growth is allocated and filled.
bool ReadSpan(const VSResource& res, uint64_t off, size_t len, std::vector<char>* buf, std::string_view* out) {
  if (buf->size() < len) buf->resize(len);
  size_t have = 0;
  while (have < len) {
    size_t got = 0;
    if (res.Read(off + have, buf->data() + have, len - have, &got) != 0) return false;
    if (got == 0) break;
    have += got;
  }
  *out = std::string_view(buf->data(), have);
  return true;
}

// The members by their first byte, with the farthest end among each one
// and those before it: a match is looked up among the few members that can
// hold it, not all of them (an archive may have tens of thousands).
class MemberIndex {
 public:
  explicit MemberIndex(const std::vector<CoveredMember>& covered) {
    for (const CoveredMember& m : covered) sorted_.push_back(&m);
    std::sort(sorted_.begin(), sorted_.end(), [](const CoveredMember* a, const CoveredMember* b) {
      return a->from < b->from;
    });
    uint64_t reach = 0;
    for (const CoveredMember* m : sorted_) reach_.push_back(reach = std::max(reach, m->to));
  }

  // Whether the match [from, to) of id lies whole in a member that matched
  // id on its own: that member's detection, not the archive's.
  bool Hidden(unsigned id, uint64_t from, uint64_t to) const {
    size_t i = static_cast<size_t>(
        std::upper_bound(sorted_.begin(), sorted_.end(), from,
                         [](uint64_t at, const CoveredMember* m) { return at < m->from; }) -
        sorted_.begin());
    while (i > 0 && reach_[i - 1] >= to) {
      --i;
      if (to <= sorted_[i]->to && Has(sorted_[i]->ids, id)) return true;
    }
    return false;
  }

 private:
  std::vector<const CoveredMember*> sorted_;
  std::vector<uint64_t> reach_;
};

// The stretches to search again for ids: all but the inside of members that
// matched every one of them, and a match's reach either side of each such
// member's edges (a match across an edge lies whole in that window).
std::vector<Window> SearchWindows(const std::vector<CoveredMember>& covered, const std::vector<unsigned>& ids,
                                  uint64_t reach) {
  std::vector<std::pair<uint64_t, uint64_t>> hiding;
  for (const CoveredMember& m : covered)
    if (std::includes(m.ids.begin(), m.ids.end(), ids.begin(), ids.end())) hiding.emplace_back(m.from, m.to);
  std::sort(hiding.begin(), hiding.end());
  std::vector<Window> windows;
  uint64_t at = 0;
  for (const auto& [from, to] : hiding) {
    if (from > at) windows.push_back({at, from});
    windows.push_back({Minus(from, reach), Plus(from, reach)});
    windows.push_back({Minus(to, reach), Plus(to, reach)});
    at = std::max(at, to);
  }
  windows.push_back({at, UINT64_MAX});
  std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.from < b.from; });
  std::vector<Window> merged;
  for (const Window& w : windows) {
    if (!merged.empty() && w.from <= merged.back().to)
      merged.back().to = std::max(merged.back().to, w.to);
    else
      merged.push_back(w);
  }
  return merged;
}

}  // namespace

std::vector<unsigned> OutsideMembers(const EngineSnapshot& eng, const VSResource& res, const std::vector<unsigned>& own,
                                     const std::vector<CoveredMember>& covered) {
  std::vector<unsigned> inside;
  for (const CoveredMember& m : covered) inside.insert(inside.end(), m.ids.begin(), m.ids.end());
  std::sort(inside.begin(), inside.end());
  std::vector<unsigned> outside, doubtful;
  for (unsigned id : own) (Has(inside, id) ? doubtful : outside).push_back(id);
  if (doubtful.empty()) return outside;
  std::sort(doubtful.begin(), doubtful.end());
  const SignatureDb* db = eng.patterns && eng.patterns->db ? eng.patterns->db.get() : nullptr;
  uint64_t span = 1;
  for (unsigned id : doubtful) {
    if (!db || id >= db->signatures().size()) {
      // Nothing to search with: judged as streamed.
      outside.insert(outside.end(), doubtful.begin(), doubtful.end());
      std::sort(outside.begin(), outside.end());
      return outside;
    }
    span = std::max<uint64_t>(span, db->signatures()[id].sig.max_len);
  }
  const uint64_t reach = span - 1;
  const MemberIndex members(covered);
  std::vector<unsigned> open = doubtful;  // not yet found outside
  const int64_t size_hint = res.SizeHint();
  std::vector<char> buffer;
  std::string_view data;
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const Window& w : SearchWindows(covered, doubtful, reach)) {
    uint64_t unknown_step = kMinStep;
    for (uint64_t pos = w.from; pos < w.to && !open.empty();) {
      uint64_t step = unknown_step;
      if (size_hint > 0 && pos < static_cast<uint64_t>(size_hint))
        step = std::clamp<uint64_t>(static_cast<uint64_t>(size_hint) - pos, 1, kMaxStep);
      else
        unknown_step = std::min(unknown_step * 2, kMaxStep);
      const size_t len = static_cast<size_t>(std::min<uint64_t>(w.to - pos, Plus(step, reach)));
      const bool read = ReadSpan(res, pos, len, &buffer, &data);
      if (read && data.empty()) break;
      for (auto it = open.begin(); it != open.end();) {
        bool found = !read || !db->Matches(data, {*it}, &ranges);
        for (size_t k = 0; k < ranges.size() && !found; ++k)
          found = !members.Hidden(*it, pos + ranges[k].first, pos + ranges[k].second);
        if (found) {
          outside.push_back(*it);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
      if (!read || data.size() < len || pos + len >= w.to) break;  // the end of the archive, or of the window
      pos += len - reach;  // the next step sees again what a match across this one's end needs
    }
    if (open.empty()) break;
  }
  std::sort(outside.begin(), outside.end());
  return outside;
}

}  // namespace brenx
