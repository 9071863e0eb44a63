// Payload bodies: the children of `filter`/`payloadfilter` (state 3) and of
// `context`, `sub` and a type's `exec` (state 2). Control flow around the
// element text's instructions, variables, and the per-filter options.
#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

// Returns zero when tok does not name a register; CodeFor treats that as a syntax error.
int isreg(Compiler& c, const std::string& tok, int32_t* num);

namespace {

// Opcode 65 is a conditional jump whose target is patched into operand a. Opcode 66 jumps through
// a key that if_ends later maps to an instruction index, and opcode 64 jumps directly.
constexpr uint16_t kOpNop = 0, kOpIfThen = 65, kOpSymJump = 66, kOpJump = 64;
// Table iteration: the first entry, the next entry, and the end of the loop.
constexpr uint16_t kOpTableFirst = 119, kOpTableNext = 120, kOpTableEndFor = 121;
constexpr uint16_t kModeBReg = 0x400;

bool Is(const char* a, const char* b) { return strcmp(a, b) == 0; }

}  // namespace

// Code constructs are accepted only in code state or inside an open rule. In code state only var
// is allowed, and inside a rule anything else is an error. f.what tells the close handler what to
// undo.
void Compiler::PayloadElem(const char* name, Attrs atts, Frame& f) {
  // Constructs around code need an element that takes instructions.
  const bool code = state == ST_CODE || rule_open;
  if (code && Is(name, "if")) {
    CodeIf();
    f.what = Opened::CodeIf;
  } else if (code && Is(name, "then")) {
    CodeThen();
  } else if (code && (Is(name, "else") || Is(name, "elseif"))) {
    // The fifth character tells "elseif" apart from "else".
    CodeElse(name[4] == 'i');
  } else if (code && Is(name, "for")) {
    CodeFor(atts);
    f.what = Opened::CodeFor;
  } else if (code && (Is(name, "break") || Is(name, "continue"))) {
    CodeBreak(name[0] == 'c');
  } else if (state == ST_CODE) {
    if (Is(name, "var"))
      CodeVar(atts);
    else
      Err("unrecognised element %s", name);
  } else if (rule_open) {
    Error("unexpected element");
  } else if (Is(name, "var")) {
    FilterVar(atts);
  } else if (Is(name, "log_options")) {
    LogOptions(atts);
  } else if (Is(name, "urioptions")) {
    UriOptions(atts);
  } else if (Is(name, "filter_options")) {
    FilterOptions(atts);
  } else if (Is(name, "SystemSetting")) {
    SystemSetting(atts);
  } else if (IsRuleElement(name)) {
    RuleElem(name, atts);
    f.what = Opened::Rule;
  } else {
    Error("unexpected element");
  }
}

// ---- control flow around code ----

void Compiler::CodeIf() {
  // The key is a fresh label for the end of the if; CloseCodeIf maps it to an instruction index.
  Construct c{Cx::CodeIf, static_cast<int>(insns.size())};
  c.key = ++next_key;
  cx.push_back(c);
}

// then must directly follow an if, or an elseif, that is still waiting for it.
Construct* Compiler::IfForThen(Cx kind) {
  if (cx.empty() || cx.back().kind != kind) {
    Error("<then/> not directly inside <if>");
    return nullptr;
  }
  if (!cx.back().want_then) {
    Error("misplaced <then/> clause");
    return nullptr;
  }
  return &cx.back();
}

// else and elseif must come after a then, and a plain else may appear only once.
Construct* Compiler::IfForElse(Cx kind) {
  if (cx.empty() || cx.back().kind != kind) {
    Error("else/elsif not directly inside <if>");
    return nullptr;
  }
  if (cx.back().want_then) {
    Error("else without preceding <then> clause");
    return nullptr;
  }
  if (cx.back().has_else) {
    Error("extraneous else clause");
    return nullptr;
  }
  return &cx.back();
}

