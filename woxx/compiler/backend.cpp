// The compiler back end: start-up, the reading loop over the decrypted
// document, and the post-processing that turns what the element handlers
// collected into the records the blob writer stores.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opcodes.h"
#include "pinfo.h"

extern "C" {
// Both tables stay zero until woxc_build_case_tables fills them; after that each maps a byte to
// its ASCII lower-case or upper-case form.
uint8_t trlower[256];
uint8_t trupper[256];
int woxc_is_guest = 0;

// Only the letters A–Z and a–z move, by 32: 'Q' (81) becomes 113 ('q') in trlower. Every other
// byte, including 128–255, maps to itself.
void woxc_build_case_tables(void) {
  for (int i = 0; i < 256; i++) {
    trlower[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    trupper[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  }
}
}

namespace woxc {

void SetDefaults(woxc_blob_header* hdr);

namespace {

// This caps the micro entries Micro::Entry can hand out. Entry 0 is the shared one, used by rules
// that apply to all interfaces.
constexpr int kMicroEntries = 32;
// Each micro entry opens with a 256-bit protocol bitmap, one bit per IP protocol number. Next
// comes a 65536-bit TCP port bitmap, then a UDP one of the same size, at the offsets ProtoBits,
// TcpBits and UdpBits compute.
constexpr size_t kProtoBytes = 32, kPortBytes = 8192;
// This is every bit except bit 3. StartUp stores it into opbar for a fixed set of opcodes.
constexpr uint32_t kBarredOutsideFilter = ~(1u << 3);
// Largest preload file read whole into memory.
constexpr long kMaxPreload = 256L << 20;

// Bits are numbered from the low bit of byte 0. Port 443 is byte 55, bit 3.
void SetBit(uint8_t* bits, unsigned n) { bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | (1u << (n % 8))); }

// Bits lo..hi; whole bytes at once, so a full port range costs 8 KiB of
// writes, not 65536 calls.
void SetBits(uint8_t* bits, unsigned lo, unsigned hi) {
  while (lo <= hi && lo % 8) SetBit(bits, lo++);
  // An empty range (lo > hi) returns here without writing. Example lo=3, hi=20: bits 3–7 are set
  // singly and lo becomes 8. Then whole=(21-8)/8=1 byte (bits 8–15) is memset, and bits 16–20 are
  // set singly.
  if (lo > hi) return;
  const unsigned whole = (hi + 1 - lo) / 8;
  memset(bits + lo / 8, 0xFF, whole);
  for (lo += 8 * whole; lo <= hi; lo++) SetBit(bits, lo);
}

// e must be below the entry count the vector was grown to (Micro::n), or the pointer lands past
// its end.
uint8_t* ProtoBits(std::vector<uint8_t>& v, int e) { return v.data() + static_cast<size_t>(e) * WOXC_MICRO_ENTRY; }
uint8_t* TcpBits(std::vector<uint8_t>& v, int e) { return ProtoBits(v, e) + kProtoBytes; }
uint8_t* UdpBits(std::vector<uint8_t>& v, int e) { return ProtoBits(v, e) + kProtoBytes + kPortBytes; }

// Dup returns a malloc'd copy that the caller owns and frees with free. It never returns null: an
// allocation failure exits the process. For n=0 it still allocates one byte, so an empty array is
// a valid non-null pointer.
template <typename T>
T* Dup(const T* data, size_t n) {
  const size_t bytes = n * sizeof(T);
  void* p = malloc(bytes > 0 ? bytes : 1);
  if (!p) {
    fputs("memory allocation failur\n", stderr);
    exit(1);
  }
  if (n) memcpy(p, data, n * sizeof(T));
  return static_cast<T*>(p);
}
template <typename T>
T* Dup(const std::vector<T>& v) {
  return Dup(v.data(), v.size());
}

}  // namespace

// Micro tables, held here until the hand-over. They grow an entry (16 KiB
// per direction) at a time as interfaces claim one: most documents use only
// the shared entry 0, and zero-filling all 32 up front cost more than the
// rest of a small compile.
struct Micro {
  // dir[1] holds grants from rules with PF_DIR set, dir[0] the rest. map gives the entry claimed
  // by each interface bit, with 0 meaning the shared entry. n is the number of entries allocated,
  // starting at 1 for entry 0.
  std::vector<uint8_t> dir[2];
  int32_t map[32] = {};
  int n = 1;
  Micro() { Grow(); }
  // The first call for an unclaimed bit takes the next entry and grows both directions. Once all
  // 32 entries are taken, further bits stay at 0 and share entry 0. ifbit must be below 32.
  int Entry(int ifbit) {
    if (map[ifbit] == 0 && n < kMicroEntries) {
      map[ifbit] = n++;
      Grow();
    }
    return map[ifbit];
  }

 private:
  // resize zero-fills only the newly added entry; earlier entries keep their bits.
  void Grow() {
    for (std::vector<uint8_t>& d : dir) d.resize(static_cast<size_t>(n) * WOXC_MICRO_ENTRY, 0);
  }
};

// The micro tables are owned by the Compiler and freed in its destructor.
Compiler::Compiler(const char* d, BIO* c, woxc_blob_header* h) : dir(d), chain(c), hdr(h) {
  micro = new Micro;
}

// HandOver replaces each handed-over matcher with an empty one. Because of that, the loop here
// does not free what the kept record now holds.
Compiler::~Compiler() {
  if (parser) XML_ParserFree(parser);
  woxc_pool_free(&fpool);
  woxc_pool_free(&ppool);
  for (woxc_patlist& l : lists) woxc_patlist_free(&l);
  for (woxc_matcher& m : matchers) woxc_matcher_free(&m);
  delete micro;
}

// A stopped parser makes XML_Parse return an error. ReadDocument checks aborted first, so that
// stop is not reported as a syntax error.
void Compiler::Fatal() {
  aborted = true;
  if (parser) XML_StopParser(parser, XML_FALSE);
}

// ---- start-up ----

void Compiler::StartUp() {
  // Slot 0 of filterdefs and of insns is a placeholder. The sorts and index loops in PostProcess
  // and HandOver start at 1 and rely on it being there.
  SetDefaults(hdr);
  woxc_pool_init(&fpool);
  woxc_pool_init(&ppool);
  filterdefs.push_back(FilterDef{});
  insns.push_back({1, 0, 0, 0});
  insn_data = 1;
  // Words 1–8 of flagblock get their top three bits set, then word 5 has bit 29 cleared again.
  for (int i = 1; i <= 8; i++) flagblock[i] |= 0xE0000000u;
  flagblock[5] &= ~(1u << 29);
  for (int op : {42, 43, 44, 45, 49, 51, 55, 56}) opbar[op] = kBarredOutsideFilter;
  // Self-check of the op table: each op must lie in 0–250 and appear once. The opcheck marks set
  // here are what FixupInstructions later tests every instruction against.
  for (int i = 0; opinit_tab[i].name; i++) {
    const int op = opinit_tab[i].op;
    if (op < 0 || op >= 251)
      Error("internal error in optable, invalid op");
    else if (opcheck[op])
      Error("internal error in optable, repeat entry");
    else
      opcheck[op] = 1;
  }
  for (int i = 0; kParseTab[i].name; i++) parsemap.emplace(kParseTab[i].name, i);
  // These defaults for tag names 1–4 are overwritten whole if Preload loads a table.
  snprintf(tag_names[1], sizeof tag_names[1], "bwd");
  snprintf(tag_names[2], sizeof tag_names[2], "uri");
  snprintf(tag_names[3], sizeof tag_names[3], "uriquery");
  snprintf(tag_names[4], sizeof tag_names[4], "setcount");
  // Type numbers index 256-entry tables; ntypes=1 leaves type 0 unused.
  types.resize(256);
  ntypes = 1;
  // Preload runs last, so a loaded blob replaces the instructions, string pool and tag names set
  // up above.
  Preload();
}

// The preload file is optional. Any open, size, read, version, trailer or parse problem returns
// with the defaults kept. Only a bad mini trailer aborts the compile through Fatal.
void Compiler::Preload() {
  char path[1024];
  const int n = snprintf(path, sizeof path, "%s/%s", dir.c_str(), "preload.kxf");
  // If the path would be truncated, no file is opened and the preload is skipped.
  FILE* f = n < static_cast<int>(sizeof path) ? fopen(path, "rb") : nullptr;
  if (!f) {
    if (woxc_stdout) printf("can't open preload file - ignored %s\n", path);
    return;
  }
  struct stat st;
  std::vector<uint64_t> words;
  size_t size = 0;
  // The file must hold at least a blob header and at most kMaxPreload (256 MiB).
  bool ok = fstat(fileno(f), &st) == 0 && st.st_size >= static_cast<off_t>(WOXC_BLOB_HEADER_SIZE) &&
            st.st_size <= kMaxPreload;
  if (ok) {
    size = static_cast<size_t>(st.st_size);
    // The file is read into 64-bit words, so the buffer is 8-byte aligned for the header cast
    // below. size/8+1 words leaves room for the whole file: 100 bytes gets 13 words (104 bytes).
    words.resize(size / 8 + 1);
    ok = fread(words.data(), 1, size, f) == size;
  }
  fclose(f);
  if (!ok) {
    if (woxc_stdout) fputs("error reading preload file - ignored\b", stderr);
    return;
  }
  auto* buf = reinterpret_cast<uint8_t*>(words.data());
  auto* h = reinterpret_cast<woxc_blob_header*>(buf);
  const uint32_t want[4] = WOXC_BLOB_VERSION_WORDS;
  if (h->revision != WOXC_BLOB_REVISION || memcmp(h->version, want, sizeof want) != 0) {
    if (woxc_stdout)
      printf("revision missmatch info=%d.%d.%d.%d:rev=%d expecting=%d.%d.%d.%d:rev=%d\n", h->version[0], h->version[1],
             h->version[2], h->version[3], h->revision, want[0], want[1], want[2], want[3], WOXC_BLOB_REVISION);
    // A difference in the fourth version word alone is printed above but does not stop the
    // preload; the revision and the first three words must match.
    if (h->revision != WOXC_BLOB_REVISION || memcmp(h->version, want, 12) != 0) return;
  }
  uint32_t trailer;
  // The last 4 bytes of the file must hold the blob magic.
  memcpy(&trailer, buf + size - 4, 4);
  if (trailer != WOXC_BLOB_MAGIC) {
    if (woxc_stdout) printf("bad trailing magic %x, corrupt blob\n", trailer);
    return;
  }
  // The h->fconf fields read below are used only after this call reports success.
  if (woxx_read_filters(size, buf) != 0) {
    if (woxc_stdout) printf("corrupted preload file - ignored\n");
    return;
  }
  if (woxc_stdout) printf("config size %d mini size %d\n", static_cast<int>(size), static_cast<int>(h->mini_size));
  uint32_t mini = 0;
  // mini_size marks the end of an inner part whose last 4 bytes must also be the magic. An
  // out-of-range mini_size leaves mini at 0 and fails the check.
  if (h->mini_size >= 4 && h->mini_size <= size) memcpy(&mini, buf + h->mini_size - 4, 4);
  if (mini != WOXC_BLOB_MAGIC) {
    if (woxc_stdout) printf("bad trailing mini magic %x, corrupt blob\n", mini);
    Fatal();
    return;
  }
  const woxc_fconf* fc = h->fconf;
  // Negative counts from the blob are treated as zero.
  auto n_of = [](int32_t c) { return c > 0 ? static_cast<size_t>(c) : 0; };
  const auto* ins = static_cast<const Instruction*>(fc->insns);
  insns.assign(ins, ins + n_of(fc->ninsns));
  // Slot 0 must exist, as StartUp guarantees for a fresh compile.
  if (insns.empty()) insns.push_back({1, 0, 0, 0});
  const auto* tp = static_cast<const uint32_t*>(fc->typeprogs);
  // Type programs are stored as pairs of words, so the count is doubled.
  typeprog.assign(tp, tp + 2 * n_of(fc->ntypeprogs));
  tl256.assign(static_cast<const char*>(fc->tl256), 256 * n_of(fc->ntl256));
  tl1052.assign(static_cast<const char*>(fc->tl1052), 1052 * n_of(fc->ntl1052));
  tl1036.assign(static_cast<const char*>(fc->tl1036), 1036 * n_of(fc->ntl1036));
  ntl256 = fc->ntl256 > 0 ? fc->ntl256 : 0;
  ntl1052 = fc->ntl1052 > 0 ? fc->ntl1052 : 0;
  ntl1036 = fc->ntl1036 > 0 ? fc->ntl1036 : 0;
  // The pool is replaced only when the blob carries one; otherwise the fresh empty pool stays.
  if (fc->strpool_len > 0) {
    woxc_pool_free(&fpool);
    addstrn(&fpool, fc->strpool, fc->strpool_len);
  }
  memcpy(tag_names, fc->compiler1864, sizeof tag_names);
  tag_names_preloaded = true;
  PreloadedTypeNames();
  const auto* at = static_cast<const AppType*>(fc->v1856);
  apptypes.assign(at, at + n_of(fc->n1848));
  // Type numbers index per-type tables of 256 entries.
  for (const AppType& a : apptypes) ntypes = std::max(ntypes, std::min(a.ctype + 1, 255));
  // The counts come from the per-id counts array that HandOver writes to v1816.
  pid_counts.assign(fc->v1816, fc->v1816 + n_of(fc->n1800));
}

// Preloaded types keep their numbers and stay known by name: each opens
// with (55, its name's offset in the string pool).
void Compiler::PreloadedTypeNames() {
  // Each qualifying pair gets the next 1-based number in order, e.g. the first (55, off) naming
  // "x" gives lextypes["x"]=1. A name is read only if a NUL follows off inside the pool; otherwise
  // it is empty. An empty name still uses up a number but is not findable by name.
  for (size_t i = 0; i + 1 < typeprog.size(); i += 2) {
    const uint32_t off = typeprog[i + 1];
    if (typeprog[i] != 55 || off == 0) continue;
    const void* nul = off < fpool.len ? memchr(fpool.data + off, 0, fpool.len - off) : nullptr;
    std::string name = nul ? reinterpret_cast<const char*>(fpool.data) + off : "";
    lextype_names.push_back(name);
    if (!name.empty()) lextypes.emplace(name, static_cast<int>(lextype_names.size()));
  }
}

// ---- reading ----

namespace {

// The user data is the Compiler that ReadDocument registers with XML_SetUserData.
void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  static_cast<Compiler*>(ud)->Start(name, atts);
}
void XMLCALL OnEnd(void* ud, const XML_Char* name) { static_cast<Compiler*>(ud)->End(name); }
void XMLCALL OnText(void* ud, const XML_Char* s, int len) { static_cast<Compiler*>(ud)->Text(s, len); }

// This drains the whole OpenSSL error queue, printing each error and any attached text string.
void ReadError() {
  fputs("Error reading input data:\n", stderr);
  unsigned long e;
  const char* data;
  int flags;
  while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    fprintf(stderr, "%s ", text);
    if ((flags & ERR_TXT_STRING) && data && *data)
      fprintf(stderr, " [%s]\n", data);
    else
      fputc('\n', stderr);
  }
}

}  // namespace

