#include <string>

#include "bits.h"
#include "woxc_pattern.h"

using woxc::ones32;
using woxc::shl32;
using woxc::shl32_drops;

namespace {

using woxc::hexval;

constexpr int kMaxCounter = 8191;
constexpr int kMaxExtended = 15;

struct Rollback {
  size_t pool_len;
  int count, counters, extended, filter_extended;
};

int fail(woxc_patctx* ctx, const char* msg) {
  errf(ctx->diag, "%s", msg);
  return -1;
}

int too_long(woxc_patctx* ctx, int n) {
  errf(ctx->diag, "pattern too long: %d bytes, at most %d", n, WOXC_PATTERN_MAX);
  return -1;
}

// The class mask has one bit per byte of the last 32; a class further back
// would be matched as its code byte.
int class_out_of_mask(woxc_patctx* ctx, int distance) {
  errf(ctx->diag, "character class %d bytes before the end of its record: at most %d", distance, 31);
  return -1;
}

// The position mask marks where each earlier record of the chain ends; one
// further back would leave the chain without the link to it.
int end_out_of_mask(woxc_patctx* ctx, int distance) {
  errf(ctx->diag, "record end %d bytes before the end of a later record: at most %d", distance, 31);
  return -1;
}

// Where the top bit of `mask` lands when shifting it left by `shift` drops
// it; -1 when no bit is dropped.
int dropped_bit(uint32_t mask, int shift) {
  if (!shl32_drops(mask, static_cast<unsigned>(shift))) return -1;
  int top = 31;
  while (!(mask >> top & 1u)) top--;
  return top + shift;
}

// Where the classes of the mask (shifted by `shift`) and `n` new class bytes
// ending `gap` bytes before the record's end land; -1 when all fit.
int lost_class(uint32_t mask, int shift, int n, int gap) {
  const int dropped = dropped_bit(mask, shift);
  if (dropped >= 0) return dropped;
  return n > 0 && gap + n > 32 ? gap + n - 1 : -1;
}

// Classes that end a continuation belong to the record before it.
int merge_trailing(woxc_patctx* ctx, const std::string& classes, int chain) {
  woxc_patlist* l = ctx->list;
  woxc_patrule& prev = l->rules[l->count - 2];
  const int n = static_cast<int>(classes.size());
  if (prev.length + n > WOXC_PATTERN_MAX) return too_long(ctx, prev.length + n);
  if (prev.cumlen + n > WOXC_PATTERN_MAX) return too_long(ctx, prev.cumlen + n);
  if (l->counters + 1 > kMaxCounter) return fail(ctx, "too many counters");
  const int lost = lost_class(prev.classmask, n, n, 0);
  if (lost >= 0) return class_out_of_mask(ctx, lost);
  const int lost_end = dropped_bit(prev.posmask & ~1u, n);
  if (lost_end >= 0) return end_out_of_mask(ctx, lost_end);
  // The dropped record's bytes would have started right behind prev's.
  addstrn(ctx->pool, classes.data(), classes.size());
  prev.trail += n;
  prev.length += n;
  prev.cumlen += n;
  prev.classmask = shl32(prev.classmask, n) | ones32(n);
  prev.posmask = shl32(prev.posmask & ~1u, n) | 1u;
  prev.counter = static_cast<uint16_t>(++l->counters);
  l->count--;
  return chain + n;
}

int parse_record(woxc_patctx* ctx, const char* text, int len, int chain, int cont) {
  woxc_patlist* l = ctx->list;
  const int cur = l->count - 1;
  std::string out;
  int i = 0;

  int lead = 0;
  while (i < len && text[i] == '\\') {
    if (i + 1 == len) return fail(ctx, "trailing \\ on pattern");
    const uint8_t code = woxc_classcode(static_cast<unsigned char>(text[i + 1]));
    if (!code) break;
    out.push_back(static_cast<char>(code));
    lead++;
    i += 2;
  }
  if (i == len) {
    if (!cont) return fail(ctx, "invalid pattern: has only char class content and no fixed string part");
    return merge_trailing(ctx, out, chain);
  }

  int fixed = 0;
  while (i < len) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      if (i + 1 == len) return fail(ctx, "missing escape char");
      const unsigned char e = static_cast<unsigned char>(text[i + 1]);
      if (woxc_classcode(e)) break;
      switch (e) {
        case '\\': out.push_back('\\'); i += 2; break;
        case '|': out.push_back('|'); i += 2; break;
        case 'n': out.push_back('\n'); i += 2; break;
        case 'r': out.push_back('\r'); i += 2; break;
        case 'x': {
          if (len - (i + 2) < 2) return fail(ctx, "missing escaped hex byte");
          const int h = hexval(static_cast<unsigned char>(text[i + 2]));
          const int lo = hexval(static_cast<unsigned char>(text[i + 3]));
          if (h < 0 || lo < 0) return fail(ctx, "invalid escaped hex byte");
          out.push_back(static_cast<char>(h << 4 | lo));
          i += 4;
          break;
        }
        default:
          return fail(ctx, "unrecognised escape sequence");
      }
      fixed++;
    } else if (c == '|') {
      std::string hex(static_cast<size_t>(len - i) / 2 + 1, '\0');
      int count = static_cast<int>(hex.size());
      const int left = hexpipe(text + i + 1, len - i - 1, reinterpret_cast<uint8_t*>(hex.data()), &count);
      if (left < 0) return fail(ctx, "parse error in hexpipe");
      if (left == 0) return fail(ctx, "unterminated hexpipe");
      out.append(hex, 0, static_cast<size_t>(count));
      fixed += count;
      i = len - left + 1;
    } else {
      out.push_back(static_cast<char>(c));
      fixed++;
      i++;
    }
  }
  if (fixed == 0) return fail(ctx, "parse error in pattern");

  const int length = static_cast<int>(out.size());
  if (length > WOXC_PATTERN_MAX) return too_long(ctx, length);
  if (chain + length > WOXC_PATTERN_MAX) return too_long(ctx, chain + length);

  woxc_patrule& r = l->rules[cur];
  const int lost = lost_class(r.classmask, length, lead, length - lead);
  if (lost >= 0) return class_out_of_mask(ctx, lost);
  const int lost_end = dropped_bit(r.posmask, length);
  if (lost_end >= 0) return end_out_of_mask(ctx, lost_end);
  // A moved limit must still fit its 16 bits: a wrapped one would be another
  // limit, or none.
  const int last = (r.flags & WOXC_PR_LIMIT_LAST) ? 1 : 0;
  for (const uint16_t lim : r.limit)
    if (lim && lim + length - last > 0xFFFF) {
      errf(ctx->diag, "limit %u moved by the pattern's %d bytes passes %d", lim, length - last, 0xFFFF);
      return -1;
    }
  r.offset = addstrn(ctx->pool, out.data(), out.size());
  r.length = static_cast<uint8_t>(length);
  r.lead = static_cast<uint8_t>(lead);
  r.trail = 0;
  for (uint16_t& lim : r.limit)
    if (lim) lim = static_cast<uint16_t>(lim + length - last);
  r.cumlen = static_cast<uint8_t>(chain + length);
  r.classmask = shl32(r.classmask, length) | shl32(ones32(lead), length - lead);
  r.posmask = shl32(r.posmask, length) | 1u;
  if (i == len) return chain + length;

  // A class escape follows: the rest is a continuation record.
  if (!cont) {
    if (*ctx->filter_extended + 1 > kMaxExtended)
      return fail(ctx, "too many extended patterns in filter(16)");
    r.extended = static_cast<uint8_t>(++*ctx->filter_extended);
    l->extended++;
  }
  const int next = woxc_patlist_append(l);
  woxc_patrule& head = l->rules[cur];  // the append may have moved the records
  l->rules[next] = head;
  l->rules[next].offset = ctx->pool->len;
  int sub_chain = chain + length;
  if (!cont) {
    head.cumlen = 0;
    sub_chain = 0;
  }
  const int rest = parse_record(ctx, text + i, len - i, sub_chain, 1);
  if (rest < 0) return -1;
  woxc_patrule& h = l->rules[cur];
  if (l->count > next) {
    h.flags |= WOXC_PR_CONTINUES;
  } else if (!cont) {
    // Only classes followed: a plain record again, not a chain head.
    --*ctx->filter_extended;
    l->extended--;
    h.extended = 0;
    h.cumlen = h.length;
  }
  return cont ? rest : chain + length + rest;
}

}  // namespace

