// The packet-engine section: shared lists (programs, users, MAC addresses,
// IP addresses, ports, weekly schedules) and the packet filters that use
// them.
#include <arpa/inet.h>
#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {

namespace {

bool eq(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Splits at every comma with no trimming and keeps empty pieces: "a,,b" gives {"a", "", "b"}, and
// an empty string gives one empty piece.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    const size_t c = s.find(',', p);
    out.push_back(s.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  return out;
}

// Longest program name converted, in characters.
constexpr size_t kMaxProgramChars = 1024;

// UTF-8 to UTF-32 big-endian, whatever the process locale says.
bool ToUtf32Be(const std::string& in, std::string& out) {
  // Both character sets are named explicitly, so the result does not depend on the process locale.
  // An unsupported pair returns (iconv_t)-1, which is reported here as failure.
  iconv_t cd = iconv_open("UTF-32BE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four output bytes per character give a 4096-byte buffer. A name that needs more makes iconv
  // return -1, and the conversion is reported as failed.
  std::string buf(4 * kMaxProgramChars, '\0');
  // iconv takes the input as a non-const char** so that it can advance the pointer; the input
  // bytes themselves are only read.
  char* src = const_cast<char*>(in.data());
  size_t srcleft = in.size();
  char* dst = buf.data();
  size_t dstleft = buf.size();
  const size_t rc = iconv(cd, &src, &srcleft, &dst, &dstleft);
  iconv_close(cd);
  // A result of -1 covers invalid or incomplete UTF-8 and a full output buffer. Any input left
  // unconsumed also counts as failure.
  if (rc == static_cast<size_t>(-1) || srcleft != 0) return false;
  // The bytes written are the buffer size minus what is left, so "ab" yields 8 bytes.
  out.assign(buf.data(), buf.size() - dstleft);
  // Empty input converts to nothing and is treated as a failure, so the caller skips it.
  return !out.empty();
}

}  // namespace

// ---- address, port and MAC texts ----

namespace {

// Sixteen bytes hold either family. IPv4 uses the first four bytes, and the rest stay zero.
struct Parsed {
  uint8_t addr[16] = {}, mask[16] = {};
  bool v6 = false;
};

// Dotted quad with "*" fields; returns the position after the fourth field
// or null after a message.
const char* ParseV4(Compiler& c, const char* s, Parsed& p) {
  // Each "*" field stores address 0 and mask 0, so that byte matches anything, and each number
  // stores mask 255. For example, "10.*.3.4" gives addr 10,0,3,4 and mask 255,0,255,255. Text
  // after the fourth field is left for the caller.
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (*s != '.') {
        c.Error("invalid ip field seperator");
        return nullptr;
      }
      s++;
    }
    if (*s == '*') {
      p.addr[i] = 0;
      p.mask[i] = 0;
      s++;
      continue;
    }
    if (*s < '0' || *s > '9') {
      c.Error("invalid ip field");
      return nullptr;
    }
    char* end;
    const unsigned long v = strtoul(s, &end, 10);
    if (v > 255) {
      c.Error("invalid ip - field out of range 1-255");
      return nullptr;
    }
    p.addr[i] = static_cast<uint8_t>(v);
    p.mask[i] = 255;
    s = end;
  }
  return s;
}

// Sets the top n bits, most significant bit first. For example, n=20 with 4 bytes gives FF FF F0
// 00. Callers clamp n to bytes*8.
void PrefixMask(uint8_t* mask, int bytes, unsigned n) {
  memset(mask, 0, static_cast<size_t>(bytes));
  for (unsigned i = 0; i < n; i++) mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | (0x80 >> (i % 8)));
}

