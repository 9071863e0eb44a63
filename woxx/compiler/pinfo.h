// The compiler's one parse state and the records it collects. Internal to
// the compiler; only the records handed to the blob writer have a fixed form.
#pragma once

#include <expat.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "woxc_blob.h"
#include "woxc_compiler.h"
#include "woxc_diag.h"
#include "woxc_aho.h"
#include "woxc_pattern.h"
#include "woxc_patrule.h"

namespace woxc {

// Application-type rule (36 bytes). The flag word's bits stand in the upper
// half of the 32-bit word at 16, i.e. in `flags` here.
struct AppType {
  uint32_t lo, hi;
  int32_t ifmask;
  uint32_t ip;
  uint16_t flags;
  uint16_t icmp_type;
  uint32_t ssl_id;
  uint16_t ctype;
  uint16_t pad26;
  uint32_t w28, w32;
};
enum : uint16_t {
  AT_SSL = 0x8000, AT_IN = 0x4000, AT_TCP = 0x2000, AT_UDP = 0x1000, AT_ICMP = 0x0800,
  AT_FWDPAT = 0x0400, AT_BWDPAT = 0x0200, AT_UMKEY = 0x0100, AT_WIDE = 0x0080, AT_URV = 0x0040,
};

// Filter definition (104 bytes); flag bits as the upper half of the word at 24.
struct FilterDef {
  uint16_t ctype, seq, init, pad6;
  uint32_t id, context, ifmask, pad20;
  uint16_t flags;
  uint8_t schedbits[21];
  uint8_t pad47[3];
  uint16_t start_hour, start_min, first_yr, first_dom, first_mon, first_wday, notbits;
  uint16_t end_hour, end_min, last_yr, last_dom, last_mon, last_wday;
  uint32_t pad76;
  uint32_t pdu_interval, pad84, pool_len;
  uint8_t pad92[12];
};
enum : uint16_t {
  FD_LOG_DISABLE = 0x2000, FD_MODIFY = 0x1000, FD_DROP = 0x0800, FD_PASSIVE = 0x0400, FD_DATA = 0x0200,
  FD_SCHED = 0x0100, FD_FIRSTPDU = 0x0080, FD_DEBUG = 0x0040, FD_INBOUND = 0x0020, FD_BYPASS_SCANNER = 0x0010,
};

struct Context {
  uint32_t id, flags, subtree, byvar_tbl, byvar_var, on_context, cache, first_insn, pad[2];
};

struct IfConf {
  uint32_t w[14];  // w[0] = 11, then the stateful settings and limits
};

struct Instruction {
  uint16_t op, mode;
  int32_t a, b;
};

// One side of a packet rule (36 bytes).
struct Side {
  uint32_t ip[4];  // first masked, masked count, first range, range count
  uint32_t port_first, port_count, mac_first, mac_count;
  uint32_t flags;  // 31 ipNot, 30 macNot, 29 portNot
};

// Packet rule (152 bytes). `flags` holds the lower half of the 32-bit flag
// word at 140, `tcpflags` its upper half.
struct PacketRule {
  uint32_t type, id;
  uint16_t proto, proto2;
  uint32_t ifmask, frametype, sched, pad24, context, action;
  uint16_t priority, pad38;
  Side src, dst;
  uint32_t luser[2], ruser[2], prog[2];
  uint16_t icmp_type, icmp_code, tcpflags, flags;
  uint32_t pdu_interval, pad148;
};
enum : uint16_t {
  PF_FIRSTPDU = 0x0010, PF_DATA = 0x0020, PF_PCAP = 0x0040, PF_ACTION5 = 0x0080, PF_TYPE1 = 0x0100,
  PF_LOG = 0x0200, PF_DIR = 0x0400, PF_FRAMENOT = 0x0800, PF_PROTONOT = 0x1000, PF_ANYCODE = 0x2000,
  PF_ANYFLAGS = 0x4000, PF_FLAGSNOT = 0x8000,
};
constexpr uint32_t SIDE_IPNOT = 0x80000000u, SIDE_MACNOT = 0x40000000u, SIDE_PORTNOT = 0x20000000u;

struct PortRange {
  uint16_t lo, hi;
};
struct Mac {
  uint16_t n;
  uint8_t b[8];
};
struct AddrEntry {
  uint8_t a[16], b[16];  // address and mask, or from and to
  uint32_t flags;        // bit 31: IPv6
};
struct User {
  uint32_t name_off, name_len, id_off, id_len;
};
struct Program {
  uint32_t off, len;
};
struct Schedule {
  uint8_t bits[24];
};
struct Range {
  uint32_t first = 0, count = 0;
};
struct IpRef {
  uint32_t w[4] = {0, 0, 0, 0};
};

struct LogSlot {
  uint8_t b0[3];
  uint8_t kind;
  uint32_t w4;
  uint32_t lo, hi;
  uint32_t w16, w20;
};
struct LogPolicy {
  uint16_t id, priority;
  int32_t memory;
  uint32_t pdu, pad12;
  uint64_t flags;
  LogSlot slot[21];
  uint32_t nslots, pad532;
};
constexpr uint64_t LP_PDU = 1ull << 31, LP_SYSLOG = 1ull << 30, LP_IGNORE = 1ull << 29, LP_BYPASS = 1ull << 28;

static_assert(sizeof(AppType) == 36 && offsetof(AppType, flags) == 16 && offsetof(AppType, ctype) == 24 &&
              offsetof(AppType, w28) == 28);
static_assert(sizeof(FilterDef) == 104 && offsetof(FilterDef, flags) == 24 && offsetof(FilterDef, schedbits) == 26 &&
              offsetof(FilterDef, start_hour) == 50 && offsetof(FilterDef, first_wday) == 60 &&
              offsetof(FilterDef, end_hour) == 64 && offsetof(FilterDef, last_wday) == 74 &&
              offsetof(FilterDef, pdu_interval) == 80 && offsetof(FilterDef, pool_len) == 88);
static_assert(sizeof(Context) == 40 && sizeof(IfConf) == 56 && sizeof(Instruction) == 12);
static_assert(sizeof(Side) == 36 && sizeof(PacketRule) == 152 && offsetof(PacketRule, priority) == 36 &&
              offsetof(PacketRule, src) == 40 && offsetof(PacketRule, dst) == 76 && offsetof(PacketRule, luser) == 112 &&
              offsetof(PacketRule, prog) == 128 && offsetof(PacketRule, icmp_type) == 136 &&
              offsetof(PacketRule, tcpflags) == 140 && offsetof(PacketRule, pdu_interval) == 144);
static_assert(sizeof(PortRange) == 4 && sizeof(Mac) == 10 && sizeof(AddrEntry) == 36 && sizeof(User) == 16 &&
              sizeof(Program) == 8 && sizeof(Schedule) == 24);
static_assert(sizeof(LogSlot) == 24 && sizeof(LogPolicy) == 536 && offsetof(LogPolicy, flags) == 16 &&
              offsetof(LogPolicy, slot) == 24 && offsetof(LogPolicy, nslots) == 528);

// Parse states: which handler takes the children of the current element.
enum State {
  ST_TOP = 0, ST_TYPEDEF = 1, ST_CODE = 2, ST_FILTER = 3, ST_ENGINE = 4, ST_PFILTER = 5,
  ST_CONTYPE = 6, ST_LOGPOLICY = 7, ST_NONE = 8, ST_USERLIST = 9,
};

// What an element's start did, so that its end undoes the right thing.
enum class Opened {
  Nothing, Skipped, ConType, Filter, Context, Engine, PacketFilter, LogPolicy, UserList, DestInfo, Flags,
  // Payload type language and payload bodies.
  TypeDef, TypeBlock, TypeCase, TypeChoice, Exec, Sub, InitCode, Rule, CodeIf, CodeFor,
};

struct Frame {
  int state;  // the state before the element opened
  Opened what;
  int aux = 0;  // per kind: the init-code direction, the exec entry
};

// An open block construct of a type definition or of a code body. Type
// constructs index type-program entries, code constructs instructions.
enum class Cx { If, While, Limit, Try, Catch, TokBuf, CodeIf, CodeFor };
struct Construct {
  Construct(Cx k, int at) : kind(k), first(at) {}
  Cx kind;
  int first;        // entry or instruction index where it starts
  int second = -1;  // then / do / catch position; -1 none
  int key = 0;      // code constructs: symbolic jump key (for: of break)
  int key2 = 0;     // for: symbolic jump key of continue
  bool has_else = false;
  bool want_then = true;  // the current branch still needs its <then/>
  bool saw_then = false;
  std::vector<int> jumps;  // else jumps waiting for the construct's end
};

// The pattern rule whose element is open: its list and its last record.
struct OpenRule {
  int tag = -1;     // -1: none, or an event rule
  int record = -1;  // index of the last record of its pattern, -1 none
};

// Per internal application type.
struct TypeInfo {
  uint8_t dir = 0;  // bit 1 seen, bit 0 inbound, bit 2 TCP, bit 3 UDP
  uint32_t ports = 0;
  int first = 0;
  int nfilters = 0;  // filter sequence numbers handed out
};

// Settings the compiler keeps beside the setting array.
struct Kept {
  std::string manager_port, agent_port;
  bool have_manager = false, have_agent = false;
  uint32_t security_posture = 0;
  uint32_t failure_handling = 0;
  uint32_t log_rules = 0xFFFFFFFFu;
  uint32_t ignore_status[3] = {0, 0, 0};
  uint32_t force_allow_dhcp_dns = 2;
  uint32_t force_allow_icmp = 1;
  bool adv_fw = false;
};

class Compiler;
struct Micro;

// Element handler signature: the compiler, the element name, its attributes.
using Attrs = const XML_Char**;

class Compiler {
 public:
  Compiler(const char* dir, BIO* chain, woxc_blob_header* hdr);
  ~Compiler();
  int Run(woxc_kept* kept);