void Compiler::CodeThen() {
  Construct* cp = IfForThen(Cx::CodeIf);
  if (!cp) return;
  Construct& c = *cp;
  Emit(kOpNop, 0, 0, 0);
  // The conditional jump carries the if's key, and its index is kept so that its false target can
  // be patched later.
  c.second = Emit(kOpIfThen, 0, c.key, 0);
  c.want_then = false;
  c.saw_then = true;
}

void Compiler::CodeElse(bool elseif) {
  Construct* cp = IfForElse(Cx::CodeIf);
  if (!cp) return;
  Construct& c = *cp;
  Emit(kOpNop, 0, 0, 0);
  // The symbolic jump ends the previous branch at the if's end, and the pending conditional jump's
  // false target becomes the next instruction. For example, with the conditional jump at 13 and
  // this jump at 21, insns[13].a becomes 22.
  const int jump = Emit(kOpSymJump, 0, c.key, 0);
  if (c.second >= 0) insns[static_cast<size_t>(c.second)].a = jump + 1;
  c.second = -1;
  if (elseif)
    c.want_then = true;
  else
    c.has_else = true;
}

// An if closed without a then, or with an elseif still waiting for one, is reported and emits
// nothing.
void Compiler::CloseCodeIf() {
  if (cx.empty() || cx.back().kind != Cx::CodeIf) return;
  Construct c = std::move(cx.back());
  cx.pop_back();
  if (!c.saw_then || c.want_then) {
    Error("missing <then> clause");
    return;
  }
  // end is the index after the final nop. It becomes the target of a conditional jump left pending
  // (when there is no else) and of every branch's symbolic jump through the key.
  const int end = Emit(kOpNop, 0, 0, 0) + 1;
  if (c.second >= 0) insns[static_cast<size_t>(c.second)].a = end;
  if_ends[c.key] = end;
}

// map, i and v must each name a register exactly once. After the syntax error, all three become 0
// so that compilation can go on. key is the break target (the loop end), and key2 is the continue
// target (the next step).
void Compiler::CodeFor(Attrs atts) {
  int32_t regs[3] = {-1, -1, -1};
  bool ok = true;
  static const char* const kNames[3] = {"map", "i", "v"};
  for (int i = 0; atts[i]; i += 2) {
    int which = -1;
    for (int k = 0; k < 3; k++)
      if (Is(atts[i], kNames[k])) which = k;
    int32_t r = 0;
    if (which < 0 || regs[which] >= 0 || !isreg(*this, atts[i + 1], &r)) {
      ok = false;
      continue;
    }
    regs[which] = r;
  }
  if (!ok || regs[0] < 0 || regs[1] < 0 || regs[2] < 0) {
    Error("for syntax: <for map=\"tx\" i=\"tx\" v=\"tx\">");
    regs[0] = regs[1] = regs[2] = 0;
  }
  // The map register's low four bits go into the top nibble of the mode: register 3 gives 0x3000 |
  // 0x400 = 0x3400.
  const uint16_t map = static_cast<uint16_t>((regs[0] & 15) << 12);
  Construct c{Cx::CodeFor, Emit(kOpTableFirst, map | kModeBReg, regs[1], regs[2])};
  // The loop test. Its target is patched to the loop end when the for closes.
  c.second = Emit(kOpIfThen, 0, 0, 0);
  c.key = ++next_key;
  c.key2 = ++next_key;
  cx.push_back(c);
}

void Compiler::CodeBreak(bool cont) {
  // The search walks outward through enclosing ifs to the innermost for, and any other construct
  // in between is an error.
  for (size_t i = cx.size(); i-- > 0;) {
    const Construct& c = cx[i];
    if (c.kind == Cx::CodeFor) {
      Emit(kOpSymJump, 0, cont ? c.key2 : c.key, 0);
      return;
    }
    if (c.kind != Cx::CodeIf) {
      Error("misplaced <break/continue> clause");
      return;
    }
  }
  Error("<break/continue> not inside <for>");
}

