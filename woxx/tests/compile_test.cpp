// The compiler in-process: system settings, packet filters and lists,
// logging policies, application types and the assembler, checked on the
// tables it hands to the blob writer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compile_fixture.h"
#include "scratch_dir.h"

using woxx_test::Compiled;
using woxx_test::Doc;

namespace {

// The value is pasted in unescaped, so callers pass text without quotes or ampersands.
std::string Setting(const std::string& name, const std::string& value) {
  return "<SystemSetting name=\"" + name + "\" value=\"" + value + "\"/>";
}

// 168 characters, one per hour of a week, the exact hourOfWeek length the Schedule checks accept.
std::string Bits168(char c) { return std::string(168, c); }

// ---- system settings ----

TEST(WoxcSettings, ThrottleStoresLowAndHighAndRaisesCleanup) {
  // A connection limit is stored as a pair: 800 and 1000 for a limit of 1000. Setting 38 follows
  // it, 10 here and 1000 for a limit of 100000.
  Compiled a(Doc(Setting("maxConnectionsTcp", "1000")));
  ASSERT_EQ(a.rc, 0) << a.err;
  EXPECT_EQ(a.Setting(31), 800u);
  EXPECT_EQ(a.Setting(32), 1000u);
  EXPECT_EQ(a.Setting(38), 10u);
  Compiled b(Doc(Setting("maxConnectionsTcp", "100000")));
  EXPECT_EQ(b.Setting(38), 1000u);
  Compiled c(Doc(Setting("maxConnectionsIcmp", "5")));
  // A bad throttle sets rc 1 but the pair 4 and 5 is still stored, so an error does not stop the
  // rest of the document being compiled.
  EXPECT_EQ(c.rc, 1);
  EXPECT_NE(c.err.find("invalid throttle setting"), std::string::npos) << c.err;
  EXPECT_EQ(c.Setting(35), 4u);
  EXPECT_EQ(c.Setting(36), 5u);
}

TEST(WoxcSettings, ValueKinds) {
  struct Case {
    std::string name, value;
    int id;
    uint32_t want;
    bool error;
  };
  // Each case is compiled alone. Names match regardless of case, "0x" values are read as hex and
  // boolean true is stored as 3. A rejected value still leaves the listed number, with rc 1.
  const Case cases[] = {
      {"checkPAWS", "true", 97, 3, false},
      {"checkTcpPAWSZero", "-1", 96, 0xFFFFFFFFu, false},  // default -1 kept
      {"checkTCPZeroFlags", "-1", 99, 3, false},
      {"checkTCPZeroFlags", "7", 99, 3, true},
      {"checkTCPZeroFlags", "false", 99, 0, false},
      {"TIMEOUTESTAB", "0x10", 7, 16, false},
      {"timeoutudp", "5", 9, 5, false},
      {"nodeMax", "77", 41, 77, false},
      {"logNodeMax", "78", 41, 78, false},
      {"BLOCKSAMESRCDSTIP", "FALSE", 22, 0, false},
      {"PASSNULLIP", "maybe", 21, 0, true},
      {"standbyDestIp", "10.1.2.3", 60, inet_addr("10.1.2.3"), false},
      {"standbySecret1", "0x1122334455667788", 56, 0x55667788u, false},
      {"pduStatefulPeriod", "120000", 49, 120, false},
  };
  // nodeMax and logNodeMax both write id 41, and pduStatefulPeriod is stored divided by 1000,
  // 120000 giving 120.
  for (const Case& c : cases) {
    Compiled r(Doc(Setting(c.name, c.value)));
    EXPECT_EQ(r.Setting(c.id), c.want) << c.name << "=" << c.value;
    EXPECT_EQ(r.rc, c.error ? 1 : 0) << c.name << "=" << c.value << "\n" << r.err;
  }
  // The 64-bit secret is split: its low word lands in id 56 and its high word in id 57.
  Compiled s(Doc(Setting("standbySecret1", "0x1122334455667788")));
  EXPECT_EQ(s.Setting(57), 0x11223344u);
}

TEST(WoxcSettings, DefaultsAndBase) {
  // With no settings the table holds its defaults, indexed from settings_base; -999 reads back in
  // its unsigned 32-bit form.
  Compiled r(Doc(""));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.hdr.settings_base, 1024u);
  EXPECT_EQ(r.Setting(29), 4096u);
  EXPECT_EQ(r.Setting(30), 16182u);
  EXPECT_EQ(r.Setting(49), 60u);
  EXPECT_EQ(r.Setting(1), 1000u);
  EXPECT_EQ(r.Setting(7), 10800000u);
  EXPECT_EQ(r.Setting(31), 500000u);
  EXPECT_EQ(r.Setting(32), 1000000u);
  EXPECT_EQ(r.Setting(95), static_cast<uint32_t>(-999));
  EXPECT_EQ(r.Setting(172), 100u);
}

TEST(WoxcSettings, OverridesApplyInDocumentOrder) {
  // Settings apply in document order. A posture written first is partly undone by a later
  // checkPAWS, while a posture written last resets checkPAWS to 3.
  Compiled a(Doc(Setting("securityPosture", "1") + Setting("checkPAWS", "0")));
  ASSERT_EQ(a.rc, 0) << a.err;
  EXPECT_EQ(a.Setting(97), 0u);   // checkPAWS, set after the posture
  EXPECT_EQ(a.Setting(71), 3u);   // checkTcpChecksum, from the posture
  EXPECT_EQ(a.Setting(113), 0u);  // sslRawInspectionDepth
  Compiled b(Doc(Setting("checkPAWS", "0") + Setting("securityPosture", "1")));
  EXPECT_EQ(b.Setting(97), 3u);
  // Posture 100 sets each listed check to 2. failureHandlingMode 1 sets ids 110 to 112 to 1, and
  // adding checkFailOpenSanityFailure turns them to 3.
  Compiled c(Doc(Setting("securityPosture", "100")));
  for (int id : {71, 97, 100, 106, 114}) EXPECT_EQ(c.Setting(id), 2u) << id;
  Compiled d(Doc(Setting("failureHandlingMode", "1")));
  for (int id : {110, 111, 112}) EXPECT_EQ(d.Setting(id), 1u) << id;
  Compiled e(Doc(Setting("failureHandlingMode", "1") + Setting("checkFailOpenSanityFailure", "1")));
  for (int id : {110, 111, 112}) EXPECT_EQ(e.Setting(id), 3u) << id;
}

TEST(WoxcSettings, FinalOverridesReplaceTheDocument) {
  // These three settings are replaced after the document is read, so the document's true reads
  // back as 0. An unknown name gives only a note and leaves rc 0.
  Compiled r(Doc(Setting("BLOCKIPV6", "true") + Setting("deepPackectInspectionEnabled", "true") +
                 Setting("firewallEnabled", "true") + Setting("whatever", "1")));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.Setting(20), 0u);
  EXPECT_EQ(r.Setting(91), 0u);
  EXPECT_EQ(r.Setting(90), 0u);
  EXPECT_NE(r.err.find("note: unrecognised system setting whatever=1"), std::string::npos) << r.err;
}