  // Diagnostics.
  woxc_diag diag{};
  template <typename... A>
  void Err(const char* fmt, A... a) {
    if (!aborted) errf(&diag, fmt, a...);
  }
  template <typename... A>
  void Note(const char* fmt, A... a) {
    if (!aborted) notef(&diag, fmt, a...);
  }
  void Error(const char* msg) { Err("%s", msg); }
  // A numeric attribute as a 32-bit word; a number that does not fit is an
  // error, never cut to another value.
  int IntAttr(const char* s);
  uint32_t WordAttr(const char* s) { return static_cast<uint32_t>(IntAttr(s)); }
  // A numeric attribute bound for a field narrower than 32 bits: a number
  // past `max` (read whole; a negative one is past it) is "%s %s out of range
  // 0-%u" with `what` and the text, and 0 is returned, never the number cut
  // to the field's width, which would be another value.
  uint32_t WordAttr(const char* what, const char* s, uint32_t max);
  // Ends the compilation at once (status 1) after the caller's message.
  void Fatal();
  bool aborted = false;

  // Element handlers (document.cpp, packet.cpp, logpolicy.cpp, settings.cpp).
  void Start(const char* name, Attrs atts);
  void End(const char* name);
  void Text(const char* s, int len);
  void ProcessText();

  void TopLevel(const char* name, Attrs atts, Frame& f);
  void ConType(const char* name, Attrs atts);
  void FilterElem(const char* name, Attrs atts);
  void ContextElem(Attrs atts);
  void InterfaceConfig(Attrs atts);
  void CloseConType();
  void CloseFilter();
  void CloseContext();
  // `context` (by name) or `ruleContextId` (by id): the context's index.
  void ContextRef(const char* attr, const char* value, uint32_t* index);

