// The rule document's element dispatch by parse state and the top-level
// elements: connection types, filter definitions, contexts, interface
// configurations, system settings and the packet-engine section.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

namespace {

// Exact, case-sensitive match; ieq ignores ASCII case, so "packetengine" matches wherever ieq is
// used.
bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }
bool ieq(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Most text collected before a line end or an element boundary.
constexpr size_t kMaxText = 1 << 20;

}  // namespace

void Compiler::Start(const char* name, Attrs atts) {
  if (aborted) return;
  // Flushes the text collected so far under the state of the element that holds it, before a
  // child's handler can change the state.
  ProcessText();
  // The frame keeps the state in force before this element, which End restores. Handlers set
  // f.what to choose the close action.
  Frame f{state, Opened::Nothing};
  if (skip_depth > 0) {
    // Inside a skipped subtree, each element only deepens skip_depth and pushes a Skipped frame,
    // so End's pops stay paired with the starts.
    skip_depth++;
    frames.push_back({state, Opened::Skipped});
    return;
  }
  switch (state) {
    case ST_TOP:
      TopLevel(name, atts, f);
      break;
    case ST_TYPEDEF:
      TypeElem(name, atts, f);
      break;
    case ST_CODE:
    case ST_FILTER:
      PayloadElem(name, atts, f);
      break;
    case ST_CONTYPE:
      ConTypeChild(name, atts, f);
      break;
    case ST_ENGINE:
      PacketEngineChild(name, atts, f);
      break;
    case ST_PFILTER:
      PacketRuleChild(name, atts, f);
      break;
    case ST_LOGPOLICY:
      LogField(name, atts);
      break;
    case ST_USERLIST:
      UserListChild(name, atts);
      break;
    default:
      Error("unrecognised element");
      break;
  }
  // As in the skip branch, one frame is pushed per element whatever the handler did, including
  // after an error, because End pops exactly one.
  frames.push_back(f);
}

void Compiler::End(const char*) {
  if (aborted) return;
  ProcessText();
  if (frames.empty()) return;
  const Frame f = frames.back();
  frames.pop_back();
  switch (f.what) {
    case Opened::Skipped:
      // When this reaches 0, the skipped element's own End has run and normal handling resumes.
      skip_depth--;
      break;
    case Opened::ConType:
      CloseConType();
      break;
    case Opened::Filter:
      CloseFilter();
      break;
    case Opened::Context:
      CloseContext();
      break;
    case Opened::Engine:
      AddPresetPolicies();
      break;
    case Opened::PacketFilter:
      ClosePacketFilter();
      break;
    case Opened::LogPolicy:
      CloseLogPolicy();
      break;
    case Opened::UserList:
      CloseUserList();
      break;
    case Opened::TypeDef:
      CloseTypeDef();
      break;
    case Opened::TypeBlock:
      CloseTypeBlock();
      break;
    case Opened::TypeCase:
      CloseTypeCase();
      break;
    case Opened::TypeChoice:
      CloseTypeChoice();
      break;
    case Opened::Exec:
      CloseExec(f);
      break;
    case Opened::Sub:
      CloseSub();
      break;
    case Opened::InitCode:
      CloseInitCode(f);
      break;
    case Opened::Rule:
      CloseRule();
      break;
    case Opened::CodeIf:
      CloseCodeIf();
      break;
    case Opened::CodeFor:
      CloseCodeFor();
      break;
    default:
      break;
  }
  // The parent's state is restored whichever close action ran, so no handler has to undo its own
  // state change.
  state = f.state;
}

void Compiler::Text(const char* s, int len) {
  if (aborted) return;
  // Bounded by what expat hands over at once; the text is consumed at every
  // line end and element boundary.
  if (pending.size() + static_cast<size_t>(len) > kMaxText) {
    // Going past kMaxText (1 << 20, that is 1048576 bytes) drops both the collected text and this
    // chunk.
    Error("element text too long");
    pending.clear();
    return;
  }
  pending.append(s, static_cast<size_t>(len));
  // Only a chunk ending in a newline flushes. Otherwise the text waits for more chunks or the next
  // element boundary.
  if (len > 0 && s[len - 1] == '\n') ProcessText();
}

