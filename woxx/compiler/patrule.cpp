// Pattern rules of a payload filter: one 44-byte record per rule element
// (more for a pattern that classes split into a chain) in the list of its
// tag, or in the event-rule vector; the element's text is the rule's code.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

namespace {

constexpr int kMaxFilterNumber = 255;

// Record bytes this compiler fills beyond the pattern parser's fields.
constexpr uint32_t kFlagOffset = 0x00800000, kFlagCase = 0x00200000, kFlagInit = 0x00100000;
constexpr uint32_t kFlagTcp = 0x00020000, kFlagUdp = 0x00010000, kFlagGroup = 0x00080000;
constexpr int kMaxCounters = 8190;

struct RuleKind {
  const char* name;
  int tag;  // -1: the filter's default tag
};
const RuleKind kRuleKinds[] = {{"rule", -1}, {"fwd", -1}, {"init", -1}, {"counter", -1},
                               {"bwd", 1},   {"rev", 1},  {"uri", 2},   {"uriquery", 3}};

// "a,b" or one number for both; false when the form is wrong.
bool Dist(const char* s, uint16_t* lo, uint16_t* hi) {
  unsigned long a, b;
  if (!NumberPair(s, ',', 0xFFFF, &a, &b)) return false;
  *lo = static_cast<uint16_t>(a);
  *hi = static_cast<uint16_t>(b);
  return true;
}

// One limit; false when it passes 16 bits.
bool U16(const char* s, uint16_t* out) {
  errno = 0;
  const unsigned long v = strtoul(s, nullptr, 0);
  if (errno == ERANGE || v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool Compiler::IsRuleElement(const char* name) const {
  for (const RuleKind& k : kRuleKinds)
    if (strcmp(k.name, name) == 0) return true;
  return false;
}

woxc_patrule* Compiler::CurrentRecord() {
  if (!rule_open || open_rule.tag < 0 || open_rule.record < 0) return nullptr;
  return &lists[open_rule.tag].rules[open_rule.record];
}

void Compiler::RuleElem(const char* name, Attrs atts) {
  const FilterDef& fd = filterdefs[static_cast<size_t>(cur_filter)];
  woxc_patrule r{};
  r.rule_index = fd.ctype;
  // The rule record, the one-byte pattern maps and the statistics name a
  // filter by this byte; a 257th filter would take another filter's number.
  if (fd.seq > kMaxFilterNumber && !filter_number_refused) {
    filter_number_refused = true;
    const int shown = diag.erfu.rule;
    diag.erfu.rule = filter_rules + 1;
    Err("too many payload filters for one connection type: at most %d", kMaxFilterNumber + 1);
    diag.erfu.rule = shown;
  }
  r.filter = static_cast<uint8_t>(fd.seq);
  r.aux18 = filter_state;
  r.flags = static_cast<uint32_t>(filter_cmask) << 28 | static_cast<uint32_t>(filter_ctest) << 24;
  int tag = cur_tag;
  for (const RuleKind& k : kRuleKinds)
    if (strcmp(k.name, name) == 0 && k.tag >= 0) tag = k.tag;
  const bool is_init = strcmp(name, "init") == 0;
  const bool is_counter = strcmp(name, "counter") == 0;
  if (is_init) r.flags |= kFlagInit;

  int counter = 0;
  if (is_counter) {
    if (!pending_counter) {
      Error("counter without rule");
    } else {
      counter = pending_counter;
      tag = pending_tag;
    }
  } else if (pending_counter) {
    Error("missing counter");
  }
  pending_counter = 0;

  const char* pat = nullptr;
  const char* event = nullptr;
  bool have_max = false, gap = false;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (strcmp(a, "pat") == 0) {
      pat = v;
    } else if (strcmp(a, "event") == 0) {
      event = v;
    } else if (strcmp(a, "state") == 0) {
      r.aux18 = static_cast<uint8_t>(WordAttr(a, v, UINT8_MAX));
    } else if (strcmp(a, "cmask") == 0) {
      r.flags = (r.flags & 0x0FFFFFFFu) | WordAttr(a, v, kConnMaskMax) << 28;
    } else if (strcmp(a, "ctest") == 0) {
      r.flags = (r.flags & 0xF0FFFFFFu) | WordAttr(a, v, kConnMaskMax) << 24;
    } else if (strcmp(a, "distmin") == 0) {
      if (!U16(v, &r.limit[0])) Err("invalid %s", a);
    } else if (strcmp(a, "distmax") == 0 || strcmp(a, "within") == 0) {
      if (!U16(v, &r.limit[1])) Err("invalid %s", a);
      have_max = true;
    } else if (strcmp(a, "dist") == 0 || strcmp(a, "offset") == 0) {
      if (!Dist(v, &r.limit[0], &r.limit[1])) Err("invalid %s", a);
      have_max = true;
      if (a[0] == 'o') r.flags |= kFlagOffset;
    } else if (strcmp(a, "gap") == 0) {
      const uint8_t cls = v[0] ? woxc_classcode(static_cast<unsigned char>(v[1])) : 0;
      if (!cls)
        Error("invalid gap class");
      else
        r.aux21[0] = cls;
      gap = true;
    } else if (strcmp(a, "case") == 0) {
      if (IntAttr(v) & 1) r.flags |= kFlagCase;
    } else if (strcmp(a, "reverse") == 0) {
      if (boolattr(v)) tag = GetTag("bwd");
    } else if (strcmp(a, "tag") == 0) {
      tag = GetTag(v);
    } else {
      Error("unrecognised attribute\n");
    }
  }
  if (gap && !have_max) Error("must specify (max)distance constraint with gap");
  if (pat && event) Error("pattern cannot be specified for event rule");
  if (cur_tag == 0 && (fd.flags & FD_INBOUND) && (tag == 0 || tag == 1)) tag += 6;
  r.counter = static_cast<uint16_t>(counter);

  // The type's TCP/UDP bits, and which directions have patterns.
  for (AppType& a : apptypes) {
    if (a.ctype != fd.ctype) continue;
    if (a.flags & AT_TCP) r.flags |= kFlagTcp;
    if (a.flags & AT_UDP) r.flags |= kFlagUdp;
    if (pat && (tag == 0 || is_init)) a.flags |= AT_FWDPAT;
    if (pat && (tag == 1 || is_init)) a.flags |= AT_BWDPAT;
  }

  diag.erfu.rule = filter_rules + 1;
  rule_open = true;
  rule_start = static_cast<int>(insns.size());
  block_max_target = 0;
  open_rule = OpenRule{};
  r.aux40 = static_cast<uint32_t>(rule_start);
  event_rule = event != nullptr;
  if (event) {
    auto it = events.find(event);
    if (it == events.end()) {
      Err("event name '%s' not defined", event);
      return;
    }
    r.aux8 = static_cast<uint32_t>(it->second);
    const uint32_t order = static_cast<uint32_t>(event_rules.size());
    memcpy(r.limit, &order, sizeof order);
    event_rules.push_back(r);
    return;
  }
  woxc_patlist& list = lists[tag];
  const int first = woxc_patlist_append(&list);
  list.rules[first] = r;
  open_rule.tag = tag;
  if (is_counter && counter) counter_rules[{tag, counter}] = first;
  if (!pat) return;
  woxc_patctx ctx{&diag, &fpool, &list, &filter_extended};
  const int chain = parsepat(&ctx, pat, static_cast<int>(strlen(pat)), 0, 0);
  if (chain < 0) {
    // The invalid rule keeps no record.
    list.count = first;
    if (is_counter && counter) counter_rules.erase({tag, counter});
    open_rule.tag = -1;
    return;
  }
  open_rule.record = list.count - 1;
}

void Compiler::CloseRule() {
  if (static_cast<int>(insns.size()) == rule_start) {
    Note("%s", "rule does not have code block");
    if (woxc_patrule* r = CurrentRecord()) r->aux40 = 0;
    if (event_rule && !event_rules.empty()) event_rules.back().aux40 = 0;
  }
  CloseCodeBlock(rule_start);
  filter_rules++;
  rule_open = false;
  event_rule = false;
  open_rule = OpenRule{};
}

// startcount: the rule's last record takes the tag's next counter, whose
// rule is the `counter` element that must follow.
void Compiler::StartCount() {
  woxc_patrule* r = CurrentRecord();
  if (!r) {
    Error("startcount needs a pattern rule");
    return;
  }
  woxc_patlist& list = lists[open_rule.tag];
  if (list.counters >= kMaxCounters) {
    Error("too many counters");
    return;
  }
  r->flags |= WOXC_PR_COUNTED;
  if (r->trail) {
    // The suffix classes hold the counter just before this one.
    if (r->counter == 0 || r->counter != list.counters) {
      Error("internal error on suffix counter");
      return;
    }
    pending_counter = ++list.counters;
  } else {
    r->counter = static_cast<uint16_t>(++list.counters);
    pending_counter = r->counter;
  }
  pending_tag = open_rule.tag;
  list.chains++;
}

int32_t Compiler::PatternGroup() {
  woxc_patrule* r = CurrentRecord();
  if (!r) {
    Error("pg needs a payload filter");
    return 0;
  }
  r->flags |= kFlagGroup;
  return ++filter_pg;
}

}  // namespace woxc
