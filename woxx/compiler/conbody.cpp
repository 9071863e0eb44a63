// The children of a connection type: initialisation code, subroutines,
// payload type definitions, events and variables.
#include <cstring>

#include "pinfo.h"

namespace woxc {

namespace {

// True only when the first colon in name has at least one character before and after it: "ip:addr"
// and "a::b" pass, while ":addr", "ip:" and "ip" fail.
bool PrefixForm(const char* name) {
  const char* colon = strchr(name, ':');
  return colon && colon != name && colon[1] != '\0';
}

// These values are kept in Frame::aux for an open fwd or bwd block. They are also the second half
// of the init_tail key and pick the half of the init_code pair.
enum { INIT_FWD = 0, INIT_BWD = 1 };

}  // namespace

// Two BREAKs end every code block, so the driver's walk stops there.
void Compiler::CloseCodeBlock(int start) {
  // An error is reported when block_max_target has reached the current instruction count, unless
  // the block is empty. block_max_target is then reset to 0 for the next block.
  if (block_max_target >= static_cast<int>(insns.size()) && static_cast<int>(insns.size()) > start)
    Error("jump outside instruction block");
  Emit(1, 0, 0, 0);
  Emit(1, 0, 0, 0);
  block_max_target = 0;
}

// A name may live in only one of the two maps. Globals are numbered from the size of the global
// map. Connection variables take the next value of a counter kept per connection type, so each
// type numbers its own variables. On either conflict nothing is stored and false is returned.
bool Compiler::NewVar(const std::string& name, bool global, int ctype) {
  auto& same = global ? gvars : vars;
  auto& other = global ? vars : gvars;
  if (other.count(name)) {
    Err("variable %s is not globally unique", name.c_str());
    return false;
  }
  if (same.count(name)) {
    Err("duplicate var definition %s", name.c_str());
    return false;
  }
  same[name] = global ? static_cast<int>(gvars.size()) : type_vars[ctype]++;
  return true;
}

void Compiler::ConTypeVar(Attrs atts) {
  const char* name = Attr(atts, "name");
  if (!name) {
    Error("missing <name> for var");
    return;
  }
  if (!PrefixForm(name)) {
    Err("variable name %s is not of form prefix:name", name);
    return;
  }
  bool global = false, conn = false;
  // atts is a null-terminated list of name and value pairs. Only name and scope are accepted; an
  // unknown attribute reports an error without stopping the loop.
  for (int i = 0; atts[i]; i += 2) {
    if (strcmp(atts[i], "scope") == 0) {
      const char* v = atts[i + 1];
      if (strcmp(v, "global") == 0) global = true;
      else if (strcmp(v, "connection") == 0 || strcmp(v, "local") == 0) conn = true;
    } else if (strcmp(atts[i], "name") != 0) {
      Error("unrecognised attribute");
    }
  }
  // Catches a missing scope, an unknown scope value, and two scope attributes of different kinds;
  // "local" counts as connection.
  if (global == conn) {
    Err("scope=connection|global must be specified for variable %s", name);
    return;
  }
  // A var outside any connection type (cur_ctype below 0) is counted under type 0.
  NewVar(name, global, cur_ctype < 0 ? 0 : cur_ctype);
}

void Compiler::ConTypeChild(const char* name, Attrs atts, Frame& f) {
  // A refused sub or type is skipped with its content: its children would
  // only add errors of the wrong kind.
  auto skip = [&]() {
    f.what = Opened::Skipped;
    // Start counts nested elements from this depth, and this element's own End brings it back to
    // 0, so the whole subtree is dropped.
    skip_depth = 1;
  };
  if (strcmp(name, "fwd") == 0 || strcmp(name, "bwd") == 0) {
    f.what = Opened::InitCode;
    // Only fwd and bwd reach this branch, so the first letter is enough to tell them apart.
    f.aux = name[0] == 'f' ? INIT_FWD : INIT_BWD;
    sub_start = static_cast<int>(insns.size());
    block_max_target = 0;
  } else if (strcmp(name, "sub") == 0) {
    const char* n = Attr(atts, "name");
    if (!n) {
      Error("missing <name> for sub");
      return skip();
    }
    // The sub's entry is the current instruction count, the index its first instruction will take;
    // emplace refuses a name already present.
    if (!subs.emplace(n, static_cast<int>(insns.size())).second) {
      Error("duplicate sub definition");
      return skip();
    }
    sub_start = static_cast<int>(insns.size());
    block_max_target = 0;
    in_sub = true;
    // ST_CODE sends the sub's text to the assembler.
    state = ST_CODE;
    f.what = Opened::Sub;
  } else if (strcmp(name, "type") == 0) {
    const char* n = Attr(atts, "name");
    if (!n) {
      Error("missing <name> for type");
      return skip();
    }
    if (!PrefixForm(n)) {
      Err("type name %s is not of form prefix:name", n);
      return skip();
    }
    if (lextypes.count(n)) {
      Err("duplicate type definition %s", n);
      return skip();
    }
    // Types are numbered from 1 in order of definition, so lextype_names[number - 1] holds a
    // type's name.
    const int number = static_cast<int>(lextype_names.size()) + 1;
    lextypes[n] = number;
    lextype_names.push_back(n);
    TP(55, addstr_nt(&fpool, n));
    in_typedef = true;
    byte_order = 0;
    loop_start = 0;
    code_mark = static_cast<int>(insns.size());
    block_max_target = 0;
    state = ST_TYPEDEF;
    f.what = Opened::TypeDef;
  } else if (strcmp(name, "event") == 0) {
    const char* n = Attr(atts, "name");
    if (!n) {
      Error("missing <name> for sub");
      n = "<missing>";
    }
    if (events.count(n)) {
      Err("duplicate event definition %s", n);
      return;
    }
    events[n] = static_cast<int>(event_names.size());
    event_names.push_back(n);
  } else if (strcmp(name, "var") == 0) {
    ConTypeVar(atts);
  } else {
    Error("unrecognised element");
  }
}

void Compiler::CloseInitCode(const Frame& f) {
  const char* what = f.aux == INIT_FWD ? "empty fwd init code" : "empty bwd init code";
  if (static_cast<int>(insns.size()) == sub_start) {
    Error(what);
    return;
  }
  CloseCodeBlock(sub_start);
  const int type = cur_ctype < 0 ? 0 : cur_ctype;
  const auto key = std::make_pair(type, f.aux);
  auto tail = init_tail.find(key);
  if (tail == init_tail.end()) {
    auto& words = init_code[type];
    (f.aux == INIT_FWD ? words.first : words.second) = static_cast<uint32_t>(sub_start);
  } else {
    // A further block of the same type runs after the earlier ones.
    insns[static_cast<size_t>(tail->second)] = Instruction{64, 0, sub_start, 0};
  }
  // Remembers the first of the two closing BREAKs so that a later block for the same type and
  // direction can replace it. Example: a block at 10..14 ends with BREAKs at 15 and 16, so 15 is
  // stored; a second block starting at 17 turns instruction 15 into op 64 with 17 in its third
  // field.
  init_tail[key] = static_cast<int>(insns.size()) - 2;
}

void Compiler::CloseSub() {
  CloseCodeBlock(sub_start);
  in_sub = false;
}

// The words at 28 and 32 of an application type's rules: the first
// instruction of its forward and backward initialisation code.
void Compiler::ApplyInitCode() {
  for (AppType& a : apptypes) {
    auto it = init_code.find(a.ctype);
    if (it == init_code.end()) continue;
    // A zero word leaves the rule's own w28 or w32 unchanged; every rule sharing a ctype gets the
    // same words.
    if (it->second.first) a.w28 = it->second.first;
    if (it->second.second) a.w32 = it->second.second;
  }
}

}  // namespace woxc