void Compiler::ProcessText() {
  if (pending.empty()) return;
  std::string text;
  // Swapping empties pending first, so text inside a skipped subtree is discarded rather than kept
  // for later.
  text.swap(pending);
  if (skip_depth > 0) return;
  // Code: contexts, subroutines and exec blocks, a type's raw text, a pattern
  // rule's text and a connection type's initialisation blocks.
  bool init_code = false;
  // True when any open element, not only the innermost one, is a fwd or bwd block.
  for (const Frame& fr : frames) init_code = init_code || fr.what == Opened::InitCode;
  // Code text goes to the assembler with takes_insns set only for that call and ctxnum holding the
  // current state. A filter's text counts as code only while a pattern rule is open.
  if (state == ST_CODE || state == ST_TYPEDEF || (state == ST_FILTER && rule_open) ||
      (state == ST_CONTYPE && init_code)) {
    takes_insns = true;
    ctxnum = state;
    Assemble(text);
    takes_insns = false;
  } else {
    ExamineOutsideText(text);
  }
}

void Compiler::TopLevel(const char* name, Attrs atts, Frame& f) {
  // fset only wraps other top-level elements. It sets no frame kind or state, so its children are
  // dispatched here too.
  if (eq(name, "fset")) return;
  if (ieq(name, "PacketEngine")) {
    icmp_reply_armed = false;
    state = ST_ENGINE;
    f.what = Opened::Engine;
  } else if (ieq(name, "SystemSetting")) {
    // SystemSetting and InterfaceConfig leave the state at ST_TOP, so any child element of theirs
    // is handled as a top-level element.
    SystemSetting(atts);
  } else if (eq(name, "conType") || eq(name, "sslConfig")) {
    ConType(name, atts);
    state = ST_CONTYPE;
    f.what = Opened::ConType;
  } else if (eq(name, "filter") || ieq(name, "payloadfilter")) {
    FilterElem(name, atts);
    state = ST_FILTER;
    f.what = Opened::Filter;
  } else if (eq(name, "context")) {
    ContextElem(atts);
    state = ST_CODE;
    f.what = Opened::Context;
  } else if (ieq(name, "InterfaceConfig")) {
    InterfaceConfig(atts);
  } else {
    Error("unrecognised element");
  }
}

// ---- application types ----

namespace {

bool ParsePortRange(const char* s, uint32_t* lo, uint32_t* hi) {
  unsigned long a, b;
  // NumberPair splits the range at '-' with an upper limit of 0xFFFFFFFF; nothing here checks the
  // values against 65535.
  if (!NumberPair(s, '-', 0xFFFFFFFFul, &a, &b)) return false;
  *lo = static_cast<uint32_t>(a);
  *hi = static_cast<uint32_t>(b);
  return true;
}

// Exact dotted IPv4 in network order; false for a wrong form, *star for a
// "*" field.
bool ParseExactIp(const char* s, uint32_t* out, bool* star) {
  uint8_t b[4];
  *star = false;
  for (int i = 0; i < 4; i++) {
    // A "*" field gives a zero byte and sets *star, but parsing goes on. For example, "10.1.2.*"
    // returns true with bytes 10, 1, 2, 0.
    if (*s == '*') {
      *star = true;
      b[i] = 0;
      s++;
    } else {
      char* end;
      // Requiring a digit first rejects the signs and spaces that strtoul would accept. Values
      // over 255, such as "256", fail on the next check.
      if (*s < '0' || *s > '9') return false;
      const unsigned long v = strtoul(s, &end, 10);
      if (v > 255) return false;
      b[i] = static_cast<uint8_t>(v);
      s = end;
    }
    if (i < 3 && *s++ != '.') return false;
  }
  if (*s) return false;
  // The bytes are stored in textual order, which is network order.
  memcpy(out, b, 4);
  return true;
}

bool SameRules(const AppType* a, const AppType* b, int n) {
  for (int i = 0; i < n; i++) {
    // The copies have ctype cleared, so rules of different types compare equal when all their
    // other bytes match.
    AppType x = a[i], y = b[i];
    x.ctype = y.ctype = 0;
    if (memcmp(&x, &y, sizeof x) != 0) return false;
  }
  return true;
}

}  // namespace

