// Where the markup machine will read a data: URI's content: until it is wired
// in, a stand-in that knows two tags, enough to decide whether decoded
// content reached it intact.
#include <string.h>

#include "sapscan_value_scanners.h"
#include "sapscan_value_steps.h"

extern "C" {
scan_scanner_fn scan_uri_content_scanner = scan_tag_stand_in;
}

namespace {

struct TagKeywords {
  bt_str tags[3][2]{};
  TagKeywords() {
    const uint32_t flags[3] = {BT_FLAG_NOCASE, BT_FLAG_NOCASE | BT_FLAG_MODE_LE16, BT_FLAG_NOCASE | BT_FLAG_MODE_BE16};
    for (int m = 0; m < 3; ++m) {
      bt_str_init(&tags[m][0], "<script", 7, flags[m]);
      bt_str_init(&tags[m][1], "<embed", 6, flags[m]);
    }
  }
  ~TagKeywords() {
    for (auto& mode : tags)
      for (auto& tag : mode) bt_str_fini(&tag);
  }
};

bool EndsTagName(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '/' || c == '>'; }

}  // namespace

extern "C" int32_t scan_tag_stand_in(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length, uint8_t** cur_out,
                                     int32_t mode) {
  static const TagKeywords keywords;
  if (mode < 0 || mode > 2) mode = 0;
  sapscan::Steps s(ctx, cur, length, mode);
  for (uint8_t* p = s.cur; p < s.end(); p += s.unit) {
    if (s.At(p) != '<') continue;
    for (const bt_str& tag : keywords.tags[mode]) {
      int matched = 0;
      if (tag.size == 0) continue;
      const int rc = bt_str_match(&tag, p, s.left(p), &matched);
      if (rc != 0) continue;
      if (matched && s.left(p) > tag.size) {
        if (EndsTagName(s.At(p + tag.size))) return 1;
        continue;
      }
      if (s.Final()) continue;
      *cur_out = p;  // cut by the end of the text: decided with more
      return 0;
    }
  }
  *cur_out = s.end();
  return 0;
}
