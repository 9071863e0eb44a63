#include <bitset>
#include <cstring>

#include "bits.h"
#include "woxc_bpreg.h"

using woxc::bit32;

namespace {

using woxc::hexval;

enum class Kind : uint8_t { Byte, Class, Alt, Opt, Star, Plus, Open, Close, Neg, Range };

struct Token {
  Kind kind;
  uint8_t value;  // the byte, or the class letter
};

using ByteSet = std::bitset<256>;

bool is_class_letter(unsigned char c) { return c == '.' || strchr("adwspcADWSPC", c); }

bool is_alpha(int b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
bool is_digit(int b) { return b >= '0' && b <= '9'; }

void fill_class(uint8_t letter, ByteSet& set) {
  const uint8_t l = letter >= 'A' && letter <= 'Z' ? letter + 32 : letter;
  ByteSet sel;
  for (int b = 0; b < 256; b++) {
    switch (l) {
      case 'a': sel[b] = is_alpha(b); break;
      case 'd': sel[b] = is_digit(b); break;
      case 'w': sel[b] = is_alpha(b) || is_digit(b); break;
      case 's': sel[b] = b == ' ' || b == '\t' || b == '\n' || b == '\r'; break;
      case 'p': sel[b] = b >= 33 && b <= 126 && !is_alpha(b) && !is_digit(b); break;
      case 'c': sel[b] = false; break;  // what \c should select is not settled
      default: sel[b] = true; break;    // '.'
    }
  }
  if (letter >= 'A' && letter <= 'Z') sel.flip();
  set |= sel;
}

// Splits the expression into at most WOXC_BPREG_MAX_TOKENS - 1 tokens.
int tokenize(const char* re, size_t n, Token* out, int* count, bool* anchored) {
  int k = 0;
  size_t i = 0;
  bool in_class = false;
  *anchored = n > 0 && re[0] == '^';
  if (*anchored) i = 1;
  while (i < n) {
    if (k >= WOXC_BPREG_MAX_TOKENS - 1) return -1;
    const unsigned char c = static_cast<unsigned char>(re[i]);
    Token t{Kind::Byte, c};
    if (c == '\\') {
      if (i + 1 >= n) return -1;
      const unsigned char e = static_cast<unsigned char>(re[i + 1]);
      i += 2;
      switch (e) {
        case '"': case '\\': case '|': case '?': case '*': case '+': case '^': case '-': case ']':
          t.value = e;
          break;
        case 'n': t.value = '\n'; break;
        case 'r': t.value = '\r'; break;
        case 'x': {
          if (i + 2 > n) return -1;
          const int h = hexval(static_cast<unsigned char>(re[i]));
          const int l = hexval(static_cast<unsigned char>(re[i + 1]));
          if (h < 0 || l < 0) return -1;
          t.value = static_cast<uint8_t>(h << 4 | l);
          i += 2;
          break;
        }
        default:
          if (!is_class_letter(e)) return -1;
          t = Token{Kind::Class, e};
      }
      out[k++] = t;
      continue;
    }
    i++;
    switch (c) {
      case '|': t.kind = Kind::Alt; break;
      case '?': t.kind = Kind::Opt; break;
      case '*': t.kind = Kind::Star; break;
      case '+': t.kind = Kind::Plus; break;
      case '[': if (!in_class) { t.kind = Kind::Open; in_class = true; } break;
      case ']': if (in_class) { t.kind = Kind::Close; in_class = false; } break;
      case '^': if (in_class) t.kind = Kind::Neg; break;
      case '-': if (in_class) t.kind = Kind::Range; break;
      default: break;
    }
    out[k++] = t;
  }
  *count = k;
  return 0;
}

bool is_quantifier(Kind k) { return k == Kind::Opt || k == Kind::Star || k == Kind::Plus; }

// Reads a bracket class from toks[*k] (just after '[') up to ']' into `set`.
// Returns 0, -1 on an invalid class, 1 when the class is not closed.
int bracket(const Token* toks, int n, int* k, ByteSet& set) {
  ByteSet listed, collected;
  bool negated = false;
  for (int i = *k; i < n; i++) {
    const Token& t = toks[i];
    ByteSet& cur = negated ? collected : listed;
    switch (t.kind) {
      case Kind::Byte:
        if (i + 2 < n && toks[i + 1].kind == Kind::Range && toks[i + 2].kind == Kind::Byte) {
          for (int b = t.value; b <= toks[i + 2].value; b++) cur[b] = true;  // none when y < x
          i += 2;
        } else {
          cur[t.value] = true;
        }
        break;
      case Kind::Class:
        fill_class(t.value, cur);
        break;
      case Kind::Range:
        cur['-'] = true;  // a '-' that is not between two bytes is itself
        break;
      case Kind::Neg:
        if (negated) return -1;
        negated = true;
        break;
      case Kind::Close:
        set = listed;
        if (negated) set |= ~collected;
        *k = i;
        return 0;
      default:
        return -1;  // an operator inside a class
    }
  }
  return 1;
}

}  // namespace

extern "C" int bpreg_compile(const char* re, int len, woxc_bpreg* out) {
  const size_t n = len < 0 ? strlen(re) : strnlen(re, static_cast<size_t>(len));
  if (n == 0) return 0;
  Token toks[WOXC_BPREG_MAX_TOKENS];
  int count = 0;
  bool anchored = false;
  if (tokenize(re, n, toks, &count, &anchored) < 0) return -1;

  woxc_bpreg t{};
  if (anchored) t.flags = WOXC_BPREG_ANCHORED;
  if (anchored && count == 0) {
    t.start = 1;
    *out = t;
    return 0;
  }

  int p = -1;                // last position opened
  bool alt_has_pos = false;  // the current alternative has a position
  uint32_t alt_first = 1;    // first position of every alternative
  for (int k = 0; k < count; k++) {
    const Token& tok = toks[k];
    switch (tok.kind) {
      case Kind::Byte:
      case Kind::Class:
      case Kind::Close:  // Close, Neg and Range come only inside a class
      case Kind::Neg:
      case Kind::Range: {
        if (p == 31) return -1;
        ByteSet set;
        if (tok.kind == Kind::Class)
          fill_class(tok.value, set);
        else
          set[tok.value] = true;
        p++;
        for (int b = 0; b < 256; b++)
          if (set[b]) t.bytes[b] |= bit32(p);
        alt_has_pos = true;
        break;
      }
      case Kind::Open: {
        if (p == 31) return -1;
        const int before = p;
        int at = k + 1;
        ByteSet set;
        const int r = bracket(toks, count, &at, set);
        if (r < 0) return -1;
        if (r > 0) return before >= 0 ? ~before : -1;
        k = at;
        p++;
        for (int b = 0; b < 256; b++)
          if (set[b]) t.bytes[b] |= bit32(p);
        alt_has_pos = true;
        break;
      }
      case Kind::Opt:
      case Kind::Star:
      case Kind::Plus:
        // A quantifier needs a position of its own alternative.
        if (!alt_has_pos) return -1;
        if (tok.kind != Kind::Plus) t.opt |= bit32(p);
        if (tok.kind != Kind::Opt) t.rep |= bit32(p);
        break;
      case Kind::Alt:
        // Not first, not after a quantifier, not anchored, and room for the
        // next alternative's first position.
        if (!alt_has_pos || is_quantifier(toks[k - 1].kind) || anchored || p == 31) return -1;
        // An empty alternative adds nothing: "a||b" is "a|b", "ab|" is "ab".
        if (k + 1 == count || toks[k + 1].kind == Kind::Alt) break;
        t.accept |= bit32(p);
        t.start |= bit32(p + 1);
        alt_first |= bit32(p + 1);
        alt_has_pos = false;
        break;
    }
  }
  if (is_quantifier(toks[count - 1].kind) || !alt_has_pos) return -1;
  t.start |= 1;
  t.accept |= bit32(p);

  for (int j = 0; j <= p; j++) {
    if (!(t.opt & bit32(j))) continue;
    if (t.block_end & bit32(j - 1)) {
      t.block_end = (t.block_end & ~bit32(j - 1)) | bit32(j);
    } else {
      t.block_end |= bit32(j);
      // A run that opens an alternative has no position before it inside
      // the alternative: its own first bit stops the borrow, and the start
      // mask (below) enters it.
      t.block_start |= (alt_first & bit32(j)) ? bit32(j) : bit32(j - 1);
    }
  }
  // A match may begin at any position reachable without consuming input:
  // each alternative's optional lead-in and the position after it.
  for (int j = 0; j <= p; j++) {
    if (!(alt_first & bit32(j))) continue;
    int k = j;
    while (k <= p && (t.opt & bit32(k))) t.start |= bit32(k++);
    t.start |= bit32(k);
  }
  *out = t;
  return 0;
}

extern "C" int bpreg_scan(const woxc_bpreg* t, uint32_t* state, const uint8_t* data, int n) {
  const bool anchored = t->flags & WOXC_BPREG_ANCHORED;
  uint32_t d = *state;
  for (int i = 0; i < n; i++) {
    // Anchored: a match may only begin at the first byte of the input, where
    // the state is 0 (any later 0 state has already been returned).
    const uint32_t enter = anchored && d != 0 ? 0 : t->start;
    const uint32_t dp = t->bytes[data[i]] & (enter | (t->rep & d) | (d << 1));
    const uint32_t x = t->block_end | dp;
    d = dp | (t->opt & (~x ^ (x - t->block_start)));
    if (d & t->accept) {
      *state = d;
      return i;
    }
    if (d == 0 && anchored) {
      *state = 0;
      return i;
    }
  }
  *state = d;
  return -1;
}