void Compiler::ConType(const char* name, Attrs atts) {
  AppType r{};
  // All bits are set, so the rule applies on every interface unless an interfaces attribute is
  // given.
  r.ifmask = -1;
  const bool ssl = eq(name, "sslConfig");
  // An sslConfig is always an inbound TCP SSL rule; the tcp, udp and inbound attributes can only
  // add flags to it.
  if (ssl) r.flags = AT_SSL | AT_IN | AT_TCP;
  bool have_port = false, have_ctype = false, more = false, have_icmp = false;
  bool have_specific_ip = false, have_id = false;
  uint32_t mgmt = 0, woxm_id = 0;
  bool have_woxm_id = false;
  const char* dynport = nullptr;
  cur_apptype_name.clear();
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (eq(a, "port")) {
      if (!ParsePortRange(v, &r.lo, &r.hi)) Error("error parsing port/port range");
      have_port = true;
    } else if (eq(a, "tcp")) {
      // Only the low bit counts: "1" and "3" set the flag, but "2" does not.
      if (IntAttr(v) & 1) r.flags |= AT_TCP;
    } else if (eq(a, "udp")) {
      if (IntAttr(v) & 1) r.flags |= AT_UDP;
    } else if (eq(a, "inbound")) {
      if (IntAttr(v) & 1) r.flags |= AT_IN;
    } else if (eq(a, "icmp_type")) {
      r.icmp_type = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
      r.flags |= AT_ICMP;
      have_icmp = true;
    } else if (eq(a, "ctype")) {
      mgmt = static_cast<uint32_t>(IntAttr(v));
      // ctype carries the management number, and 0 counts as not given.
      have_ctype = mgmt != 0;
    } else if (eq(a, "woxm_id")) {
      woxm_id = static_cast<uint32_t>(IntAttr(v));
      have_woxm_id = true;
    } else if (eq(a, "dynamic_port")) {
      dynport = v;
    } else if (eq(a, "name")) {
      cur_apptype_name = v;
      // The diagnostic context points into cur_apptype_name, so it stays valid until CloseConType
      // clears both.
      diag.erfu.apptype = cur_apptype_name.c_str();
      addstr_nt(&fpool, v);
      if (eq(v, "http urv")) r.flags |= AT_URV;
    } else if (eq(a, "more")) {
      more = boolattr(v);
    } else if (eq(a, "sslUmKey")) {
      if (boolattr(v)) r.flags |= AT_UMKEY;
    } else if (eq(a, "id")) {
      r.ssl_id = static_cast<uint32_t>(IntAttr(v));
      have_id = true;
    } else if (eq(a, "interfaces")) {
      r.ifmask = IntAttr(v);
    } else if (ieq(a, "specificIP")) {
      bool star;
      have_specific_ip = true;
      if (!ParseExactIp(v, &r.ip, &star))
        Error("unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
      else if (star)
        Error("mask not allowed, exact ip address is required");
    }
  }
  if (!ssl && have_ctype) {
    if (ntypes >= 255) {
      Error("too many application types");
      return;
    }
    // A new type takes the current ntypes as its internal number. ntypes advances only at the end,
    // after the duplicate check, so until then later elements get the same number.
    r.ctype = static_cast<uint16_t>(ntypes);
    nocontype_run = false;
  }
  // SSL rules take the next internal number, capped at 254.
  if (ssl) r.ctype = static_cast<uint16_t>(std::min(ntypes, 254));
  // Internal numbers below 256 index this table, so it is sized before use.
  if (types.size() < 256) types.resize(256);

  if (!ssl && have_ctype) {
    // Direction is checked per management number: its rules may be split
    // over several elements.
    const uint8_t in = (r.flags & AT_IN) ? 1 : 0;
    auto seen = mgmt_dir.find(mgmt);
    if (seen == mgmt_dir.end())
      mgmt_dir[mgmt] = in;
    else if (seen->second != in)
      Error("not all conType with same ctype are in the same direction");
    TypeInfo& t = types[r.ctype];
    // In dir, value 2 marks the direction as fixed, value 1 means inbound, and 4 and 8 record TCP
    // and UDP. Only the first element of a type sets the direction; later ones only add protocol
    // bits.
    if (!(t.dir & 2)) t.dir = static_cast<uint8_t>(t.dir | 2 | in);
    if (r.flags & AT_TCP) t.dir |= 4;
    if (r.flags & AT_UDP) t.dir |= 8;
  }

  uint32_t vport = 0;
  if (dynport) {
    auto d = dynports_defined.find(dynport);
    if (d != dynports_defined.end()) {
      Error("duplicate dynamic port definition");
      // A redefinition reports an error but reuses the earlier virtual port.
      vport = static_cast<uint32_t>(d->second);
    } else {
      auto p = dynports_pending.find(dynport);
      if (p != dynports_pending.end()) {
        vport = static_cast<uint32_t>(p->second);
        dynports_pending.erase(p);
      } else {
        // New virtual ports lie above 65536, so they never collide with real ports; the first one
        // is 65537. A name found in dynports_pending hands over its number instead.
        vport = static_cast<uint32_t>(65536 + ++next_dynport);
      }
      dynports_defined[dynport] = static_cast<int>(vport);
    }
    if (!have_woxm_id) {
      Error("dynamic port but no dport_id defined");
    } else {
      // vport_index gives each virtual port's position in dynports, and dynport_ids maps the
      // woxm_id back to the port.
      vport_index[static_cast<int32_t>(vport)] = static_cast<int32_t>(dynports.size());
      dynports.emplace_back(woxm_id, vport);
      dynport_ids[woxm_id] = static_cast<int>(vport);
    }
  }

  // A port range needs tcp or udp and cannot be combined with icmp_type.
  if (have_port && (!(r.flags & (AT_TCP | AT_UDP)) || have_icmp)) Error("tcp or udp required for port range");
  // Without icmp_type, a rule needs a port or a dynamic port, and lo must not be above hi.
  if (!have_icmp && (r.lo > r.hi || (!have_port && !dynport))) Error("invalid port range");
  if (ssl) {
    if (have_specific_ip && r.lo != r.hi) Error("port range not supported for ssl config with specificip");
    if (have_id && r.ssl_id == 0) Error("ssl config id cannot be 0");
    if (have_ctype) Error("ssl config ctype should not be specified");
  }

  if (!ssl && !have_ctype) {
    // The first element without a ctype starts a run. It needs at least two types defined, keeps a
    // copy of the first rule collected (or an empty rule), and discards every rule gathered so
    // far.
    if (!nocontype_run) {
      if (ntypes < 2) {
        Error("no ctype specified");
        return;
      }
      nocontype_head = apptypes.empty() ? AppType{} : apptypes.front();
      apptypes.clear();
      nocontype_run = true;
    }
    // Each rule of the run inherits the head's ctype, init code words and AT_URV flag. The run
    // returns before sorting, the duplicate check and the counting of a type.
    r.ctype = nocontype_head.ctype;
    r.flags = static_cast<uint16_t>((r.flags & ~AT_URV) | (nocontype_head.flags & AT_URV));
    r.w28 = nocontype_head.w28;
    r.w32 = nocontype_head.w32;
    types[0].dir = 0;
    apptypes.push_back(r);
    cur_ctype = r.ctype;
    return;
  }

  cur_ctype = r.ctype;
  TypeInfo& t = types[r.ctype];
  // t.first marks where this type's rules begin. Only the type's first element sets it, when no
  // ports are counted yet and the last rule belongs to another type.
  if (t.ports == 0 && (apptypes.empty() || apptypes.back().ctype != r.ctype)) t.first = static_cast<int>(apptypes.size());
  if (dynport) {
    // The explicit range is kept beside the virtual port unless it is the full 0-65535 range or no
    // port was given. Example: port "1000-1009" with a dynamic port adds two rules and counts 10 +
    // 1 = 11 ports.
    if (!(r.lo == 0 && r.hi == 65535) && have_port) {
      apptypes.push_back(r);
      t.ports += r.hi - r.lo + 1;
    }
    AppType v = r;
    v.lo = v.hi = vport;
    apptypes.push_back(v);
    t.ports += 1;
  } else {
    apptypes.push_back(r);
    t.ports += r.hi >= r.lo ? r.hi - r.lo + 1 : 0;
  }
  // more defers sorting, widening and the duplicate check to the type's last element. ntypes is
  // not advanced, so the next element with a ctype extends the same internal type.
  if (more) return;

  auto first = apptypes.begin() + t.first;
  // The type's rules before this element are sorted already: sorting only
  // the new tail and merging gives the same order as a stable sort of all,
  // without a sort of every earlier rule per element (quadratic in the
  // elements of one type, as with many sslConfig elements).
  auto by_port = [](const AppType& a, const AppType& b) { return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi; };
  const auto tail = std::is_sorted_until(first, apptypes.end(), by_port);
  std::stable_sort(tail, apptypes.end(), by_port);
  std::inplace_merge(first, tail, apptypes.end(), by_port);
  // Over 10000 ports, for example a range of 1-20000, every rule of the type gets AT_WIDE.
  if (t.ports > 10000)
    for (auto it = first; it != apptypes.end(); ++it) it->flags |= AT_WIDE;
  const int n = static_cast<int>(apptypes.end() - first);
  // Rule count and first rule of every earlier type, in one pass over the
  // earlier rules rather than one per type.
  std::vector<int> cnt(static_cast<size_t>(ntypes), 0), at(static_cast<size_t>(ntypes), -1);
  for (int j = 0; j < t.first; j++) {
    const int k = apptypes[static_cast<size_t>(j)].ctype;
    if (k >= ntypes) continue;
    if (at[static_cast<size_t>(k)] < 0) at[static_cast<size_t>(k)] = j;
    cnt[static_cast<size_t>(k)]++;
  }
  int same = -1;
  // Looks for an earlier type, other than 0 and this one, with the same number of rules and
  // identical rules counted from its first rule; the first match wins.
  for (int k = 1; k < ntypes && same < 0; k++) {
    if (k == r.ctype) continue;
    const int a = at[static_cast<size_t>(k)];
    if (cnt[static_cast<size_t>(k)] == n && a >= 0 && SameRules(&apptypes[static_cast<size_t>(a)], &*first, n)) same = k;
  }
  // A duplicate's rules are removed, and its management number is mapped to the earlier type.
  // ntypes stays the same, so the internal number is reused. Example: if the type being closed
  // matches type 1, its management number maps to 1.
  if (same >= 0) {
    apptypes.erase(first, apptypes.end());
    t = TypeInfo{};
    if (!ssl) ctype_map[mgmt] = same;
    cur_ctype = same;
    if (woxc_statsfp) fprintf(woxc_statsfp, "compressing woxm_ctype %u to equivalent ctype %d (internal)\n", mgmt, same);
    return;
  }
  if (!ssl) {
    if (woxc_statsfp) fprintf(woxc_statsfp, "mapping woxm_ctype %u to internal ctype %d (internal)\n", mgmt, r.ctype);
    // emplace refuses a management number that is already mapped and reports the error.
    if (!ctype_map.emplace(mgmt, r.ctype).second) Error("duplicate or out of order contype definitions");
  }
  cur_ctype = r.ctype;
  ntypes++;
}