extern "C" uint8_t woxc_classcode(unsigned char letter) {
  switch (letter) {
    case 'a': return WOXC_CLASS_ALPHA;
    case 'd': return WOXC_CLASS_DIGIT;
    case 'w': return WOXC_CLASS_ALNUM;
    case 's': return WOXC_CLASS_SPACE;
    case 'p': return WOXC_CLASS_PUNCT;
    case 'c': return WOXC_CLASS_C;
    case 'A': return 255 - WOXC_CLASS_ALPHA;
    case 'D': return 255 - WOXC_CLASS_DIGIT;
    case 'W': return 255 - WOXC_CLASS_ALNUM;
    case 'S': return 255 - WOXC_CLASS_SPACE;
    case 'P': return 255 - WOXC_CLASS_PUNCT;
    case 'C': return 255 - WOXC_CLASS_C;
    case '.': return WOXC_CLASS_ANY;
    default: return 0;
  }
}

extern "C" int hexpipe(const char* text, int len, uint8_t* out, int* count) {
  const int room = *count;
  int n = 0;
  int i = 0;
  while (i < len) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') {
      i++;
      continue;
    }
    if (c == '|') {
      *count = n;
      return len - i;
    }
    if (i + 1 >= len) return -1;
    const int h = hexval(c);
    const int lo = hexval(static_cast<unsigned char>(text[i + 1]));
    if (h < 0 || lo < 0 || n >= room) return -1;
    out[n++] = static_cast<uint8_t>(h << 4 | lo);
    i += 2;
  }
  *count = n;
  return 0;
}

extern "C" int parsepat(woxc_patctx* ctx, const char* text, int len, int chain, int cont) {
  const Rollback saved{ctx->pool->len, ctx->list->count, ctx->list->counters, ctx->list->extended,
                       *ctx->filter_extended};
  const int r = parse_record(ctx, text, len, chain, cont);
  if (r < 0 && !cont) {
    // The pool only grows by realloc to its length, so cutting len is enough.
    ctx->pool->len = static_cast<uint32_t>(saved.pool_len);
    ctx->list->count = saved.count;
    ctx->list->counters = saved.counters;
    ctx->list->extended = saved.extended;
    *ctx->filter_extended = saved.filter_extended;
  }
  return r;
}
