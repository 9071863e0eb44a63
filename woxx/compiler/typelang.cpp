// The payload type language: the elements inside a `type` of a connection
// type append 8-byte {kind, value} entries to the type-program vector; block
// constructs are closed by the end handler.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pinfo.h"
#include "woxc_bpreg.h"

namespace woxc {

// Declared here and used only by the dstring handler: returns nonzero when tok names a register
// and stores that register's number in *num.
int isreg(Compiler& c, const std::string& tok, int32_t* num);

namespace {

// One value per handler branch in TypeElem's switch; spelling aliases such as be/bigendian or
// int/int4 share a value.
enum class T {
  Exec, String, DString, Regex, Limit, ByteScan, Munch, Big, Little, Byte, Int2, Int4, Peek, Hex, Dec, Num,
  Blob, Try, Catch, While, Do, Break, Continue, If, Then, Else, ElseIf, Loop, Rep, Skip, Process, Scan, Choice,
  Case, Struct, TokBuf, TokClr, Tok, TokCmp, Plug, Dbg, True, False, Ret, OnError, Hash,
};

struct TypeRow {
  const char* name;
  T what;
  bool marked;         // only inside a type definition
  const char* attrs;   // accepted attribute names, space separated
  // Only some handlers read this: Hex and Dec use it as the number base, String treats 1 as forced
  // nocase, and Struct, OnError, True, False, Ret and Hash emit it as the kind. The other handlers
  // emit hard-coded kinds.
  uint32_t kind;       // the entry kind where it is fixed by the row
};

// Searched linearly by exact name in TypeElem. Every name appears once, so at most one row
// matches.
const TypeRow kTypeRows[] = {
    {"exec", T::Exec, false, "", 30},
    {"string", T::String, true, "pat nocase hold", 0},
    {"str", T::String, true, "pat nocase hold", 0},
    {"istr", T::String, true, "pat nocase hold", 1},
    {"dstring", T::DString, true, "reg nocase hold", 0},
    {"regex", T::Regex, true, "pat", 13},
    {"limit", T::Limit, true, "len", 40},
    {"bytescan", T::ByteScan, true, "byte pat", 14},
    {"munch", T::Munch, true, "pat", 15},
    {"be", T::Big, true, "", 0},
    {"bigendian", T::Big, true, "", 0},
    {"le", T::Little, true, "", 0},
    {"littleendian", T::Little, true, "", 0},
    {"byte", T::Byte, true, "min max", 0},
    {"int2", T::Int2, true, "min max", 0},
    {"int", T::Int4, true, "min max", 0},
    {"int4", T::Int4, true, "min max", 0},
    {"peek", T::Peek, false, "", 17},
    {"hex", T::Hex, false, "", 16},
    {"dec", T::Dec, false, "", 10},
    {"num", T::Num, false, "base", 0},
    {"blob", T::Blob, true, "len", 5},
    {"try", T::Try, false, "", 42},
    {"catch", T::Catch, false, "", 44},
    {"while", T::While, false, "", 0},
    {"do", T::Do, false, "", 38},
    {"break", T::Break, false, "", 35},
    {"continue", T::Continue, false, "", 36},
    {"if", T::If, false, "", 0},
    {"then", T::Then, false, "", 37},
    {"else", T::Else, false, "", 35},
    {"elseif", T::ElseIf, false, "", 35},
    {"loop", T::Loop, true, "", 31},
    {"rep", T::Rep, true, "", 32},
    {"skip", T::Skip, true, "levels", 27},
    {"process", T::Process, true, "tag break", 27},
    {"scan", T::Scan, true, "tag break", 27},
    {"choice", T::Choice, false, "", 20},
    {"case", T::Case, false, "val default", 22},
    {"struct", T::Struct, true, "name", 6},
    {"tokbuf", T::TokBuf, true, "", 46},
    {"tokclr", T::TokClr, true, "", 48},
    {"tok", T::Tok, true, "pat delim cont append", 16},
    {"tokcmp", T::TokCmp, true, "pat", 49},
    {"plug", T::Plug, true, "plug", 51},
    {"dbg", T::Dbg, true, "dbg", 52},
    {"t", T::True, true, "", 53},
    {"f", T::False, true, "", 54},
    {"ret", T::Ret, true, "", 55},
    {"onerror", T::OnError, true, "handler", 34},
    {"hashstart", T::Hash, false, "", 56},
    {"hashpause", T::Hash, false, "", 57},
    {"hashresume", T::Hash, false, "", 58},
    {"hashend", T::Hash, false, "", 59},
    {"hashclear", T::Hash, false, "", 60},
};

struct Plug {
  const char* name;
  uint16_t id;
  uint16_t flags;
};
// woxx_plugtab: the entry value is the id in the low and the flag word in
// the high 16 bits.
const Plug woxx_plugtab[] = {
    {"http:uri", 1, 0},
    {"http:response", 2, 0},
    {"http:header", 3, 0},
    {"http:value", 4, 0},
    {"http:post", 5, 0},
    {"http:get", 6, 0},
    {"http:method", 7, 0},
    {"http:connect", 8, 0},
    {"http:request_headers_end", 9, 0},
    {"http:socks", 10, 0},
    {"http:response_status_code", 11, 0},
    {"hash:judge", 12, 1},
    {"http:response_headers_end", 13, 0},
};

// Type-language tables the compiler builds from outside input: bounded so a
// document cannot make the blob unbounded.
constexpr int kMaxTypeTables = 65536;

// Matches attr only as a whole space-separated word of list. For list "pat nocase hold" and attr
// "case", strstr first finds the "case" inside "nocase". That hit is rejected because p[-1] is
// 'o', and the search resumes n bytes further on.
bool Accepts(const char* list, const char* attr) {
  const size_t n = strlen(attr);
  for (const char* p = list; (p = strstr(p, attr)) != nullptr; p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}


}  // namespace

// Each entry is two words, kind then value, so the returned index counts pairs. If typeprog held 6
// words before the call, it holds 8 after and the call returns 3. Callers keep these indexes to
// patch values later through TPValue.
int Compiler::TP(uint32_t kind, uint32_t value) {
  typeprog.push_back(kind);
  typeprog.push_back(value);
  return static_cast<int>(typeprog.size() / 2) - 1;
}

// Instructions assembled from text between type elements form one code block
// that the type program enters through a kind-30 entry.
void Compiler::FlushTypeCode() {
  // code_mark is the first instruction not yet wrapped in an entry. If nothing was assembled since
  // the last flush, no entry is written.
  if (static_cast<int>(insns.size()) <= code_mark) return;
  TP(30, static_cast<uint32_t>(code_mark));
  // Two op-1 instructions close the block before the mark moves past them.
  Emit(1, 0, 0, 0);
  Emit(1, 0, 0, 0);
  code_mark = static_cast<int>(insns.size());
}

// break and continue of a while: (39, open try/limit/token-buffer blocks
// inside the loop) when there are any, then the jump.
int Compiler::TypeBreak(const char* name) {
  // Counts the try, limit and token-buffer blocks between the statement and its loop. For while {
  // try { limit { break } } } the count is 2, so a (39, 2) entry comes first.
  int inner = 0;
  // Walks the open constructs from innermost outwards and stops at the nearest while.
  for (size_t i = cx.size(); i-- > 0;) {
    const Construct& c = cx[i];
    switch (c.kind) {
      case Cx::While:
        // second stays negative until the while's <do/> is seen, so a break in the condition part
        // is refused.
        if (c.second < 0) {
          Error("break/continue not within loop");
          return -1;
        }
        if (inner) TP(39, static_cast<uint32_t>(inner));
        // second+1 is the entry just after the do entry. Continue adds a 36 entry aimed at the
        // loop's first entry.
        TP(35, static_cast<uint32_t>(c.second + 1));
        if (strcmp(name, "continue") == 0) TP(36, static_cast<uint32_t>(c.first));
        return 0;
      case Cx::Try:
      case Cx::Limit:
      case Cx::TokBuf:
        inner++;
        break;
      case Cx::If:
      case Cx::Catch:
        break;
      default:
        Error("internal error break/continue inside unexpected scope");
        return -1;
    }
  }
  Error("break/continue not within loop");
  return -1;
}

void Compiler::TypeElem(const char* name, Attrs atts, Frame& f) {
  // Instructions assembled before this element become their own code entry first, so they keep
  // their place in the program.
  FlushTypeCode();
  const TypeRow* row = nullptr;
  for (const TypeRow& r : kTypeRows)
    if (strcmp(r.name, name) == 0) row = &r;
  // Names that are not built-in elements may name a known struct type. That emits the same kind-6
  // reference as <struct name=...>.
  if (!row) {
    auto it = lextypes.find(name);
    if (it == lextypes.end())
      Error("unrecognised element");
    else
      TP(6, static_cast<uint32_t>(it->second));
    return;
  }
  for (int i = 0; atts[i]; i += 2)
    if (!Accepts(row->attrs, atts[i])) Error("unrecognised attribute");
  // Rows marked in the table are refused outside a type definition; unmarked ones are accepted
  // anywhere.
  if (row->marked && !in_typedef) {
    Error("not in type def");
    return;
  }
  const char* pat = Attr(atts, "pat");
  const char* vmin = Attr(atts, "min");
  const char* vmax = Attr(atts, "max");
  // Emits a min entry (24) and a max entry (25) only for the attributes given. With both present
  // and min above max, an error is reported and both entries are still written.
  auto bounds = [&]() {
    const uint32_t lo = vmin ? WordAttr(vmin) : 0, hi = vmax ? WordAttr(vmax) : 0;
    if (vmin && vmax && lo > hi) Error("int constraint error min > max");
    if (vmin) TP(24, lo);
    if (vmax) TP(25, hi);
  };
  auto table_room = [&](int n) {
    // Table counts must stay below 65536, so the index fits in any table entry.
    if (n < kMaxTypeTables) return true;
    Error("too many type tables");
    return false;
  };
  switch (row->what) {
    case T::Exec:
      // f.aux keeps the exec entry's index; its value is the first instruction of the block.
      // CloseExec reads it back and may drop or rewrite the entry.
      f.aux = TP(30, static_cast<uint32_t>(insns.size()));
      f.what = Opened::Exec;
      state = ST_CODE;
      break;
    case T::String: {
      if (!pat) {
        Error("missing pat attribute");
        break;
      }
      if (!table_room(ntl1036)) break;
      const char* nc = Attr(atts, "nocase");
      const char* hold = Attr(atts, "hold");
      // istr (row kind 1) is always case-insensitive; str and string are only when nocase is true.
      const bool nocase = row->kind == 1 || (nc && boolattr(nc));
      const int off = AddProcStr(pat);
      if (off < 0) break;
      // The pooled string is one length byte followed by its bytes. Lowercasing happens in place
      // before hp_prep, so the table is built from the folded bytes.
      uint8_t* bytes = fpool.data + off + 1;
      const int len = fpool.data[off];
      if (nocase)
        for (int i = 0; i < len; i++) bytes[i] = trlower[bytes[i]];
      woxc_hptab t{};
      hp_prep(bytes, len, &t, nocase);
      t.pool_offset = static_cast<uint32_t>(off);
      t.nocase = nocase ? 1 : 0;
      tl1036.append(reinterpret_cast<const char*>(&t), sizeof t);
      // The value is the new table's index; hold picks kind 8 instead of 7.
      TP(hold && boolattr(hold) ? 8 : 7, static_cast<uint32_t>(ntl1036++));
      break;
    }
    case T::DString: {
      const char* reg = Attr(atts, "reg");
      if (!reg) {
        Error("missing <reg> for dstring");
        break;
      }
      int32_t r = 0;
      if (!isreg(*this, reg, &r)) Err("invalid register %s", reg);
      const char* nc = Attr(atts, "nocase");
      const char* hold = Attr(atts, "hold");
      // The register number is the value, and nocase selects kind 11 over 10.
      TP(nc && boolattr(nc) ? 11 : 10, static_cast<uint32_t>(r));
      // No table is built here, so all ones stands in the place of a table index.
      TP(hold && boolattr(hold) ? 8 : 7, 0xFFFFFFFFu);
      // The search entry's uses start at one: a fresh entry counted once.
      TP(12, 1);
      break;
    }
    case T::Regex: {
      if (!pat) {
        Error("missing <name> for type");
        break;
      }
      if (!table_room(ntl1052)) break;
      woxc_bpreg t{};
      // The compiled form is copied whole into tl1052; the entry holds its index.
      if (bpreg_compile(pat, -1, &t) != 0) {
        Error("error in regexp");
        break;
      }
      tl1052.append(reinterpret_cast<const char*>(&t), sizeof t);
      TP(13, static_cast<uint32_t>(ntl1052++));
      break;
    }
    case T::Limit: {
      const char* len = Attr(atts, "len");
      if (!len) {
        Error("limit missing required len attribute");
        break;
      }
      // The limit construct remembers its 40 entry so CloseTypeBlock can close it with a 41 entry
      // or mark it empty.
      cx.push_back({Cx::Limit, TP(40, WordAttr(len))});
      f.what = Opened::TypeBlock;
      break;
    }
    case T::ByteScan: {
      const char* b = Attr(atts, "byte");
      long v = -1;
      if (b)
        v = static_cast<long>(strtoul(b, nullptr, 0));
      else if (pat)
        v = static_cast<unsigned char>(pat[0]);
      if (v < 0 || v > 255) {
        Error("byte scan out of range");
        break;
      }
      TP(14, static_cast<uint32_t>(v));
      break;
    }
    case T::Munch: {
      if (!pat) {
        Error("missing munch set");
        break;
      }
      if (!table_room(ntl256)) break;
      uint8_t cls[256] = {};
      // A leading ^ inverts the set. For "^ab", all 256 bytes start allowed and only 'a' and 'b'
      // are cleared; "^" alone allows every byte.
      const bool invert = pat[0] == '^';
      if (invert) memset(cls, 1, sizeof cls);
      for (const char* p = pat + (invert ? 1 : 0); *p; p++) cls[static_cast<unsigned char>(*p)] = invert ? 0 : 1;
      tl256.append(reinterpret_cast<const char*>(cls), sizeof cls);
      TP(15, static_cast<uint32_t>(ntl256++));
      break;
    }
    case T::Big:
      // The chosen order persists for later int2 and int elements. The value is also the int2
      // kind, and int uses one more.
      byte_order = 3;
      break;
    case T::Little:
      byte_order = 1;
      break;
    case T::Byte:
      TP(0, 1);
      bounds();
      break;
    case T::Int2:
    case T::Int4:
      // Big order gives kinds 3 (int2) and 4 (int); little order gives 1 and 2. Zero means no be
      // or le has been seen yet.
      if (byte_order == 0) {
        Error("no preceeding default endian in type");
        break;
      }
      TP(static_cast<uint32_t>(byte_order + (row->what == T::Int4 ? 1 : 0)), 0);
      bounds();
      break;
    case T::Peek:
      TP(17, 1);
      break;
    case T::Hex:
    case T::Dec:
      TP(50, 0);
      TP(18, row->kind);
      break;
    case T::Num: {
      const char* b = Attr(atts, "base");
      const uint32_t base = b ? WordAttr(b) : 10;
      // Bases above 16 are refused; an absent base means decimal.
      if (base > 16) {
        Error("unsupported base");
        break;
      }
      TP(50, 0);
      TP(18, base);
      break;
    }
    case T::Blob: {
      const char* len = Attr(atts, "len");
      TP(5, len ? WordAttr(len) : 0);
      break;
    }
    case T::Try:
      // The 42 entry's value is filled in later with the index of the try's 44 entry.
      cx.push_back({Cx::Try, TP(42, 0)});
      f.what = Opened::TypeBlock;
      break;
    case T::Catch: {
      // Only the innermost construct may be the try, and its kind becomes Catch below, so a second
      // catch is refused.
      if (cx.empty() || cx.back().kind != Cx::Try) {
        Error("catch must be at top level inside try block");
        break;
      }
      Construct& c = cx.back();
      // For a try at entry 10 with body entries 11 and 12, the jump lands at 13 and the 44 entry
      // at 14. Entry 10's value becomes 14, and entry 13 is patched to the try's end when the
      // block closes.
      c.second = TP(35, static_cast<uint32_t>(c.first));
      const int at = TP(44, static_cast<uint32_t>(c.first));
      TPValue(c.first) = static_cast<uint32_t>(at);
      c.kind = Cx::Catch;
      break;
    }
    case T::While:
      // No entry is written; first is the index of the condition's first entry, where continue and
      // the loop's back jump return.
      cx.push_back({Cx::While, static_cast<int>(typeprog.size() / 2)});
      f.what = Opened::TypeBlock;
      break;
    case T::Do:
      if (cx.empty() || cx.back().kind != Cx::While) {
        Error("do must be inside while loop");
        break;
      }
      // The 38 entry's value is patched at close to the entry after the loop's back jump.
      cx.back().second = TP(38, 0);
      break;
    case T::Break:
    case T::Continue:
      TypeBreak(name);
      break;
    case T::If:
      cx.push_back({Cx::If, static_cast<int>(typeprog.size() / 2)});
      f.what = Opened::TypeBlock;
      break;
    case T::Then: {
      Construct* cp = IfForThen(Cx::If);
      if (!cp) break;
      Construct& c = *cp;
      // The 37 entry's index is kept so a later else/elseif or the close can patch where a failing
      // condition goes.
      c.second = TP(37, static_cast<uint32_t>(c.first));
      c.want_then = false;
      c.saw_then = true;
      break;
    }
    case T::Else:
    case T::ElseIf: {
      Construct* cp = IfForElse(Cx::If);
      if (!cp) break;
      Construct& c = *cp;
      // The jump's value is provisional; CloseTypeBlock points every recorded jump at the entry
      // after the if.
      const int jump = TP(35, static_cast<uint32_t>(c.first));
      c.jumps.push_back(jump);
      // A failing condition lands just past this jump, which is the start of the else or elseif
      // part.
      if (c.second >= 0) TPValue(c.second) = static_cast<uint32_t>(jump + 1);
      // After else, no then is pending. Elseif sets want_then so the close reports a missing then.
      c.second = -1;
      if (row->what == T::Else)
        c.has_else = true;
      else
        c.want_then = true;
      break;
    }
    case T::Loop:
      if (loop_start != 0) {
        Error("nested loop not allowed");
        break;
      }
      // Storing index+1 lets 0 mean "no open loop" even when the loop entry is entry 0. Rep jumps
      // to the entry after the 31 entry.
      loop_start = TP(31, 0) + 1;
      break;
    case T::Rep:
      if (loop_start == 0) {
        Error("no loop start defined for rep");
        break;
      }
      TP(32, static_cast<uint32_t>(loop_start));
      loop_start = 0;
      break;
    case T::Skip: {
      const char* lv = Attr(atts, "levels");
      const uint32_t levels = lv ? WordAttr(lv) : 0;
      TP(27, levels);
      TP(28, levels);
      break;
    }
    case T::Process:
    case T::Scan: {
      const char* brk = Attr(atts, "break");
      TP(brk && boolattr(brk) ? 26 : 27, 0);
      if (row->what == T::Scan) {
        const char* tag = Attr(atts, "tag");
        int t = 0;
        if (tag) {
          char* end;
          const long n = strtol(tag, &end, 10);
          // A tag written wholly in decimal is taken as a number, which must be 0 to 15; "3" gives
          // 3. Anything else, such as "x3", is looked up by name through GetTag. An out-of-range
          // number leaves the tag at 0.
          if (end != tag && *end == '\0') {
            if (n < 0 || n >= 16)
              Error("tag out of range");
            else
              t = static_cast<int>(n);
          } else {
            t = GetTag(tag);
          }
        }
        TP(29, static_cast<uint32_t>(t));
      }
      break;
    }
    case T::Choice:
      if (in_choice) {
        Error("choices can not be nested");
        break;
      }
      // choice_cases collects each case's closing jump; CloseTypeChoice patches them all.
      TP(20, 0);
      in_choice = true;
      choice_cases.clear();
      f.what = Opened::TypeChoice;
      break;
    case T::Case: {
      if (!in_choice) {
        Error("case can only be used inside a choice");
        break;
      }
      const char* val = Attr(atts, "val");
      // default takes precedence over val, and a case with neither gets value 0.
      if (Attr(atts, "default"))
        TP(23, 0);
      else
        TP(22, val ? WordAttr(val) : 0);
      f.what = Opened::TypeCase;
      break;
    }
    case T::Struct:
    case T::OnError: {
      const bool onerr = row->what == T::OnError;
      const char* n = Attr(atts, onerr ? "handler" : "name");
      if (!n) {
        Error(onerr ? "missing handler= for <onerror>" : "missing <name> for type");
        break;
      }
      auto it = lextypes.find(n);
      if (it == lextypes.end()) {
        Error(onerr ? "handler struct name not found" : "struct name not found");
        break;
      }
      // The row kind is 6 for struct and 34 for onerror; the value is the looked-up type number.
      TP(row->kind, static_cast<uint32_t>(it->second));
      break;
    }
    case T::TokBuf:
      cx.push_back({Cx::TokBuf, TP(46, 0)});
      f.what = Opened::TypeBlock;
      break;
    case T::TokClr:
      TP(48, 0);
      break;
    case T::Tok: {
      // pat wins over delim when both are given.
      const char* set = pat ? pat : Attr(atts, "delim");
      if (!set) {
        Error("missing delim set");
        break;
      }
      const char* cont = Attr(atts, "cont");
      const char* app = Attr(atts, "append");
      // Unless cont or append is true, a 48 entry (the tokclr kind) comes before the token entry.
      if (!(cont && boolattr(cont)) && !(app && boolattr(app))) TP(48, 0);
      TP(16, addstr_nt(&fpool, set));
      break;
    }
    case T::TokCmp:
      if (!pat) {
        Error("missing tokcmp pat");
        break;
      }
      TP(49, addstr_nt(&fpool, pat));
      break;
    case T::Plug: {
      const char* p = Attr(atts, "plug");
      if (!p) {
        Error("missing plugin name");
        break;
      }
      const Plug* found = nullptr;
      for (const Plug& pl : woxx_plugtab)
        if (strcmp(pl.name, p) == 0) found = &pl;
      // An unknown plugin only produces a note, and no entry is written.
      if (!found) {
        Note("plug name '%s' not known", p);
        break;
      }
      // The id is the low half and the flags the high half. For hash:judge that is 12 | 1<<16 =
      // 65548.
      TP(51, static_cast<uint32_t>(found->id) | static_cast<uint32_t>(found->flags) << 16);
      break;
    }
    case T::Dbg: {
      const char* d = Attr(atts, "dbg");
      if (!d) {
        Error("missing dbg name");
        break;
      }
      TP(52, addstr_nt(&fpool, d));
      break;
    }
    case T::True:
    case T::False:
    case T::Ret:
    case T::Hash:
      TP(row->kind, 0);
      break;
  }
}

void Compiler::CloseTypeBlock() {
  FlushTypeCode();
  // An empty construct stack means the closing tag belongs to an element that opened no block.
  if (cx.empty()) return;
  Construct c = std::move(cx.back());
  cx.pop_back();
  // next is the index the following entry will get, taken before any closing entry is written.
  const int next = static_cast<int>(typeprog.size() / 2);
  switch (c.kind) {
    case Cx::Limit:
      // A limit with nothing inside is kept, marked empty by bit 31.
      if (next == c.first + 1)
        TPValue(c.first) |= 0x80000000u;
      else
        TP(41, static_cast<uint32_t>(c.first));
      break;
    case Cx::TokBuf:
      TP(47, static_cast<uint32_t>(c.first));
      break;
    case Cx::While:
      if (c.second < 0) {
        Error("error in while loop, possible missing <do/> clause?");
        break;
      }
      TP(36, static_cast<uint32_t>(c.first));
      // next+1 skips the 36 entry just written, so the do entry's value points past the loop. With
      // do at 8 and next 12, the 36 sits at 12 and entry 8 gets 13.
      TPValue(c.second) = static_cast<uint32_t>(next + 1);
      break;
    case Cx::Try:
    case Cx::Catch: {
      // The construct's first entry must still be the 42 written by the try handler.
      if (typeprog[2 * static_cast<size_t>(c.first)] != 42) {
        Error("internal error parsing try block");
        break;
      }
      if (c.kind == Cx::Try) {
        // A try without a catch gets an empty catch here, so every try has a 44 entry before its
        // 45 end.
        c.second = TP(35, 0);
        TPValue(c.first) = static_cast<uint32_t>(TP(44, static_cast<uint32_t>(c.first)));
      }
      const int end = TP(45, static_cast<uint32_t>(c.first));
      // The jump over the catch part lands on the try's end.
      TPValue(c.second) = static_cast<uint32_t>(end);
      break;
    }
    case Cx::If:
      // An if with no then, or an elseif whose then never came, is refused.
      if (!c.saw_then || c.want_then) {
        Error("missing <then> clause");
        break;
      }
      // When the last then had no else after it, its failing condition jumps straight out of the
      // if.
      if (c.second >= 0) TPValue(c.second) = static_cast<uint32_t>(next);
      // Every else jump leaves the if, not only the last one.
      for (int j : c.jumps) TPValue(j) = static_cast<uint32_t>(next);
      break;
    default:
      break;
  }
}

void Compiler::CloseTypeCase() {
  FlushTypeCode();
  // The case's closing 33 entry is recorded and patched when the choice closes.
  choice_cases.push_back(TP(33, 0));
}

void Compiler::CloseTypeChoice() {
  FlushTypeCode();
  // end+1 is the entry after the 21 end entry.
  const int end = TP(21, 0);
  // Each case ends with a jump past the choice.
  for (int e : choice_cases) TPValue(e) = static_cast<uint32_t>(end + 1);
  choice_cases.clear();
  in_choice = false;
}

void Compiler::CloseExec(const Frame& f) {
  // The exec entry's value is the index of the block's first instruction.
  const uint32_t first = TPValue(f.aux);
  if (insns.size() == first) {
    Note("%s", "empty exec block");
    // An empty block drops its exec entry by cutting the program back to it; this relies on no
    // entry having been written after it.
    typeprog.resize(2 * static_cast<size_t>(f.aux));
  } else {
    bool modifies = false;
    for (size_t i = first; i < insns.size(); i++)
      if (insns[i].op == 70 || insns[i].op == 71) modifies = true;
    Emit(1, 0, 0, 0);
    Emit(1, 0, 0, 0);
    // When a block uses op 70 or 71 and its exec entry is still the last entry, the entry is
    // replaced by a (27, 0) entry followed by the same exec entry.
    if (modifies && static_cast<int>(typeprog.size() / 2) == f.aux + 1) {
      typeprog.resize(2 * static_cast<size_t>(f.aux));
      TP(27, 0);
      TP(30, first);
    }
  }
  // Moving the mark past the exec's instructions keeps the next flush from wrapping them again as
  // a second code block.
  code_mark = static_cast<int>(insns.size());
}

void Compiler::CloseTypeDef() {
  FlushTypeCode();
  // The definition ends with the same kind that <ret/> emits.
  TP(55, 0);
  in_typedef = false;
  // A choice or loop left open does not carry into the next definition.
  in_choice = false;
  loop_start = 0;
}

}  // namespace woxc
