// Internal: what the states of the markup machine share. One HtmlCall is one
// call of the machine over the bytes from cur; every state moves *cur_out and
// returns the machine's result.
#pragma once

#include <stdint.h>

#include "sapscan_html.h"
#include "sapscan_value_steps.h"

namespace sapscan {

// Classes of bt_chars_html_chars.
enum : uint16_t {
  kHtmlGt = 0x1,
  kHtmlBlank = 0x2,
  kHtmlSquote = 0x4,
  kHtmlDquote = 0x8,
  kHtmlEqual = 0x10,
  kHtmlSlash = 0x20,
  kHtmlNulVt = 0x40,
  kHtmlNul = 0x80,
  kHtmlLt = 0x100,
  kHtmlBquote = 0x200,
};

struct HtmlCall : Steps {
  uint8_t* window;
  uint8_t** cur_out;

  HtmlCall(scan_ctx* c, uint8_t* win, uint8_t* at, uint32_t len, uint8_t** out, int32_t m)
      : Steps(c, at, len, m), window(win ? win : at), cur_out(out) {
    *cur_out = at;
  }

  uint64_t& flags() const { return ctx->flags; }
  bool Has(uint64_t bits) const { return (ctx->flags & bits) != 0; }
  bool Tolerant() const { return Has(HTML_NUL_TOLERANT); }
  bool NulForked() const { return Has(HTML_OPEN_NUL_TOLERANT); }
  // NUL and VT count as blanks only in the NUL-tolerant reading.
  uint16_t Blanks() const { return uint16_t(Tolerant() ? kHtmlBlank | kHtmlNulVt : kHtmlBlank); }

  int32_t Stop(uint8_t* at, int32_t rc) const {
    *cur_out = at;
    return rc;
  }
  int32_t Go(uint8_t* at, uint32_t state) const {
    ctx->state = state;
    *cur_out = at;
    return -1;
  }
  bool IsNulStop(const uint8_t* p) const {
    const int c = At(p);
    return c == 0 || c == '\v';
  }
  // The unit at p as a class member of bt_chars_html_chars.
  bool InClass(const uint8_t* p, uint16_t mask) const;
  // A keyword's delimiter at p: blank, '/', '>' and for attribute names also
  // '=', NUL and VT; in the NUL-tolerant reading tags take NUL and VT too.
  bool TagDelimiter(const uint8_t* p) const;
  bool NameDelimiter(const uint8_t* p) const;
};

int32_t HtmlTagEnd(HtmlCall& h, uint8_t* gt);
int32_t HtmlAttributeReset(HtmlCall& h, uint8_t* at);
// A NUL stop that ends a token outside the NUL-tolerant reading: skipped as
// part of the token once a NUL-tolerant stream exists, else its fork.
int32_t HtmlNulRule(HtmlCall& h, uint8_t* nul);
// A new secondary context for a value or style content; NULL when refused.
scan_ctx* HtmlNewChild(scan_ctx* ctx);
void HtmlFreeChild(scan_ctx* ctx);

// Feeds n bytes from `from` through feeder to scanner in the secondary
// context `child`, tracing the step under the scanner's name; *taken gets the
// bytes taken (at most n). The fed machine's verdict, or 0.
int32_t HtmlFeed(HtmlCall& h, scan_ctx* child, scan_feeder_fn feeder, scan_scanner_fn scanner, const char* name,
                 uint8_t* from, uint32_t n, int32_t feeder_arg, uint32_t* taken);

int32_t HtmlData(HtmlCall& h);
int32_t HtmlElem(HtmlCall& h);

}  // namespace sapscan