  void PacketEngineChild(const char* name, Attrs atts, Frame& f);
  void PacketRuleChild(const char* name, Attrs atts, Frame& f);
  void UserListChild(const char* name, Attrs atts);
  void ClosePacketFilter();
  void CloseUserList();
  void OpenPacketFilter(Attrs atts);
  void SideInfo(PacketRule& r, Side& s, Attrs atts);
  void CoveredPortTest();
  // Leaves the open packet filter out: it is limited to an empty program or user list.
  void DropRuleForEmptyList(const char* kind);
  IpRef ParseIpList(const std::string& text);
  Range ParsePortList(const std::string& text);
  Range ParseMacList(const std::string& text);
  bool ResolveAddress(IpRef& ref, const char* ip, const char* mask, const char* from, const char* to,
                      const char* listid, bool* any);
  bool WeekBitmap(const char* text, uint8_t out[24], bool* restricts);

  void OpenLogPolicy(Attrs atts);
  void LogField(const char* name, Attrs atts);
  void CloseLogPolicy();
  void AddPresetPolicies();

  void SystemSetting(Attrs atts);
  void ApplySetting(const char* name, const char* value);
  void OverrideSystemSettings();
  uint32_t& Setting(int id) { return hdr->settings[id]; }
  int SettingId(const char* name) const;

  // Assembler (assembler.cpp).
  void Assemble(const std::string& text);
  void AssembleCommand(const std::string& cmd);
  void ExamineOutsideText(const std::string& text);
  int Emit(uint16_t op, uint16_t mode, int32_t a, int32_t b);
  int GetTag(const char* text);
  int AddProcStr(const char* text);

  // Payload type language (typelang.cpp).
  void TypeElem(const char* name, Attrs atts, Frame& f);
  void CloseTypeBlock();
  void CloseTypeCase();
  void CloseTypeChoice();
  void CloseExec(const Frame& f);
  void CloseTypeDef();
  void FlushTypeCode();
  int TP(uint32_t kind, uint32_t value);
  uint32_t& TPValue(int entry) { return typeprog[2 * static_cast<size_t>(entry) + 1]; }
  int TypeBreak(const char* name);