void Compiler::CloseConType() {
  // Resets the per-type state, so later vars and init code count under type 0 and diagnostics stop
  // naming the type.
  cur_ctype = -1;
  cur_apptype_name.clear();
  diag.erfu.apptype = nullptr;
}

// ---- filter definitions ----

namespace {

// "a,b" of two numbers, each read into a u16; false when the form is wrong
// or a number passes 16 bits (read whole: a long conversion saturates where an
// int one would wrap).
bool Pair(const char* s, const char* fmt, uint16_t* a, uint16_t* b, uint16_t* c = nullptr, uint16_t* d = nullptr) {
  unsigned long x = 0, y = 0, z = 0, w = 0;
  int used = -1;
  int n;
  // %n stores the number of characters consumed and is not counted in sscanf's result, so used
  // stays -1 when matching stops early. Example: "9:30,17:00" gives 9, 30, 17 and 0.
  if (c)
    n = sscanf(s, fmt, &x, &y, &z, &w, &used);
  else
    n = sscanf(s, fmt, &x, &y, &used);
  // Trailing text, such as "1,2x", fails the s[used] test.
  if (n != (c ? 4 : 2) || used < 0 || s[used] != '\0' || x > 0xFFFF || y > 0xFFFF || z > 0xFFFF || w > 0xFFFF)
    return false;
  *a = static_cast<uint16_t>(x);
  *b = static_cast<uint16_t>(y);
  if (c) {
    *c = static_cast<uint16_t>(z);
    *d = static_cast<uint16_t>(w);
  }
  return true;
}

}  // namespace