void Compiler::CloseCodeFor() {
  if (cx.empty() || cx.back().kind != Cx::CodeFor) {
    Error("misplace end of <for> construct");
    return;
  }
  const Construct c = std::move(cx.back());
  cx.pop_back();
  // The instruction is copied because the Emit calls below add to insns.
  const Instruction first = insns[static_cast<size_t>(c.first)];
  // The loop is laid out as first, test, body, next, and a jump back to the test. For example:
  // first 30, test 31, body 32-39, next 40, jump 41 to 31, end 42, with insns[31].a = 42.
  const int next = Emit(kOpTableNext, first.mode, first.a, first.b);
  Emit(kOpJump, 0, c.second, 0);
  // The end instruction keeps only the map nibble of the mode.
  const int end = Emit(kOpTableEndFor, static_cast<uint16_t>(first.mode & 0xF000), 0, 0);
  insns[static_cast<size_t>(c.second)].a = end;
  if_ends[c.key] = end;
  if_ends[c.key2] = next;
}

// ---- variables ----

void Compiler::FilterVar(Attrs atts) {
  const char* name = Attr(atts, "name");
  int scopes = 0;
  bool global = false;
  for (int i = 0; atts[i]; i += 2) {
    if (!Is(atts[i], "scope")) continue;
    const char* v = atts[i + 1];
    // Exactly one filter or local scope must be given, and repeats count, so scope given twice
    // fails.
    if (Is(v, "filter") || Is(v, "local")) scopes++;
    if (Is(v, "global")) global = true;
  }
  if (!name) {
    Error("missing <name> for var");
    return;
  }
  if (global) {
    Err("global variable '%s' must be defined in conType", name);
    return;
  }
  if (scopes != 1) {
    Err("scope=filter|local must be specified for variable '%s'", name);
    return;
  }
  // Filter variables are stored as "<filter>:<name>": a name with its own
  // ":" could be read as another filter's.
  if (strchr(name, ':')) {
    Err("filter scoped variable '%s' must not have prefix:name form", name);
    return;
  }
  const int ctype = filterdefs[static_cast<size_t>(cur_filter)].ctype;
  // In filter 2, "hits" is stored as "2:hits", a non-global variable of the filter's connection
  // type.
  NewVar(std::to_string(cur_filter) + ":" + name, false, ctype);
}

void Compiler::CodeVar(Attrs atts) {
  const char* name = Attr(atts, "name");
  const char* scope = Attr(atts, "scope");
  if (!name) {
    Error("missing <name> for var");
    return;
  }
  // A prefix must come before the colon: ":x" and "x" are both rejected.
  if (!strchr(name, ':') || name[0] == ':') {
    Err("variable name %s is not of form prefix:name", name);
    return;
  }
  if (!scope) {
    Err("scope=global must be specified for variable %s", name);
    return;
  }
  if (!Is(scope, "global")) {
    Err("variable name %s only global scope allowed in sub/context", name);
    return;
  }
  // A global named again in code refers to the one already declared.
  if (!gvars.count(name)) NewVar(name, true, 0);
}

// ---- filter options ----

void Compiler::LogOptions(Attrs atts) {
  // The band selects the flagblock index: global 0, sys 2, uri 5, or "#n" for n from 0 to 8. After
  // an invalid band, b stays 0, so the options still land in block 0.
  const char* band = Attr(atts, "band");
  int b = 0;
  if (!band) {
    Error("no log band specified");
  } else if (Is(band, "global")) {
    b = 0;
  } else if (Is(band, "sys")) {
    b = 2;
  } else if (Is(band, "uri")) {
    b = 5;
  } else if (band[0] == '#') {
    char* end;
    const long n = strtol(band + 1, &end, 10);
    if (end == band + 1 || *end || n < 0 || n > 8)
      Error("invalid log band");
    else
      b = static_cast<int>(n);
  } else {
    Error("invalid log band");
  }
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    // Only the low bit of each value counts.
    const uint32_t on = IntAttr(atts[i + 1]) & 1;
    if (Is(a, "band") || Is(a, "passive")) continue;
    uint32_t bit;
    if (Is(a, "drop"))
      bit = 1u << 31;
    else if (Is(a, "data"))
      bit = 1u << 30;
    else {
      Error("unrecognised log option");
      continue;
    }
    // drop uses bit 31 and data uses bit 30; each is set or cleared on its own.
    flagblock[b] = on ? flagblock[b] | bit : flagblock[b] & ~bit;
  }
}