  // Connection-type bodies (conbody.cpp).
  void ConTypeChild(const char* name, Attrs atts, Frame& f);
  void CloseInitCode(const Frame& f);
  void CloseSub();
  void ConTypeVar(Attrs atts);
  bool NewVar(const std::string& name, bool global, int ctype);
  void ApplyInitCode();
  void CloseCodeBlock(int start);

  // Payload bodies and pattern rules (payload.cpp, patrule.cpp).
  void PayloadElem(const char* name, Attrs atts, Frame& f);
  // The innermost construct when it is an if of `kind` that may take a
  // then / an else here; null after the message.
  Construct* IfForThen(Cx kind);
  Construct* IfForElse(Cx kind);
  void CodeIf();
  void CodeThen();
  void CodeElse(bool elseif);
  void CodeFor(Attrs atts);
  void CodeBreak(bool cont);
  void CloseCodeIf();
  void CloseCodeFor();
  void FilterVar(Attrs atts);
  void CodeVar(Attrs atts);
  void LogOptions(Attrs atts);
  void UriOptions(Attrs atts);
  void FilterOptions(Attrs atts);
  bool IsRuleElement(const char* name) const;
  void RuleElem(const char* name, Attrs atts);
  void CloseRule();
  void StartCount();
  int32_t PatternGroup();
  woxc_patrule* CurrentRecord();

  // Matchers and the event index (matchers.cpp).
  void BuildMatchers();
  void BuildMatcher(int tag, woxc_matcher* m);
  void BuildEventIndex();

  // Back end (backend.cpp).
  void Preload();
  void PreloadedTypeNames();
  void ReadDocument();
  void PostProcess();
  void AddAllowRules();
  void AddAllowRule(const PacketRule& r, int mirror);  // 0 none, 1 swap, 2 plain copy
  // Each comma-separated number of a port setting, in order.
  void EachListedPort(const std::string& text, const char* msg, const std::function<void(unsigned long)>& fn);
  // Adds to `covered` the ports of `text` that rule `r` lets through on side `s`.
  void RuleFilters3bPortList(const PacketRule& r, const Side& s, const std::string& text,
                             std::set<unsigned long>& covered);
  // What keeps a leading bypass rule out of the micro tables (nullptr: nothing).
  static const char* BypassLimit(const PacketRule& r, bool ip_bypass);
  void AnalyzeConTypes();
  void BuildMicroTables();
  void FixupInstructions();
  void HandOver(woxc_kept* kept);
  void StartUp();

  std::string dir;
  BIO* chain;
  woxc_blob_header* hdr;
  XML_Parser parser = nullptr;
  // Line of a diagnostic found before the XML reader reached it (0: the
  // reader's line).
  unsigned long read_line = 0;

  // Parse state.
  int state = ST_TOP;
  std::vector<Frame> frames;
  std::string pending;
  int skip_depth = 0;  // inside an element a later stage handles

  woxc_pool fpool{};  // filter configuration's string pool
  woxc_pool ppool{};  // packet filter's string pool
  std::vector<FilterDef> filterdefs;
  std::vector<AppType> apptypes;
  std::vector<TypeInfo> types;  // per internal type
  int ntypes = 0;               // internal types counted
  std::map<uint32_t, int> ctype_map;  // management number -> internal
  std::map<uint32_t, uint8_t> mgmt_dir;  // management number -> inbound bit
  bool nocontype_run = false;
  AppType nocontype_head{};
  std::map<std::string, int> dynports_pending, dynports_defined;
  int next_dynport = 0;
  std::vector<std::pair<uint32_t, uint32_t>> dynports;  // (woxm_id, virtual port)
  std::map<uint32_t, int> dynport_ids;
  std::vector<Context> contexts;  // index 0 reserved
  std::map<uint32_t, int> context_ids;
  std::map<std::string, int> context_names;
  std::vector<std::string> context_name_of;
  int cur_context = 0;
  int nest = 0;
  std::map<int, IfConf> ifconf;
  int max_if = -1;
  bool udp_stateful_off = false;
  std::map<std::pair<int, int>, std::string> filter_names;
  std::string cur_filter_name, cur_apptype_name, cur_context_name;
  int filter_rules = 0;
  uint8_t filter_cmask = 0, filter_ctest = 0, filter_state = 255;
  // cmask and ctest are 4-bit fields of a rule record's flag word.
  static constexpr uint32_t kConnMaskMax = 15;
  int cur_filter = 0;
  bool filter_open = false;
  // Pattern rules keep the filter's number in one byte: a type's 257th
  // payload filter is refused at its first rule, once per filter.
  bool filter_number_refused = false;
  bool debug_logging = false;