void Compiler::FilterElem(const char*, Attrs atts) {
  FilterDef fd{};
  // The defaults are connection type 1, init 1 and every interface. The schedule fields below stay
  // 0xFFFF unless a time, day, date or yr attribute sets them.
  fd.ctype = 1;
  fd.init = 1;
  fd.ifmask = 0xFFFFFFFFu;
  fd.start_hour = fd.start_min = fd.first_yr = fd.first_dom = fd.first_mon = fd.first_wday = 0xFFFF;
  // Records the pool length before this filter's strings are added.
  fd.pool_len = fpool.len;
  filter_cmask = filter_ctest = 0;
  filter_state = 255;
  cur_filter_name.clear();
  bool notted = false;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    // A leading "!" on time, day, date or yr is stripped and marks the filter as negated; notbits
    // gets 0x8000 only when no attribute is negated.
    const bool bang = (eq(a, "time") || eq(a, "day") || eq(a, "date") || eq(a, "yr")) && v[0] == '!';
    if (bang) {
      notted = true;
      v++;
    }
    if (eq(a, "init")) {
      fd.init = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
    } else if (eq(a, "state")) {
      filter_state = static_cast<uint8_t>(WordAttr(a, v, UINT8_MAX));
    } else if (eq(a, "cmask")) {
      filter_cmask = static_cast<uint8_t>(WordAttr(a, v, kConnMaskMax));
    } else if (eq(a, "ctest")) {
      filter_ctest = static_cast<uint8_t>(WordAttr(a, v, kConnMaskMax));
    } else if (eq(a, "ctype")) {
      // The attribute is a management number, so its conType must come earlier; an unknown number
      // leaves ctype at 0.
      auto it = ctype_map.find(static_cast<uint32_t>(IntAttr(v)));
      if (it == ctype_map.end()) {
        Error("filter using contype which has not been defined");
        fd.ctype = 0;
      } else {
        fd.ctype = static_cast<uint16_t>(it->second);
      }
    } else if (eq(a, "time")) {
      if (!Pair(v, "%lu:%lu,%lu:%lu%n", &fd.start_hour, &fd.start_min, &fd.end_hour, &fd.end_min))
        Error("expected time attribute time hh:mm,hh:mm");
    } else if (eq(a, "day")) {
      if (!Pair(v, "%lu,%lu%n", &fd.first_wday, &fd.last_wday)) Error("expected day attribute day dd,dd");
    } else if (eq(a, "date")) {
      if (!Pair(v, "%lu-%lu,%lu-%lu%n", &fd.first_mon, &fd.first_dom, &fd.last_mon, &fd.last_dom))
        Error("expected date attribute day mm-dd,mm-dd");
    } else if (eq(a, "yr")) {
      if (!Pair(v, "%lu,%lu%n", &fd.first_yr, &fd.last_yr)) Error("expected yr attribute yy,yy");
    } else if (eq(a, "interfaces")) {
      fd.ifmask = static_cast<uint32_t>(IntAttr(v));
      if (fd.ifmask == 0) Error("filter defined for 0 interfaces");
    } else if (eq(a, "schedbits")) {
      uint8_t bits[24] = {};
      bool restricts = false;
      if (WeekBitmap(v, bits, &restricts)) {
        memcpy(fd.schedbits, bits, sizeof fd.schedbits);
        if (restricts) fd.flags |= FD_SCHED;
      }
    } else if (eq(a, "log")) {
      std::string list = v;
      size_t p = 0;
      // The loop runs p up to the string's length, so an empty value or a trailing comma yields an
      // empty option and an error. "drop,data" sets both flags.
      while (p <= list.size()) {
        size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        const std::string o = list.substr(p, c - p);
        if (o == "disable") fd.flags |= FD_LOG_DISABLE;
        else if (o == "modify") fd.flags |= FD_MODIFY;
        else if (o == "drop") fd.flags |= FD_DROP;
        else if (o == "data") fd.flags |= FD_DATA;
        else if (o == "passive") fd.flags |= FD_PASSIVE;
        else if (o == "debug") {
          fd.flags |= FD_DEBUG;
          debug_logging = true;
        } else {
          Error("unrecognised log option");
        }
        p = c + 1;
      }
    } else if (eq(a, "id")) {
      // Filter ids index a table of one word per id.
      fd.id = WordAttr("filter id", v, UINT16_MAX);
    } else if (eq(a, "name")) {
      cur_filter_name = v;
      diag.erfu.filter = cur_filter_name.c_str();
      diag.erfu.rule = 0;
      addstr_nt(&fpool, v);
      if (eq(v, "Bypass Network Scanner Traffic")) fd.flags |= FD_BYPASS_SCANNER;
    } else if (eq(a, "log_first_pdu")) {
      if (IntAttr(v) & 1) fd.flags |= FD_FIRSTPDU;
    } else if (eq(a, "log_first_pdu_time_interval")) {
      fd.pdu_interval = static_cast<uint32_t>(IntAttr(v));
    } else if (eq(a, "context") || eq(a, "ruleContextId")) {
      // "context" looks up a name and "ruleContextId" looks up a numeric id; either way the
      // context must be defined earlier.
      ContextRef(a, v, &fd.context);
    } else {
      Error("unrecognised attribute");
    }
  }
  if (!notted) fd.notbits |= 0x8000;
  if (types.size() < 256) types.resize(256);
  TypeInfo& t = types[fd.ctype];
  // seq is the filter's position among its type's filters; together with ctype it keys
  // filter_names.
  fd.seq = static_cast<uint16_t>(t.nfilters++);
  // Value 1 in the type's dir marks an inbound type.
  if (t.dir & 1) fd.flags |= FD_INBOUND;
  if (!cur_filter_name.empty()) filter_names[{fd.ctype, fd.seq}] = cur_filter_name;
  if ((fd.flags & FD_LOG_DISABLE) && (fd.flags & (FD_MODIFY | FD_DROP | FD_DATA | FD_PASSIVE | FD_DEBUG))) {
    Note("%s",
         "can't specify log_disabled with other log options. Remove \"Disable Event Logging\" and using other log "
         "options instead.");
    // Disable loses to any other log option: the note is given and the disable flag cleared.
    fd.flags &= static_cast<uint16_t>(~FD_LOG_DISABLE);
  }
  filterdefs.push_back(fd);
  // cur_filter indexes the record just added, and the counters below start over for its rules.
  cur_filter = static_cast<int>(filterdefs.size()) - 1;
  filter_rules = 0;
  filter_extended = 0;
  filter_pg = 0;
  pending_counter = 0;
  filter_number_refused = false;
  filter_open = true;
}

