// Matching splits the pattern at its stars. The first segment must match at
// the start and the last at the end; each middle segment is taken at its
// leftmost place after the previous one, which is never worse than any later
// place. Segment starts tried for one segment are never tried again for the
// next, so the work is the text length times the longest segment.
#include "wildar.h"

#include <cstdint>
#include <vector>

namespace {

struct Range {
  uint32_t lo, hi;
};

struct Token {
  enum Kind { kLiteral, kAny, kSet, kStar } kind;
  explicit Token(Kind k, uint32_t c = 0) : kind(k), ch(c) {}
  uint32_t ch;
  bool negated = false;
  std::vector<Range> ranges;
};

// Code points; an invalid byte stands for itself (0xDC00 + byte, no overlap
// with valid scalar values).
std::vector<uint32_t> Decode(const char* s) {
  std::vector<uint32_t> out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned char c = *p;
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool ok = len > 0;
    for (int i = 1; ok && i < len; ++i) {
      if ((p[i] & 0xc0) != 0x80) ok = false;
      else cp = cp << 6 | (p[i] & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    if (!ok) {
      out.push_back(0xdc00 + c);
      ++p;
    } else {
      out.push_back(cp);
      p += len;
    }
  }
  return out;
}

std::vector<Token> Compile(const std::vector<uint32_t>& pat) {
  std::vector<Token> toks;
  size_t i = 0, n = pat.size();
  while (i < n) {
    uint32_t c = pat[i++];
    if (c == '*') {
      if (toks.empty() || toks.back().kind != Token::kStar) toks.emplace_back(Token::kStar);
    } else if (c == '?') {
      toks.emplace_back(Token::kAny);
    } else if (c == '[') {
      size_t j = i;
      if (j < n && pat[j] == '!') ++j;
      if (j < n && pat[j] == ']') ++j;
      while (j < n && pat[j] != ']') ++j;
      if (j >= n) {
        toks.emplace_back(Token::kLiteral, '[');
        continue;
      }
      Token t(Token::kSet);
      size_t k = i;
      if (pat[k] == '!') {
        t.negated = true;
        ++k;
      }
      while (k < j) {
        uint32_t lo = pat[k];
        if (k + 2 < j && pat[k + 1] == '-') {
          t.ranges.push_back({lo, pat[k + 2]});  // reversed ends: empty
          k += 3;
        } else {
          t.ranges.push_back({lo, lo});
          ++k;
        }
      }
      toks.push_back(std::move(t));
      i = j + 1;
    } else {
      toks.emplace_back(Token::kLiteral, c);
    }
  }
  return toks;
}

bool One(const Token& t, uint32_t c) {
  switch (t.kind) {
    case Token::kLiteral: return t.ch == c;
    case Token::kAny: return true;
    case Token::kSet: {
      bool in = false;
      for (const Range& r : t.ranges)
        if (r.lo <= c && c <= r.hi) in = true;
      return in != t.negated;
    }
    default: return false;
  }
}

// Segment toks[b, e) against text at pos.
bool SegmentAt(const std::vector<Token>& toks, size_t b, size_t e, const std::vector<uint32_t>& text, size_t pos,
               size_t* steps) {
  for (size_t k = b; k < e; ++k) {
    ++*steps;
    if (!One(toks[k], text[pos + k - b])) return false;
  }
  return true;
}

}  // namespace

extern "C" int match_wildcard_utf8_counted(const char* pattern, const char* text, size_t* steps) {
  size_t local = 0;
  if (!steps) steps = &local;
  *steps = 0;
  if (!pattern || !text) return 0;
  std::vector<Token> toks = Compile(Decode(pattern));
  std::vector<uint32_t> s = Decode(text);
  // Segment bounds between stars.
  std::vector<std::pair<size_t, size_t>> segs;
  size_t start = 0;
  for (size_t k = 0; k <= toks.size(); ++k)
    if (k == toks.size() || toks[k].kind == Token::kStar) {
      segs.emplace_back(start, k);
      start = k + 1;
    }
  if (segs.size() == 1) {  // no star: exact length
    auto [b, e] = segs[0];
    return e - b == s.size() && SegmentAt(toks, b, e, s, 0, steps);
  }
  auto [fb, fe] = segs.front();
  auto [lb, le] = segs.back();
  size_t first = fe - fb, last = le - lb;
  if (first + last > s.size()) return 0;
  if (!SegmentAt(toks, fb, fe, s, 0, steps)) return 0;
  if (!SegmentAt(toks, lb, le, s, s.size() - last, steps)) return 0;
  size_t pos = first, limit = s.size() - last;
  for (size_t m = 1; m + 1 < segs.size(); ++m) {
    auto [b, e] = segs[m];
    size_t len = e - b;
    bool found = false;
    while (pos + len <= limit) {
      if (SegmentAt(toks, b, e, s, pos, steps)) {
        found = true;
        break;
      }
      ++pos;
    }
    if (!found) return 0;
    pos += len;
  }
  return 1;
}

extern "C" int match_wildcard_utf8(const char* pattern, const char* text) {
  return match_wildcard_utf8_counted(pattern, text, nullptr);
}
