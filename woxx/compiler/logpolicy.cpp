// Logging policies: the LoggingPolicy elements of the packet-engine section
// and the preset policies added when that section closes.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

namespace {

// Slot 0 holds the selector, so field ranks 0..19 map to slots 1..20.
constexpr int kSlots = 21;
// Used as an open upper bound, so a range 0..kAll matches any value.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// Values stored in LogSlot::kind. Kind 0 marks an unfilled slot, which CloseLogPolicy reports.
// K_SELECTOR and K_17..K_20 have no entry in kFieldNames, so only code can place them.
enum FieldKind : uint8_t {
  K_SELECTOR = 1, K_INTERFACE, K_DIRECTION, K_ACTION, K_FILTERID, K_STATUS, K_NOTE, K_FLAGS, K_DESTIP, K_SOURCEIP,
  K_DESTPORT, K_SOURCEPORT, K_DESTMAC, K_SOURCEMAC, K_PACKETSIZE, K_TIMESTAMP, K_17, K_18, K_19, K_20,
};

struct FieldName {
  const char* name;
  FieldKind kind;
};
const FieldName kFieldNames[] = {
    {"Interface", K_INTERFACE}, {"Direction", K_DIRECTION},   {"Action", K_ACTION},       {"FilterID", K_FILTERID},
    {"Status", K_STATUS},       {"Note", K_NOTE},             {"Flags", K_FLAGS},         {"DestIP", K_DESTIP},
    {"SourceIP", K_SOURCEIP},   {"DestPort", K_DESTPORT},     {"SourcePort", K_SOURCEPORT}, {"DestMAC", K_DESTMAC},
    {"SourceMAC", K_SOURCEMAC}, {"PacketSize", K_PACKETSIZE}, {"TimeStamp", K_TIMESTAMP},
};

// Interface is grouped with the MAC kinds, so it takes MAC values or MAC list ids.
bool IsMacKind(int k) { return k == K_INTERFACE || k == K_DESTMAC || k == K_SOURCEMAC; }
bool IsPortKind(int k) { return k == K_DESTPORT || k == K_SOURCEPORT; }
bool IsAddrKind(int k) { return k == K_DESTIP || k == K_SOURCEIP; }
// List kinds store a list reference (first index, count) instead of a value range. Presets give
// them hi 0.
bool IsListKind(int k) { return IsMacKind(k) || IsPortKind(k) || IsAddrKind(k); }


// The selector bits go into lo. Frame type and protocol are written at raw byte offsets 12 and 14
// of the slot, so these writes depend on LogSlot's layout. Bit 1 means a protocol was given and
// bit 2 means a frame type was given.
void SetSelector(LogSlot& s, uint32_t selector, uint16_t frametype, uint8_t proto) {
  s.lo = selector;
  uint8_t* b = reinterpret_cast<uint8_t*>(&s);
  memcpy(b + 12, &frametype, 2);
  b[14] = proto;
}

void Put(LogPolicy& lp, int slot, uint8_t kind, uint32_t lo, uint32_t hi) {
  lp.slot[slot].kind = kind;
  lp.slot[slot].lo = lo;
  lp.slot[slot].hi = hi;
}

// st_a and st_b bound the status range put into slot 5 (kind K_STATUS). dir -1 leaves the
// direction slot unconstrained.
struct Preset {
  uint16_t priority;
  uint8_t proto;
  int dir;  // -1 none
  int64_t st_a, st_b;
  uint32_t opts;
};
// O_SKIP marks table entries that produce no policy. 0x1C in the table is O_SIZE | O_TIME | O_K17.
constexpr uint32_t O_BYPASS = 0x1, O_IGNORE = 0x2, O_SIZE = 0x4, O_TIME = 0x8, O_K17 = 0x10, O_SKIP = 0x100;

// Indexed by bit number of the log_rules mask, and each entry becomes policy id 100 + index.
// Negative status bounds become large words once cast; for example, -207 and -200 give 0xFFFFFF31
// and 0xFFFFFF38, which BuildPreset orders with min and max.
const Preset kPresets[29] = {
    {1, 0, -1, 0, kAll, O_TIME},       {2, 1, 0, 0, kAll, O_TIME},        {3, 6, 0, 0, kAll, O_TIME},
    {4, 17, 0, 0, kAll, O_TIME},       {5, 1, 2, 0, kAll, O_TIME},        {6, 6, 2, 0, kAll, O_TIME},
    {7, 17, 2, 0, kAll, O_TIME},       {0, 0, 0, 0, 0, O_SKIP},           {1, 0, -1, 0, kAll, 0x1C},
    {2, 1, 0, 0, kAll, 0x1C},          {3, 6, 0, 0, kAll, 0x1C},          {4, 17, 0, 0, kAll, 0x1C},
    {5, 1, 2, 0, kAll, 0x1C},          {6, 6, 2, 0, kAll, 0x1C},          {7, 17, 2, 0, kAll, 0x1C},
    {0, 0, 0, 0, 0, O_SKIP},           {10, 0, -1, 100, 100, O_IGNORE},   {10, 0, -1, 101, 103, O_IGNORE},
    {10, 0, -1, 121, 123, O_IGNORE},   {10, 0, -1, 105, 119, O_IGNORE},   {10, 0, -1, 126, 134, O_IGNORE},
    {10, 0, -1, -207, -200, O_IGNORE}, {10, 0, -1, -314, -300, O_IGNORE}, {10, 0, -1, -508, -500, O_IGNORE},
    {10, 0, -1, -714, -700, O_IGNORE}, {10, 0, -1, -806, -801, O_IGNORE}, {10, 0, -1, 137, 139, O_IGNORE},
    {10, 0, -1, 139, 139, O_IGNORE},   {10, 0, -1, 100, 139, O_IGNORE},
};

}  // namespace