void Compiler::ReadDocument() {
  parser = XML_ParserCreate(nullptr);
  if (!parser) {
    fputs("memory allocation failur\n", stderr);
    Fatal();
    return;
  }
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser, OnText);
  // Read in blocks, not lines: a line reader stops at a NUL byte and would
  // drop the rest of its line without a word. A NUL has no place in the
  // text, so it ends the compile with its line.
  char buf[4096];
  // newlines counts line breaks in the blocks already passed to the parser. A NUL's line is
  // derived from it.
  unsigned long newlines = 0;
  for (;;) {
    const int n = BIO_read(chain, buf, sizeof buf);
    // A zero read is either a clean end of input or a decryption failure; woxc_crypto_ok tells
    // them apart.
    if (n < 0 || (n == 0 && !woxc_crypto_ok(chain))) {
      // A bad pad or a cut ciphertext is a read error, not the end of input.
      OPENSSL_cleanse(buf, sizeof buf);
      ReadError();
      Fatal();
      return;
    }
    if (n == 0) break;
    if (const void* nul = memchr(buf, 0, static_cast<size_t>(n))) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nul) - buf);
      read_line = newlines + 1 + static_cast<unsigned long>(std::count(buf, buf + at, '\n'));
      OPENSSL_cleanse(buf, sizeof buf);
      Error("NUL byte in the document");
      read_line = 0;
      return;
    }
    newlines += static_cast<unsigned long>(std::count(buf, buf + n, '\n'));
    const XML_Status st = XML_Parse(parser, buf, n, XML_FALSE);
    OPENSSL_cleanse(buf, sizeof buf);
    // aborted is checked before the status, so a handler's Fatal is not also reported as an XML
    // syntax error.
    if (aborted) return;
    if (st == XML_STATUS_ERROR) {
      Err("XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(parser)));
      return;
    }
  }
  // The final call lets the parser finish and report an unclosed document.
  if (XML_Parse(parser, nullptr, 0, XML_TRUE) == XML_STATUS_ERROR && !aborted)
    Err("XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(parser)));
  ProcessText();
}