TEST(WoxcSettings, MissingNameOrValueIsAnError) {
  // A SystemSetting without its value attribute fails the compile.
  Compiled r(Doc("<SystemSetting name=\"x\"/>"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("error: invalid system setting"), std::string::npos) << r.err;
}

// ---- allow rules and micro tables ----

TEST(WoxcBackEnd, StrictModeTurnsStatefulOn) {
  // Strict posture turns stateful inspection on for the interface despite the document, with a
  // note. The unsupported attribute is only reported, so rc stays 0.
  Compiled r(Doc(Setting("securityPosture", "1") +
                 "<InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"false\" AckStormDropConnection=\"1\"/>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto ifc = r.IfConfs();
  ASSERT_EQ(ifc.size(), 1u);
  EXPECT_EQ(ifc[0].w[0], 11u);
  EXPECT_EQ(ifc[0].w[1], 1u);
  EXPECT_EQ(ifc[0].w[2], 1u);
  EXPECT_NE(r.err.find("overriding disabled global stateful configuration because of strict mode"), std::string::npos);
  EXPECT_NE(r.err.find("Interface setting is no longer supported 'AckStormDropConnection'"), std::string::npos);
}

TEST(WoxcBackEnd, InterfaceConfigurationsFillTheGaps) {
  // Two configured interfaces give three entries. Interface 0's incoming limit shows in entry 1
  // and interface 2's outgoing limit in entry 2, and entry 2 gets no incoming limit.
  Compiled r(Doc("<InterfaceConfig interface=\"0\" IncomingConnectionLimit=\"5\"/>"
                 "<InterfaceConfig interface=\"2\" OutgoingConnectionLimit=\"9\"/>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto ifc = r.IfConfs();
  ASSERT_EQ(ifc.size(), 3u);
  EXPECT_EQ(ifc[1].w[7], 5u);
  EXPECT_EQ(ifc[2].w[8], 9u);
  EXPECT_EQ(ifc[2].w[7], 0u);
}

TEST(WoxcBackEnd, BypassPortRuleGoesToTheMicroTable) {
  // A TCP bypass over every port is also written into the micro table and turns firewallEnabled
  // on; logRules 0 keeps the preset policies out.
  Compiled r(Doc("<PacketEngine><PacketFilter id=\"7\" filterAction=\"4\" priority=\"4\" protocol=\"6\" "
                 "frameType=\"2048\"><SourceInfo ports=\"0-65535\"/></PacketFilter></PacketEngine>" +
                 Setting("logRules", "0")));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("note: bypass rule 7 will be handled by micro packet filter as port bypass"), std::string::npos);
  ASSERT_EQ(r.hdr.nmicro, 1);
  const auto* e = static_cast<const uint8_t*>(r.hdr.micro1);
  // The loops pin the entry layout: 32 zero bytes, then 8192 bytes (one bit for each of 65536 TCP
  // ports) all set, then zeros up to WOXC_MICRO_ENTRY, a span the next test reads as the UDP
  // bitmap.
  for (int i = 0; i < 32; i++) ASSERT_EQ(e[i], 0) << i;
  for (int i = 32; i < 32 + 8192; i++) ASSERT_EQ(e[i], 0xFF) << i;
  for (int i = 32 + 8192; i < WOXC_MICRO_ENTRY; i++) ASSERT_EQ(e[i], 0) << i;
  EXPECT_EQ(r.Setting(90), 1u);  // firewallEnabled
  // The bypass rule sorts first; the agent port got its allow rule and mirror.
  const auto rules = r.Rules();
  ASSERT_GE(rules.size(), 3u);
  // Rules sort with the bypass first, then agent port 4118 from Doc as a destination-port rule and
  // its mirror on the source port.
  EXPECT_EQ(rules[0].id, 7u);
  EXPECT_EQ(rules[1].flags, 0x4508);
  EXPECT_EQ(r.Ports()[rules[1].dst.port_first].lo, 4118);
  EXPECT_EQ(rules[2].flags, 0x4108);
  EXPECT_EQ(r.Ports()[rules[2].src.port_first].lo, 4118);
}

TEST(WoxcBackEnd, BypassPortRangesSetTheirBits) {
  Compiled r(Doc("<PacketEngine><PacketFilter id=\"7\" filterAction=\"4\" priority=\"4\" protocol=\"17\" "
                 "frameType=\"2048\"><SourceInfo ports=\"3-17,20,40-63\"/></PacketFilter></PacketEngine>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  // Port p is bit p%8 of byte p/8 of the UDP bitmap, so port 20 is bit 4 of byte 2; the list mixes
  // single ports and ranges.
  const auto* udp = static_cast<const uint8_t*>(r.hdr.micro1) + 32 + 8192;
  for (unsigned p = 0; p < 80; p++) {
    const bool want = (p >= 3 && p <= 17) || p == 20 || (p >= 40 && p <= 63);
    EXPECT_EQ((udp[p / 8] >> (p % 8)) & 1, want ? 1 : 0) << p;
  }
}

TEST(WoxcBackEnd, DnsMirrorOnlyWithTheDefaultInterfaceConfig) {
  // Counts IPv4 UDP rules on port 53, reading the destination port when the rule has one and the
  // source port otherwise.
  auto dns = [](const Compiled& c) {
    int n = 0;
    for (const auto& x : c.Rules()) n += x.proto == 17 && x.frametype == 0x0800 && (x.dst.port_count || x.src.port_count) &&
                                        c.Ports()[x.dst.port_count ? x.dst.port_first : x.src.port_first].lo == 53;
    return n;
  };
  Compiled d(Doc(""));
  // The default document gets two such rules and an explicit config for interface 0 only one. With
  // both forced allows off, only two rules remain at all.
  EXPECT_EQ(dns(d), 2);
  Compiled i(Doc("<InterfaceConfig interface=\"0\"/>"));
  EXPECT_EQ(dns(i), 1);
  Compiled off(Doc(Setting("forceAllowDhcpDns", "0") + Setting("forceAllowIcmpT3C4", "0")));
  EXPECT_EQ(off.Rules().size(), 2u);  // ARP and its copy only
}

TEST(WoxcBackEnd, PortOverlapChecks) {
  // Overlap errors name the internal type number, so ctype 5 is reported as type 1.
  Compiled dup(Doc("<conType ctype=\"5\" port=\"80-90\" tcp=\"1\" more=\"1\"/>"
                   "<conType ctype=\"5\" port=\"85\" tcp=\"1\"/>"));
  EXPECT_EQ(dup.rc, 1);
  EXPECT_NE(dup.err.find("error: application type 1 has duplicate ports or overlapping port ranges for port 85"),
            std::string::npos)
      << dup.err;
  // Two SSL configs on one port are ambiguous even when one is limited to other interfaces.
  Compiled ssl(Doc("<sslConfig id=\"1\" port=\"443\"/><sslConfig id=\"2\" port=\"443\" interfaces=\"3\"/>"));
  EXPECT_EQ(ssl.rc, 1);
  EXPECT_NE(ssl.err.find("error: ambiguous ssl config, multiple apply to 443"), std::string::npos) << ssl.err;
  Compiled last(Doc("<conType ctype=\"5\" port=\"65535\" tcp=\"1\" more=\"1\"/>"
                    "<conType ctype=\"5\" port=\"65535\" tcp=\"1\"/>"));
  EXPECT_EQ(last.rc, 0) << last.err;  // port 65535 is not examined
}

TEST(WoxcBackEnd, IpBypassPerInterface) {
  // A protocol 47 bypass limited to interfaces goes into micro2, one WOXC_MICRO_ENTRY per entry,
  // with the protocol as bit 7 of byte 5. Entry 0 stays clear, and compiler4156 maps indexes 1 and
  // 2 to entries 1 and 2.
  Compiled r(Doc("<PacketEngine><PacketFilter id=\"3\" filterAction=\"4\" priority=\"4\" protocol=\"47\" "
                 "frameType=\"2048\" interfaces=\"6\" packetDirection=\"1\"/></PacketEngine>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.hdr.nmicro, 3);
  const auto* v2 = static_cast<const uint8_t*>(r.hdr.micro2);
  EXPECT_EQ(v2[0 * WOXC_MICRO_ENTRY + 47 / 8], 0);
  EXPECT_EQ(v2[1 * WOXC_MICRO_ENTRY + 47 / 8], 1 << (47 % 8));
  EXPECT_EQ(v2[2 * WOXC_MICRO_ENTRY + 47 / 8], 1 << (47 % 8));
  const auto* map = reinterpret_cast<const int32_t*>(r.hdr.compiler4156);
  EXPECT_EQ(map[1], 1);
  EXPECT_EQ(map[2], 2);
}

TEST(WoxcBackEnd, ManagerPortRuleAndCoveredAgentPort) {
  // Looks for a generated rule with tcpflags 2 and flag bits 0x8000 and 0x0400 set but 0x4000
  // clear.
  Compiled r(Doc(Setting("managerPort", "4119") +
                 "<PacketEngine><PacketFilter filterAction=\"0\"/></PacketEngine>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  bool mirror = false;
  for (const auto& x : r.Rules())
    if (x.tcpflags == 2 && (x.flags & 0x8000) && (x.flags & 0x0400) && !(x.flags & 0x4000)) mirror = true;
  EXPECT_TRUE(mirror);

  // An allow rule of the document that covers the agent port replaces ours.
  Compiled c(Doc(Setting("customizeForceAllowWOXA", "true") +
                 "<PacketEngine><PacketFilter filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\">"
                 "<DestInfo ports=\"4000-4200\"/></PacketFilter></PacketEngine>"));
  ASSERT_EQ(c.rc, 0) << c.err;
  const auto ports = c.Ports();
  // The document's rule over 4000-4200 covers the agent port, so no single-port TCP rule for 4118
  // is generated.
  for (const auto& x : c.Rules()) {
    if (x.proto == 6 && x.dst.port_count == 1) {
      EXPECT_NE(ports[x.dst.port_first].lo, 4118) << x.flags;
    }
  }
}

// Manager ports are covered one by one too, and only by a rule the blob keeps.
TEST(WoxcBackEnd, ManagerPortsAreCoveredOneByOne) {
  // The document rule covers only 4120 of the two manager ports, so only 4121 should get its own
  // allow rule.
  const std::string settings = Setting("managerPort", "4120,4121") + Setting("customizeForceAllowWOXM", "true");
  const std::string rule = "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\"%s>"
                           "<DestInfo ports=\"4120\"/></PacketFilter>";
  auto doc = [&](const char* attrs) {
    char buf[512];
    snprintf(buf, sizeof buf, rule.c_str(), attrs);
    return Doc(settings + "<context id=\"9\" name=\"office\"/><PacketEngine>" + buf + "</PacketEngine>");
  };
  // Manager allow rules (not their mirrors) per destination port.
  auto allows = [](const Compiled& c) {
    // Compiler-made rules carry id 0; flags 0x4108 with one destination port selects the allow
    // rules.
    std::string s;
    for (const auto& x : c.Rules())
      if (x.id == 0 && x.proto == 6 && x.flags == 0x4108 && x.dst.port_count == 1)
        s += std::to_string(c.Ports()[x.dst.port_first].lo) + " ";
    return s;
  };
  Compiled plain(doc(""));
  ASSERT_EQ(plain.rc, 0) << plain.err;
  EXPECT_EQ(allows(plain), "4121 ");
  // woxc_is_guest is a global and is reset before any ASSERT can return, so a failure cannot leak
  // guest mode into later tests. In guest mode the rule with a context is dropped, so 4120 needs
  // its own allow rule again.
  woxc_is_guest = 1;
  Compiled guest(doc(" context=\"office\""));
  woxc_is_guest = 0;
  ASSERT_EQ(guest.rc, 0) << guest.err;
  EXPECT_EQ(allows(guest), "4120 4121 ");
  // The allow rules carry IPv4; a rule for IPv6 frames takes the place of none.
  Compiled ipv6(doc(" frameType=\"0x86DD\""));
  ASSERT_EQ(ipv6.rc, 0) << ipv6.err;
  EXPECT_EQ(allows(ipv6), "4120 4121 ");
}

// ---- packet filters and lists ----

TEST(WoxcPacket, ActionAndPriorityInDocumentOrder) {
  // Attributes apply as written. With priority before filterAction 5, the result is priority 4,
  // action 3 and flag 0x0080, while writing the action first keeps priority 2.
  Compiled r(Doc("<PacketEngine><PacketFilter id=\"1\" filterAction=\"5\" priority=\"2\"/>"
                 "<PacketFilter id=\"2\" priority=\"2\" filterAction=\"5\"/></PacketEngine>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  for (const auto& x : r.Rules()) {
    if (x.id == 1) {
      EXPECT_EQ(x.priority, 2);
    } else if (x.id == 2) {
      EXPECT_EQ(x.priority, 4);
      EXPECT_EQ(x.action, 3u);
      EXPECT_TRUE(x.flags & 0x0080);
    }
  }
}

TEST(WoxcPacket, Addresses) {
  Compiled r(Doc("<PacketEngine><PacketFilter id=\"1\"><SourceInfo ip=\"10.0.0.*\"/>"
                 "<DestInfo ip=\"10.1.2.3\" ipMask=\"24\"/></PacketFilter>"
                 "<IpList id=\"4\" items=\"1.2.3.4-1.2.3.9,fe80::1/64,192.168.0.0/255.255.0.0\"/></PacketEngine>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto m = r.Masked();
  ASSERT_GE(m.size(), 4u);
  const uint8_t a0[4] = {10, 0, 0, 0}, m0[4] = {255, 255, 255, 0}, a1[4] = {10, 1, 2, 0};
  EXPECT_EQ(memcmp(m[0].a, a0, 4), 0);
  EXPECT_EQ(memcmp(m[0].b, m0, 4), 0);
  EXPECT_EQ(memcmp(m[1].a, a1, 4), 0);
  EXPECT_EQ(memcmp(m[1].b, m0, 4), 0);
  EXPECT_EQ(m[2].flags, 0x80000000u);
  EXPECT_EQ(m[2].a[0], 0xfe);
  EXPECT_EQ(m[2].b[7], 0xff);
  EXPECT_EQ(m[2].b[8], 0);
  EXPECT_EQ(m[3].b[1], 255);
  EXPECT_EQ(m[3].b[2], 0);
  EXPECT_EQ(r.hdr.pfilter->v144.count, 1);
}

TEST(WoxcPacket, Errors) {
  struct Case {
    std::string body, message;
  };
  // Each snippet is compiled alone inside PacketEngine. A list must come before the filter that
  // names it, so a later PortList still leaves the id undefined.
  const Case cases[] = {
      {"<PacketFilter><DestInfo portListId=\"7\"/></PacketFilter><PortList id=\"7\" items=\"80\"/>",
       "port list id not previously defined"},
      {"<PacketFilter><SourceInfo ipFrom=\"1.2.3.4\"/></PacketFilter>", "missing ipTo or ipFrom"},
      {"<PacketFilter><SourceInfo ip=\"1.2.3.4\" ipFrom=\"1.2.3.4\"/></PacketFilter>", "multiple ip definitions"},
      {"<MacList id=\"1\" items=\"1:2:3:4:5:6:7:8\"/>", "mac address too long"},
      {"<MacList id=\"1\" items=\"1:2:3:zz\"/>", "invalid mac address"},
      {"<MacList id=\"1\" items=\"1-2\"/>", "invalid mac seperator"},
      {"<Schedule id=\"1\" hourOfWeek=\"" + Bits168('0') + "\"/>", "schedule makes filter null"},
      {"<Schedule id=\"1\" hourOfWeek=\"0101\"/>", "bitmap attribute too short"},
      {"<Schedule id=\"1\" hourOfWeek=\"" + Bits168('1') + "1\"/>", "bitmap schedule too long"},
      {"<Schedule id=\"1\" hourOfWeek=\"" + Bits168('1').replace(5, 1, "x") + "\"/>", "invalid bit in bitmap"},
      {"<PortList id=\"1\" items=\"70000\"/>", "port out of range 0-65535"},
      {"<PortList id=\"1\" items=\"80x\"/>", "invalid port/port range format"},
      {"<IpList id=\"1\" items=\"1.2.3.256\"/>", "invalid ip - field out of range 1-255"},
      {"<IpList id=\"1\" items=\"1.2.3.4/40\"/>", "invalid cidr > 32"},
      {"<IpList id=\"1\" items=\"1.2.3.4+5\"/>", "invalid ip format, cidr/mask expected"},
      {"<IpList id=\"1\" items=\"fe80::1/200\"/>", "invalid cidr > 128"},
      {"<IpList id=\"1\" items=\":1::2\"/>", "invalid start sequence"},
      {"<IpList id=\"1\"/>", "missing items attribute"},
      {"<PortList items=\"1\"/>", "missing id attribute"},
      {"<PacketFilter filterAction=\"9\"/>", "invalid packet filter action"},
      {"<PacketFilter interfaces=\"0\"/>", "filter defined for 0 interfaces"},
      {"<PacketFilter scheduleId=\"3\"/>", "schedule list id not previously defined"},
      {"<PacketFilter context=\"nope\"/>", "undefined context nope"},
      {"<PacketFilter><Flags bogus=\"1\"/></PacketFilter>", "unrecognised attribute"},
      {"<PacketFilter><ProgramInfo/></PacketFilter>", "process list id not provided in ProcessListsId"},
      {"<PacketFilter><UserInfo localUserListId=\"5\"/></PacketFilter>", "user list id not previously defined"},
  };
  for (const Case& c : cases) {
    Compiled r(Doc("<PacketEngine>" + c.body + "</PacketEngine>"));
    EXPECT_EQ(r.rc, 1) << c.body;
    EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << c.body << "\n" << r.err;
  }
}

TEST(WoxcPacket, ListsAndQuietCases) {
  // Unknown elements at either level are skipped quietly. A MAC of seven groups is kept with n 7,
  // and a two-group MAC is kept too.
  Compiled r(Doc("<PacketEngine><Unknown/><MacList id=\"1\" items=\"1:2:3:4:5:6:7,aa:bb\"/>"
                 "<Schedule id=\"1\" name=\"x\" hourOfWeek=\"" + Bits168('1') + "\"/>"
                 "<PacketFilter id=\"5\" scheduleId=\"1\" name=\"Allow solicited ICMP replies\"><Other/>"
                 "<Flags icmpType=\"8\" anyFlags=\"true\"/><SourceInfo macListId=\"1\" portNot=\"true\"/>"
                 "</PacketFilter></PacketEngine>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto macs = r.Macs();
  ASSERT_EQ(macs.size(), 2u);
  EXPECT_EQ(macs[0].n, 7);
  EXPECT_EQ(macs[0].b[6], 7);
  EXPECT_EQ(macs[1].b[1], 0xbb);
  // The rule's name alone makes it the solicited ICMP reply rule: the given icmpType is cleared
  // and the 0x6000 flag bits stay off.
  for (const auto& x : r.Rules()) {
    if (x.id != 5) continue;
    EXPECT_EQ(x.sched, 1u);
    EXPECT_EQ(x.icmp_type, 0);  // the ICMP reply rule cleared it
    EXPECT_EQ(x.flags & 0x6000, 0);
    EXPECT_EQ(x.src.mac_count, 2u);
    EXPECT_EQ(x.src.flags, woxc::SIDE_PORTNOT);
  }
}

TEST(WoxcPacket, GuestModeDropsFiltersWithAContext) {
  // Only filters tied to a context, by name or by ruleContextId, are dropped in guest mode; 43
  // survives.
  const std::string doc = Doc("<context id=\"9\" name=\"ctx\"/><PacketEngine><PacketFilter id=\"41\" context=\"ctx\"/>"
                              "<PacketFilter id=\"42\" ruleContextId=\"9\"/><PacketFilter id=\"43\"/></PacketEngine>");
  auto ids = [](const Compiled& c) {
    std::string s;
    for (const auto& x : c.Rules())
      if (x.id >= 41) s += std::to_string(x.id) + " ";
    return s;
  };
  {
    Compiled r(doc);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ids(r), "41 42 43 ");
  }
  // Reset before the ASSERTs below so a failure cannot leave guest mode set.
  woxc_is_guest = 1;
  Compiled g(doc);
  woxc_is_guest = 0;
  ASSERT_EQ(g.rc, 0) << g.err;
  EXPECT_EQ(ids(g), "43 ");
}

TEST(WoxcPacket, ProgramAndUserListsNeedTheAdvancedFirewall) {
  // Without advFwEnabled a ProgramList or UserList draws the message shown.
  Compiled off(Doc("<PacketEngine><ProgramList id=\"1\" items=\"a.exe\"/></PacketEngine>"));
  EXPECT_EQ(off.rc, 1);
  EXPECT_NE(off.err.find("Application Firewall not enabled, should not have ProgramList in the rule\n"),
            std::string::npos);
  Compiled u(Doc("<PacketEngine><UserList id=\"1\"/></PacketEngine>"));
  EXPECT_NE(u.err.find("User-based Firewall not enabled, should not have UserList in the rule\n"), std::string::npos);

  // Of the four program items, the empty one and the 1025-character one are skipped, leaving two.
  // A sid is read as hex bytes for platform 1 ("0a0B1" gives 0a 0b) and kept as text for platform
  // 2. The user with an empty name is left out.
  Compiled on(Doc(Setting("advFwEnabled", "TRUE") +
                  "<PacketEngine><ProgramList id=\"1\" items=\"a,\xc3\xa9,," + std::string(1025, 'x') + "\"/>"
                  "<UserList id=\"2\"><User name=\"bob\" sid=\"0a0B1\" platform=\"1\"/><User name=\"\" sid=\"x\"/>"
                  "<User name=\"al\" sid=\"S-1\" platform=\"2\"/></UserList>"
                  "<PacketFilter id=\"9\"><ProgramInfo programListId=\"1,3\"/><UserInfo localUserListId=\"2\"/>"
                  "</PacketFilter></PacketEngine>"));
  ASSERT_EQ(on.rc, 0) << on.err;
  // Longer than 1024 characters: skipped, not counted as an error.
  EXPECT_NE(on.err.find("Process [xxxx"), std::string::npos) << on.err;
  EXPECT_NE(on.err.find("] convert to byte array failed"), std::string::npos) << on.err;
  const auto* pool = static_cast<const uint8_t*>(on.hdr.pfilter->strpool.data);
  const auto progs = on.Vec<woxc::Program>(on.hdr.pfilter->v96.data, on.hdr.pfilter->v96.count);
  ASSERT_EQ(progs.size(), 2u);
  EXPECT_EQ(progs[1].len, 4u);
  // The UTF-8 bytes c3 a9 are stored as the four bytes 00 00 00 e9.
  EXPECT_EQ(memcmp(pool + progs[1].off, "\0\0\0\xe9", 4), 0);
  const auto users = on.Vec<woxc::User>(on.hdr.pfilter->v80.data, on.hdr.pfilter->v80.count);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].id_len, 2u);
  EXPECT_EQ(memcmp(pool + users[0].id_off, "\x0a\x0b", 2), 0);
  EXPECT_EQ(memcmp(pool + users[1].id_off, "S-1", 3), 0);
  for (const auto& x : on.Rules())
    if (x.id == 9) {
      EXPECT_EQ(x.prog[1], 2u);
      EXPECT_EQ(x.luser[1], 2u);
    }
}

// ---- logging policies ----

const woxc::LogPolicy* Policy(const std::vector<woxc::LogPolicy>& v, int id) {
  // Returns a pointer into v, valid only while the caller's vector lives.
  for (const auto& p : v)
    if (p.id == id) return &p;
  return nullptr;
}

// Note fields with the ranks from..to.
std::string Ranks(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "<Field name=\"Note\" rank=\"" + std::to_string(i) + "\"/>";
  return s;
}

// logRules 0 keeps the preset policies out, so only the document's policies are present.
std::string Policies(const std::string& body) {
  return Doc(Setting("logRules", "0") + "<PacketEngine>" + body + "</PacketEngine>");
}

TEST(WoxcLogging, Fields) {
  // The test expects slots 2 to 4 for DestPort, Action and SourceIP. DestPort's open from 1000 is
  // stored as a port range index reaching 65535. Compiler slots with kind 18 at slot 5 and kind 20
  // at slot 7 close the list at 8.
  Compiled r(Policies("<LoggingPolicy id=\"1\" priority=\"5\" memory=\"1008\" protocol=\"6\" frameType=\"2048\">"
                      "<Field name=\"Status\" value=\"*\"/><Field name=\"DestPort\" from=\"1000\"/>"
                      "<Field name=\"Action\" from=\"2\" to=\"3\"/><Field name=\"SourceIP\" value=\"1.2.3.0\" "
                      "mask=\"24\"/></LoggingPolicy>"
                      "<LoggingPolicy id=\"2\" bypass=\"true\"><Field name=\"Note\" rank=\"19\" value=\"4\"/>"
                      "<Field name=\"Flags\" rank=\"0\" value=\"1\"/>" + Ranks(1, 18) +
                      "</LoggingPolicy>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto v = r.Policies();
  const woxc::LogPolicy* p = Policy(v, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->memory, 21);
  EXPECT_EQ(p->priority, 5);
  EXPECT_EQ(p->slot[0].lo, 3u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&p->slot[0])[14], 6);
  EXPECT_EQ(p->slot[1].kind, 6);
  EXPECT_EQ(p->slot[1].hi, 0xFFFFFFFFu);
  EXPECT_EQ(p->slot[2].kind, 11);
  const auto ports = r.Ports();
  EXPECT_EQ(ports[p->slot[2].lo].lo, 1000);
  EXPECT_EQ(ports[p->slot[2].lo].hi, 65535);
  EXPECT_EQ(p->slot[3].lo, 2u);
  EXPECT_EQ(p->slot[3].hi, 3u);
  EXPECT_EQ(p->slot[4].kind, 10);
  ASSERT_EQ(p->nslots, 8u);
  EXPECT_EQ(p->slot[5].kind, 18);
  EXPECT_EQ(p->slot[7].kind, 20);
  const woxc::LogPolicy* b = Policy(v, 2);
  // Ranks 0 to 19 fill slots 1 to 20 whatever order they are written in. A bypass policy gets no
  // compiler slots, so it ends at 21.
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->nslots, 21u);  // rank 19 is slot 20; no compiler fields for bypass
  EXPECT_EQ(b->slot[20].kind, 7);
  EXPECT_TRUE(b->flags & woxc::LP_BYPASS);
  // Sorted by priority, highest first.
  EXPECT_EQ(v[0].id, 1);
}

TEST(WoxcLogging, Errors) {
  struct Case {
    std::string body, message;
  };
  // Twenty ranks leave no room for the three compiler slots, and ranks outside 0 to 19 are
  // refused.
  const Case cases[] = {
      {"<LoggingPolicy memory=\"960\"/>", "memory is set too low"},
      {"<LoggingPolicy><Field name=\"Status\" from=\"1\" value=\"2\"/></LoggingPolicy>", "multiple values"},
      {"<LoggingPolicy><Field name=\"Status\" rank=\"0\"/><Field name=\"Note\" rank=\"2\"/></LoggingPolicy>",
       "Missing field of rank 2"},
      {"<LoggingPolicy><Field name=\"Bogus\"/></LoggingPolicy>", "unknown log policy field name"},
      {"<LoggingPolicy><Field/></LoggingPolicy>", "Missing log policy field"},
      {"<LoggingPolicy><Other name=\"Status\"/></LoggingPolicy>", "unknown log policy element"},
      {"<LoggingPolicy><Field name=\"Status\" from=\"9\" to=\"3\"/></LoggingPolicy>", "3 is smaller then 9"},
      {"<LoggingPolicy protocol=\"300\"/>", "invalid protocol"},
      {"<LoggingPolicy frameType=\"70000\"/>", "invalid frametype"},
      {"<LoggingPolicy><Field name=\"DestMAC\" from=\"1\"/></LoggingPolicy>", "unrecognised attribute"},
      {"<LoggingPolicy><Field name=\"DestPort\" listId=\"4\"/></LoggingPolicy>", "port list id not previously defined"},
      // Three compiler fields no longer fit behind slot 20.
      {"<LoggingPolicy>" + Ranks(0, 19) + "</LoggingPolicy>", "MAX FIELD LIMIT"},
      {"<LoggingPolicy><Field name=\"Note\" rank=\"20\"/></LoggingPolicy>", "invalid rank"},
      {"<LoggingPolicy><Field name=\"Note\" rank=\"-1\"/></LoggingPolicy>", "invalid rank"},
      {"<LoggingPolicy><Field name=\"Note\" rank=\"-2\"/></LoggingPolicy>", "invalid rank"},
  };
  for (const Case& c : cases) {
    Compiled r(Policies(c.body));
    EXPECT_EQ(r.rc, 1) << c.body;
    EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << c.body << "\n" << r.err;
  }
}

TEST(WoxcLogging, InvalidRankStopsAtOnce) {
  // An invalid rank ends the compile at once, so the bad PortList after it is never reported.
  Compiled r(Policies("<LoggingPolicy><Field name=\"Note\" rank=\"20\"/></LoggingPolicy><PortList id=\"1\" items=\"x\"/>"));
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err.find("invalid port"), std::string::npos) << r.err;
}

TEST(WoxcLogging, Presets) {
  // Ids are sorted, so the check ignores the priority order of the table.
  auto ids = [](const Compiled& c) {
    std::string s;
    std::vector<int> v;
    for (const auto& p : c.Policies()) v.push_back(p.id);
    std::sort(v.begin(), v.end());
    for (int i : v) s += std::to_string(i) + " ";
    return s;
  };
  Compiled a(Doc("<PacketEngine/>"));
  ASSERT_EQ(a.rc, 0) << a.err;
  EXPECT_EQ(ids(a), "100 101 102 103 104 105 106 ");
  EXPECT_NE(a.err.find("note: adding preset log policy 6"), std::string::npos);
  // ignoreStatus1 adds ignore policy 125 for code -5, and this logRules value leaves only it and
  // 201. Detect-only mode alone adds 116, 117 and 126 to the default seven.
  Compiled b(Doc(Setting("networkDriverGlobalDetectOnlyMode", "true") + Setting("ignoreStatus1", "-5") + Setting("logRules", "0x2000000") +
                 "<PacketEngine/>"));
  EXPECT_EQ(ids(b), "125 201 ");
  Compiled d(Doc(Setting("networkDriverGlobalDetectOnlyMode", "true") + "<PacketEngine/>"));
  EXPECT_EQ(ids(d), "100 101 102 103 104 105 106 116 117 126 ");
  EXPECT_NE(b.err.find("note: adding log ignore policy 1: code=-5"), std::string::npos);
  Compiled none(Doc(Setting("logRules", "0") + "<PacketEngine/>"));
  EXPECT_EQ(ids(none), "");

  const auto v = d.Policies();
  // Presets pin per-direction layouts. TCP direction 0 has 18 slots with kind 13 at slot 8, and
  // ICMP direction 2 has 15 slots with kind 14 there and no kind 18.
  const woxc::LogPolicy* tcp_out = Policy(v, 102);  // TCP, direction 0
  ASSERT_NE(tcp_out, nullptr);
  EXPECT_EQ(tcp_out->nslots, 18u);
  EXPECT_EQ(tcp_out->slot[8].kind, 13);   // DestMAC first for direction 0
  EXPECT_EQ(tcp_out->slot[14].kind, 16);  // TimeStamp
  EXPECT_EQ(tcp_out->slot[15].kind, 18);
  EXPECT_EQ(tcp_out->slot[2].lo, 0u);
  EXPECT_EQ(tcp_out->slot[2].hi, 1u);
  const woxc::LogPolicy* icmp_in = Policy(v, 104);  // ICMP, direction 2: no kind 18
  ASSERT_NE(icmp_in, nullptr);
  EXPECT_EQ(icmp_in->nslots, 15u);
  EXPECT_EQ(icmp_in->slot[8].kind, 14);
  const auto bv = b.Policies();
  // The ignore policy's slot 5 holds the range -806 to -801 as unsigned words, with LP_IGNORE set
  // and 10 slots.
  const woxc::LogPolicy* ign = Policy(bv, 125);
  ASSERT_NE(ign, nullptr);
  EXPECT_EQ(ign->slot[5].lo, static_cast<uint32_t>(-806));
  EXPECT_EQ(ign->slot[5].hi, static_cast<uint32_t>(-801));
  EXPECT_TRUE(ign->flags & woxc::LP_IGNORE);
  EXPECT_EQ(ign->nslots, 10u);
}

// ---- application types and filter definitions ----

TEST(WoxcDocument, ApplicationTypes) {
  struct Case {
    std::string body, message;
  };
  // Each case is compiled alone; interface numbers outside the unsigned 32-bit range, 4294967296
  // or -1, are refused.
  const Case cases[] = {
      {"<conType ctype=\"5\" port=\"80\"/>", "tcp or udp required for port range"},
      {"<conType ctype=\"5\" port=\"80\" tcp=\"1\" more=\"1\"/><conType ctype=\"5\" port=\"81\" tcp=\"1\" "
       "inbound=\"1\"/>",
       "not all conType with same ctype are in the same direction"},
      {"<conType ctype=\"5\" port=\"90-80\" tcp=\"1\"/>", "invalid port range"},
      {"<conType ctype=\"5\" port=\"8x\" tcp=\"1\"/>", "error parsing port/port range"},
      {"<conType port=\"80\" tcp=\"1\"/>", "no ctype specified"},
      {"<sslConfig id=\"0\" port=\"443\"/>", "ssl config id cannot be 0"},
      {"<conType ctype=\"5\" port=\"80\" tcp=\"1\" specificIP=\"1.2.3.*\"/>",
       "mask not allowed, exact ip address is required"},
      {"<conType ctype=\"5\" port=\"80\" tcp=\"1\" specificIP=\"1.2.3\"/>",
       "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*"},
      {"<conType ctype=\"5\" port=\"80\" tcp=\"1\" dynamic_port=\"d\"/>", "dynamic port but no dport_id defined"},
      {"<filter ctype=\"77\"/>", "filter using contype which has not been defined"},
      {"<filter time=\"10:00\"/>", "expected time attribute time hh:mm,hh:mm"},
      {"<filter date=\"1-2\"/>", "expected date attribute day mm-dd,mm-dd"},
      {"<filter log=\"loud\"/>", "unrecognised log option"},
      {"<filter interfaces=\"0\"/>", "filter defined for 0 interfaces"},
      {"<filter bogus=\"0\"/>", "unrecognised attribute"},
      {"<context name=\"x\"/>", "missing id attribute"},
      {"<context id=\"1\" name=\"x\" on_context=\"y\"/>", "dependent context y not previously defined"},
      {"<context id=\"1\" name=\"x\" byvar=\"tv\"/>", "missing '/' in tbl var tv"},
      {"<InterfaceConfig EnableTCPStatefulInspection=\"true\"/>", "no interface id specified"},
      {"<InterfaceConfig interface=\"4294967296\"/>", "invalid interface number 4294967296"},
      {"<InterfaceConfig interface=\"-1\"/>", "invalid interface number -1"},
      {"<InterfaceConfig interface=\"1\" Speed=\"1\"/>", "unexpected attribute"},
      {"<bogus/>", "unrecognised element"},
  };
  for (const Case& c : cases) {
    Compiled r(Doc(c.body));
    EXPECT_EQ(r.rc, 1) << c.body;
    EXPECT_NE(r.err.find("error: " + c.message), std::string::npos) << c.body << "\n" << r.err;
  }
}

TEST(WoxcDocument, IdenticalTypesCompressAndTooManyTypesAreRefused) {
  // woxc_statsfp is a global the compiler writes its type mapping to. It is closed and cleared
  // right after compiling so later tests do not write to it.
  ScratchDir dir("woxc_compile.");
  woxc_statsfp = fopen(dir.file("stats").c_str(), "w");
  // ctype 6 has the same port and protocol as ctype 5, so it is compressed into internal type 1.
  // The UDP range becomes type 2 flagged AT_WIDE, and deep inspection (setting 91) is switched on.
  Compiled r(Doc("<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"a\"/><conType ctype=\"6\" port=\"80\" tcp=\"1\"/>"
                 "<conType ctype=\"7\" port=\"100-20000\" udp=\"1\"/>"));
  fclose(woxc_statsfp);
  woxc_statsfp = nullptr;
  ASSERT_EQ(r.rc, 0) << r.err;
  const auto types = r.AppTypes();
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].ctype, 1);
  EXPECT_EQ(types[1].ctype, 2);
  EXPECT_TRUE(types[1].flags & woxc::AT_WIDE);
  EXPECT_EQ(r.Setting(91), 1u);  // deepPackectInspectionEnabled
  const std::string stats = [&] {
    FILE* f = fopen(dir.file("stats").c_str(), "r");
    char buf[4096] = {};
    fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf);
  }();
  EXPECT_NE(stats.find("mapping woxm_ctype 5 to internal ctype 1 (internal)\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("compressing woxm_ctype 6 to equivalent ctype 1 (internal)\n"), std::string::npos) << stats;

  std::string many;
  // 255 distinct types are more than the table accepts.
  for (int i = 1; i <= 255; i++)
    many += "<conType ctype=\"" + std::to_string(i) + "\" port=\"" + std::to_string(i) + "\" tcp=\"1\"/>";
  Compiled m(Doc(many));
  EXPECT_EQ(m.rc, 1);
  EXPECT_NE(m.err.find("error: too many application types"), std::string::npos);
}

TEST(WoxcDocument, FilterLogNotes) {
  // "disable" with another log option is only noted, and a time range led by ! is accepted, so rc
  // stays 0.
  Compiled r(Doc("<filter name=\"web\" log=\"disable,drop\" time=\"!10:00,11:00\"/>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("can't specify log_disabled with other log options."), std::string::npos) << r.err;
}

// ---- assembler ----

// The instructions of `text` assembled in a context; `c` keeps the run.
std::vector<woxc::Instruction> Code(const std::string& text, std::unique_ptr<Compiled>& c) {
  // Context 1, named c, wraps the text, so errors carry context="c". v.end()-2 assumes a compiled
  // run holds at least BREAK plus the closing pair.
  c = std::make_unique<Compiled>(Doc("<context id=\"1\" name=\"c\">\n" + text + "\n</context>"));
  // On a failed compile the vector is empty, and c still holds err for the caller's messages.
  if (c->rc != 0) return {};
  auto v = c->Insns();
  return std::vector<woxc::Instruction>(v.begin() + 1, v.end() - 2);  // past BREAK, before the closing pair
}

TEST(WoxcAssembler, Examples) {
  std::unique_ptr<Compiled> c;
  // '#' comments out the rest of its line, including the "; xor r1 1" after it, so that line
  // yields only eq and add, and six instructions in all.
  auto v = Code("eq r1 5\n!eq r1 r2\neq r1 5; add r1 1 # comment; xor r1 1\nloadbe r2 4 r3\ncopy r1 2 3", c);
  ASSERT_EQ(v.size(), 6u) << c->err;
  EXPECT_EQ(v[0].op, 2);
  EXPECT_EQ(v[0].mode, 0x1000);
  EXPECT_EQ(v[0].a, 5);
  // '!' sets bit 0x80 of the opcode, 2 becoming 130. Mode 0x1800 comes with the register r2, where
  // 0x1000 came with the immediate 5.
  EXPECT_EQ(v[1].op, 130);
  EXPECT_EQ(v[1].mode, 0x1800);
  EXPECT_EQ(v[1].a, 2);
  EXPECT_EQ(v[3].op, 11);
  EXPECT_EQ(v[4].op, 26);
  EXPECT_EQ(v[4].mode, 0x2800);
  EXPECT_EQ(v[4].a, 3);
  EXPECT_EQ(v[5].op, 46);
  // copy packs its third operand into the high 16 bits of a and its second into the low 16.
  EXPECT_EQ(v[5].a, 3 * 65536 + 2);

  std::string nine;
  for (int i = 0; i < 9; i++) nine += "eq r1 1\n";
  // Jump targets are absolute: jump 3 at index 10 of the full program (BREAK is 0) gets 13, while
  // jump 0 at index 11 points at itself and draws a note.
  v = Code(nine + "jump 3\njump 0", c);
  ASSERT_EQ(v.size(), 11u) << c->err;
  EXPECT_EQ(v[9].op, 64);
  EXPECT_EQ(v[9].a, 13);  // instruction 10 + 3
  EXPECT_EQ(v[10].a, 11);
  EXPECT_NE(c->err.find("note: invalid non forward jump"), std::string::npos) << c->err;

  v = Code("table_get t0 \"key\" r2\n#pragma ignored inside code\n", c);
  ASSERT_EQ(v.size(), 1u) << c->err;
  EXPECT_EQ(v[0].op, 116);
  EXPECT_EQ(v[0].mode, 0x0400);
  EXPECT_EQ(v[0].b, 2);
  // Operands are resolved by name: tag "#0" is 0, uri 2, udp 17 and false 0; the test pins 255 for
  // pgall r1.
  v = Code("open \"#0\"\nopen uri\ndrule_proto udp\ndrule_incoming false\npgall r1\ncounter 3", c);
  ASSERT_EQ(v.size(), 6u) << c->err;
  EXPECT_EQ(v[5].op, 69);  // COUNTER is in the opcode table
  EXPECT_EQ(v[5].a, 3);
  EXPECT_EQ(v[0].a, 0);
  EXPECT_EQ(v[1].a, 2);
  EXPECT_EQ(v[2].a, 17);
  EXPECT_EQ(v[3].a, 0);
  EXPECT_EQ(v[4].a, 255);
}

TEST(WoxcAssembler, Errors) {
  struct Case {
    std::string code;
    std::vector<std::string> messages;
    std::vector<std::string> absent;
  };
  // Seventeen operands exceed what one line may carry.
  const std::string many = "eq r1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";
  // absent lists text that must not appear: with r0 as the table argument, only the argument error
  // is reported.
  const Case cases[] = {
      {"!add r1 1", {"internal op table check failed, instruction !add"}, {}},
      {"table_get 5 \"key\" r2", {"invalid arg 0 type for table_get", "dst not reg"}, {}},
      {"table_get r0 \"key\" r2", {"invalid arg 0 type for table_get"}, {"dst not reg"}},
      {"table_get t0 r1", {"incorrect 2 args for table_get (requires 3)"}, {}},
      {many, {"cmd too long in one line"}, {}},
      {"log \"x\"", {"instruction not allowed in this context"}, {}},
      {"open 0", {"invalid tag name"}, {}},
      {"open \"#16\"", {"tag out of range"}, {}},
      {"eq r8 1", {"invalid register"}, {}},
      {"eq r12 1", {"invalid register r12"}, {}},
      {"frobnicate r1", {"unrecognised instruction"}, {}},
      {"call nosub", {"sub name not found"}, {}},
      {"loadle r1 3", {"invalid load size"}, {}},
      {"gloadvar r1 g:x", {"undefined variable name g:x"}, {}},
      {"signal ev", {"event name 'ev' not defined"}, {}},
      {"strload r1 \"ab\\q\"", {"unrecognised escape char"}, {}},
      {"strload r1 \"|4|\"", {"parse error in hexpipe"}, {}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Compiled> r;
    Code(c.code, r);
    EXPECT_EQ(r->rc, 1) << c.code;
    for (const std::string& m : c.messages)
      EXPECT_NE(r->err.find("error: context=\"c\": " + m), std::string::npos) << c.code << "\n" << r->err;
    for (const std::string& m : c.absent) EXPECT_EQ(r->err.find(m), std::string::npos) << c.code << "\n" << r->err;
  }
}

TEST(WoxcAssembler, TextBetweenElementsAndPragmas) {
  // Stray text draws one note and does not fail the compile; the '#' line adds no note of its own.
  Compiled a(Doc("hello\n# a comment\n"));
  EXPECT_EQ(a.rc, 0) << a.err;
  EXPECT_NE(a.err.find("note: spurious non comment text between elements"), std::string::npos) << a.err;
  EXPECT_EQ(a.err.find("note: spurious", a.err.find("spurious") + 1), std::string::npos) << a.err;

  Compiled b(Doc("#pragma declare_tag(7, \"mytag\")\n<context id=\"1\" name=\"c\">open mytag</context>\n"
                 "#pragma use_tag(\"mytag\")\n#pragma frob\n"));
  ASSERT_EQ(b.rc, 0) << b.err;
  EXPECT_EQ(b.Insns()[1].a, 7);
  EXPECT_NE(b.err.find("note: unrecognised pragma #pragma frob\n"), std::string::npos) << b.err;
  EXPECT_EQ(memcmp(b.hdr.fconf->compiler1864 + 7 * 64, "mytag", 6), 0);

  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"#pragma declare_tag(20, \"x\")", "invalid tag value"},
      {"#pragma declare_tag(2, \"other\")", "tag name already defined"},
      {"#pragma declare_tag x", "syntax error in declare_tag pragma"},
      {"#pragma use_tag x", "syntax error in use_tag pragma"},
      {"#pragma use_tag(\"nope\")", "invalid tag name"},
      {"#pragma tag(16)", "tag out of range"},
      {"#pragma tag x", "syntax error in tag pragma"},
  };
  for (const auto& c : cases) {
    Compiled r(Doc(std::string(c.text) + "\n"));
    EXPECT_EQ(r.rc, 1) << c.text;
    EXPECT_NE(r.err.find(std::string("error: ") + c.message), std::string::npos) << c.text << "\n" << r.err;
  }
}

TEST(WoxcAssembler, ContextWithoutCodeHasNoFirstInstruction) {
  // Two contexts give three entries, with the document's contexts at indexes 1 and 2. The context
  // without code gets first_insn 0 and the one with code gets 1, after BREAK. on_update and
  // on_subtree set bits 30 and 29, on_context names resolve to indexes, and byvar keeps the part
  // after the '/'.
  Compiled r(Doc("<context id=\"3\" name=\"a\" on_update=\"1\" on_subtree=\"/x\" cache=\"4\"/>"
                 "<context id=\"4\" name=\"b\" on_context=\"a\" byvar=\"t/v\">eq r1 1</context>"));
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.hdr.fconf->n3116, 3);
  const auto ctx = r.Vec<woxc::Context>(r.hdr.fconf->v3120, r.hdr.fconf->n3116);
  EXPECT_EQ(ctx[1].id, 3u);
  EXPECT_EQ(ctx[1].first_insn, 0u);
  EXPECT_EQ(ctx[1].flags, (1u << 30) | (1u << 29));
  EXPECT_EQ(ctx[1].cache, 4u);
  EXPECT_EQ(ctx[2].on_context, 1u);
  EXPECT_EQ(ctx[2].first_insn, 1u);
  EXPECT_STREQ(r.hdr.fconf->strpool + ctx[2].byvar_var, "v");
}

}  // namespace
