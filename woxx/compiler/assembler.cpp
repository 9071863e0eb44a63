// The filter program assembler: element text, one command per line or per
// ";", into 12-byte instructions of the one instruction vector; outside
// instruction-bearing elements only comments and tag pragmas.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opcodes.h"
#include "pinfo.h"

namespace woxc {

namespace {

// Operand kind bits. A parse-table row's kinds[i] is a mask of these, tested with &.
enum : int { OK_NUM = 1, OK_STR = 2, OK_REG = 4, OK_TREG = 8 };
// Mode layout: bits 12-15 hold the destination register, and these two bits mark a and b as
// register numbers rather than immediates.
constexpr uint16_t M_A_REG = 0x800, M_B_REG = 0x400;
constexpr int kMaxOperands = 16;

// value is a number, a string-pool offset for quoted text, or a register number. text keeps the
// raw token for names.
struct Operand {
  int kind = OK_NUM;
  int32_t value = 0;
  std::string text;
};

bool IsReg(const Operand& o) { return o.kind == OK_REG || o.kind == OK_TREG; }

// An index in this list is the module number placed in mode bits 12-15. The search starts at 1, so
// "top" is never matched by name.
const char* const kModNames[] = {"top", "scan", "lex", "base64", "uri", "zed"};

}  // namespace

// Register test: the letter and one digit, then the end of the token.
// Returns the kind (OK_REG, OK_TREG) or 0, and the number.
int isreg(Compiler& c, const std::string& tok, int32_t* num) {
  // Examples: "r3" gives OK_REG 3, "c2" gives OK_REG 10 and "t5" gives OK_TREG 5. "r9" is an error
  // and becomes register 0. "r12" is an error and returns 0, leaving the token to be read as a
  // number, while "rx" is quietly not a register.
  if (tok.size() < 2) return 0;
  const char l = tok[0];
  if ((l != 'r' && l != 'b' && l != 'c' && l != 't') || !isdigit(static_cast<unsigned char>(tok[1]))) return 0;
  if (tok.size() > 2) {
    c.Err("invalid register %s", tok.c_str());
    return 0;
  }
  int n = tok[1] - '0';
  if (n > 7) {
    c.Error("invalid register");
    n = 0;
  }
  *num = l == 'c' ? n + 8 : n;
  return l == 't' ? OK_TREG : OK_REG;
}

namespace {

// A token read as a number, whole: one past 32 bits is an error (with the
// rule's line), never what is left of it. A token that does not begin like a
// number (a name) reads as 0.
int32_t NumberOperand(Compiler& c, const std::string& tok) {
  char* end = nullptr;
  // strtoul only tests whether the token starts like a number; the value itself comes from
  // IntAttr.
  strtoul(tok.c_str(), &end, 0);
  if (end == tok.c_str()) return 0;
  return static_cast<int32_t>(c.IntAttr(tok.c_str()));
}

// An operand's number: read when its token was, else its text read now.
int32_t NumberOf(Compiler& c, const Operand& o) { return o.kind == OK_NUM ? o.value : NumberOperand(c, o.text); }

}  // namespace

// Returns the new instruction's index.
int Compiler::Emit(uint16_t op, uint16_t mode, int32_t a, int32_t b) {
  insns.push_back({op, mode, a, b});
  return static_cast<int>(insns.size()) - 1;
}

// "#n" takes n in 0-15, so "#", "#16" and "#3x" are errors giving 0. Names are matched
// case-insensitively against tags 1-15 only, and an unknown name is an error giving 0.
int Compiler::GetTag(const char* text) {
  if (text[0] == '#') {
    char* end;
    const long n = strtol(text + 1, &end, 10);
    if (end == text + 1 || *end || n < 0 || n >= 16) {
      Error("tag out of range");
      return 0;
    }
    return static_cast<int>(n);
  }
  for (int i = 1; i < 16; i++)
    if (tag_names[i][0] && strcasecmp(tag_names[i], text) == 0) return i;
  Error("invalid tag name");
  return 0;
}

// Decodes escapes and hexpipes into at most 255 bytes, then appends a length byte and those bytes
// to fpool. Returns the offset of the length byte, or -1 with nothing added.
int Compiler::AddProcStr(const char* text) {
  uint8_t out[256];
  int n = 0;
  const int len = static_cast<int>(strlen(text));
  for (int i = 0; i < len;) {
    const char ch = text[i];
    uint8_t bytes[256];
    int got = 0;
    if (ch == '\\') {
      if (i + 1 >= len) {
        Error("missing escape char");
        return -1;
      }
      const char e = text[i + 1];
      i += 2;
      if (e == '"' || e == '\\' || e == '|') {
        bytes[got++] = static_cast<uint8_t>(e);
      } else if (e == 'n') {
        bytes[got++] = '\n';
      } else if (e == 'r') {
        bytes[got++] = '\r';
      } else if (e == 'x') {
        if (i + 2 > len) {
          Error("missing hex byte");
          return -1;
        }
        const char hex[3] = {text[i], text[i + 1], 0};
        char* end;
        const unsigned long v = strtoul(hex, &end, 16);
        // The isxdigit test rejects what strtoul would accept, such as "\x-1", where strtoul
        // consumes "-1" whole.
        if (*end || !isxdigit(static_cast<unsigned char>(hex[0]))) {
          Error("invalid hex byte");
          return -1;
        }
        bytes[got++] = static_cast<uint8_t>(v);
        i += 2;
      } else {
        Error("unrecognised escape char");
        return -1;
      }
    } else if (ch == '|') {
      int count = static_cast<int>(sizeof bytes);
      const int left = hexpipe(text + i + 1, len - i - 1, bytes, &count);
      // A negative count is a parse error and zero means no closing pipe. Otherwise scanning
      // resumes at len - left + 1.
      if (left < 0) {
        Error("parse error in hexpipe");
        return -1;
      }
      if (left == 0) {
        Error("unterminated hexpipe");
        return -1;
      }
      got = count;
      i = len - left + 1;
    } else {
      bytes[got++] = static_cast<uint8_t>(ch);
      i++;
    }
    // The total must fit the single length byte stored in front of the string.
    if (n + got > 255) {
      Error("edit string too long");
      return -1;
    }
    memcpy(out + n, bytes, static_cast<size_t>(got));
    n += got;
  }
  const uint8_t lb = static_cast<uint8_t>(n);
  const uint32_t at = addstrn(&fpool, &lb, 1);
  addstrn(&fpool, out, static_cast<size_t>(n));
  return static_cast<int>(at);
}

void Compiler::ExamineOutsideText(const std::string& text) {
  const size_t at = text.find("#pragma");
  if (at != std::string::npos) {
    const char* p = text.c_str() + at;
    int num;
    char name[33] = {};
    // Well-formed forms are tried before the looser forms that report syntax errors, so the order
    // of these tests matters.
    if (sscanf(p, "#pragma declare_tag(%d, \"%32[^)\"]\")", &num, name) == 2) {
      if (num < 0 || num > 15) {
        Error("invalid tag value");
        // After the error the name still lands, in tag 1. Redeclaring a tag with the same name is
        // accepted.
        num = 1;
      }
      if (tag_names[num][0] && strcmp(tag_names[num], name) != 0)
        Error("tag name already defined");
      else
        snprintf(tag_names[num], sizeof tag_names[num], "%s", name);
    } else if (sscanf(p, " #pragma declare_tag%32s", name) == 1) {
      Error("syntax error in declare_tag pragma");
    } else if (sscanf(p, "#pragma use_tag(\"%32[^)]\")", name) == 1) {
      std::string n = name;
      if (!n.empty() && n.back() == '"') n.pop_back();
      cur_tag = n.empty() ? 0 : GetTag(n.c_str());
    } else if (sscanf(p, "#pragma use_tag(%32[^)]", name) == 1 && name[0] == '"') {
      cur_tag = 0;  // use_tag("") names no tag
    } else if (sscanf(p, "#pragma use_tag%32s", name) == 1) {
      Error("syntax error in use_tag pragma");
    } else if (sscanf(p, "#pragma tag(%d)", &num) == 1) {
      if (num < 0 || num > 15)
        Error("tag out of range");
      else
        cur_tag = num;
    } else if (sscanf(p, "#pragma tag%32s", name) == 1) {
      Error("syntax error in tag pragma");
    } else {
      std::string line = text.substr(at);
      line = line.substr(0, line.find('\n'));
      if (woxc_stdout) fprintf(stderr, "note: unrecognised pragma %s\n", line.c_str());
    }
    return;
  }
  for (char ch : text) {
    if (isspace(static_cast<unsigned char>(ch))) continue;
    if (ch != '#') Note("%s", "spurious non comment text between elements");
    return;
  }
}

// Splits text into commands at newlines and at ';' or '#' outside quotes; '#' skips to the line's
// end. Inside quotes a backslash carries the next character, so \" does not close the string. A
// newline ends the command even inside quotes. Example: "mov r1 2; add r1 r2 # x" makes two
// commands.
void Compiler::Assemble(const std::string& text) {
  std::string cmd;
  bool quoted = false, comment = false;
  auto flush = [&]() {
    if (quoted) Note("missing end quote on cmd %s", cmd.c_str());
    // Leading blanks are trimmed, and a blank command emits nothing.
    size_t b = cmd.find_first_not_of(" \t\r");
    if (b != std::string::npos) AssembleCommand(cmd.substr(b));
    cmd.clear();
    quoted = comment = false;
  };
  for (size_t i = 0; i < text.size() && !aborted; i++) {
    const char ch = text[i];
    if (ch == '\n') {
      flush();
      continue;
    }
    if (comment) continue;
    if (quoted) {
      cmd += ch;
      if (ch == '\\' && i + 1 < text.size() && text[i + 1] != '\n') cmd += text[++i];
      else if (ch == '"') quoted = false;
      continue;
    }
    if (ch == ';') {
      flush();
    } else if (ch == '#') {
      comment = true;
    } else {
      if (ch == '"') quoted = true;
      cmd += ch;
    }
  }
  flush();
}

void Compiler::AssembleCommand(const std::string& line) {
  // Tokens: the mnemonic, then operands separated by white space.
  std::vector<std::string> toks;
  std::vector<bool> was_quoted;
  // Quoted tokens lose their quotes but keep each backslash with its following character, leaving
  // escapes for AddProcStr. A missing end quote runs the token to the end of the line.
  for (size_t i = 0; i < line.size();) {
    if (isspace(static_cast<unsigned char>(line[i]))) {
      i++;
      continue;
    }
    std::string t;
    bool q = false;
    if (line[i] == '"') {
      q = true;
      i++;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) t += line[i++];
        t += line[i++];
      }
      i++;
    } else {
      while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) t += line[i++];
    }
    toks.push_back(t);
    was_quoted.push_back(q);
  }
  if (toks.empty()) return;
  std::string mn = toks[0];
  bool negated = false;
  // A leading '!' sets bit 0x80 of the final op.
  if (mn[0] == '!') {
    negated = true;
    mn.erase(0, 1);
  }
  if (toks.size() - 1 > kMaxOperands) {
    Error("cmd too long in one line");
    return;
  }
  std::vector<Operand> ops;
  for (size_t i = 1; i < toks.size(); i++) {
    Operand o;
    o.text = toks[i];
    // Quoted operands enter fpool at once, whatever the mnemonic.
    if (was_quoted[i]) {
      o.kind = OK_STR;
      o.value = static_cast<int32_t>(addstr_nt(&fpool, toks[i].c_str()));
    } else if (int k = isreg(*this, toks[i], &o.value)) {
      o.kind = k;
    } else {
      o.kind = OK_NUM;
      o.value = NumberOperand(*this, toks[i]);
    }
    ops.push_back(o);
  }
  // The index this instruction will take: the base for relative jumps.
  const int at = static_cast<int>(insns.size());

  // Table-driven mnemonics. Count, kind and destination errors are reported, but one instruction
  // is still pushed, keeping later indexes and jump targets in step.
  auto pm = parsemap.find(mn);
  if (pm != parsemap.end()) {
    const ParseRow& row = kParseTab[pm->second];
    if (static_cast<int>(ops.size()) != row.nargs) {
      Err("incorrect %d args for %s (requires %d)", static_cast<int>(ops.size()), mn.c_str(), row.nargs);
    } else {
      for (int i = 0; i < row.nargs; i++)
        if (!(ops[static_cast<size_t>(i)].kind & row.kinds[i])) Err("invalid arg %d type for %s", i, mn.c_str());
      if (!IsReg(ops[0])) Error("dst not reg");
    }
    Instruction in{static_cast<uint16_t>(row.op), 0, 0, 0};
    // Register numbers run 0-15, since c registers are 8-15.
    if (!ops.empty()) in.mode = static_cast<uint16_t>((ops[0].value & 15) << 12);
    if (ops.size() > 1) {
      in.a = ops[1].value;
      if (IsReg(ops[1])) in.mode |= M_A_REG;
    }
    if (ops.size() > 2) {
      in.b = ops[2].value;
      if (IsReg(ops[2])) in.mode |= M_B_REG;
    }
    insns.push_back(in);
    return;
  }

  // Generic operands: destination register (when the first operand is one)
  // and source.
  Instruction in{0, 0, 0, 0};
  // When operand 0 is a register it is the destination and sources start after it; otherwise
  // operand 0 is source a.
  size_t src = 0;
  if (!ops.empty() && IsReg(ops[0])) {
    in.mode = static_cast<uint16_t>((ops[0].value & 15) << 12);
    src = 1;
  }
  // A default Operand, the number 0, stands in for any operand not given.
  const Operand none;
  const Operand& s = src < ops.size() ? ops[src] : none;
  const Operand& s2 = src + 1 < ops.size() ? ops[src + 1] : none;
  in.a = s.value;
  if (IsReg(s)) in.mode |= M_A_REG;
  if (src + 1 < ops.size()) {
    in.b = s2.value;
    if (IsReg(s2)) in.mode |= M_B_REG;
  }
  auto opnd = [&ops, &none](size_t i) -> const Operand& { return i < ops.size() ? ops[i] : none; };

  const Mnemonic* m = FindMnemonic(mn.c_str());
  bool ok = m != nullptr;
  // A no_sub mnemonic inside a sub is reported as unrecognised.
  if (m && m->no_sub && in_sub) ok = false;
  if (!ok) {
    Error("unrecognised instruction");
    insns.push_back(in);
    return;
  }
  in.op = static_cast<uint16_t>(m->op);
  switch (m->form) {
    case F_GENERIC:
      break;
    case F_STATE:
      in.mode = 0;
      in.a = s.value;
      break;
    // Sizes 2 and 4 pick op 24/26, or 25/27 for loadle; any other size keeps m->op with an error.
    // Example: "loadle r1 4 r2" gives op 27 with a = 2 and M_A_REG.
    case F_LOADSZ: {
      const bool le = mn == "loadle";
      if (s.value == 2)
        in.op = le ? 25 : 24;
      else if (s.value == 4)
        in.op = le ? 27 : 26;
      else
        Error("invalid load size");
      in.mode &= static_cast<uint16_t>(~(M_A_REG | M_B_REG));
      in.a = 0;
      in.b = 0;
      if (ops.size() >= 3) {
        in.a = ops[2].value;
        if (IsReg(ops[2])) in.mode |= M_A_REG;
      }
      break;
    }
    case F_VAR: {
      in.mode &= static_cast<uint16_t>(~(M_A_REG | M_B_REG));
      const std::string& name = opnd(1).text;
      auto it = vars.find(name);
      // Outside a sub an unknown plain name is retried filter-scoped: cur_filter 3 and name x look
      // up "3:x". Undefined names get a = -1.
      if (it == vars.end() && !in_sub) it = vars.find(std::to_string(cur_filter) + ":" + name);
      if (it == vars.end()) {
        Err("undefined variable name %s", name.c_str());
        in.a = -1;
      } else {
        in.a = it->second;
      }
      in.b = 0;
      break;
    }
    case F_GVAR: {
      in.mode &= static_cast<uint16_t>(~(M_A_REG | M_B_REG));
      auto it = gvars.find(opnd(1).text);
      if (it == gvars.end()) {
        Err("undefined variable name %s", opnd(1).text.c_str());
        in.a = -1;
      } else {
        in.a = it->second;
      }
      in.b = 0;
      break;
    }
    case F_TAG:
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      in.a = GetTag(s.text.c_str());
      break;
    case F_ZERO:
      in.a = 0;
      break;
    // Op 49 also starts counting, which is refused in subs and event rules. A zero immediate
    // becomes a register source naming the destination register, or register 0 when there is none.
    case F_SKIP:
      if (m->op == 49) {
        if (in_sub || event_rule)
          Error("cannot use startcount in sub");
        else
          StartCount();
      }
      if (s.value == 0 && !IsReg(s)) {
        in.mode |= M_A_REG;
        in.a = (in.mode >> 12) & 15;
      }
      break;
    // Turns the relative offset into an index: at 10 with offset 3 gives 13. Non-forward offsets
    // get only a note, and block_max_target tracks the furthest target.
    case F_JUMP: {
      if (s.value < 1) Note("%s", "invalid non forward jump");
      in.a = at + s.value;
      if (in.a > block_max_target) block_max_target = in.a;
      break;
    }
    case F_STR:
      in.a = static_cast<int32_t>(addstr_nt(&fpool, opnd(0).text.c_str()));
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      break;
    case F_COUNTER:
      in.a = NumberOf(*this, opnd(0));
      break;
    case F_PG:
      if (in_sub)
        Error("can't use 'pg' in sub, use explicit pgset instead");
      else
        in.a = PatternGroup();
      break;
    case F_PGCONST:
      in.a = m->arg;
      break;
    // When the sub is unknown, a keeps the source operand's value.
    case F_CALL: {
      auto it = subs.find(s.text);
      if (it == subs.end())
        Error("sub name not found");
      else
        in.a = it->second;
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      break;
    }
    case F_LEX:
    case F_LEXREGION: {
      auto it = lextypes.find(s.text);
      if (it == lextypes.end())
        Error("lex type not defined");
      else
        in.a = it->second;
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      // Two fixed instructions follow the lex one, three in all. The early return skips the
      // context and opcheck tests below.
      if (m->form == F_LEXREGION) {
        insns.push_back(in);
        Emit(58, 0, 0, 0);
        Emit(71, 0, 1, 0);
        return;
      }
      break;
    }
    // A name from kModNames 1-5 sets that module with b = 0. A lex type name selects module 2 with
    // b = the type. Anything else is an error giving module 0, and a is always operand 1's number.
    case F_MODINSERT: {
      in.mode = 0;
      int mod = -1;
      for (int i = 1; i < 6; i++)
        if (opnd(0).text == kModNames[i]) mod = i;
      if (mod < 0) {
        auto it = lextypes.find(opnd(0).text);
        if (it != lextypes.end()) {
          mod = 2;
          in.b = it->second;
        } else {
          Error("unrecognised module/type name");
          mod = 0;
        }
      } else {
        in.b = 0;
      }
      in.mode = static_cast<uint16_t>(mod << 12);
      in.a = NumberOf(*this, opnd(1));
      break;
    }
    case F_STRSET:
      // Example: operands 3 and 7 give 3*256+7 = 775.
      in.a = opnd(1).value * 256 + opnd(2).value;
      break;
    case F_STRLOAD:
      in.a = AddProcStr(opnd(1).text.c_str());
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      break;
    case F_COPY:
      // Example: operand 2 = 2 and operand 1 = 5 give 2*65536+5 = 131077.
      in.a = opnd(2).value * 65536 + (opnd(1).value & 0xFFFF);
      break;
    case F_DRULE_ALLOC: {
      // Names are the dynamic ports of connection types, defined before or after.
      auto it = dynports_defined.find(s.text);
      if (it == dynports_defined.end()) {
        it = dynports_pending.find(s.text);
        // A name not yet defined gets a pending number counting up from 65537, and the same name
        // reuses it.
        if (it == dynports_pending.end()) it = dynports_pending.emplace(s.text, 65536 + ++next_dynport).first;
      }
      in.a = it->second;
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      break;
    }
    case F_DRULE_INCOMING:
      in.a = boolattr(s.text.c_str()) ? 1 : 0;
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      break;
    case F_DRULE_PROTO:
      // Any other name leaves a as the source operand's value.
      if (s.text == "tcp") in.a = 6;
      else if (s.text == "udp") in.a = 17;
      break;
    case F_SIGNAL: {
      if (event_rule) Error("cannot signal another event from inside an event rule");
      auto it = events.find(s.text);
      if (it == events.end())
        Err("event name '%s' not defined", s.text.c_str());
      else
        in.a = it->second;
      in.mode &= static_cast<uint16_t>(~M_A_REG);
      break;
    }
    case F_EDIT: {
      const int off = AddProcStr(opnd(0).text.c_str());
      const uint32_t base = filter_open && cur_filter > 0 ? filterdefs[static_cast<size_t>(cur_filter)].pool_len : 0;
      // The string's offset, relative to the open filter's pool start, must fit 8 bits. Example:
      // base 1000, offset 1040 and operand r2 give a = 2*65536+40 = 131112 with M_A_REG. A failed
      // string gives rel 0.
      const int rel = off < 0 ? 0 : off - static_cast<int>(base);
      if (rel > 255) Error("per filter string data limit exceeded");
      in.mode &= static_cast<uint16_t>(~(M_A_REG | M_B_REG));
      in.a = (opnd(1).value & 0xFFFF) * 65536 + rel;
      if (IsReg(opnd(1))) in.mode |= M_A_REG;
      in.b = 0;
      break;
    }
    case F_EDDEL:
      in.mode &= static_cast<uint16_t>(~(M_A_REG | M_B_REG));
      in.a = (opnd(1).value & 0xFFFF) * 65536 + (opnd(0).value & 0xFFFF);
      if (IsReg(opnd(1))) in.mode |= M_A_REG;
      in.b = 0;
      break;
    case F_TOKCMP:
      in = Instruction{0, 0, 0, 0};
      break;
  }
  const int base_op = in.op;
  // opbar holds, per op, the contexts it is barred from. It is tested on the op before negation
  // and only for ops below 123.
  if (base_op < 123 && (opbar[base_op] & (1u << ctxnum))) Error("instruction not allowed in this context");
  if (negated) in.op |= 0x80;
  // Tested on the op with its negation bit; any op of 251 or more fails.
  if (in.op >= 251 || !opcheck[in.op]) Err("internal op table check failed, instruction %s", toks[0].c_str());
  insns.push_back(in);
}

}  // namespace woxc