namespace {

// The URI option block: the option word, the three forbidden-byte tables and
// the ten limits.
constexpr size_t kUriWord = 0, kUriRaw = 4, kUriPath = 36, kUriQuery = 68, kUriNumbers = 100;

struct UriBool {
  const char* name;
  int bit;
};
const UriBool kUriBools[] = {{"latin1_raw", 30}, {"ctrl_raw", 29}, {"latin1_uri", 28}, {"latin1_query", 27},
                             {"nocheck_traversal", 26}};
// Number k goes to offset 100 + 2k, so detect_traversal (k=8) is written at 116.
const char* const kUriNumberNames[] = {"max_pathdepth",      "max_pathlen",          "detect_invalidhex",
                                       "detect_illegalchar", "detect_doubledecode",  "detect_invalidutf8",
                                       "detect_disabledchar", "detect_pathdepth",    "detect_traversal",
                                       "detect_uripathlen"};

}  // namespace

void Compiler::UriOptions(Attrs atts) {
  uint32_t word;
  // The word is read once and written back after the loop. The byte tables are modified in place,
  // so repeated urioptions elements add to the same block.
  memcpy(&word, block122 + kUriWord, 4);
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    size_t table = 0;
    if (Is(a, "raw_disallowed")) table = kUriRaw;
    else if (Is(a, "uri_disallowed")) table = kUriPath;
    else if (Is(a, "query_disallowed")) table = kUriQuery;
    if (table) {
      uint8_t bytes[256];
      int count = sizeof bytes;
      const int len = static_cast<int>(strlen(v));
      const int left = v[0] == '|' ? hexpipe(v + 1, len - 1, bytes, &count) : -1;
      // The value must start with '|' and hexpipe must return 1, or the whole attribute is
      // ignored.
      if (left != 1) {
        Error("invalid hex char list");
        continue;
      }
      // Byte value v sets bit v%8 of table byte v/8, so 37 sets bit 5 of table[4]. Bits are only
      // added, never cleared.
      for (int k = 0; k < count; k++) block122[table + bytes[k] / 8] |= static_cast<uint8_t>(1u << (bytes[k] % 8));
      // Using the raw table also turns on bit 31 of the option word.
      if (table == kUriRaw) word |= 1u << 31;
      continue;
    }
    bool done = false;
    for (const UriBool& b : kUriBools)
      if (Is(a, b.name)) {
        // A repeated option keeps its last value.
        word = (IntAttr(v) & 1) ? word | 1u << b.bit : word & ~(1u << b.bit);
        done = true;
      }
    for (size_t k = 0; k < std::size(kUriNumberNames) && !done; k++)
      if (Is(a, kUriNumberNames[k])) {
        const uint16_t n = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
        memcpy(block122 + kUriNumbers + 2 * k, &n, 2);
        done = true;
      }
    if (!done) Error("unrecognised attribute");
  }
  memcpy(block122 + kUriWord, &word, 4);
}

void Compiler::FilterOptions(Attrs atts) {
  FilterDef& fd = filterdefs[static_cast<size_t>(cur_filter)];
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const bool on = IntAttr(atts[i + 1]) & 1;
    uint16_t bit;
    if (Is(a, "packet_reset")) {
      bit = 0x8000;
    } else if (Is(a, "message_reset")) {
      bit = 0x4000;
    } else if (Is(a, "debug_mode")) {
      bit = FD_DEBUG;
      // The compiler-wide debug_logging flag is only ever turned on here; a later off value clears
      // the filter's bit but leaves the flag on.
      if (on) debug_logging = true;
    } else {
      Error("unrecognised attribute");
      continue;
    }
    fd.flags = static_cast<uint16_t>(on ? fd.flags | bit : fd.flags & ~bit);
  }
}

}  // namespace woxc
