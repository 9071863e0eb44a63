// The attribute-value scanner: the names given to XSL element and attribute
// instructions, and a meta element's charset. The caller sets the state
// before feeding the value.
#include "sapscan_tables.h"
#include "sapscan_value_scanners.h"
#include "sapscan_value_steps.h"

namespace {

using sapscan::Steps;

// The caller sets the state before feeding the value. Done returns it to kDone, and kDone, like
// any unknown state, consumes the rest and returns 0.
enum AttrState : uint32_t { kDone = 0, kXslElement = 1, kXslAttribute = 2, kMetaCharset = 3 };

// These are the ids of attribute-table entries with special handling. The name attribute ends the
// value without a verdict. srcdoc and URI set a flag in ctx->flags for the caller.
constexpr int kNameAttr = 28;
constexpr int kSrcdocAttr = 17;
constexpr int kUriAttr = 18;

// The scan of this value ends here. The -1 resumes the frame at next in kDone, which then consumes
// what is left.
int32_t Done(Steps& s, uint8_t* next, uint8_t** cur_out) {
  s.ctx->state = kDone;
  *cur_out = next;
  return -1;
}

int32_t XslElement(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_attr_value_xsl_elem";
  *cur_out = s.cur;
  const bt_str* keyword = nullptr;
  const int rc = s.Group(&bt_gstrs_html_xsl_script_tags[s.mode], "bt_gstrs_html_xsl_script_tags", s.cur, &keyword);
  // A nonzero rc means no element name matched. The scan ends one unit on. A null keyword with rc
  // 0 is undecided and waits for more bytes.
  if (rc != 0) return Done(s, s.cur + s.unit, cur_out);
  return keyword ? keyword->id : 0;
}

int32_t XslAttribute(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_attr_value_xsl_attr";
  *cur_out = s.cur;
  if (s.length < s.unit) return 0;
  const int c = s.At(s.cur);
  const bt_str* keyword = nullptr;
  // A first unit of 'o' or 'O' is matched against the event-handler table. Any other first unit is
  // matched against the attribute table.
  const int rc = c == 'o' || c == 'O'
                     ? s.Group(&bt_gstrs_html_event_tags[s.mode], "bt_gstrs_html_event_tags", s.cur, &keyword)
                     : s.Group(&bt_gstrs_html_attr_tags[s.mode], "bt_gstrs_html_attr_tags", s.cur, &keyword);
  if (rc != 0) return Done(s, s.cur + s.unit, cur_out);
  if (!keyword) return 0;
  uint8_t* after = s.cur + keyword->size;
  // A matched name counts only when it is not the start of a longer name. At the end of non-final
  // text, the next unit may still extend it, so the call waits.
  if (after >= s.end()) {
    if (!s.Final()) return 0;  // the name may go on
  } else if (unit_is_letter(after, int(s.mode)) || (s.At(after) >= '0' && s.At(after) <= '9')) {
    return Done(s, after, cur_out);  // only the start of a longer name
  }
  // Ids with no special case are returned as the verdict. After srcdoc or URI the state stays
  // kXslAttribute and scanning resumes past the name.
  switch (keyword->id) {
    case kNameAttr:
      return Done(s, after, cur_out);
    case kSrcdocAttr:
    case kUriAttr:
      s.ctx->flags |= keyword->id == kSrcdocAttr ? ATTR_XSL_SRCDOC : ATTR_XSL_URI;
      *cur_out = after;
      return -1;
    default:
      return keyword->id;
  }
}

int32_t MetaCharset(Steps& s, uint8_t** cur_out) {
  s.state_name = "scan_attr_value_meta_charset";
  *cur_out = s.cur;
  // Word gives 0 when undecided, below 0 for a miss and above 0 for a match. A match gives no
  // verdict; it marks the parent context as a UTF-7 document.
  const int m = s.Word(&bt_str_meta_content_utf7[s.mode], "\"utf-7\"", s.cur);
  if (m == 0) return 0;
  if (m < 0) return Done(s, s.cur + s.unit, cur_out);
  if (s.ctx->parent) s.ctx->parent->flags |= SCAN_CTX_UTF7_DOCUMENT;
  return Done(s, s.cur + bt_str_meta_content_utf7[s.mode].size, cur_out);
}

}  // namespace

extern "C" int32_t scan_attr_value_buf_for_active_content(scan_ctx* ctx, uint8_t*, uint8_t* cur, uint32_t length,
                                                          uint8_t** cur_out, int32_t mode) {
  Steps s(ctx, cur, length, mode);
  switch (ctx->state) {
    case kXslElement:
      return XslElement(s, cur_out);
    case kXslAttribute:
      return XslAttribute(s, cur_out);
    case kMetaCharset:
      return MetaCharset(s, cur_out);
    default:
      *cur_out = cur + length;
      return 0;
  }
}