void Compiler::CloseFilter() {
  if (pending_counter) Error("missing counter");
  pending_counter = 0;
  filter_open = false;
  // A filter that closed no pattern rule is dropped: the next one reuses its
  // record and its sequence number.
  if (filter_rules == 0 && cur_filter > 0 && cur_filter == static_cast<int>(filterdefs.size()) - 1) {
    // The filter at index 0 is never dropped, and only the last record can be, so the count and
    // name are undone for that record alone.
    types[filterdefs.back().ctype].nfilters--;
    filter_names.erase({filterdefs.back().ctype, filterdefs.back().seq});
    filterdefs.pop_back();
  }
  cur_filter_name.clear();
  diag.erfu.filter = nullptr;
}

// ---- contexts ----

void Compiler::ContextRef(const char* attr, const char* value, uint32_t* index) {
  int idx = -1;
  if (eq(attr, "context")) {
    auto it = context_names.find(value);
    if (it != context_names.end()) idx = it->second;
  } else {
    auto it = context_ids.find(static_cast<uint32_t>(IntAttr(value)));
    if (it != context_ids.end()) idx = it->second;
  }
  // When nothing matches, an error is reported and *index keeps its value.
  if (idx < 0)
    Err("undefined context %s\n", value);
  else
    *index = static_cast<uint32_t>(idx);
}