// ---- post-processing ----

void Compiler::EachListedPort(const std::string& text, const char* msg,
                              const std::function<void(unsigned long)>& fn) {
  // The text is comma-separated numbers read by strtoul with base 0, so "0x50" and "0120" are also
  // read, and "80,443" gives 80 then 443. A stray character reports msg, but fn still gets the
  // parsed value. An empty item gives 0. Values are not range-checked here.
  const char* p = text.c_str();
  while (*p) {
    char* end;
    const unsigned long n = strtoul(p, &end, 0);
    if (*end && *end != ',') Error(msg);
    fn(n);
    p = strchr(end, ',');
    if (!p) break;
    p++;
  }
}

// Marked port by port: a rule that lets one port through stands in for that
// port's allow rule only, the others keep theirs.
void Compiler::RuleFilters3bPortList(const PacketRule& r, const Side& s, const std::string& text,
                                     std::set<unsigned long>& covered) {
  // Only priority-4 rules with action 2 or 4 that name TCP in proto or proto2, without a negated
  // protocol, can cover a port.
  if (r.priority != 4 || (r.action != 2 && r.action != 4) || (r.proto != 6 && r.proto2 != 6) ||
      (r.flags & PF_PROTONOT))
    return;
  // The allow rules carry IPv4 frames: a rule that carries none stands in for none.
  const bool ipv4 = r.frametype == 0 || r.frametype == 0x0800;
  // Example: frametype 0x86DD without PF_FRAMENOT returns here, and so does 0x0800 with
  // PF_FRAMENOT.
  if ((r.flags & PF_FRAMENOT) ? ipv4 : !ipv4) return;
  EachListedPort(text, "error in agent port list", [&](unsigned long n) {
    bool in = false;
    // A port counts as in if any of the side's ranges holds it. With SIDE_PORTNOT the side covers
    // the ports outside its list instead.
    for (uint32_t i = 0; i < s.port_count && s.port_first + i < ports.size(); i++) {
      const PortRange& pr = ports[s.port_first + i];
      if (n >= pr.lo && n <= pr.hi) in = true;
    }
    if ((s.flags & SIDE_PORTNOT) ? !in : in) covered.insert(n);
  });
}