// Resets cur_lp to its defaults: syslog on, memory -1 until set, and only the selector slot. It
// then applies the attributes and sets lp_open, which LogField and CloseLogPolicy require.
void Compiler::OpenLogPolicy(Attrs atts) {
  LogPolicy& lp = cur_lp;
  lp = LogPolicy{};
  lp.flags = LP_SYSLOG;
  lp.memory = -1;
  lp.nslots = 1;
  lp.slot[0].kind = K_SELECTOR;
  uint32_t selector = 0;
  uint16_t frametype = 0;
  uint8_t proto = 0;
  // Clears as well as sets, so syslog="false" removes the default LP_SYSLOG.
  auto flag = [&lp](uint64_t bit, const char* v) {
    if (boolattr(v))
      lp.flags |= bit;
    else
      lp.flags &= ~bit;
  };
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (!strcmp(a, "id")) {
      // Bounded to UINT16_MAX so the narrowing cast cannot truncate.
      lp.id = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
    } else if (!strcmp(a, "priority")) {
      lp.priority = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
    } else if (!strcmp(a, "memory")) {
      // Stored divided by 48. Any value giving 20 or less (below 1008) is reported but still kept;
      // "1008" gives 21 and passes, "1007" gives 20 and is reported.
      lp.memory = static_cast<int32_t>(WordAttr(v) / 48);
      if (static_cast<uint32_t>(lp.memory) <= 20) Error("memory is set too low");
    } else if (!strcmp(a, "pdu")) {
      lp.pdu = WordAttr(v);
      // Setting any pdu value turns LP_PDU on; there is no way to clear it here.
      lp.flags |= LP_PDU;
    } else if (!strcmp(a, "syslog")) {
      flag(LP_SYSLOG, v);
    } else if (!strcmp(a, "bypass")) {
      flag(LP_BYPASS, v);
    } else if (!strcmp(a, "ignore")) {
      flag(LP_IGNORE, v);
    } else if (!strcmp(a, "name")) {
    } else if (!strcmp(a, "protocol")) {
      // Must parse as 0..255. For example, "6" sets proto 6 and selector bit 1.
      char* end;
      const long p = strtol(v, &end, 0);
      if (end == v || p < 0 || p > 255) {
        Error("invalid protocol");
      } else {
        proto = static_cast<uint8_t>(p);
        selector |= 1;
      }
    } else if (!strcmp(a, "frameType")) {
      char* end;
      const long f = strtol(v, &end, 0);
      if (end == v || f < 0 || f > 65535) {
        Error("invalid frametype");
      } else {
        frametype = static_cast<uint16_t>(f);
        selector |= 2;
      }
    } else {
      // Reported without stopping, so the remaining attributes are still applied.
      Error("unrecognised attribute");
    }
  }
  // Written after the loop, so the order of protocol and frameType attributes does not matter.
  SetSelector(lp.slot[0], selector, frametype, proto);
  lp_open = true;
}