void Compiler::ContextElem(Attrs atts) {
  Context c{};
  const char* id = nullptr;
  const char* name = nullptr;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (eq(a, "id")) {
      id = v;
      c.id = static_cast<uint32_t>(IntAttr(v));
    } else if (eq(a, "name")) {
      name = v;
    } else if (eq(a, "on_update")) {
      // Flag bits: 30 for on_update, 29 for on_subtree (which also pools the subtree string), and
      // 28 for on_locked.
      if (boolattr(v)) c.flags |= 1u << 30;
    } else if (eq(a, "on_locked")) {
      if (boolattr(v)) c.flags |= 1u << 28;
    } else if (eq(a, "on_context")) {
      // on_context must name a context defined earlier.
      auto it = context_names.find(v);
      if (it == context_names.end())
        Err("dependent context %s not previously defined", v);
      else
        c.on_context = static_cast<uint32_t>(it->second);
    } else if (eq(a, "on_subtree")) {
      c.flags |= 1u << 29;
      c.subtree = addstr_nt(&fpool, v);
    } else if (eq(a, "byvar")) {
      const char* slash = strchr(v, '/');
      if (!slash) {
        Err("missing '/' in tbl var %s", v);
      } else {
        // For "tbl/var", the table part is pooled followed by an explicit NUL, then the variable
        // part through addstr_nt; for example, "t/v" stores "t" and "v".
        c.byvar_tbl = addstrn(&fpool, v, static_cast<size_t>(slash - v));
        const char nul = 0;
        addstrn(&fpool, &nul, 1);
        c.byvar_var = addstr_nt(&fpool, slash + 1);
      }
    } else if (eq(a, "cache")) {
      c.cache = static_cast<uint32_t>(IntAttr(v));
    } else {
      Error("unrecognised context attribute");
    }
  }
  if (!id) Error("missing id attribute");
  if (!name) Error("missing name attribute");
  // Slot 0 is a blank placeholder, so the first real context gets index 1.
  if (contexts.empty()) contexts.push_back(Context{});
  c.first_insn = static_cast<uint32_t>(insns.size());
  contexts.push_back(c);
  cur_context = static_cast<int>(contexts.size()) - 1;
  // emplace keeps the first context registered under an id or name; a later one with the same key
  // is stored but not reachable by that key.
  if (id) context_ids.emplace(c.id, cur_context);
  if (name) {
    context_names.emplace(name, cur_context);
    cur_context_name = name;
    diag.erfu.context = cur_context_name.c_str();
  }
  nest = 1;
}

