// Keyword groups: keywords sorted by their bytes, a common prefix and an index
// by the first byte after it, so that most positions are rejected after one
// prefix comparison and one table lookup.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bt_keyword_compare.h"
#include "bt_text.h"

namespace {

// Orders by bytes, with a keyword placed before any longer keyword it begins, so "&#" sorts before
// "&#X" and "&#x".
bool SortsBefore(const bt_str& a, const bt_str& b) {
  const int c = memcmp(a.text, b.text, std::min(a.size, b.size));
  return c != 0 ? c < 0 : a.size < b.size;
}

uint32_t SharedPrefix(const bt_str& a, const bt_str& b) {
  const uint32_t limit = std::min(a.size, b.size);
  uint32_t n = 0;
  while (n < limit && a.text[n] == b.text[n]) ++n;
  return n;
}

}  // namespace

// Builds the keyword array in table order and records the longest and shortest sizes;
// bt_gstrs_init then sorts and indexes it.
extern "C" int setup_gstrs(bt_gstrs* group, const bt_keyword_entry* entries, uint32_t count, uint32_t flags) {
  // The first-unit index and group ends are bytes holding keyword indexes.
  if (count == 0 || count > 255) return -1;
  group->keywords = static_cast<bt_str*>(calloc(count, sizeof(bt_str)));
  if (!group->keywords) return -1;
  group->shortest = UINT32_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    bt_str& keyword = group->keywords[i];
    // A keyword of no bytes would leave nothing after the prefix to index by.
    if (entries[i].length == 0 || bt_str_init(&keyword, entries[i].text, entries[i].length, flags) != 0 ||
        keyword.size == 0) {
      bt_gstrs_fini(group);
      return -1;
    }
    keyword.id = entries[i].id;
    // count follows the keywords built so far, so bt_gstrs_fini on failure finalizes only those.
    group->count = i + 1;
    group->longest = std::max<uint32_t>(group->longest, keyword.size);
    group->shortest = std::min<uint32_t>(group->shortest, keyword.size);
  }
  return 0;
}

extern "C" int bt_gstrs_init(bt_gstrs* group, const bt_keyword_entry* entries, uint32_t count, uint32_t flags) {
  // Zeroed first, so that a failing setup leaves a group that bt_gstrs_fini can take.
  memset(group, 0, sizeof *group);
  if (count == 0 || count > 255) return -EINVAL;
  group->flags = flags;
  if (setup_gstrs(group, entries, count, flags) != 0) return -1;

  bt_str* keywords = group->keywords;
  std::sort(keywords, keywords + count, SortsBefore);

  const bt_str& first = keywords[0];
  uint32_t prefix = 32;
  for (uint32_t i = 0; i < count; ++i) {
    // Each keyword keeps at least one byte after the prefix to index by. For the 8-bit entity
    // table, "&#" caps the prefix at 1 byte, so the prefix is "&".
    const uint32_t cap = std::min<uint32_t>(keywords[i].size - 1u, first.size - 1u);
    prefix = std::min(prefix, std::min(SharedPrefix(keywords[i], first), cap));
  }
  group->prefix_len = prefix;
  memcpy(group->prefix, first.text, prefix);
  if (first.mask) memcpy(group->prefix_mask, first.mask, prefix);

  // Sorting puts keywords with the same byte after the prefix next to each other. first holds 1 +
  // the index of a run's first keyword, and that keyword's group_end grows to the index of the
  // run's last.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t next = keywords[i].text[prefix];
    if (group->first[next] == 0) {
      group->first[next] = uint8_t(i + 1);
      keywords[i].group_end = uint8_t(i);
    } else {
      ++keywords[group->first[next] - 1].group_end;
    }
  }
  if (flags & BT_FLAG_NOCASE)
    for (int c = 'a'; c <= 'z'; ++c) group->first[c - 0x20] = group->first[c];
  return 0;
}

extern "C" void bt_gstrs_fini(bt_gstrs* group) {
  if (!group) return;
  // After a release, count is 0 and keywords is NULL, so a second call only frees NULL.
  for (uint32_t i = 0; group->keywords && i < group->count; ++i) bt_str_fini(&group->keywords[i]);
  free(group->keywords);
  memset(group, 0, sizeof *group);
}

extern "C" int bt_gstrs_match(const bt_gstrs* group, const uint8_t* text, uint32_t available, int final_flag,
                              const bt_str** keyword) {
  if (group->count == 0) return 1;  // an empty (or released) group matches nothing
  // The text is too short for any keyword: the result is undecided and *keyword is left untouched.
  if (available < group->shortest) return 0;
  const uint8_t* prefix_mask = (group->flags & BT_FLAG_NOCASE) ? group->prefix_mask : nullptr;
  if (!bt::KeywordBytesEqual(group->prefix, prefix_mask, text, group->prefix_len)) return 1;
  // available >= shortest > prefix_len, so this byte lies inside the text.
  const uint8_t start = group->first[text[group->prefix_len]];
  if (start == 0) return 1;

  int result = 1;
  const uint32_t last = group->keywords[start - 1].group_end;
  for (uint32_t i = start - 1u; i <= last; ++i) {
    const bt_str& candidate = group->keywords[i];
    // A keyword longer than the text left is still possible when its seen bytes match. Unless the
    // call is final, *keyword is cleared so that a shorter complete match is not yet taken as the
    // answer.
    if (candidate.size > available) {
      if (group->flags & BT_FLAG_LONG_MAYBE) {
        result = 0;
      } else if (bt::KeywordBytesEqual(candidate.text, candidate.mask, text, available)) {
        result = 0;
        if (!final_flag) *keyword = nullptr;  // a longer keyword may still come
      }
      continue;
    }
    // When two keywords both match, one begins the other and sorts first. The last complete match
    // is therefore the longest, unless BT_FLAG_SHORTEST returns at the first.
    if (bt::KeywordBytesEqual(candidate.text, candidate.mask, text, candidate.size)) {
      result = 0;
      *keyword = &candidate;
      if (group->flags & BT_FLAG_SHORTEST) return 0;
    }
  }
  return result;
}