void Compiler::LogField(const char* elem, Attrs atts) {
  if (strcmp(elem, "Field") != 0) Error("unknown log policy element");
  // Outside an open LogPolicy element, fields are parsed for nothing.
  if (!lp_open) return;
  const char *name = nullptr, *rank = nullptr, *from = nullptr, *to = nullptr, *value = nullptr, *listid = nullptr,
             *mask = nullptr;
  bool ignore = false;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (!strcmp(a, "name")) name = v;
    else if (!strcmp(a, "rank")) rank = v;
    else if (!strcmp(a, "ignore")) ignore = boolattr(v);
    else if (!strcmp(a, "from")) from = v;
    else if (!strcmp(a, "to")) to = v;
    else if (!strcmp(a, "value")) value = v;
    else if (!strcmp(a, "listId")) listid = v;
    else if (!strcmp(a, "mask")) mask = v;
    else Error("unrecognised attribute");
  }
  if (!name) {
    Error("Missing log policy field");
    return;
  }
  LogPolicy& lp = cur_lp;
  // Without a rank the field is appended after the highest slot used so far.
  long slot = static_cast<long>(lp.nslots);
  // Rank r goes to slot r + 1 because slot 0 is the selector. Rank 19 lands in slot 20, while rank
  // 20 or unparsable text maps to kSlots and is rejected below.
  if (rank) {
    char* end;
    const long r = strtol(rank, &end, 0);
    // A negative rank would land in the selector slot or before the record.
    slot = (end == rank || r < 0 || r >= kSlots) ? kSlots : r + 1;
  }
  if (slot >= kSlots) {
    Error("invalid rank");
    Fatal();
    return;
  }
  // An ignored field still has its rank validated, but it writes no slot and does not extend
  // nslots.
  if (ignore) return;
  // A from/to range excludes mask, value and listId, and mask or value excludes listId. Mask
  // together with value is allowed.
  if (((from || to) && (mask || value || listid)) || ((mask || value) && listid)) {
    Error("multiple values");
    return;
  }
  int kind = 0;
  for (const FieldName& f : kFieldNames)
    if (!strcmp(f.name, name)) kind = f.kind;
  if (!kind) {
    Error("unknown log policy field name");
    return;
  }
  LogSlot& s = lp.slot[slot];
  // Cleared so nothing is left over from an earlier Field with the same rank.
  s = LogSlot{};
  if (IsMacKind(kind)) {
    if (from || to || mask) Error("unrecognised attribute");
    Range r;
    if (value) {
      r = ParseMacList(value);
    } else if (listid) {
      auto it = maclists.find(WordAttr(listid));
      if (it == maclists.end())
        Error("mac list id not previously defined");
      else
        r = it->second;
    }
    // List kinds keep the first list index in lo and the entry count in hi. With neither value nor
    // listId, r stays default-constructed.
    s.lo = r.first;
    s.hi = r.count;
  } else if (IsPortKind(kind)) {
    Range r;
    if (listid) {
      auto it = portlists.find(WordAttr(listid));
      if (it == portlists.end())
        Error("port list id not previously defined");
      else
        r = it->second;
    } else if (value) {
      r = ParsePortList(value);
    } else if (mask) {
      Error("unrecognised attribute");
    } else {
      // Missing bounds default to 0 and 65535. For example, from="1024" alone parses "1024-65535".
      r = ParsePortList(std::string(from ? from : "0") + "-" + (to ? to : "65535"));
    }
    s.lo = r.first;
    s.hi = r.count;
  } else if (IsAddrKind(kind)) {
    IpRef ref;
    bool any;
    // The four words filled into ref must each fit 16 bits. Words 0, 3 and 1 are packed at byte
    // offsets 8, 10 and 12.
    ResolveAddress(ref, value, mask, from, to, listid, &any);
    if (ref.w[0] > 65535 || ref.w[1] > 65535 || ref.w[2] > 65535 || ref.w[3] > 65535) {
      Error("max iplist limit for log policy reached");
    } else {
      uint8_t* b = reinterpret_cast<uint8_t*>(&s);
      const uint16_t first = static_cast<uint16_t>(ref.w[0]), nrange = static_cast<uint16_t>(ref.w[3]),
                     nmasked = static_cast<uint16_t>(ref.w[1]);
      memcpy(b + 8, &first, 2);
      memcpy(b + 10, &nrange, 2);
      memcpy(b + 12, &nmasked, 2);
    }
  } else {
    if (mask || listid) Error("unrecognised attribute");
    // "*" matches every value. A plain value gives an exact lo == hi.
    if (value && !strcmp(value, "*")) {
      s.lo = 0;
      s.hi = kAll;
    } else if (value) {
      s.lo = s.hi = WordAttr(value);
    } else {
      // Missing bounds are open. For example, from="5" alone gives lo 5 and hi 0xFFFFFFFF.
      s.lo = from ? WordAttr(from) : 0;
      s.hi = to ? WordAttr(to) : kAll;
      // Only reported: from 9 to 3 prints "3 is smaller then 9" and the slot is still kept.
      if (s.hi < s.lo) Err("%u is smaller then %u", s.hi, s.lo);
    }
  }
  s.kind = static_cast<uint8_t>(kind);
  // nslots only grows. A first field with rank 4 fills slot 5 and makes nslots 6, leaving slots
  // 1..4 empty for CloseLogPolicy to report.
  lp.nslots = std::max(lp.nslots, static_cast<uint32_t>(slot + 1));
}