  std::vector<Instruction> insns;
  std::vector<uint32_t> typeprog;  // pairs of kind, value
  std::vector<uint32_t> pid_counts;  // definitions per filter id (preloaded)
  std::string tl256, tl1052, tl1036;
  int ntl256 = 0, ntl1052 = 0, ntl1036 = 0;
  char tag_names[16][64] = {};
  int cur_tag = 0;
  uint32_t flagblock[9] = {};
  uint64_t ctxword = 0;
  int ctxnum = 0;
  bool takes_insns = false, event_rule = false, in_sub = false;
  int insn_data = 1;
  std::map<std::string, int> subs, lextypes, events, gvars, vars;
  int block_max_target = 0;
  uint32_t opcheck[251] = {};
  uint32_t opbar[123] = {};
  std::map<std::string, int> parsemap;

  // Packet engine.
  std::vector<PacketRule> pktrules;
  std::vector<PortRange> ports;
  std::vector<Mac> macs;
  std::vector<AddrEntry> masked, ranges;
  std::vector<User> users;
  std::vector<Program> programs;
  std::vector<Schedule> schedules;  // index 0 reserved
  std::map<uint32_t, Range> proglists, userlists, maclists, portlists;
  std::map<uint32_t, IpRef> iplists;
  std::map<uint32_t, int> schedule_ids;
  PacketRule cur_rule{};
  bool rule_discard = false;
  bool icmp_reply_armed = false;
  uint32_t cur_userlist = 0;
  Range userlist_range;
  // Agent and manager ports a kept rule of the document already lets through.
  std::set<unsigned long> covered_agent, covered_manager;

  std::vector<LogPolicy> logpolicies;
  bool lp_open = false;
  LogPolicy cur_lp{};

  Kept kept_settings;
  bool default_ifconf = false;
  bool tag_names_preloaded = false;
  Micro* micro = nullptr;  // owned
  std::vector<IfConf> ifconfs_out;
  uint64_t fconf_flags = 0;
  uint8_t block122[122] = {};
  uint64_t firstbyte[2][1024] = {};  // per first byte × 4 + filter ÷ 64: one-byte pattern filters
  std::map<int32_t, int32_t> vport_index;  // virtual port -> dynamic-port entry
  std::map<int32_t, int32_t> if_ends;      // symbolic jump key -> target

  // Type language and code bodies.
  std::vector<Construct> cx;
  bool in_typedef = false, in_choice = false;
  int byte_order = 0;   // 0 none yet, 1 little-endian, 3 big-endian
  int loop_start = 0;   // entry index + 1 of the open loop, 0 none
  int code_mark = 0;    // instructions up to here belong to a code block
  std::vector<int> choice_cases;  // closing entries of the open choice's cases
  std::vector<std::string> lextype_names;  // type number - 1 -> name
  int next_key = 0;     // symbolic jump keys of code constructs
  int cur_ctype = -1;   // internal type of the open conType, -1 none
  std::map<int, std::pair<uint32_t, uint32_t>> init_code;  // type -> fwd, bwd first instruction
  std::map<std::pair<int, int>, int> init_tail;  // (type, dir) -> first closing BREAK of its last block
  std::map<int, int> type_vars;  // type -> connection and filter variables handed out
  std::vector<std::string> event_names;
  int sub_start = 0;

  // Pattern rules.
  woxc_patlist lists[16] = {};
  std::map<std::pair<int, int>, int> counter_rules;  // (tag, counter) -> list index
  std::vector<woxc_patrule> event_rules;
  int pending_counter = 0, pending_tag = 0;
  int filter_extended = 0, filter_pg = 0;
  bool rule_open = false;
  int rule_start = 0;
  OpenRule open_rule;
  woxc_matcher matchers[16] = {};
  int nmatchers = 0;
  std::vector<uint32_t> event_index;
};

// Attribute helpers.
bool boolattr(const char* s);
// The number strtoul reads from `s` as a 32-bit word; false when it does not
// fit (as an unsigned or a negative signed word), `out` then holds it cut.
bool Word32(const char* s, uint32_t* out);
int getFirstItemFromIdList(const char* s);
bool isIPv6(const char* s);
// One number, or two joined by `sep`, each at most `max`: both bounds (equal
// for one number). False when the form is wrong.
bool NumberPair(const char* s, char sep, unsigned long max, unsigned long* lo, unsigned long* hi);
const char* Attr(Attrs atts, const char* name);

}  // namespace woxc