void Compiler::CloseContext() {
  Context& c = contexts[static_cast<size_t>(cur_context)];
  // An empty context gets first_insn 0 and no closing BREAKs.
  if (insns.size() == c.first_insn) {
    c.first_insn = 0;
  } else {
    // Close the block so the driver's walk stops at its end.
    Emit(1, 0, 0, 0);
    Emit(1, 0, 0, 0);
  }
  cur_context_name.clear();
  diag.erfu.context = nullptr;
}

// ---- interface configurations ----

void Compiler::InterfaceConfig(Attrs atts) {
  struct Word {
    const char* name;
    int word;
    bool boolean;
  };
  static const Word kWords[] = {
      {"EnableTCPStatefulInspection", 1, true}, {"EnableTCPStatefulLogging", 2, true},
      {"EnableUDPStatefulInspection", 3, true}, {"EnableUDPStatefulLogging", 4, true},
      {"EnableICMPStatefulInspection", 5, true}, {"EnableICMPStatefulLogging", 6, true},
      {"IncomingConnectionLimit", 7, false},   {"OutgoingConnectionLimit", 8, false},
      {"HalfOpenConnectionLimit", 9, false},   {"DenyFragmentedPackets", 10, true},
      {"DenyTcpEcnFlags", 11, true},
  };
  static const char* const kIgnored[] = {"interfaceName", "name", "statefulConfiguration", "id"};
  static const char* const kRetired[] = {"AllowIncomingActiveFTP",      "AllowOutgoingActiveFTP",
                                         "AllowIncomingPassiveFTP",     "AllowOutgoingPassiveFTP",
                                         "SynFloodProtectionThreshold", "AckStormDropConnection",
                                         "AckStormProtectionThreshold"};
  IfConf c{};
  // w[0] holds 11, the highest word number in kWords.
  c.w[0] = 11;
  long ifnum = -1;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (ieq(a, "interface")) {
      char* end;
      // Base 0 accepts decimal, hex ("0x1f") and octal. The number must fill the whole value and
      // lie in 0..31.
      ifnum = strtol(v, &end, 0);
      // Interface numbers index the configuration vector and name bits of
      // 32-bit interface masks.
      if (end == v || *end || ifnum < 0 || ifnum > 31) {
        Err("invalid interface number %s", v);
        return;
      }
      continue;
    }
    bool done = false;
    for (const Word& w : kWords)
      if (ieq(a, w.name)) {
        c.w[w.word] = w.boolean ? (boolattr(v) ? 1 : 0) : static_cast<uint32_t>(IntAttr(v));
        // Turning UDP stateful inspection off on any interface sets udp_stateful_off, and nothing
        // here clears it.
        if (w.word == 3 && c.w[3] == 0) udp_stateful_off = true;
        done = true;
      }
    // Ignored names are accepted without effect; retired names get a note.
    for (const char* n : kIgnored) done = done || ieq(a, n);
    if (done) continue;
    for (const char* n : kRetired)
      if (ieq(a, n)) {
        Note("Interface setting is no longer supported '%s'", a);
        done = true;
      }
    if (!done) Error("unexpected attribute");
  }
  // Without an interface number nothing is stored. A later configuration for the same number
  // replaces the earlier one.
  if (ifnum < 0) {
    Error("no interface id specified");
    return;
  }
  ifconf[static_cast<int>(ifnum)] = c;
  max_if = std::max(max_if, static_cast<int>(ifnum));
}

}  // namespace woxc