void Compiler::CloseLogPolicy() {
  if (!lp_open) {
    Error("closed element without matching start");
    return;
  }
  lp_open = false;
  LogPolicy& lp = cur_lp;
  // Slot 0 was filled at open, so only gaps among the fields can be reported.
  for (uint32_t i = 0; i < lp.nslots; i++)
    if (lp.slot[i].kind == 0) Err("Missing field of rank %d", static_cast<int>(i));
  if (!(lp.flags & (LP_BYPASS | LP_IGNORE))) {
    // The three appended fields must fit the record's 21 slots.
    if (lp.nslots + 3 > kSlots) {
      Error("MAX FIELD LIMIT");
      return;
    }
    // The same trailing trio that BuildPreset appends: K_18 limited to 0..1, and K_19 and K_20
    // unbounded.
    Put(lp, static_cast<int>(lp.nslots++), K_18, 0, 1);
    Put(lp, static_cast<int>(lp.nslots++), K_19, 0, kAll);
    Put(lp, static_cast<int>(lp.nslots++), K_20, 0, kAll);
  }
  // A policy with missing-field errors is still stored. Only the field-limit failure above returns
  // without storing.
  logpolicies.push_back(lp);
}

namespace {

// Slots 0..7 get kinds K_SELECTOR..K_FLAGS with hi kAll, so they match anything unless narrowed
// below. Further kinds are appended from slot 8.
void BuildPreset(Compiler& c, uint16_t id, const Preset& p) {
  if (p.opts & O_SKIP) return;
  LogPolicy lp{};
  lp.id = id;
  lp.priority = p.priority;
  lp.memory = -1;
  lp.flags = LP_PDU | LP_SYSLOG;
  if (p.opts & O_BYPASS) lp.flags |= LP_BYPASS;
  if (p.opts & O_IGNORE) lp.flags |= LP_IGNORE;
  for (int i = 0; i < kSlots; i++) lp.slot[i].hi = kAll;
  for (int i = 0; i < 8; i++) lp.slot[i].kind = static_cast<uint8_t>(i + 1);
  int n = 8;
  // A preset with a protocol sets both selector bits, frame type 0x0800 and that protocol.
  // Protocol 0 leaves the selector empty.
  if (p.proto) SetSelector(lp.slot[0], 3, 0x0800, p.proto);
  const uint32_t a = static_cast<uint32_t>(p.st_a), b = static_cast<uint32_t>(p.st_b);
  lp.slot[5].lo = std::min(a, b);
  lp.slot[5].hi = std::max(a, b);
  std::vector<uint8_t> add;
  const bool icmp = p.proto == 1;
  // With dir -1 only the MAC fields are added. Otherwise slot 2 (Direction) becomes dir..dir+1, so
  // dir 0 gives 0..1 and dir 2 gives 2..3. Bit 2 of dir puts source fields first, and ICMP leaves
  // out the port fields.
  if (p.dir < 0) {
    add = {K_SOURCEMAC, K_DESTMAC};
  } else {
    lp.slot[2].lo = static_cast<uint32_t>(p.dir);
    lp.slot[2].hi = static_cast<uint32_t>(p.dir + 1);
    if (p.dir & 2)
      add = icmp ? std::vector<uint8_t>{K_SOURCEMAC, K_SOURCEIP, K_DESTMAC, K_DESTIP}
                 : std::vector<uint8_t>{K_SOURCEMAC, K_SOURCEIP, K_DESTMAC, K_SOURCEPORT, K_DESTIP, K_DESTPORT};
    else
      add = icmp ? std::vector<uint8_t>{K_DESTMAC, K_DESTIP, K_SOURCEMAC, K_SOURCEIP}
                 : std::vector<uint8_t>{K_DESTMAC, K_DESTIP, K_SOURCEMAC, K_DESTPORT, K_SOURCEIP, K_SOURCEPORT};
  }
  if (p.opts & O_SIZE) add.push_back(K_PACKETSIZE);
  if (p.opts & O_TIME) add.push_back(K_TIMESTAMP);
  if (p.opts & O_K17) add.push_back(K_17);
  if (!(lp.flags & (LP_BYPASS | LP_IGNORE))) {
    // K_18 is left out for ICMP presets.
    if (!icmp) add.push_back(K_18);
    add.push_back(K_19);
    add.push_back(K_20);
  }
  // Keeps the slots used within the record's 21.
  if (n + add.size() >= 22) {
    c.Error("MAX FIELD LIMIT");
    return;
  }
  for (uint8_t k : add) {
    LogSlot& s = lp.slot[n++];
    s.kind = k;
    s.lo = 0;
    // List kinds get an empty reference (hi 0), K_18 gets 0..1, and the rest are unbounded.
    s.hi = IsListKind(k) ? 0 : (k == K_18 ? 1 : kAll);
  }
  lp.nslots = static_cast<uint32_t>(n);
  c.logpolicies.push_back(lp);
}

}  // namespace

// Bits 0..28 of log_rules choose presets. An all-ones mask is replaced by bits 0..6, or, when the
// setting is true, also bits 12, 13 and 26 (0x403007F).
void Compiler::AddPresetPolicies() {
  uint32_t mask = kept_settings.log_rules;
  if (mask == 0) return;
  if (mask == kAll) mask = Setting(SettingId("networkDriverGlobalDetectOnlyMode")) ? 0x403007Fu : 0x7Fu;
  for (int i = 0; i < 29; i++) {
    if (!(mask & (1u << i))) continue;
    Note("adding preset log policy %d", i);
    BuildPreset(*this, static_cast<uint16_t>(100 + i), kPresets[i]);
  }
  // Each nonzero ignore_status code becomes an ignore policy with id 200 + i and priority 100.
  // That policy matches exactly that status code.
  for (int i = 0; i < 3; i++) {
    const uint32_t code = kept_settings.ignore_status[i];
    if (!code) continue;
    Note("adding log ignore policy %d: code=%d", i, static_cast<int>(code));
    BuildPreset(*this, static_cast<uint16_t>(200 + i), Preset{100, 0, -1, code, code, O_IGNORE});
  }
}

}  // namespace woxc