// Mirror modes: 1 swaps the sides and sets PF_DIR; 2 keeps the sides and sets PF_DIR; 3 swaps the
// sides and toggles PF_DIR.
void Compiler::AddAllowRule(const PacketRule& r, int mirror) {
  pktrules.push_back(r);
  if (mirror == 0) return;
  PacketRule m = r;
  if (mirror == 1 || mirror == 3) std::swap(m.src, m.dst);
  if (mirror == 3)
    m.flags ^= PF_DIR;
  else
    m.flags |= PF_DIR;
  pktrules.push_back(m);
}

namespace {

enum { MIRROR_NONE = 0, MIRROR_SWAP = 1, MIRROR_COPY = 2, MIRROR_SWAP_INVERT = 3 };

// This builds an IPv4 rule on all interfaces with action 2 and priority 4, the same priority and
// action RuleFilters3bPortList looks for.
PacketRule AllowRule(uint16_t proto, uint16_t flags) {
  PacketRule r{};
  r.type = 1;
  r.frametype = 0x0800;
  r.ifmask = 0xFFFFFFFFu;
  r.action = 2;
  r.priority = 4;
  r.proto = proto;
  r.flags = flags;
  return r;
}

}  // namespace

void Compiler::AddAllowRules() {
  const Kept& k = kept_settings;
  // port_side appends a one-port range to ports and points the side at it.
  auto port_side = [this](Side& s, uint16_t lo) {
    s.port_first = static_cast<uint32_t>(ports.size());
    s.port_count = 1;
    ports.push_back({lo, lo});
  };
  // Only a rule that is in the rule set covers a port (guest mode's dropped
  // ones never mark any), so with no packet rules nothing is covered.
  if (!k.have_agent) {
    Error("agent port not defined");
  } else if (!apptypes.empty() || !pktrules.empty()) {
    // A listed agent port already in covered_agent gets no extra rule.
    EachListedPort(k.agent_port, "error in woxm port list", [&](unsigned long n) {
      if (covered_agent.count(n)) return;
      PacketRule r = AllowRule(6, 0x4508);
      port_side(r.dst, static_cast<uint16_t>(n));
      AddAllowRule(r, MIRROR_SWAP_INVERT);
    });
  } else {
    // With no application types and no packet rules, the shared entry 0 instead gets every
    // protocol bit and every TCP port bit set, in both directions.
    for (int d = 0; d < 2; d++) {
      memset(ProtoBits(micro->dir[d], 0), 0xFF, kProtoBytes);
      memset(TcpBits(micro->dir[d], 0), 0xFF, kPortBytes);
    }
  }
  // Each manager port not already covered gets a forward rule and a reverse rule. The reverse has
  // the sides swapped, PF_DIR and PF_FLAGSNOT set, PF_ANYFLAGS and bit 0 cleared, and tcpflags 2
  // (the TCP SYN bit).
  if (k.have_manager) {
    EachListedPort(k.manager_port, "error in woxm port list", [&](unsigned long n) {
      if (covered_manager.count(n)) return;
      PacketRule r = AllowRule(6, 0x4108);
      port_side(r.dst, static_cast<uint16_t>(n));
      pktrules.push_back(r);
      PacketRule m = r;
      std::swap(m.src, m.dst);
      m.flags = static_cast<uint16_t>((m.flags | PF_DIR | PF_FLAGSNOT) & ~(PF_ANYFLAGS | 0x0001));
      m.tcpflags = 2;
      pktrules.push_back(m);
    });
  }
  // ARP (EtherType 0x0806) is allowed with no protocol or ports, copied with PF_DIR so both
  // directions match.
  PacketRule arp = AllowRule(0, 0x4108);
  arp.frametype = 0x0806;
  AddAllowRule(arp, MIRROR_COPY);
  if (k.force_allow_dhcp_dns) {
    PacketRule dns = AllowRule(17, 0x4108);
    port_side(dns.dst, 53);
    // default_ifconf is set by PostProcess before this runs. Only a synthesized global config gets
    // the swapped DNS rule.
    AddAllowRule(dns, default_ifconf ? MIRROR_SWAP : MIRROR_NONE);
  }
  struct Dhcp {
    uint32_t ether;
    uint16_t client, server;
  };
  // DHCPv4 (client 68, server 67) and DHCPv6 (546, 547) are added only at level 2 or above. The
  // test does not depend on d, so break skips both.
  for (const Dhcp& d : {Dhcp{0x0800, 68, 67}, Dhcp{0x86DD, 546, 547}}) {
    if (k.force_allow_dhcp_dns < 2) break;
    PacketRule r = AllowRule(17, 0x4108);
    r.frametype = d.ether;
    port_side(r.src, d.client);
    port_side(r.dst, d.server);
    AddAllowRule(r, MIRROR_SWAP);
  }
  // This is ICMP type 3, code 4 (destination unreachable, fragmentation needed), added in one
  // direction only.
  if (k.force_allow_icmp) {
    PacketRule icmp = AllowRule(1, 0x508);
    icmp.icmp_type = 3;
    icmp.icmp_code = 4;
    pktrules.push_back(icmp);
  }
}