// IPv6 text with an optional "/n"; returns the position after it.
const char* ParseV6(Compiler& c, const char* s, Parsed& p) {
  p.v6 = true;
  // The address text ends at the prefix, range or list separator; everything after it is handled
  // below or by the caller.
  size_t n = strcspn(s, "/-,");
  std::string text(s, n);
  // A single leading colon is rejected, while "::" is let through to inet_pton.
  if (text.size() >= 2 && text[0] == ':' && text[1] != ':') {
    c.Error("invalid start sequence\n");
    return nullptr;
  }
  if (text.size() >= 2 && text.back() == ':' && text[text.size() - 2] != ':') {
    c.Error("IPv6 input buffer error");
    return nullptr;
  }
  if (inet_pton(AF_INET6, text.c_str(), p.addr) != 1) {
    // With "::" present and more than seven colons, the message reports a length error instead of
    // a generic one.
    int groups = 0;
    for (char ch : text) groups += ch == ':';
    c.Error(text.find("::") != std::string::npos && groups > 7 ? "IPv6 address len error" : "IPv6 addr error");
    return nullptr;
  }
  s += n;
  // A bare IPv6 address matches exactly. A "/n" narrows the mask, so "/64" leaves only the first 8
  // bytes at FF.
  memset(p.mask, 255, 16);
  if (*s == '/') {
    char* end;
    unsigned long bits = strtoul(s + 1, &end, 10);
    if (bits > 128) {
      c.Error("invalid cidr > 128");
      // The prefix is clamped after the message so that parsing can go on.
      bits = 128;
    }
    PrefixMask(p.mask, 16, static_cast<unsigned>(bits));
    s = end;
  }
  return s;
}

const char* ParseAddr(Compiler& c, const char* s, bool v6, Parsed& p) { return v6 ? ParseV6(c, s, p) : ParseV4(c, s, p); }

}  // namespace

// Appends entries to the shared masked and ranges vectors. The ref records where this call's
// entries start in each vector (words 0 and 2) and how many there are (words 1 and 3). The first
// bad entry stops the loop, but entries appended before it stay counted.
IpRef Compiler::ParseIpList(const std::string& text) {
  IpRef ref;
  ref.w[0] = static_cast<uint32_t>(masked.size());
  ref.w[2] = static_cast<uint32_t>(ranges.size());
  for (const std::string& entry : SplitComma(text)) {
    // The family is chosen per entry, so one list may mix IPv4 and IPv6.
    const bool v6 = isIPv6(entry.c_str());
    Parsed a;
    const char* s = ParseAddr(*this, entry.c_str(), v6, a);
    if (!s) break;
    AddrEntry e{};
    // The top bit of the entry flags marks an IPv6 entry.
    e.flags = v6 ? 0x80000000u : 0;
    // A bare address keeps the mask built while parsing. For IPv6, a "/n" has already been
    // consumed by ParseV6, so it also arrives here.
    if (*s == '\0') {
      memcpy(e.a, a.addr, 16);
      memcpy(e.b, a.mask, 16);
      masked.push_back(e);
    } else if (*s == '/' && !v6) {
      const char* m = s + 1;
      uint8_t mask[4];
      // A dotted mask is parsed like an address, where "*" gives 0; otherwise the text is read as
      // a prefix length.
      if (strchr(m, '.')) {
        Parsed mp;
        if (!ParseV4(*this, m, mp)) break;
        memcpy(mask, mp.addr, 4);
      } else {
        unsigned long bits = strtoul(m, nullptr, 10);
        if (bits > 32) {
          Error("invalid cidr > 32");
          bits = 32;
        }
        PrefixMask(mask, 4, static_cast<unsigned>(bits));
      }
      // "*" fields stay open whatever the mask says.
      for (int i = 0; i < 4; i++) mask[i] &= a.mask[i];
      memcpy(e.a, a.addr, 16);
      for (int i = 0; i < 4; i++) e.a[i] &= mask[i];
      // Only four mask bytes are copied; the other twelve stay zero from the value-initialised
      // entry.
      memcpy(e.b, mask, 4);
      masked.push_back(e);
    } else if (*s == '-') {
      // In a range, e.a holds the first address and e.b the last. Both ends are parsed as the same
      // family, and no mask is kept.
      Parsed b;
      const char* t = ParseAddr(*this, s + 1, v6, b);
      if (!t) break;
      memcpy(e.a, a.addr, 16);
      memcpy(e.b, b.addr, 16);
      ranges.push_back(e);
    } else {
      Error("invalid ip format, cidr/mask expected");
      break;
    }
  }
  // Counts are differences from the starting sizes, so they cover only this call's entries.
  ref.w[1] = static_cast<uint32_t>(masked.size()) - ref.w[0];
  ref.w[3] = static_cast<uint32_t>(ranges.size()) - ref.w[2];
  return ref;
}

