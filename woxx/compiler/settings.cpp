// System settings: name/value pairs stored as words of the header record's
// setting array, the names handled outside the table, and the overrides
// applied once the whole document has been read.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "pinfo.h"

namespace woxc {
namespace {

// How ApplySetting reads a value: NUM and MSEC alike as one checked word, stored as written (MSEC
// is not rescaled here); IP through inet_addr; NUM64 as two words, the low half at the row's id
// and the high half at id + 1; BOOL from true/false; CHECK as 0-3 with -1 keeping the word;
// THROTTLE as two words, a low mark at id and the high-water mark at id + 1.
enum Kind { NUM, MSEC, IP, NUM64, BOOL, CHECK, THROTTLE };

// One table row: the index into the header's setting array, the name matched case-insensitively,
// and how the value is parsed.
struct Row {
  int id;
  const char* name;
  Kind kind;
  // A negative default such as -1 lands in the word as 0xFFFFFFFF after the cast in SetDefaults.
  int64_t def;   // default; for THROTTLE the high-water mark
};

// In table order: the first row whose name matches wins.
const Row kSettings[] = {
    {1, "TIMEOUTCLOSED", MSEC, 1000}, {2, "TIMEOUTSYNSENT", MSEC, 20000}, {3, "TIMEOUTSYNRCVD", MSEC, 60000},
    {4, "TIMEOUTFINWAIT", MSEC, 120000}, {5, "TIMEOUTCLOSEWAIT", MSEC, 120000}, {6, "TIMEOUTCLOSING", MSEC, 1000},
    {8, "TIMEOUTLASTACK", MSEC, 30000}, {13, "TIMEOUTBOOTSTART", MSEC, 20000}, {14, "TIMEOUTCOLDSTART", MSEC, 20000},
    {9, "TIMEOUTUDP", MSEC, 10000}, {10, "TIMEOUTICMP", MSEC, 60000}, {7, "TIMEOUTESTAB", MSEC, 10800000},
    {12, "TIMEOUTERROR", MSEC, 10000}, {11, "TIMEOUTDISCONNECT", MSEC, 10000}, {17, "TIMEOUTCONNCLEANUP", MSEC, 10000},
    {20, "BLOCKIPV6", BOOL, 0}, {21, "PASSNULLIP", BOOL, 1}, {22, "BLOCKSAMESRCDSTIP", BOOL, 1},
    {0, "TIMEOUTFRAGMENT", MSEC, 60000}, {19, "IPFRAGSENDTIMEEXCEEDED", BOOL, 1}, {18, "MAXIPFRAG", NUM, 1000},
    {15, "vulnerabilityShieldPassiveMode", BOOL, 0}, {16, "networkDriverGlobalDetectOnlyMode", BOOL, 0},
    {25, "pcapMode", NUM, 1}, {26, "IDSCtrl", NUM, 0}, {27, "TIMEOUTENDPOINTHISTORY", MSEC, 3600000},
    {28, "logsPerSec", NUM, 100}, {31, "maxConnectionsTcp", THROTTLE, 1000000},
    {33, "maxConnectionsUdp", THROTTLE, 1000000}, {35, "maxConnectionsIcmp", THROTTLE, 20000},
    {37, "maxConnectionsPeriodicCleanup", NUM, 1000}, {38, "maxConnectionsPacketizedCleanup", NUM, 10},
    {39, "tcpNsQueueMax", NUM, 100}, {40, "tcpMssLimit", NUM, 0}, {41, "logNodeMax", NUM, 10000},
    {41, "nodeMax", NUM, 10000}, {43, "tcpSilentRst", BOOL, 0}, {44, "debugMode", BOOL, 0},
    {62, "profileMode", BOOL, 0}, {45, "debugPacketMax", NUM, 8}, {46, "traceSeverity", NUM, 1},
    {47, "pduStateful", BOOL, 0}, {48, "pduStatefulFirst", BOOL, 0}, {50, "pduSnapLength", NUM, 1500},
    {51, "standby", BOOL, 0}, {52, "lightweightNormalization", BOOL, 0}, {53, "standbyPulseInterval", NUM, 10000},
    {54, "standbyPulseTimeout", NUM, 8}, {55, "standbyStablePulse", NUM, 2}, {56, "standbySecret1", NUM64, 0},
    {58, "standbySecret2", NUM64, 0}, {60, "standbyDestIp", IP, 0}, {61, "standbyAdapter", NUM, 0},
    {63, "timeoutAckStorm", MSEC, 1000}, {65, "connectionEventsUdp", BOOL, 0}, {64, "connectionEventsTcp", BOOL, 0},
    {66, "connectionEventsIcmp", BOOL, 0}, {67, "bypassWaasConnections", BOOL, 0}, {72, "fragMinOffset", NUM, 60},
    {73, "fragMinSize", NUM, 120}, {68, "reassemblyOverlapFragAct", BOOL, -1},
    {69, "reassemblyFragStreaming", BOOL, 0}, {70, "checkEvasiveRetransmit", CHECK, 0},
    {71, "checkTcpChecksum", CHECK, 0}, {74, "SSLSessionSize", NUM, 2500}, {75, "SSLSessionTime", MSEC, 86400000},
    {76, "filterIPv4Tunnels", NUM, 1}, {77, "filterIPv6Tunnels", NUM, 1}, {78, "strictTeredoPortCheck", BOOL, 1},
    {79, "dropTeredoAnomalies", BOOL, 1}, {80, "maxTunnelDepth", NUM, 1}, {81, "dropTunnelDepthExceeded", BOOL, 1},
    {82, "TeredoConnTimeout", MSEC, 60000}, {83, "dropIPv6Type0", BOOL, 1}, {84, "dropIPZeroPayload", BOOL, 0},
    {85, "dropIPv6SiteLocal", BOOL, 0}, {86, "dropIPv6Reserved", BOOL, 1}, {87, "dropIPv6Bogons", BOOL, 1},
    {88, "drop6to4Bogons", BOOL, 1}, {89, "dropIPv6MinMTU", BOOL, 1}, {90, "firewallEnabled", BOOL, 0},
    {91, "deepPackectInspectionEnabled", BOOL, 0}, {92, "allowEncryptedDataCollection", BOOL, 1},
    {93, "urvBlockMode", NUM, 0}, {94, "dropUnknownSSLProtocol", BOOL, 1}, {95, "tcpPAWSWindow", NUM, -999},
    {96, "checkTcpPAWSZero", CHECK, -1}, {97, "checkPAWS", CHECK, 0}, {98, "checkFragmentedPackets", CHECK, 0},
    {99, "checkTCPZeroFlags", CHECK, 3}, {100, "checkTCPCongestionFlags", CHECK, 0},
    {101, "checkTCPUrgentFlags", CHECK, 0}, {102, "checkTCPSYNFINFlags", CHECK, 3},
    {103, "checkTCPSYNRSTFlags", CHECK, 3}, {104, "checkTCPRSTFINFlags", CHECK, 3},
    {105, "checkTCPSYNWithData", CHECK, 3}, {106, "checkTCPSplitHandshake", CHECK, 3},
    {107, "checkRSTnoconnection", CHECK, 0}, {108, "checkFINnoconnection", CHECK, 0},
    {109, "checkOUTnoconnection", CHECK, 0}, {110, "failureHandlingHardLimitsExceeded", CHECK, 3},
    {111, "failureHandlingSoftLimitsExceeded", CHECK, 3}, {112, "failureHandlingSystemErrors", CHECK, 3},
    {114, "checkInvaidPacket", CHECK, 3}, {115, "bypassUnconcernedMac", BOOL, 0},
    {116, "checkFailOpenSystemFailure", CHECK, 3}, {117, "checkFailOpenSanityFailure", CHECK, 3},
    {118, "virtualInterfaceFWEnabled", BOOL, 0}, {119, "virtualInterfaceDPIEnabled", BOOL, 1},
    {120, "exclusiveInterfaces", NUM, 0}, {121, "URVJammedRetransmitEventEnabled", BOOL, 0},
    {122, "checkIpv6HeaderLength", CHECK, 0}, {123, "firewallProvideProcessInformation", BOOL, 0},
    {124, "firewallProvideContainerInformation", BOOL, 0}, {125, "sslDropUnknownRecord", BOOL, 0},
    {126, "sslUnknownRecordLimit", NUM, 10}, {127, "forbidPacketDataCollection", BOOL, 0},
    {128, "ConnectionMetricsEnabled", BOOL, 0}, {142, "ConnectionMetricsNonStateful", BOOL, 0},
    {129, "ConnectionMetricsLimit", NUM, 10000}, {130, "SslBypassNonTLS", BOOL, 0},
    {131, "SslInboundUmKeyEnabled", BOOL, 0}, {132, "SslOutboundUmKeyEnabled", BOOL, 0},
    {133, "SslUmKeyExtraBufferMaximum", NUM, 0}, {138, "SslUmKeyExtraBufferMaximumTls13", NUM, 0},
    {155, "SslUmKeyTotalBufferMaximum", NUM, 30}, {134, "SslUmKeyTimeout", NUM, 200000},
    {156, "SslUmKeyIdleTimeout", NUM, 500000}, {136, "SslUmKeyFwdScanLimit", NUM, 8192},
    {137, "SslUmKeyBwdScanLimit", NUM, 8192}, {139, "SslUmKeyBwdBufferEnabled", BOOL, 0},
    {140, "SslUmKeyBwdBufferEnabledTls13", BOOL, 1}, {143, "SslUmKeyOutboundRecordThrottle", NUM, 10},
    {144, "SslUmKeyOutboundRecordTimeout", NUM, 1800}, {145, "SslUmKeyAppCtrlRecordTimeout", NUM, 0},
    {159, "SslBypassLsaPPLPrecheck", BOOL, 0}, {160, "SslSniUrvEnabled", BOOL, 1},
    {135, "AppIsolationEnabled", BOOL, 0}, {141, "ConnectionReferenceCountEnabled", BOOL, 0},
    {113, "sslRawInspectionDepth", NUM, 20}, {146, "sslUnknownRecordLimitFTP", NUM, 50},
    {147, "dpiFwdScanLimit", NUM, 65536}, {148, "dpiBwdScanLimit", NUM, 65536},
    {149, "dpiWideRangePortsScanLimitEnabled", BOOL, 0}, {150, "udsoEnabled", BOOL, 0},
    {151, "allowUserNameInNetworkEvents", BOOL, 0}, {152, "advFwEnabled", BOOL, 0},
    {153, "SslUmKeyBwdBufferMaximum", NUM, 0}, {154, "dpiEventNoMerge", BOOL, 0},
    {157, "customizeForceAllowWOXA", BOOL, 0}, {158, "customizeForceAllowWOXM", BOOL, 0},
    {161, "SslUmKeyOutboundFailureAllowed", NUM, 3}, {162, "urvTxTimeout", NUM, 250000},
    {163, "urvRxTimeout", NUM, 500000}, {164, "httpTelemetryMode", NUM, 0},
    {165, "httpTelemetricMaxUrlLength", NUM, 4096}, {166, "http2InboundEnabled", BOOL, 0},
    {167, "http2OutboundEnabled", BOOL, 0}, {168, "http2ScanBeforeStreaming", BOOL, 0},
    {169, "http2TransHttp1", BOOL, 1}, {170, "http2MaxConcurrentStreams", NUM, 100},
    {171, "http2CustomPseudoHeaderLimit", NUM, 10}, {172, "http2MaxInflightSettings", NUM, 100},
};
// Pins the row count, so a row added or removed must be matched by changing this number.
static_assert(sizeof kSettings / sizeof kSettings[0] == 163);

// The id of the maxConnectionsPacketizedCleanup row, which THROTTLE settings may raise.
constexpr int kPacketizedCleanup = 38;
// No table row uses this id; it is filled only by SetDefaults and by the pduStatefulPeriod name.
constexpr int kPduStatefulPeriod = 49;

// Linear, case-insensitive scan in table order; null sends ApplySetting on to the names handled
// outside the table. "logNodeMax" and "nodeMax" both resolve to word 41.
const Row* Find(const char* name) {
  for (const Row& r : kSettings)
    if (strcasecmp(r.name, name) == 0) return &r;
  return nullptr;
}


}  // namespace

// -1 for a name outside the table; every name this file passes here is a table row, so Setting
// never receives -1 from these calls.
int Compiler::SettingId(const char* name) const {
  const Row* r = Find(name);
  return r ? r->id : -1;
}

void SetDefaults(woxc_blob_header* hdr);
// Fills every row's word with its default. Rows sharing an id write in table order, and both id-41
// rows carry 10000.
void SetDefaults(woxc_blob_header* hdr) {
  hdr->settings_base = 1024;
  for (const Row& r : kSettings) {
    if (r.kind == THROTTLE) {
      // THROTTLE defaults: the low word is half the mark, e.g. maxConnectionsTcp's 1000000 gives
      // word 31 = 500000 and word 32 = 1000000.
      hdr->settings[r.id] = static_cast<uint32_t>(r.def / 2);
      hdr->settings[r.id + 1] = static_cast<uint32_t>(r.def);
    } else if (r.kind == NUM64) {
      hdr->settings[r.id] = hdr->settings[r.id + 1] = 0;
    } else {
      hdr->settings[r.id] = static_cast<uint32_t>(r.def);
    }
  }
  // Words 29, 30 and 49 have no row, so their starting values are set here after the loop.
  hdr->settings[29] = 4096;
  hdr->settings[30] = 16182;
  hdr->settings[kPduStatefulPeriod] = 60;
}

void Compiler::ApplySetting(const char* name, const char* value) {
  // Recorded in kept_settings as well; the name also matches a BOOL row below, so its setting word
  // is written too.
  if (strcasecmp(name, "advFwEnabled") == 0) kept_settings.adv_fw = strcasecmp(value, "true") == 0;
  if (const Row* r = Find(name)) {
    // A reference into the header's array, so each case writes the setting in place.
    uint32_t& w = Setting(r->id);
    switch (r->kind) {
      case NUM:
      case MSEC:
        // IntAttr reports a number that does not fit 32 bits instead of truncating it.
        w = WordAttr(value);
        break;
      case IP:
        // The address in network byte order; text inet_addr cannot read yields INADDR_NONE with no
        // message.
        w = inet_addr(value);
        break;
      case NUM64: {
        // Base 0 accepts hex and octal; e.g. 0x100000002 stores 2 at the id and 1 at id + 1.
        const unsigned long long v = strtoull(value, nullptr, 0);
        w = static_cast<uint32_t>(v);
        Setting(r->id + 1) = static_cast<uint32_t>(v >> 32);
        break;
      }
      case BOOL:
        // Matched case-insensitively, so "TRUE" also counts; any other text is an error and stores
        // 0.
        if (strcasecmp(value, "true") == 0) {
          w = 1;
        } else if (strcasecmp(value, "false") == 0) {
          w = 0;
        } else {
          Error("invalid syntax for bool true/false setting");
          w = 0;
        }
        break;
      case CHECK: {
        long v;
        if (strcasecmp(value, "false") == 0)
          v = 0;
        else if (strcasecmp(value, "true") == 0)
          v = 3;
        else
          v = strtol(value, nullptr, 0);
        // -1 keeps whatever the word holds, the default or an earlier document value; e.g. "2"
        // stores 2, and "5" is an error that leaves the word unchanged.
        if (v == -1) break;
        if (v < 0 || v > 3) {
          Error("invalid check setting value");
          break;
        }
        w = static_cast<uint32_t>(v);
        break;
      }
      case THROTTLE: {
        const uint32_t v = WordAttr(value);
        // Widened to 64 bits so that v × 8 cannot wrap for large v. Example: "1000000" gives low
        // 800000 and high 1000000.
        const uint32_t low = static_cast<uint32_t>(uint64_t{v} * 8 / 10);
        if (v < 10) Error("invalid throttle setting");
        w = low;
        Setting(r->id + 1) = v;
        // Continuing the example, (1000000 − 800000) / 20 = 10000, which exceeds the default 10,
        // so word 38 becomes 10000. Because word 38 is only ever raised here, an explicit
        // maxConnectionsPacketizedCleanup later in the document replaces it, while an earlier one
        // can be raised by this step.
        const uint32_t cleanup = (v - low) / 20;
        if (cleanup > Setting(kPacketizedCleanup)) Setting(kPacketizedCleanup) = cleanup;
        break;
      }
    }
    // Table names stop here and never reach the name-specific handling below.
    return;
  }
  Kept& k = kept_settings;
  // Writes one value to several named settings; every name given resolves through the table.
  auto set_all = [this](std::initializer_list<const char*> names, uint32_t v) {
    for (const char* n : names) Setting(SettingId(n)) = v;
  };
  // Each number of a port list becomes the 16-bit port of an allow rule.
  auto check_ports = [this, name](const char* list) {
    // Checks each comma-separated item against 0-65535 and discards the result; only the message
    // matters. The whole text is kept for EachListedPort later.
    for (const char* p = list;;) {
      const char* comma = strchr(p, ',');
      const std::string item(p, comma ? comma : p + strlen(p));
      WordAttr(name, item.c_str(), UINT16_MAX);
      if (!comma) break;
      p = comma + 1;
    }
  };
  if (strcasecmp(name, "managerPort") == 0) {
    check_ports(value);
    k.manager_port = value;
    k.have_manager = true;
  } else if (strcasecmp(name, "agentPort") == 0) {
    check_ports(value);
    k.agent_port = value;
    k.have_agent = true;
  } else if (strcasecmp(name, "securityPosture") == 0) {
    k.security_posture = WordAttr(value);
    // The posture overwrites whatever these checks held at this point, so an individual setting
    // placed later in the document wins over it. Values other than 1, 2, 100 and 101 are only
    // recorded.
    if (k.security_posture == 1) {
      Setting(SettingId("sslRawInspectionDepth")) = 0;
      set_all({"checkEvasiveRetransmit", "checkTcpChecksum", "checkOUTnoconnection", "checkPAWS",
               "checkTCPUrgentFlags", "checkRSTnoconnection", "checkFINnoconnection"},
              3);
    } else if (k.security_posture == 2) {
      set_all({"checkTcpChecksum", "checkRSTnoconnection", "checkFINnoconnection", "checkTCPUrgentFlags"}, 0);
      Setting(SettingId("sslRawInspectionDepth")) = 1;
    } else if (k.security_posture == 100 || k.security_posture == 101) {
      const uint32_t v = k.security_posture == 100 ? 2 : 0;
      Setting(SettingId("checkInvaidPacket")) = v;
      Setting(SettingId("checkTcpChecksum")) = v;
      // Words 97 through 106, checkPAWS through checkTCPSplitHandshake, set to 2 for posture 100
      // and to 0 for 101.
      for (int id = 97; id <= 106; id++) Setting(id) = v;
    }
  } else if (strcasecmp(name, "failureHandlingMode") == 0) {
    k.failure_handling = WordAttr(value);
    // Mode 4 leaves the three words alone; any other value is copied into all three.
    if (k.failure_handling != 4)
      set_all({"failureHandlingHardLimitsExceeded", "failureHandlingSoftLimitsExceeded", "failureHandlingSystemErrors"},
              k.failure_handling);
  } else if (strcasecmp(name, "logRules") == 0) {
    k.log_rules = WordAttr(value);
  } else if (strncasecmp(name, "ignoreStatus", 12) == 0 && name[12] >= '0' && name[12] <= '2' && !name[13]) {
    k.ignore_status[name[12] - '0'] = WordAttr(value);
  } else if (strcasecmp(name, "pduStatefulPeriod") == 0) {
    // Divided by 1000 with truncation, e.g. 1500 stores 1; without this setting the word stays at
    // the default of 60.
    Setting(kPduStatefulPeriod) = WordAttr(value) / 1000;
  } else if (strcasecmp(name, "forceAllowDhcpDns") == 0) {
    k.force_allow_dhcp_dns = WordAttr(value);
  } else if (strcasecmp(name, "forceAllowIcmpT3C4") == 0) {
    k.force_allow_icmp = WordAttr(value);
  } else {
    // An unknown name is only a note, so compilation continues.
    Note("unrecognised system setting %s=%s", name, value);
  }
}

// Attribute names are matched case-insensitively; a repeated name or value keeps its last
// occurrence.
void Compiler::SystemSetting(Attrs atts) {
  const char* name = nullptr;
  const char* value = nullptr;
  for (int i = 0; atts[i]; i += 2) {
    if (strcasecmp(atts[i], "name") == 0)
      name = atts[i + 1];
    else if (strcasecmp(atts[i], "value") == 0)
      value = atts[i + 1];
    else
      Note("%s", "unrecognised attribute");
  }
  // Both attributes are required; an empty value still passes this test.
  if (!name || !value) {
    Error("invalid system setting");
    return;
  }
  ApplySetting(name, value);
}

// Runs once the whole document has been read, so it overrides values the document set explicitly.
void Compiler::OverrideSystemSettings() {
  // Any packet rule forces the firewall on; with none, the firewall and the listed IPv6 and tunnel
  // filtering words are forced to 0.
  if (!pktrules.empty()) {
    Setting(SettingId("firewallEnabled")) = 1;
  } else {
    for (const char* n : {"firewallEnabled", "BLOCKIPV6", "dropIPv6SiteLocal", "dropIPv6Reserved", "dropIPv6Bogons",
                          "drop6to4Bogons", "filterIPv4Tunnels", "filterIPv6Tunnels"})
      Setting(SettingId(n)) = 0;
  }
  // Deep inspection follows whether any application type was collected, regardless of the
  // document's setting.
  Setting(SettingId("deepPackectInspectionEnabled")) = apptypes.empty() ? 0 : 1;
  // Unless both fail-open checks have their low two bits set (the default 3), the three
  // failure-handling words are forced to 3, replacing anything failureHandlingMode set.
  if ((Setting(SettingId("checkFailOpenSystemFailure")) & 3) != 3 ||
      (Setting(SettingId("checkFailOpenSanityFailure")) & 3) != 3)
    for (const char* n :
         {"failureHandlingHardLimitsExceeded", "failureHandlingSoftLimitsExceeded", "failureHandlingSystemErrors"})
      Setting(SettingId(n)) = 3;
}

}  // namespace woxc