// The sweep goes over ports in ascending order. Types are sorted by their lo, so adding active
// ones advances one cursor, and types whose hi has passed are dropped. For each port with active
// types it checks for duplicate ctypes, more than 16 TCP or UDP types per direction, and more than
// one SSL type per direction.
void Compiler::AnalyzeConTypes() {
  if (apptypes.empty()) return;
  std::vector<int> order(apptypes.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [this](int a, int b) { return apptypes[a].lo < apptypes[b].lo; });
  std::vector<int> active;
  std::vector<uint32_t> seen(65536, 0), reported(65536, 0);
  size_t next = 0;
  for (uint32_t port = 0; port < 65535 && !aborted; port++) {
    while (next < order.size() && apptypes[order[next]].lo <= port) active.push_back(order[next++]);
    active.erase(std::remove_if(active.begin(), active.end(), [&](int i) { return apptypes[i].hi < port; }),
                 active.end());
    // If nothing is active and no type starts later, the sweep ends early.
    if (active.empty()) {
      if (next >= order.size()) break;
      continue;
    }
    int tcp[2] = {0, 0}, udp[2] = {0, 0}, ssl[2] = {0, 0};
    for (size_t i = 0; i < active.size(); i++) {
      const AppType& a = apptypes[active[i]];
      // Stamped with the port: a second rule of one type on it is a duplicate.
      if (a.ctype != 0 && seen[a.ctype] == port + 1) {
        if (reported[a.ctype] != port + 1)
          Err("application type %d has duplicate ports or overlapping port ranges for port %d", a.ctype,
              static_cast<int>(port));
        reported[a.ctype] = port + 1;
      }
      seen[a.ctype] = port + 1;
      // AT_IN counts under IN (0), everything else under OUT (1). SSL types count only as SSL,
      // never as TCP or UDP.
      const int d = (a.flags & AT_IN) ? 0 : 1;
      if (a.flags & AT_SSL)
        ssl[d]++;
      else {
        if (a.flags & AT_TCP) tcp[d]++;
        if (a.flags & AT_UDP) udp[d]++;
      }
    }
    if (woxc_statsfp && active.size() > 1) {
      fprintf(woxc_statsfp, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", port, tcp[0], udp[0], ssl[0]);
      fprintf(woxc_statsfp, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", port, tcp[1], udp[1], ssl[1]);
    }
    for (int d = 0; d < 2; d++) {
      if (tcp[d] > 16 || udp[d] > 16) Err("too many application types apply to port %d", static_cast<int>(port));
      if (ssl[d] > 1) Err("ambiguous ssl config, multiple apply to %d", static_cast<int>(port));
    }
  }
}

// A packet the micro tables let through skips every other check, so they
// can only hold what a rule grants by protocol and port alone.
const char* Compiler::BypassLimit(const PacketRule& r, bool ip_bypass) {
  // This returns the reason a rule cannot become a bypass, or nullptr if it can.
  if (r.context) return "a context";
  if (r.prog[0] || r.prog[1]) return "a program list";
  if (r.luser[0] || r.luser[1] || r.ruser[0] || r.ruser[1]) return "a user list";
  // An IP bypass of ICMP sets the whole protocol: the rule must take any type and any code.
  constexpr uint16_t kAnyTypeAndCode = PF_ANYFLAGS | PF_ANYCODE;
  // Example: an ICMP rule with PF_ANYFLAGS but not PF_ANYCODE stays a packet rule.
  if (ip_bypass && (r.proto == 1 || r.proto2 == 1) && (r.flags & kAnyTypeAndCode) != kAnyTypeAndCode)
    return "one ICMP type or code";
  return nullptr;
}

void Compiler::BuildMicroTables() {
  // PostProcess sorts pktrules by priority, then action, descending, before calling this. The loop
  // stops at the first rule that is not priority 4 with action 4, so it sees such rules only when
  // no rule sorts ahead of them.
  for (const PacketRule& r : pktrules) {
    if (r.priority != 4 || r.action != 4) break;
    // Only IPv4 rules with no schedule, no TCP flags and none of the 0x9800 flag bits qualify.
    if (r.frametype != 0x0800 || r.sched != 0 || r.tcpflags != 0 || (r.flags & 0x9800)) continue;
    bool plain = true;
    for (const Side* s : {&r.src, &r.dst})
      if (s->ip[1] || s->ip[3] || s->mac_count || (s->flags & (SIDE_IPNOT | SIDE_MACNOT))) plain = false;
    if (!plain) continue;
    // PF_DIR picks the destination side as the one whose ports are granted, and the dir[1] table.
    const bool dir = r.flags & PF_DIR;
    const Side& sel = dir ? r.dst : r.src;
    const Side& other = dir ? r.src : r.dst;
    // The other side must list no ports, and the chosen side's port list must not be negated.
    if (other.port_count != 0 || (sel.flags & SIDE_PORTNOT)) continue;
    const bool port_bypass = sel.port_count > 0 && (r.proto == 6 || r.proto == 17);
    const bool ip_bypass = sel.port_count == 0 && r.proto != 0;
    if (!port_bypass && !ip_bypass) continue;
    if (const char* limit = BypassLimit(r, ip_bypass)) {
      if (woxc_stdout) printf("note: bypass rule %d stays in the packet rules: it is limited to %s\n", r.id, limit);
      continue;
    }
    std::vector<uint8_t>& vec = micro->dir[dir ? 1 : 0];
    std::vector<int> entries;
    // A rule on all interfaces writes entry 0. Otherwise it writes one entry per interface bit
    // 1–31, claimed through Entry, which falls back to 0 when full.
    if (r.ifmask == 0xFFFFFFFFu) {
      entries.push_back(0);
    } else {
      for (int b = 1; b < 32; b++)
        if (r.ifmask & (1u << b)) entries.push_back(micro->Entry(b));
    }
    if (port_bypass) {
      if (woxc_stdout) printf("note: bypass rule %d will be handled by micro packet filter as port bypass\n", r.id);
      for (uint32_t i = 0; i < sel.port_count && sel.port_first + i < ports.size(); i++) {
        const PortRange& pr = ports[sel.port_first + i];
        if (r.ifmask == 0xFFFFFFFFu) {
          // For entry 0, proto and proto2 are marked separately. For interface entries, a single
          // bitmap is written: TCP if either protocol is TCP, otherwise UDP.
          SetBits(r.proto == 6 ? TcpBits(vec, 0) : UdpBits(vec, 0), pr.lo, pr.hi);
          if (r.proto2 == 6) SetBits(TcpBits(vec, 0), pr.lo, pr.hi);
          if (r.proto2 == 17) SetBits(UdpBits(vec, 0), pr.lo, pr.hi);
        } else {
          for (int e : entries) SetBits(r.proto == 6 || r.proto2 == 6 ? TcpBits(vec, e) : UdpBits(vec, e), pr.lo, pr.hi);
        }
      }
    } else {
      if (woxc_stdout) printf("bypass rule %d will be handled by micro packet filter as ip bypass\n", r.id);
      for (int e : entries) {
        // The protocol number's low byte indexes the 256-bit protocol map.
        SetBit(ProtoBits(vec, e), r.proto & 0xFF);
        if (r.proto2) SetBit(ProtoBits(vec, e), r.proto2 & 0xFF);
      }
    }
  }
  // After every rule, entry 0's bytes are ORed into each interface entry, so those entries also
  // carry the shared grants. If entry 0 allows TCP 22 and entry 2 allows 443, entry 2 ends up with
  // both.
  if (micro->n > 1)
    for (auto& vec : micro->dir)
      for (int e = 1; e < micro->n; e++)
        for (size_t i = 0; i < WOXC_MICRO_ENTRY; i++) ProtoBits(vec, e)[i] |= ProtoBits(vec, 0)[i];
}

// This runs in instruction order. Op 88 maps a virtual port to its index, with 0 when unknown. Op
// 98 takes the value of the nearest earlier op 88, or 0 if none. Op 66 takes its target from
// if_ends and becomes op 64.
void Compiler::FixupInstructions() {
  int32_t last_alloc = 0;
  for (Instruction& in : insns) {
    if (in.op == 88) {
      auto it = vport_index.find(in.a);
      if (it == vport_index.end()) {
        Note("could not map virtual port %d", in.a);
        in.a = 0;
      } else {
        in.a = it->second;
      }
      last_alloc = in.a;
    } else if (in.op == 98) {
      in.a = last_alloc;
    } else if (in.op == 66) {
      auto it = if_ends.find(in.a);
      if (it == if_ends.end()) {
        Error("internal symbol fixup error");
      } else {
        in.a = it->second;
      }
      in.op = 64;
    }
    // Op 66 has already become 64 here, so it is 64 that must be marked in opcheck.
    if (in.op >= 251 || !opcheck[in.op]) Err("internal consistency error on opcode %d\n", in.op);
  }
}

void Compiler::PostProcess() {
  for (const auto& d : dynports_pending)
    Note("dynamic port %s->%d is referenced but not defined (apptype not applied)", d.first.c_str(), d.second);
  // Type-program jumps (kind 35) are resolved when their construct closes;
  // nothing is left for a symbol fix-up here.
  ApplyInitCode();
  AnalyzeConTypes();
  // The sort starts past the placeholder slot 0 and orders by id, then ctype. Because it is
  // stable, equal entries keep their definition order, which HandOver's first-index lookup depends
  // on.
  std::stable_sort(filterdefs.begin() + 1, filterdefs.end(), [](const FilterDef& a, const FilterDef& b) {
    return a.id != b.id ? a.id < b.id : a.ctype < b.ctype;
  });
  // Errors are counted after the analyses above, so their reports also stop the compile.
  if (aborted) return;
  if (diag.errors) {
    fprintf(stderr, "%d errors during parsing\n", diag.errors);
    Fatal();
    return;
  }
  BuildEventIndex();
  BuildMatchers();
  if (aborted) return;
  if (woxc_stdout) printf("total subops %d\n", static_cast<int>(insns.size()));

  // Interface configurations: every number up to the highest one seen.
  if (!ifconf.count(0)) {
    Note("%s", "no global interface config provided, using default");
    IfConf d{};
    d.w[0] = 11;
    ifconf[0] = d;
    default_ifconf = true;
  }
  // Every interface number from 0 to max_if gets a config, and gaps copy config 0. With max_if 3
  // and configs 0 and 2, the output is [0, 0, 2, 0].
  for (int i = 0; i <= std::max(max_if, 0); i++) {
    auto it = ifconf.find(i);
    ifconfs_out.push_back(it != ifconf.end() ? it->second : ifconf[0]);
  }
  if (kept_settings.security_posture == 1 && ifconfs_out[0].w[1] == 0) {
    Note("%s", "overriding disabled global stateful configuration because of strict mode");
    ifconfs_out[0].w[1] = ifconfs_out[0].w[2] = 1;
  }
  OverrideSystemSettings();
  // Order matters here. AddAllowRules needs default_ifconf settled above and must add its rules
  // before the sort. The micro tables are built from the sorted rules.
  AddAllowRules();
  FixupInstructions();
  fconf_flags = 0;
  // Debug mode sets bit 61, plus bit 62 or 63 depending on bit 42 of ctxword. Profile mode sets
  // bit 61 only.
  if (Setting(SettingId("debugMode"))) {
    fconf_flags |= 1ull << 61;
    fconf_flags |= (ctxword & (1ull << 42)) ? 1ull << 62 : 1ull << 63;
  }
  if (Setting(SettingId("profileMode"))) fconf_flags |= 1ull << 61;
  std::stable_sort(pktrules.begin(), pktrules.end(), [](const PacketRule& a, const PacketRule& b) {
    return a.priority != b.priority ? a.priority > b.priority : a.action > b.action;
  });
  BuildMicroTables();
  std::stable_sort(logpolicies.begin(), logpolicies.end(),
                   [](const LogPolicy& a, const LogPolicy& b) { return a.priority > b.priority; });
}

void Compiler::HandOver(woxc_kept* kept) {
  // Everything linked from the header is newly allocated here. Nothing points back into the
  // Compiler, which is destroyed after Run.
  auto* f = static_cast<woxc_fconf*>(calloc(1, sizeof(woxc_fconf)));
  auto* p = static_cast<woxc_pfilter*>(calloc(1, sizeof(woxc_pfilter)));
  if (!f || !p) {
    fputs("memory allocation failur\n", stderr);
    exit(1);
  }
  hdr->fconf = f;
  hdr->pfilter = p;

  f->nfilterdefs = static_cast<int32_t>(filterdefs.size());
  f->filterdefs = Dup(filterdefs);
  // At least one context is always handed over.
  if (contexts.empty()) contexts.push_back(Context{});
  f->n3116 = static_cast<int32_t>(contexts.size());
  f->v3120 = Dup(contexts);
  f->n1848 = static_cast<int32_t>(apptypes.size());
  f->v1856 = Dup(apptypes);
  memcpy(f->compiler2940, flagblock, sizeof flagblock);
  memcpy(f->compiler1864, tag_names, sizeof tag_names);
  f->strpool_len = fpool.len;
  f->strpool = reinterpret_cast<char*>(Dup(fpool.data, fpool.len));
  const uint32_t pair[2] = {1, 0};
  f->npairs = 1;
  f->pairs = Dup(pair, 2);
  f->pairbytes_len = sizeof block122;
  f->pairbytes = Dup(block122, sizeof block122);
  f->ntypeprogs = static_cast<int32_t>(typeprog.size() / 2);
  f->typeprogs = Dup(typeprog);
  f->ninsns = static_cast<int32_t>(insns.size());
  f->insns = Dup(insns);
  f->ntl256 = ntl256;
  f->tl256 = Dup(tl256.data(), tl256.size());
  f->ntl1052 = ntl1052;
  f->tl1052 = Dup(tl1052.data(), tl1052.size());
  f->ntl1036 = ntl1036;
  f->tl1036 = Dup(tl1036.data(), tl1036.size());
  f->tab3128 = Dup(firstbyte[0], std::size(firstbyte[0]));
  f->tab3136 = Dup(firstbyte[1], std::size(firstbyte[1]));

  // Filter-id index: an id's entry is the index of its first definition.
  uint32_t maxid = 0;
  for (size_t i = 1; i < filterdefs.size(); i++) maxid = std::max(maxid, filterdefs[i].id);
  std::vector<uint32_t> index(filterdefs.size() > 1 ? maxid + 1 : 0, 0), counts(index.size(), 0);
  // Walking backwards leaves each id's lowest index. Example: ids [_,3,3,5] give index[3]=1 and
  // index[5]=3, counts[3]=2 and counts[5]=1. Every other entry is 0, which is the placeholder
  // slot.
  for (size_t i = filterdefs.size(); i-- > 1;) index[filterdefs[i].id] = static_cast<uint32_t>(i);
  for (size_t i = 1; i < filterdefs.size(); i++) counts[filterdefs[i].id]++;
  f->n1800 = static_cast<int32_t>(index.size());
  f->v1808 = Dup(index);
  f->v1816 = Dup(counts);
  f->v1824 = Dup(std::vector<uint32_t>(index.size(), 0));
  // The kept record points at the same two allocations as v1816 and v1824; woxc_release_kept frees
  // them through it.
  kept->ptr[0] = f->v1816;
  kept->ptr[1] = f->v1824;

  // Event rules end with the terminator BuildEventIndex appended.
  f->n3032 = static_cast<int32_t>(event_rules.size());
  f->v3024 = Dup(event_rules);
  f->n1832 = static_cast<int32_t>(event_rules.size());
  f->v1840 = Dup(std::vector<uint32_t>(event_rules.size(), 0));
  f->n2896 = static_cast<int32_t>(event_index.size());
  f->v2904 = Dup(event_index);
  f->n3016 = 0;
  f->v3008 = Dup(std::vector<uint32_t>());
  memcpy(f->compiler3144, &fconf_flags, sizeof fconf_flags);
  // The matcher arrays stay the caller's (the writer does not free them).
  f->nmatchers = static_cast<uint32_t>(nmatchers);
  // Matchers are moved, not copied: the header and the kept record share each one, and the
  // Compiler's copy is emptied.
  for (int t = 0; t < WOXC_BLOB_MATCHERS; t++) {
    f->matchers[t] = matchers[t];
    kept->matchers[t] = matchers[t];
    matchers[t] = woxc_matcher{};
  }

  // vec pairs an element count with a Dup'd copy of any vector.
  auto vec = [](woxc_pf_vec& v, auto& data) {
    v.count = static_cast<int32_t>(data.size());
    v.data = Dup(data);
  };
  vec(p->ifconfs, ifconfs_out);
  vec(p->pktrules, pktrules);
  vec(p->v32, schedules);
  vec(p->v48, macs);
  p->strpool.count = static_cast<int32_t>(ppool.len);
  p->strpool.data = Dup(ppool.data, ppool.len);
  vec(p->v80, users);
  vec(p->v96, programs);
  vec(p->v112, ports);
  vec(p->v128, masked);
  vec(p->v144, ranges);

  // nmicro entries are stored per direction, along with the interface-bit-to-entry map.
  hdr->nmicro = micro->n;
  hdr->micro1 = Dup(micro->dir[0].data(), static_cast<size_t>(micro->n) * WOXC_MICRO_ENTRY);
  hdr->micro2 = Dup(micro->dir[1].data(), static_cast<size_t>(micro->n) * WOXC_MICRO_ENTRY);
  memcpy(hdr->compiler4156, micro->map, sizeof micro->map);
  hdr->nlogrules = static_cast<int32_t>(logpolicies.size());
  hdr->logrules = Dup(logpolicies);
}

int Compiler::Run(woxc_kept* kept) {
  // A line set while reporting a NUL byte takes precedence over the parser's current line.
  diag.line = [](void* arg) -> unsigned long {
    const Compiler* c = static_cast<const Compiler*>(arg);
    if (c->read_line) return c->read_line;
    return c->parser ? XML_GetCurrentLineNumber(c->parser) : 0;
  };
  diag.line_arg = this;
  // When the diagnostics limit hook fires, the compile is aborted through Fatal.
  diag.limit = [](void* arg) { static_cast<Compiler*>(arg)->Fatal(); };
  StartUp();
  if (!aborted) ReadDocument();
  if (!aborted) PostProcess();
  if (!aborted && diag.errors) {
    // Errors found after the parse (agent port, counters) fail the run too.
    fprintf(stderr, "%d errors during parsing\n", diag.errors);
    aborted = true;
  }
  if (aborted) return 1;
  HandOver(kept);
  return 0;
}

}  // namespace woxc

extern "C" int woxc_compile(const char* dir, BIO* chain, woxc_blob_header* hdr, woxc_kept* kept) {
  *kept = woxc_kept{};
  auto c = std::make_unique<woxc::Compiler>(dir, chain, hdr);
  // A failed run links nothing from the header: the records are made only
  // by the hand-over at the very end.
  return c->Run(kept);
}

extern "C" void woxc_release_kept(woxc_kept* kept) {
  // This frees the arrays and matchers the hand-over left in the record, then clears it.
  free(kept->ptr[0]);
  free(kept->ptr[1]);
  for (woxc_matcher& m : kept->matchers) woxc_matcher_free(&m);
  *kept = woxc_kept{};
}

extern "C" void parsefilters(const char* dir, BIO* chain, woxc_blob_header* hdr, woxc_kept* kept) {
  // A failed compile ends the whole process with status 1.
  if (woxc_compile(dir, chain, hdr, kept) != 0) exit(1);
}