// Each entry is "n" or "lo-hi", parsed with base 0, so "0x50" is read as hex. Unlike the IP list,
// a bad entry is reported and skipped while later entries are still parsed. The returned range
// indexes the shared ports vector.
Range Compiler::ParsePortList(const std::string& text) {
  Range r{static_cast<uint32_t>(ports.size()), 0};
  for (const std::string& entry : SplitComma(text)) {
    const char* s = entry.c_str();
    char* end;
    // errno is cleared so that an ERANGE seen here comes only from this conversion.
    errno = 0;
    const unsigned long lo = strtoul(s, &end, 0);
    // end == s means no digits were read, which also catches an empty entry from ",,".
    if (end == s || lo > 65535 || errno) {
      Error("port out of range 0-65535");
      continue;
    }
    unsigned long hi = lo;
    if (*end == '-') {
      const char* t = end + 1;
      hi = strtoul(t, &end, 0);
      if (end == t || hi > 65535) {
        Error("port out of range 0-65535");
        continue;
      }
    }
    // Trailing text such as "80x" is rejected.
    if (*end) {
      Error("invalid port/port range format");
      continue;
    }
    // A single port is stored as a range with equal ends: "443" becomes {443, 443}.
    ports.push_back({static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
  }
  r.count = static_cast<uint32_t>(ports.size()) - r.first;
  return r;
}

// Each entry is hex bytes separated by ':'. A bad byte is reported, but the entry as parsed so far
// is still appended. An empty entry appends a Mac with n == 0.
Range Compiler::ParseMacList(const std::string& text) {
  Range r{static_cast<uint32_t>(macs.size()), 0};
  for (const std::string& entry : SplitComma(text)) {
    Mac m{};
    const char* s = entry.c_str();
    while (*s) {
      char* end;
      const unsigned long v = strtoul(s, &end, 16);
      if (end == s || v > 255) Error("invalid mac address");
      // The check comes before the store, so at most seven bytes are kept.
      if (m.n == 7) {
        Error("mac address too long");
        break;
      }
      m.b[m.n++] = static_cast<uint8_t>(v);
      // When no hex digit was read, the zero byte just stored ends the entry.
      if (end == s) break;
      s = end;
      if (*s == '\0') break;
      if (*s != ':') {
        Error("invalid mac seperator");
        break;
      }
      s++;
    }
    macs.push_back(m);
  }
  r.count = static_cast<uint32_t>(macs.size()) - r.first;
  return r;
}

// 168 characters cover 7 days of 24 hours. Hour i sets bit i%8 of byte i/8, least significant bit
// first, so character 9 set to '1' gives out[1] = 0x02. The function fails on a bad character, on
// a wrong length, or when no hour is on. *restricts is written only on success, and is true only
// when some hours are off.
bool Compiler::WeekBitmap(const char* text, uint8_t out[24], bool* restricts) {
  const size_t n = strlen(text);
  memset(out, 0, 24);
  bool ones = false, zeros = false;
  // Characters are checked before the length, so a bad character is reported even in text that is
  // too short or too long.
  for (size_t i = 0; i < n && i < 168; i++) {
    if (text[i] != '0' && text[i] != '1') {
      Error("invalid bit in bitmap");
      return false;
    }
    if (text[i] == '1') {
      out[i / 8] = static_cast<uint8_t>(out[i / 8] | (1u << (i % 8)));
      ones = true;
    } else {
      zeros = true;
    }
  }
  if (n < 168) {
    Error("bitmap attribute too short");
    return false;
  }
  if (n > 168) {
    Error("bitmap schedule too long");
    return false;
  }
  if (!ones) {
    Error("schedule makes filter null");
    return false;
  }
  *restricts = ones && zeros;
  return true;
}

// An address comes from ip (with an optional mask), from an ipFrom/ipTo pair, or from a list id.
// Conflicting sources are reported but still processed. The list id is handled last, so it
// replaces any ref built from text. *any tells the caller whether ref was set, and the function
// returns false only for an unknown list id.
bool Compiler::ResolveAddress(IpRef& ref, const char* ip, const char* mask, const char* from, const char* to,
                              const char* listid, bool* any) {
  *any = false;
  std::string text;
  if (ip) {
    if (from || to || listid) Error("multiple ip definitions");
    text = std::string(ip) + "/" + (mask ? mask : isIPv6(ip) ? "128" : "255.255.255.255");
  } else if (from || to) {
    if (listid || mask) Error("multiple ip definitions");
    if (from && to) {
      text = std::string(from) + "-" + to;
    } else {
      Error("missing ipTo or ipFrom");
      text = "0.0.0.0";
    }
  }
  if (!text.empty()) {
    ref = ParseIpList(text);
    *any = true;
  }
  if (listid) {
    auto it = iplists.find(static_cast<uint32_t>(IntAttr(listid)));
    if (it == iplists.end()) {
      Error("ip list id not previously defined");
      return false;
    }
    // Copying the stored IpRef makes this side point at the same shared entries as the list.
    ref = it->second;
    *any = true;
  }
  return true;
}

// ---- children of PacketEngine ----

void Compiler::PacketEngineChild(const char* name, Attrs atts, Frame& f) {
  // Cleared on every PacketEngine child, so arming by one filter's name reaches only that filter's
  // Flags child and does not leak into the next element.
  icmp_reply_armed = false;
  const char* id = Attr(atts, "id");
  // IpList is matched case-insensitively; the other names must match exactly.
  const bool is_list = eq(name, "ProgramList") || eq(name, "MacList") || strcasecmp(name, "IpList") == 0 ||
                       eq(name, "PortList");
  if (eq(name, "ProgramList") && !kept_settings.adv_fw) {
    fprintf(stderr, "Application Firewall not enabled, should not have ProgramList in the rule\n");
    Fatal();
    return;
  }
  if (eq(name, "UserList") && !kept_settings.adv_fw) {
    fprintf(stderr, "User-based Firewall not enabled, should not have UserList in the rule\n");
    Fatal();
    return;
  }
  const char* items = Attr(atts, "items");
  // The four item lists need both id and items. UserList and Schedule check their id further down.
  if (is_list) {
    if (!id) {
      Error("missing id attribute");
      return;
    }
    if (!items) {
      Error("missing items attribute");
      return;
    }
  }
  // Elements without an id use key 0.
  const uint32_t key = id ? static_cast<uint32_t>(IntAttr(id)) : 0;
  if (eq(name, "ProgramList")) {
    Range r{static_cast<uint32_t>(programs.size()), 0};
    // Empty names are skipped, and failed conversions are printed and skipped. The list is still
    // registered with whatever converted.
    for (const std::string& prog : SplitComma(items)) {
      if (prog.empty()) continue;
      std::string wide;
      if (!ToUtf32Be(prog, wide)) {
        fprintf(stderr, "Process [%s] convert to byte array failed\n", prog.c_str());
        continue;
      }
      // Each program is stored as UTF-32BE bytes in ppool as an offset and a byte length, four
      // bytes per character.
      programs.push_back({addstrn(&ppool, wide.data(), wide.size()), static_cast<uint32_t>(wide.size())});
    }
    r.count = static_cast<uint32_t>(programs.size()) - r.first;
    // emplace leaves an id that is already present untouched, so a repeated id keeps its first
    // list. The same holds for the other list maps.
    proglists.emplace(key, r);
  } else if (eq(name, "UserList")) {
    if (!id) {
      Error("missing id attribute");
      return;
    }
    // The user range starts here. User children are appended by UserListChild, and CloseUserList
    // fixes the count when the element ends.
    cur_userlist = key;
    userlist_range = Range{static_cast<uint32_t>(users.size()), 0};
    state = ST_USERLIST;
    f.what = Opened::UserList;
  } else if (eq(name, "MacList")) {
    maclists.emplace(key, ParseMacList(items));
  } else if (strcasecmp(name, "IpList") == 0) {
    iplists.emplace(key, ParseIpList(items));
  } else if (eq(name, "PortList")) {
    portlists.emplace(key, ParsePortList(items));
  } else if (eq(name, "Schedule")) {
    const char* how = nullptr;
    // Only hourOfWeek, id and name are accepted. A missing hourOfWeek becomes empty text and fails
    // as too short.
    for (int i = 0; atts[i]; i += 2) {
      if (eq(atts[i], "hourOfWeek"))
        how = atts[i + 1];
      else if (!eq(atts[i], "id") && !eq(atts[i], "name"))
        Error("unrecognised schedule attribute");
    }
    if (!id) {
      Error("missing id attribute");
      return;
    }
    Schedule s{};
    bool restricts;
    // A schedule that WeekBitmap rejects is not registered.
    if (!WeekBitmap(how ? how : "", s.bits, &restricts)) return;
    // Slot 0 is filled with an empty schedule, so every registered id maps to index 1 or more.
    if (schedules.empty()) schedules.push_back(Schedule{});
    schedules.push_back(s);
    schedule_ids.emplace(key, static_cast<int>(schedules.size()) - 1);
  } else if (eq(name, "LoggingPolicy")) {
    OpenLogPolicy(atts);
    state = ST_LOGPOLICY;
    f.what = Opened::LogPolicy;
  } else if (eq(name, "PacketFilter")) {
    OpenPacketFilter(atts);
    state = ST_PFILTER;
    f.what = Opened::PacketFilter;
  }
}

// Users with a missing or empty name or sid are silently skipped. Platform 1 reads sid as hex
// pairs ("0A1B" gives bytes 0x0A, 0x1B), and platform 2 keeps the text as it is. Any other
// platform is reported, but the user is still appended with an empty id.
void Compiler::UserListChild(const char* name, Attrs atts) {
  if (!eq(name, "User")) return;
  const char* uname = Attr(atts, "name");
  const char* sid = Attr(atts, "sid");
  const char* platform = Attr(atts, "platform");
  if (!uname || !*uname || !sid || !*sid) return;
  User u{};
  u.name_off = addstrn(&ppool, uname, strlen(uname));
  u.name_len = static_cast<uint32_t>(strlen(uname));
  const int plat = platform ? IntAttr(platform) : 0;
  if (plat == 1) {
    std::string bytes;
    // The loop stops when no full pair is left, so a lone trailing digit is dropped.
    for (size_t i = 0; sid[i] && sid[i + 1]; i += 2) {
      const char hex[3] = {sid[i], sid[i + 1], 0};
      bytes.push_back(static_cast<char>(strtoul(hex, nullptr, 16)));
    }
    u.id_off = addstrn(&ppool, bytes.data(), bytes.size());
    u.id_len = static_cast<uint32_t>(bytes.size());
  } else if (plat == 2) {
    u.id_off = addstrn(&ppool, sid, strlen(sid));
    u.id_len = static_cast<uint32_t>(strlen(sid));
  } else {
    Error("The user name is in not supported platform");
  }
  users.push_back(u);
}

void Compiler::CloseUserList() {
  // The count is the number of users appended since the UserList opened.
  userlist_range.count = static_cast<uint32_t>(users.size()) - userlist_range.first;
  userlists.emplace(cur_userlist, userlist_range);
}

// ---- packet filters ----

void Compiler::OpenPacketFilter(Attrs atts) {
  // Each filter starts from a zeroed rule that covers all interfaces with logging on. rule_discard
  // is reset so that drops apply per rule.
  PacketRule& r = cur_rule;
  r = PacketRule{};
  r.ifmask = 0xFFFFFFFFu;
  r.flags = PF_LOG;
  rule_discard = false;
  bool names_context = false;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (eq(a, "type")) {
      r.type = static_cast<uint32_t>(IntAttr(v));
      if (r.type == 1) r.flags |= PF_TYPE1;
    } else if (eq(a, "id")) {
      r.id = static_cast<uint32_t>(IntAttr(v));
    } else if (eq(a, "interfaces")) {
      r.ifmask = static_cast<uint32_t>(IntAttr(v));
      if (r.ifmask == 0) Error("filter defined for 0 interfaces");
    } else if (eq(a, "protocol")) {
      // The low byte and bits 8-15 (a second protocol, when set).
      const uint32_t p = WordAttr(a, v, UINT16_MAX);
      r.proto = p & 0xFF;
      if (p & 0xFF00) r.proto2 = (p >> 8) & 0xFF;
    } else if (eq(a, "protocolNot")) {
      if (boolattr(v)) r.flags |= PF_PROTONOT;
    } else if (eq(a, "frameType")) {
      r.frametype = static_cast<uint32_t>(IntAttr(v));
    } else if (eq(a, "frameTypeNot")) {
      if (boolattr(v)) r.flags |= PF_FRAMENOT;
    } else if (eq(a, "priority")) {
      r.priority = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
    } else if (eq(a, "packetDirection")) {
      // A value of 1 sets the direction flag; any other value clears it.
      if (IntAttr(v) == 1)
        r.flags |= PF_DIR;
      else
        r.flags &= static_cast<uint16_t>(~PF_DIR);
    } else if (eq(a, "filterAction")) {
      // The input values map to internal action codes. Values 0 and 5 both give action 3 with
      // priority 4, and 5 also sets PF_ACTION5. Priority is overwritten here, so a priority
      // attribute only wins when it comes after filterAction.
      switch (IntAttr(v)) {
        case 0: r.action = 3; r.priority = 4; break;
        case 1: r.action = 0; r.priority = 0; break;
        case 2: r.action = 1; break;
        case 3: r.action = 2; break;
        case 4: r.action = 4; break;
        case 5: r.action = 3; r.flags |= PF_ACTION5; r.priority = 4; break;
        default: Error("invalid packet filter action"); break;
      }
    } else if (eq(a, "log_data") || eq(a, "logData")) {
      if (boolattr(v)) r.flags |= PF_DATA;
    } else if (eq(a, "log_first_pdu") || eq(a, "logPduFirst")) {
      if (boolattr(v)) r.flags |= PF_FIRSTPDU;
    } else if (eq(a, "log_first_pdu_time_interval") || eq(a, "logPduPeriod")) {
      // An interval of 0 makes ClosePacketFilter turn first-PDU logging into data logging.
      r.pdu_interval = static_cast<uint32_t>(IntAttr(v));
    } else if (eq(a, "disableLog")) {
      if (boolattr(v))
        r.flags &= static_cast<uint16_t>(~PF_LOG);
      else
        r.flags |= PF_LOG;
    } else if (eq(a, "scheduleId")) {
      // Schedules must be defined earlier in the document. The rule stores their index in
      // schedules.
      auto it = schedule_ids.find(static_cast<uint32_t>(IntAttr(v)));
      if (it == schedule_ids.end())
        Error("schedule list id not previously defined");
      else
        r.sched = static_cast<uint32_t>(it->second);
    } else if (eq(a, "name")) {
      if (strstr(v, "PCAP HDR")) r.flags |= PF_PCAP;
      // Arms the override that this filter's Flags child applies.
      if (strstr(v, "Allow solicited ICMP replies")) icmp_reply_armed = true;
    } else if (eq(a, "context") || eq(a, "ruleContextId")) {
      names_context = true;
      ContextRef(a, v, &r.context);
    }
  }
  // In guest mode, a rule that names a context is dropped when it closes.
  if (woxc_is_guest && names_context) rule_discard = true;
}

// IP attributes are collected and resolved together after the loop, so their order does not
// matter. MAC and port attributes take effect at once, so of mac and macListId (or ports and
// portListId) the later one wins.
void Compiler::SideInfo(PacketRule&, Side& side, Attrs atts) {
  const char *ip = nullptr, *mask = nullptr, *from = nullptr, *to = nullptr, *listid = nullptr;
  for (int i = 0; atts[i]; i += 2) {
    const char* a = atts[i];
    const char* v = atts[i + 1];
    if (eq(a, "ipNot")) {
      if (boolattr(v)) side.flags |= SIDE_IPNOT;
    } else if (eq(a, "ipFrom")) {
      from = v;
    } else if (eq(a, "ipTo")) {
      to = v;
    } else if (eq(a, "ip")) {
      ip = v;
    } else if (eq(a, "ipMask")) {
      mask = v;
    } else if (eq(a, "ipListId")) {
      listid = v;
    } else if (eq(a, "mac")) {
      // An inline MAC list is appended to the shared macs vector, and the side keeps only its
      // first index and count.
      const Range r = ParseMacList(v);
      side.mac_first = r.first;
      side.mac_count = r.count;
    } else if (eq(a, "macListId")) {
      auto it = maclists.find(static_cast<uint32_t>(IntAttr(v)));
      if (it == maclists.end()) {
        Error("mac list id not previously defined");
      } else {
        side.mac_first = it->second.first;
        side.mac_count = it->second.count;
      }
    } else if (eq(a, "macNot")) {
      if (boolattr(v)) side.flags |= SIDE_MACNOT;
    } else if (eq(a, "ports")) {
      const Range r = ParsePortList(v);
      side.port_first = r.first;
      side.port_count = r.count;
    } else if (eq(a, "portListId")) {
      auto it = portlists.find(static_cast<uint32_t>(IntAttr(v)));
      if (it == portlists.end()) {
        Error("port list id not previously defined");
      } else {
        side.port_first = it->second.first;
        side.port_count = it->second.count;
      }
    } else if (eq(a, "portNot")) {
      if (boolattr(v)) side.flags |= SIDE_PORTNOT;
    } else if (eq(a, "ipType") || eq(a, "macType") || eq(a, "portType")) {
    } else {
      Error("unrecognised attribute");
    }
  }
  IpRef ref;
  bool any;
  // side.ip changes only when an address was given and resolved; otherwise it keeps its previous
  // words.
  if (ResolveAddress(ref, ip, mask, from, to, listid, &any) && any) memcpy(side.ip, ref.w, sizeof side.ip);
}

void Compiler::PacketRuleChild(const char* name, Attrs atts, Frame&) {
  PacketRule& r = cur_rule;
  if (eq(name, "ProgramInfo")) {
    const char* v = Attr(atts, "programListId");
    // Only the first id of the list is used, and a negative result means none was given.
    const int id = v ? getFirstItemFromIdList(v) : -1;
    if (id < 0) {
      Error("process list id not provided in ProcessListsId");
      return;
    }
    auto it = proglists.find(static_cast<uint32_t>(id));
    if (it == proglists.end()) {
      Error("process list id not previously defined");
      return;
    }
    // The rule stores the program list as a first index and a count into programs.
    r.prog[0] = it->second.first;
    r.prog[1] = it->second.count;
    if (it->second.count == 0) DropRuleForEmptyList("program");
  } else if (eq(name, "UserInfo")) {
    for (int i = 0; atts[i]; i += 2) {
      const bool local = eq(atts[i], "localUserListId");
      if (!local && !eq(atts[i], "remoteUserListId")) continue;
      // A local id is the first of an id list, while a remote id is a single integer.
      const int id = local ? getFirstItemFromIdList(atts[i + 1]) : IntAttr(atts[i + 1]);
      if (id < 0) {
        Error("user list id not provided in localUserListId");
        continue;
      }
      auto it = userlists.find(static_cast<uint32_t>(id));
      if (it == userlists.end()) {
        Error("user list id not previously defined");
        continue;
      }
      // dst is the rule's two-word user field, first index then count, for the chosen side.
      uint32_t* dst = local ? r.luser : r.ruser;
      dst[0] = it->second.first;
      dst[1] = it->second.count;
      if (it->second.count == 0) DropRuleForEmptyList("user");
    }
  } else if (eq(name, "Flags")) {
    // Any ICMP code matches unless an icmpCode attribute clears this flag below.
    r.flags |= PF_ANYCODE;
    for (int i = 0; atts[i]; i += 2) {
      const char* a = atts[i];
      const char* v = atts[i + 1];
      if (eq(a, "not")) {
        if (boolattr(v)) r.flags |= PF_FLAGSNOT;
      } else if (eq(a, "anyFlags")) {
        if (boolattr(v)) r.flags |= PF_ANYFLAGS;
      } else if (eq(a, "tcpFlags")) {
        r.tcpflags = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
      } else if (eq(a, "icmpType")) {
        r.icmp_type = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
      } else if (eq(a, "icmpCode")) {
        r.icmp_code = static_cast<uint16_t>(WordAttr(a, v, UINT16_MAX));
        r.flags &= static_cast<uint16_t>(~PF_ANYCODE);
      } else if (!eq(a, "type")) {
        Error("unrecognised attribute");
      }
    }
    // For a filter whose name asked for solicited ICMP replies, this overrides the attributes:
    // any-code and any-flags are cleared and type and code are zeroed. The flag is then disarmed
    // so that the override happens once.
    if (icmp_reply_armed) {
      r.flags &= static_cast<uint16_t>(~(PF_ANYCODE | PF_ANYFLAGS));
      r.icmp_type = r.icmp_code = 0;
      icmp_reply_armed = false;
    }
  } else if (eq(name, "SourceInfo")) {
    SideInfo(r, r.src, atts);
  } else if (eq(name, "DestInfo")) {
    SideInfo(r, r.dst, atts);
  }
}

// An empty list in the record reads as no list, the rule then for everyone;
// limited to nobody, the rule applies to no packet, so the blob leaves it out.
void Compiler::DropRuleForEmptyList(const char* kind) {
  // Only the first empty list of a rule produces the note.
  if (rule_discard) return;
  Note("packet filter %u is limited to an empty %s list: it applies to no packet and is left out", cur_rule.id, kind);
  rule_discard = true;
}

// PF_DIR picks which setting and port apply, agent or manager. The destination side is checked
// only when that setting is on and the matching component is present.
void Compiler::CoveredPortTest() {
  const PacketRule& r = cur_rule;
  if (r.flags & PF_DIR) {
    if (Setting(SettingId("customizeForceAllowWOXA")) && kept_settings.have_agent)
      RuleFilters3bPortList(r, r.dst, kept_settings.agent_port, covered_agent);
  } else {
    if (Setting(SettingId("customizeForceAllowWOXM")) && kept_settings.have_manager)
      RuleFilters3bPortList(r, r.dst, kept_settings.manager_port, covered_manager);
  }
}

void Compiler::ClosePacketFilter() {
  PacketRule& r = cur_rule;
  // First-PDU logging with interval 0 becomes data logging: FIRSTPDU|LOG with interval 0 becomes
  // DATA|LOG.
  if ((r.flags & PF_FIRSTPDU) && r.pdu_interval == 0) r.flags = static_cast<uint16_t>((r.flags & ~PF_FIRSTPDU) | PF_DATA);
  // Only the rule as it closes, and only one the blob keeps (guest mode's
  // dropped ones let nothing through), stands in for a port's allow rule.
  if (rule_discard) return;
  // Runs before the push, so only rules that the blob keeps are tested.
  CoveredPortTest();
  pktrules.push_back(r);
}

}  // namespace woxc
