// woxc as a user runs it: command line, encrypted input made by the openssl
// command-line tool, output files, malformed documents; the blob checked by
// the reader, by the independent hashlib walker and loaded by woxfc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <vector>
#include <string>

#include "blob_fixture.h"
#include "command_output.h"
#include "file_text.h"
#include "pinfo.h"
#include "scratch_dir.h"

namespace {

using namespace std::string_literals;

struct Result {
  // The stdout and stderr of one run, read back from files, and its exit status, which is -1 when
  // the shell did not exit normally.
  std::string out, err;
  int status;
};

// The smallest document the tests compile: only the agent port setting.
const char kMinimal[] = "<fset>\n  <SystemSetting name=\"agentPort\" value=\"4118\"/>\n</fset>\n";
// The usage line woxc prints to stderr, which starts with the program path as it was invoked.
const std::string kUsage = std::string(WOXC_PATH) + ": [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";

class WoxcTool : public testing::Test {
 protected:
  // Runs woxc with `args` (already quoted) in the scratch directory.
  Result Run(const std::string& args) { return RunShell(std::string(WOXC_PATH) + " " + args); }
  // Runs a shell command line (woxc named in it) the same way.
  Result RunShell(const std::string& line) {
    // The brace group puts the whole line under the redirections. stdin comes from /dev/null, so a
    // run that reads input gets end of file instead of a terminal. .out and .err are overwritten
    // on each run.
    const std::string cmd = "cd " + ShellQuote(dir_.path().string()) + " && { " + line + "; } >" +
                            ShellQuote(dir_.file(".out").string()) + " 2>" + ShellQuote(dir_.file(".err").string()) +
                            " </dev/null";
    const int st = system(cmd.c_str());
    // WEXITSTATUS means something only after a normal exit, so a run killed by a signal gives -1.
    return {ReadFile(dir_.file(".out")), ReadFile(dir_.file(".err")), WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    // Parent directories are created so names such as dir.old/rules work. The stream is binary,
    // and the whole string is written, including embedded NUL bytes.
    std::filesystem::create_directories(dir_.file(name).parent_path());
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    return dir_.file(name).string();
  }
  // The document encrypted by the openssl tool: PBKDF2-SHA512 key and IV,
  // AES-256-CBC, "Salted__" and the 16-byte salt in front.
  std::string Encrypt(const std::string& name, const std::string& plain, const std::string& password) {
    const std::string in = Save(name + ".plain", plain);
    const std::string out = dir_.file(name).string();
    // The kdf prints 48 bytes in hex with colons and a newline, which tr strips. The first 64 hex
    // digits are the 32-byte key and the next 32 the 16-byte IV. xxd turns the salt back into raw
    // bytes for the header, and set -e stops the script at the first failing command.
    const std::string script =
        "set -e; salt=$(openssl rand -hex 16); "
        "kiv=$(openssl kdf -keylen 48 -kdfopt digest:SHA512 -kdfopt pass:" + ShellQuote(password) +
        " -kdfopt hexsalt:$salt -kdfopt iter:1000 PBKDF2 | tr -d ':\\n'); "
        "key=$(echo $kiv | cut -c1-64); iv=$(echo $kiv | cut -c65-96); "
        "{ printf 'Salted__'; echo $salt | xxd -r -p; openssl enc -aes-256-cbc -K $key -iv $iv -in " +
        ShellQuote(in) + "; } > " + ShellQuote(out);
    const CommandOutput r = RunCommand("/bin/sh -c " + ShellQuote(script));
    EXPECT_EQ(r.status, 0);
    // Returns the name, not the path, so it can go straight into a woxc argument run in the
    // scratch directory.
    return name;
  }
  std::string Blob(const std::string& name) { return ReadFile(dir_.file(name)); }

  ScratchDir dir_{"woxc_tool_test."};
};

std::string CheckBlob(const std::filesystem::path& blob) {
  // Runs the Python blob checker on the file and passes each word of WOXC_BLOB_KEY as eight hex
  // digits. Only its stdout is returned; the tests compare a prefix of it.
  std::string cmd = std::string("/usr/bin/python3 ") + BLOB_CHECK_PY + " " + blob.string();
  char word[16];
  for (uint32_t k : WOXC_BLOB_KEY) {
    snprintf(word, sizeof word, " %08x", k);
    cmd += word;
  }
  return RunCommand(cmd).out;
}

TEST_F(WoxcTool, MinimalDocumentHoldsTheDefaultAllowRules) {
  Save("rules.xml", kMinimal);
  const Result r = Run("-r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  // The working directory has no preload.kxf, so woxc says so on stdout and goes on.
  EXPECT_NE(r.out.find("can't open preload file - ignored ./preload.kxf\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hash: "), std::string::npos);
  EXPECT_NE(r.err.find("note: no global interface config provided, using default"), std::string::npos);
  EXPECT_EQ(CheckBlob(dir_.file("rules.kxf")).substr(0, 12), "ok marks=32 ");

  woxx_test::BlobBuffer buf(Blob("rules.kxf"));
  ASSERT_EQ(buf.ReadFull(), 0);
  const woxc_blob_header* h = buf.header();
  EXPECT_EQ(h->nlogrules, 0);
  ASSERT_EQ(h->nmicro, 1);
  // Both micro tables hold one entry each. In the layout MicroBits reads, 32 bytes are the 256
  // protocol bits and the next 8192 bytes the 65536 TCP port bits, so every protocol and TCP port
  // is set and every UDP port is clear.
  for (const void* v : {h->micro1, h->micro2}) {
    const auto* e = static_cast<const uint8_t*>(v);
    for (int i = 0; i < 32 + 8192; i++) ASSERT_EQ(e[i], 0xFF) << i;     // every protocol and TCP port
    for (int i = 32 + 8192; i < WOXC_MICRO_ENTRY; i++) ASSERT_EQ(e[i], 0) << i;
  }
  const woxc_pfilter* p = h->pfilter;
  ASSERT_EQ(p->ifconfs.count, 1);
  EXPECT_EQ(static_cast<const uint32_t*>(p->ifconfs.data)[0], 11u);
  // Nine rules: four pairs with the two flag values and the ports swapped between source and
  // destination, then one ICMP rule.
  ASSERT_EQ(p->pktrules.count, 9);
  const auto* rules = static_cast<const woxc::PacketRule*>(p->pktrules.data);
  // Port ranges live in one shared table. A rule side points into it with port_first and
  // port_count.
  const auto* ports = static_cast<const woxc::PortRange*>(p->v112.data);
  struct Want {
    uint32_t frametype;
    uint16_t proto, flags;
    int src_port, dst_port;  // -1: none
  };
  const Want want[9] = {
      {0x0806, 0, 0x4108, -1, -1}, {0x0806, 0, 0x4508, -1, -1},  // ARP and its copy
      {0x0800, 17, 0x4108, -1, 53}, {0x0800, 17, 0x4508, 53, -1},  // DNS: default interface config
      {0x0800, 17, 0x4108, 68, 67}, {0x0800, 17, 0x4508, 67, 68},  // DHCP
      {0x86DD, 17, 0x4108, 546, 547}, {0x86DD, 17, 0x4508, 547, 546},
      {0x0800, 1, 0x0508, -1, -1},  // ICMP type 3 code 4
  };
  for (int i = 0; i < 9; i++) {
    const woxc::PacketRule& x = rules[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(x.frametype, want[i].frametype);
    EXPECT_EQ(x.proto, want[i].proto);
    EXPECT_EQ(x.flags, want[i].flags);
    EXPECT_EQ(x.action, 2u);
    EXPECT_EQ(x.priority, 4);
    EXPECT_EQ(x.ifmask, 0xFFFFFFFFu);
    EXPECT_EQ(x.type, 1u);
    // A side with no port given has port_count 0. Only the low end of a source range and the high
    // end of a destination range are checked.
    EXPECT_EQ(x.src.port_count, want[i].src_port < 0 ? 0u : 1u);
    EXPECT_EQ(x.dst.port_count, want[i].dst_port < 0 ? 0u : 1u);
    if (want[i].src_port >= 0) {
      EXPECT_EQ(ports[x.src.port_first].lo, want[i].src_port);
    }
    if (want[i].dst_port >= 0) {
      EXPECT_EQ(ports[x.dst.port_first].hi, want[i].dst_port);
    }
  }
  EXPECT_EQ(rules[8].icmp_type, 3);
  EXPECT_EQ(rules[8].icmp_code, 4);
  EXPECT_EQ(h->settings[90], 0u);  // firewallEnabled: no packet rules in the document
}

TEST_F(WoxcTool, EncryptedDocumentGivesTheSameBlob) {
  Save("plain.xml", kMinimal);
  ASSERT_EQ(Run("-r -c plain.xml").status, 0);
  // The same document, encrypted with the build's input password. Without -r woxc decrypts it, so
  // the blob must equal the one compiled from the plain text with -r.
  Encrypt("rules.enc", kMinimal, WOXC_INPUT_PASSWORD);
  const Result r = Run("-c rules.enc");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Blob("rules.kxf"), Blob("plain.kxf"));
  // A plain document without -r is refused for its magic.
  const Result plain = Run("-c plain.xml -o x.kxf");
  EXPECT_EQ(plain.status, 1);
  // Both messages are on stderr and run together with no newline between them.
  EXPECT_EQ(plain.err, std::string("Error reading salt from encrypted input file - invalid magic number") + WOXC_PATH +
                       ": error setting up bio\n");
  // "Salted__" followed by 10 bytes is shorter than the 16-byte salt, which gives the message
  // without the magic-number part.
  Save("short.enc", "Salted__0123456789");
  EXPECT_EQ(Run("-c short.enc").err, std::string("Error reading salt from encrypted input file") + WOXC_PATH + ": error setting up bio\n");
}

TEST_F(WoxcTool, DamagedOrWrongPasswordKeepsThePreviousBlob) {
  Encrypt("rules.enc", kMinimal, WOXC_INPUT_PASSWORD);
  ASSERT_EQ(Run("-c rules.enc -o out.kxf").status, 0);
  const std::string good = Blob("out.kxf");
  const std::string enc = Blob("rules.enc");
  std::string flipped = enc;
  // Flipping the lowest bit of the last byte damages the final cipher block.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  // A second file with the same document under another password.
  Encrypt("wrong.enc", kMinimal, "another password of 32 bytes...");
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"flipped.enc", flipped},
      {"wrong.enc", Blob("wrong.enc")},
      {"cut.enc", enc.substr(0, enc.size() - 16)},
      {"ragged.enc", enc.substr(0, enc.size() - 5)},
  };
  for (const Case& c : cases) {
    Save(c.name, c.bytes);
    const Result r = Run("-c " + c.name + " -o out.kxf");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_FALSE(r.err.empty()) << c.name;
    // Each failed run must leave the earlier good out.kxf exactly as it was.
    EXPECT_EQ(Blob("out.kxf"), good) << c.name;
  }
  std::error_code ec;
  // No file named out.kxf.<anything> may stay beside the output. The error_code overload reports a
  // failure to open the directory instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec))
    EXPECT_EQ(e.path().filename().string().find("out.kxf."), std::string::npos) << "left behind: " << e.path();
}

TEST_F(WoxcTool, CommandLine) {
  // -v prints the version and exits 0, even though the -c file does not exist.
  Result r = Run("-v -c nothing");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "12.6.0.6431\n");

  // -h puts the usage line on stderr and the option list on stdout.
  r = Run("-h -c nothing");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.out,
            "\nOptions:\n  -h               print this help\n  -v               print version\n"
            "  -r               raw mode, no BIO (compression or encryption)\n"
            "  -s               dump statistics to woxc.stats\n  -g               guest mode\n"
            "  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: 12.6.0.6431\n");

  struct Case {
    std::string args, err;
  };
  // Each row must exit 1 with exactly that stderr: no -c, -c without a value, only -o, an unknown
  // option, and a missing input file.
  const Case cases[] = {
      {"", kUsage},
      {"-c", kUsage},
      {"-o out.kxf", kUsage},
      {"-x -c rules.xml", std::string(WOXC_PATH) + ": invalid option '-x'\n\n" + std::string(kUsage)},
      {"-r -c missing.xml", "can't open missing.xml\n"},
  };
  for (const Case& c : cases) {
    r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }

  // With -s before -h, woxc.stats is created and stays empty, although -h ends the run.
  r = Run("-s -h");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("woxc.stats")));
  EXPECT_EQ(Blob("woxc.stats"), "");
}

TEST_F(WoxcTool, OutputNames) {
  // Only the file name's extension goes: a dot in a directory name keeps
  // the blob beside its input, so sibling directories cannot overwrite
  // each other's blob.
  Save("dir.old/rules", kMinimal);
  Save("dir.new/rules.xml", kMinimal);
  // dir.kxf is what cutting the name at the directory's dot would give. It must keep its bytes
  // through both runs.
  Save("dir.kxf", "unrelated");
  ASSERT_EQ(Run("-r -c ./dir.old/rules").status, 0);
  ASSERT_EQ(Run("-r -c ./dir.new/rules.xml").status, 0);
  EXPECT_EQ(CheckBlob(dir_.file("dir.old/rules.kxf")).substr(0, 12), "ok marks=32 ");
  EXPECT_EQ(CheckBlob(dir_.file("dir.new/rules.kxf")).substr(0, 12), "ok marks=32 ");
  EXPECT_TRUE(Blob("dir.kxf") == "unrelated") << "dir.kxf was overwritten";
  Save("a/b.xml", kMinimal);
  // With -c and -o each given twice, the last of each wins: only last.kxf is written, and the
  // preload is looked for in a/, the input's directory.
  const Result r = Run("-r -c a/b.xml -c a/b.xml -o first.kxf -o last.kxf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.file("last.kxf")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("first.kxf")));
  EXPECT_NE(r.out.find("can't open preload file - ignored a/preload.kxf\n"), std::string::npos) << r.out;

  // Over-long names are refused rather than cut.
  const std::string long_name(1100, 'n');
  // An output name of 1100 characters is refused with a message and status 1.
  const Result l = Run("-r -c a/b.xml -o " + long_name);
  EXPECT_EQ(l.status, 1);
  EXPECT_NE(l.err.find("path too long"), std::string::npos) << l.err;
}

TEST_F(WoxcTool, PreloadedBlobIsUsed) {
  Save("rules.xml", kMinimal);
  // The blob written as preload.kxf is found by the next run in the working directory, which
  // reports its size.
  ASSERT_EQ(Run("-r -c rules.xml -o preload.kxf").status, 0);
  const Result r = Run("-r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("config size "), std::string::npos) << r.out;
  std::string bad = Blob("preload.kxf");
  // Zeroing the last byte spoils the trailing magic. The run still succeeds and reports this on
  // stdout.
  bad.back() = 0;
  Save("preload.kxf", bad);
  const Result b = Run("-r -c rules.xml");
  EXPECT_EQ(b.status, 0);
  EXPECT_NE(b.out.find("bad trailing magic"), std::string::npos) << b.out;
}

TEST_F(WoxcTool, MalformedDocumentsFailWithoutOutput) {
  // Each entity b through g holds sixteen copies of the one before, so g stands for 16^6 copies of
  // a's 40 bytes, about 671 million bytes. The run must stop with a syntax error.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE fset [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
      "<fset>&g;</fset>";
  struct Case {
    std::string name, doc, message;
  };
  // The NUL rows use the s suffix so the string keeps its bytes past the NUL. Their expected line
  // is the one the NUL sits on: 3, 1 and 4.
  const Case cases[] = {
      {"truncated", "<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n", "error: XML syntax error: "},
      {"bomb", bomb, "error: XML syntax error: "},
      {"utf8", "<fset>\n<SystemSetting name=\"agentPort\" value=\"\xff\xfe\"/></fset>", "error: XML syntax error: "},
      {"noagent", "<fset/>", "error: agent port not defined"},
      {"root", "<rules/>", "error: unrecognised element"},
      {"rank", "<fset><SystemSetting name=\"agentPort\" value=\"1\"/><PacketEngine><LoggingPolicy>"
               "<Field name=\"Note\" rank=\"4294967296\"/></LoggingPolicy></PacketEngine></fset>",
       "error: invalid rank"},
      {"iface", "<fset><SystemSetting name=\"agentPort\" value=\"1\"/><InterfaceConfig interface=\"99999999999\"/></fset>",
       "error: invalid interface number"},
      {"filterid", "<fset><SystemSetting name=\"agentPort\" value=\"1\"/><filter id=\"70000\"/></fset>",
       "error: filter id 70000 out of range"},
      {"payload", "<fset><SystemSetting name=\"agentPort\" value=\"1\"/><filter><rule pat=\"\\d\"/></filter></fset>",
       "error: invalid pattern: has only char class content and no fixed string part"},
      // A NUL ends the compile with its line; the rest of its line is never
      // dropped without a word.
      {"nul", "<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n<filter><rule pat=\"aaa\"/>\0"
                          "<rule pat=\"bbb\"/>\n</filter>\n</fset>\n"s,
       "\n3: error: NUL byte in the document\n"},
      {"nulfirst", "\0<fset/>\n"s, "\n1: error: NUL byte in the document\n"},
      {"nullast", "<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n</fset>\n\0"s,
       "\n4: error: NUL byte in the document\n"},
  };
  for (const Case& c : cases) {
    Save(c.name + ".xml", c.doc);
    const Result r = Run("-r -c " + c.name + ".xml");
    EXPECT_EQ(r.status, 1) << c.name;
    // A newline is put in front of stderr so that messages beginning with "\n" also match on its
    // first line.
    EXPECT_NE(("\n" + r.err).find(c.message), std::string::npos) << c.name << "\n" << r.err;
    // No case may leave a blob behind.
    EXPECT_FALSE(std::filesystem::exists(dir_.file(c.name + ".kxf"))) << c.name;
  }
}

// Rules the blob cannot hold are refused with their line, never written cut
// to another rule: a limit past 16 bits once moved by the pattern's length, a
// class or a record end the 32-bit masks cannot place, a number past the
// field it is stored in, read whole.
TEST_F(WoxcTool, RulesTheBlobCannotHoldAreRefusedWithTheirLines) {
  const std::string head = "<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n";
  const auto doc = [&head](const std::string& filter_attrs, const std::string& rule, const char* ctype = "5") {
    return head + "<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"web\"/>\n"
           "<filter ctype=\"" + std::string(ctype) + "\"" + filter_attrs + " name=\"f\">\n" + rule +
           "\n</filter>\n</fset>\n";
  };
  // A connection type of its own on line 3; packet-engine elements on line 4.
  const auto contype = [&head](const std::string& attrs) {
    return head + "<conType ctype=\"5\" " + attrs + " name=\"web\"/>\n</fset>\n";
  };
  const auto engine = [&head](const std::string& body) {
    return head + "<PacketEngine>\n" + body + "\n</PacketEngine>\n</fset>\n";
  };
  // System settings of its own on line 2.
  const auto settings = [](const std::string& line) {
    return "<fset>\n" + line + "\n<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"web\"/>\n</fset>\n";
  };
  // A rule with the three-byte pattern "abc", a within limit and one line of code.
  const auto within = [](const std::string& n) { return "<rule pat=\"abc\" within=\"" + n + "\">eq r1 1</rule>"; };
  const char kRule[] = "5: error: filter=\"f\" rule=1: ";
  // The rule's attributes are read before it takes its number.
  const char kAttr[] = "5: error: filter=\"f\" rule=0: ";
  struct Case {
    std::string name, doc, message;  // message empty: accepted
  };
  // Worked limits: within 65532 plus the 3-byte pattern is exactly 65535 and passes, while 65533
  // is one over. 70000 does not fit 16 bits at all, so it is refused while attributes are read, as
  // rule 0. class31 puts the \d 31 bytes before its record end, and class32 32 bytes.
  const Case cases[] = {
      {"within65532", doc("", within("65532")), ""},
      {"within65533", doc("", within("65533")), kRule + "limit 65533 moved by the pattern's 3 bytes passes 65535"s},
      {"within65535", doc("", within("65535")), kRule + "limit 65535 moved by the pattern's 3 bytes passes 65535"s},
      {"within70000", doc("", within("70000")), kAttr + "invalid within"s},
      {"distmin70000", doc("", "<rule pat=\"abc\" distmin=\"70000\">eq r1 1</rule>"), kAttr + "invalid distmin"s},
      {"offset65535", doc("", "<rule pat=\"abc\" offset=\"65535\">eq r1 1</rule>"),
       kRule + "limit 65535 moved by the pattern's 2 bytes passes 65535"s},
      {"class31", doc("", "<rule pat=\"\\d" + std::string(31, 'a') + "\">eq r1 1</rule>"), ""},
      {"class32", doc("", "<rule pat=\"\\d" + std::string(32, 'a') + "\">eq r1 1</rule>"),
       kRule + "character class 32 bytes before the end of its record: at most 31"s},
      {"id65535", doc(" id=\"65535\"", within("1")), ""},
      {"id2^32+1", doc(" id=\"4294967297\"", within("1")), "4: error: filter id 4294967297 out of range 0-65535"},
      {"id2^32", doc(" id=\"4294967296\"", within("1")), "4: error: filter id 4294967296 out of range 0-65535"},
      {"id2^64+1", doc(" id=\"18446744073709551617\"", within("1")),
       "4: error: filter id 18446744073709551617 out of range 0-65535"},
      {"id-1", doc(" id=\"-1\"", within("1")), "4: error: filter id -1 out of range 0-65535"},
      // Every other number is read whole as well: one past 32 bits is never
      // taken as what is left of it.
      {"ctype2^32+5", doc("", within("1"), "4294967301"), "4: error: number 4294967301 does not fit 32 bits"},
      {"interfaces2^33", doc(" interfaces=\"8589934592\"", within("1")),
       "4: error: number 8589934592 does not fit 32 bits"},
      // A number stored in a narrower field must fit that field: cut to its
      // width it would be another state, priority, protocol or flag set.
      {"state2^33", doc(" state=\"8589934592\"", within("1")), "4: error: state 8589934592 out of range 0-255"},
      {"state255", doc(" state=\"255\"", within("1")), ""},
      {"state256", doc(" state=\"256\"", within("1")), "4: error: state 256 out of range 0-255"},
      {"state-1", doc(" state=\"-1\"", within("1")), "4: error: state -1 out of range 0-255"},
      {"init65535", doc(" init=\"65535\"", within("1")), ""},
      {"init65536", doc(" init=\"65536\"", within("1")), "4: error: init 65536 out of range 0-65535"},
      {"cmask15", doc(" cmask=\"15\" ctest=\"15\"", within("1")), ""},
      {"cmask16", doc(" cmask=\"16\"", within("1")), "4: error: cmask 16 out of range 0-15"},
      {"ctest16", doc(" ctest=\"16\"", within("1")), "4: error: ctest 16 out of range 0-15"},
      {"time2^32+1", doc(" time=\"4294967297:00,2:00\"", within("1")),
       "4: error: expected time attribute time hh:mm,hh:mm"},
      {"ruleState256", doc("", "<rule pat=\"abc\" state=\"256\">eq r1 1</rule>"),
       kAttr + "state 256 out of range 0-255"s},
      {"ruleCmask16", doc("", "<rule pat=\"abc\" cmask=\"16\">eq r1 1</rule>"), kAttr + "cmask 16 out of range 0-15"s},
      {"ruleCtest31", doc("", "<rule pat=\"abc\" ctest=\"31\">eq r1 1</rule>"), kAttr + "ctest 31 out of range 0-15"s},
      {"max_pathlen65536", doc("", "<urioptions max_pathlen=\"65536\"/>\n" + within("1")),
       kAttr + "max_pathlen 65536 out of range 0-65535"s},
      {"icmp_type65536", contype("icmp_type=\"65536\""), "3: error: icmp_type 65536 out of range 0-65535"},
      {"priority65536", engine("<PacketFilter id=\"1\" priority=\"65536\"/>"),
       "4: error: priority 65536 out of range 0-65535"},
      {"protocol65536", engine("<PacketFilter id=\"1\" protocol=\"65536\"/>"),
       "4: error: protocol 65536 out of range 0-65535"},
      {"tcpFlags65536", engine("<PacketFilter id=\"1\"><Flags tcpFlags=\"65536\"/></PacketFilter>"),
       "4: error: tcpFlags 65536 out of range 0-65535"},
      {"icmpType65536", engine("<PacketFilter id=\"1\"><Flags icmpType=\"65536\"/></PacketFilter>"),
       "4: error: icmpType 65536 out of range 0-65535"},
      {"icmpCode65536", engine("<PacketFilter id=\"1\"><Flags icmpCode=\"65536\"/></PacketFilter>"),
       "4: error: icmpCode 65536 out of range 0-65535"},
      {"policyId65536", engine("<LoggingPolicy id=\"65536\"/>"), "4: error: id 65536 out of range 0-65535"},
      {"policyPriority65536", engine("<LoggingPolicy id=\"1\" priority=\"65536\"/>"),
       "4: error: priority 65536 out of range 0-65535"},
      {"agentPort70000", settings("<SystemSetting name=\"agentPort\" value=\"80,70000\"/>"),
       "2: error: agentPort 70000 out of range 0-65535"},
      {"managerPort65536",
       settings("<SystemSetting name=\"agentPort\" value=\"1\"/><SystemSetting name=\"managerPort\" value=\"65536\"/>"),
       "2: error: managerPort 65536 out of range 0-65535"},
      // The position mask marks where the chain's earlier records end.
      {"end31", doc("", "<rule pat=\"abc\\d" + std::string(30, 'x') + "\">eq r1 1</rule>"), ""},
      {"end32", doc("", "<rule pat=\"abc\\d" + std::string(31, 'x') + "\">eq r1 1</rule>"),
       kRule + "record end 32 bytes before the end of a later record: at most 31"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Save(c.name + ".xml", c.doc);
    // The name is quoted for the shell, since names such as id2^32+1 hold characters the shell may
    // treat specially.
    const Result r = Run("-r -c " + ShellQuote(c.name + ".xml"));
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      // The message must be a whole stderr line, with a newline on each side.
      EXPECT_NE(("\n" + r.err).find("\n" + c.message + "\n"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir_.file(c.name + ".kxf")));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    woxx_test::BlobBuffer buf(Blob(c.name + ".kxf"));
    ASSERT_EQ(buf.ReadFull(), 0);
    // The rule's record as the reader gives it back.
    const woxc_matcher& m = buf.header()->fconf->matchers[0];
    const woxc_patrule* rule = nullptr;
    // The record length sought: 32 for class31 (the class plus 31 bytes), 31 for end31, and 3 for
    // the "abc" rules.
    const uint8_t length = c.name == "class31" ? 32 : c.name == "end31" ? 31 : 3;
    // The table has naccept + reserve + 1 entries. If several have the length, the last one is
    // kept.
    for (uint32_t i = 0; i < m.naccept + m.reserve + 1; i++)  // the rule table's entries
      if (m.rules[i].length == length) rule = &m.rules[i];
    ASSERT_NE(rule, nullptr);
    if (c.name == "within65532") {
      // within 65532 moved by the 3 pattern bytes lands on 65535, the top of 16 bits.
      EXPECT_EQ(rule->limit[1], 65535);
    } else if (c.name == "class31") {
      // A class 31 bytes before the record end sets bit 31, the highest the 32-bit mask holds.
      EXPECT_EQ(rule->classmask, 1u << 31);
    } else if (c.name == "state255") {
      EXPECT_EQ(rule->aux18, 255);
    } else if (c.name == "cmask15") {
      // cmask 15 and ctest 15 together fill the top byte of flags.
      EXPECT_EQ(rule->flags >> 24, 0xFFu);
    } else if (c.name == "end31") {
      EXPECT_EQ(rule->posmask, 1u << 31 | 1u);
    }
  }
}

// Numbers in rule code are read whole, as attributes are: one past 32 bits
// is refused with the rule's line, never compiled as what is left of it (a
// rule that tests for 4294967297 would test for 1); the 32-bit edges compile
// and read back exactly.
TEST_F(WoxcTool, RuleCodeNumbersPast32BitsAreRefusedWithTheirLines) {
  const std::string head = "<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n"
                           "<conType ctype=\"5\" port=\"80\" tcp=\"1\" name=\"web\"/>\n";
  // A filter rule on line 5, a context body on line 4.
  const auto rule = [&head](const std::string& code) {
    return head + "<filter ctype=\"5\" name=\"f\">\n<rule pat=\"abc\">" + code + "</rule>\n</filter>\n</fset>\n";
  };
  const auto context = [&head](const std::string& code) {
    return head + "<context id=\"1\" name=\"c\">" + code + "</context>\n</fset>\n";
  };
  struct Row {
    const char* code;  // "N" stands for the number
    uint16_t op;
    bool in_b;    // the number is the instruction's second field
    bool stored;  // the number is stored as it is (else only its refusal is checked)
  };
  // op is the opcode the instruction compiles to. The stored rows are looked up in the blob by
  // that opcode and the value in a or b.
  const Row instructions[] = {
      {"eq r1 N", 2, false, true},        {"eq r1 1 N", 2, true, true},     {"add r1 N", 11, false, true},
      {"and r1 N", 4, false, true},       {"loadbe r2 4 N", 26, false, true}, {"skip N", 62, false, true},
      {"counter N", 69, false, true},     {"modinsert scan N", 70, false, true}, {"jump N", 64, false, false},
      {"strset r1 N 1", 82, false, false}, {"copy r1 1 N", 46, false, false},
  };
  // 2^32 + 1, 2^64 + 1 and -(2^32 + 1). Cut to their low 32 bits they would read as 1, 1 and -1.
  const char* const refused[] = {"4294967297", "18446744073709551617", "-4294967297"};
  const struct {
    const char* text;
    int32_t value;
  } accepted[] = {{"4294967295", -1}, {"-2147483648", INT32_MIN}};
  // n numbers every generated file, so no run reuses another run's document or blob.
  int n = 0;
  for (const Row& ins : instructions) {
    const std::string code(ins.code);
    const auto with = [&code](const std::string& number) {
      // Replaces the one N with the number: "skip N" with 4294967297 gives "skip 4294967297".
      return code.substr(0, code.find('N')) + number + code.substr(code.find('N') + 1);
    };
    for (const char* number : refused)
      for (bool in_rule : {true, false}) {
        SCOPED_TRACE(with(number) + (in_rule ? " in a rule" : " in a context"));
        const std::string name = "refused" + std::to_string(n++);
        Save(name + ".xml", in_rule ? rule(with(number)) : context(with(number)));
        const Result r = Run("-r -c " + name + ".xml");
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string where = in_rule ? "5: error: filter=\"f\" rule=1: " : "4: error: context=\"c\": ";
        EXPECT_NE(("\n" + r.err).find("\n" + where + "number " + number + " does not fit 32 bits\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir_.file(name + ".kxf")));
      }
    if (!ins.stored) continue;
    for (const auto& a : accepted) {
      SCOPED_TRACE(with(a.text));
      const std::string name = "accepted" + std::to_string(n++);
      Save(name + ".xml", rule(with(a.text)));
      const Result r = Run("-r -c " + name + ".xml");
      ASSERT_EQ(r.status, 0) << r.err;
      woxx_test::BlobBuffer buf(Blob(name + ".kxf"));
      ASSERT_EQ(buf.ReadFull(), 0);
      const woxc_fconf* f = buf.header()->fconf;
      const auto* insns = static_cast<const woxc::Instruction*>(f->insns);
      int found = 0;
      for (int32_t i = 0; i < f->ninsns; i++)
        if (insns[i].op == ins.op && (ins.in_b ? insns[i].b : insns[i].a) == a.value) found++;
      EXPECT_EQ(found, 1);
    }
  }
}

TEST_F(WoxcTool, ElevenErrorsStopTheRun) {
  std::string doc = "<fset><SystemSetting name=\"agentPort\" value=\"1\"/>";
  // Twelve unknown elements. The run stops after the eleventh error instead of reporting all
  // twelve.
  for (int i = 0; i < 12; i++) doc += "<bogus/>";
  Save("many.xml", doc + "</fset>");
  const Result r = Run("-r -c many.xml");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exit after 11 errs\n"), std::string::npos) << r.err;
  Save("one.xml", "<fset><SystemSetting name=\"agentPort\" value=\"1\"/><bogus/></fset>");
  // A single error still gets the count line, in the same wording.
  EXPECT_NE(Run("-r -c one.xml").err.find("1 errors during parsing\n"), std::string::npos);
}

TEST_F(WoxcTool, GuestModeTakesTheLock) {
  Save("rules.xml", kMinimal);
  // The lock's directory is made first, so only the lock file itself is under test.
  std::filesystem::create_directories(std::filesystem::path(WOXC_GUEST_LOCK).parent_path());
  const Result r = Run("-g -r -c rules.xml");
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st {};
  // lstat looks at the lock itself, so a link in its place could not pass as a regular file.
  ASSERT_EQ(lstat(WOXC_GUEST_LOCK, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The lock must belong to the effective user the run had.
  EXPECT_EQ(st.st_uid, geteuid());
}

// Whatever is planted where the guest lock lives is refused, not followed
// or used: a link (which would make us create the planter's file), a file
// of another user, a FIFO.
TEST_F(WoxcTool, PlantedGuestLockIsRefused) {
  Save("rules.xml", kMinimal);
  const std::filesystem::path lock = WOXC_GUEST_LOCK;
  std::filesystem::create_directories(lock.parent_path());
  const std::filesystem::path victim = dir_.file("victim");
  struct Case {
    const char* what;
    std::function<bool()> plant;
    const char* message;
  };
  // Each case plants something at the lock path and names the message the run must give.
  const std::vector<Case> cases = {
      {"link", [&] { return symlink(victim.c_str(), lock.c_str()) == 0; }, "can't open the guest lock"},
      {"file of another user",
       [&] {
         // Giving a file to another owner needs root. Without it the plant returns false and the
         // case is reported as not plantable.
         if (geteuid() != 0) return false;
         std::ofstream(lock).put('x');
         return chown(lock.c_str(), 65534, 65534) == 0;
       },
       "not a regular file of ours"},
      {"fifo", [&] { return mkfifo(lock.c_str(), 0600) == 0; }, "not a regular file of ours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no lock and removes its plant afterwards, so nothing carries over to
    // the next case.
    std::filesystem::remove(lock);
    if (!c.plant()) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "cannot plant " << c.what << " (not root?)";
      continue;
    }
    // timeout bounds the run, so a run that would wait on the FIFO ends with a nonzero status
    // instead of holding up the test.
    const Result r = RunShell(std::string("timeout 120 ") + WOXC_PATH + " -g -r -c rules.xml -o out.kxf");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The link's target must never come into being, and no blob may be written.
    EXPECT_FALSE(std::filesystem::exists(victim));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out.kxf")));
    std::filesystem::remove(lock);
  }
}

// Whatever is planted as "woxc.stats" is replaced by the new statistics,
// never written through: a link to a file or to a name that does not exist
// yet, a FIFO (which would keep the run waiting for a reader). A directory
// cannot be replaced, and the run says so.
TEST_F(WoxcTool, StatisticsNeverGoThroughWhatIsPlanted) {
  // One filter rule, "abcd" in filter fone, so the statistics have a line to show.
  Save("rules.xml", "<fset>\n<SystemSetting name=\"agentPort\" value=\"1\"/>\n<conType ctype=\"5\" port=\"80\" "
                    "tcp=\"1\" name=\"web\"/>\n<filter ctype=\"5\" name=\"fone\"><rule pat=\"abcd\"/></filter>\n</fset>\n");
  const std::filesystem::path stats = dir_.file("woxc.stats");
  const std::filesystem::path victim = dir_.file("victim");
  const std::filesystem::path created = dir_.file("created");
  struct Case {
    const char* what;
    std::function<bool()> plant;
    int status;
    const char* message;  // on stderr; nullptr: statistics written
  };
  const std::vector<Case> cases = {
      {"link to a file", [&] { return symlink(victim.c_str(), stats.c_str()) == 0; }, 0, nullptr},
      {"dangling link", [&] { return symlink(created.c_str(), stats.c_str()) == 0; }, 0, nullptr},
      {"fifo", [&] { return mkfifo(stats.c_str(), 0600) == 0; }, 0, nullptr},
      {"directory", [&] { return mkdir(stats.c_str(), 0700) == 0; }, 1, "can't write woxc.stats: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all, because the directory case leaves a directory at this path.
    std::filesystem::remove_all(stats);
    std::filesystem::remove(created);
    // victim is rewritten before every case, so each case checks against "keep".
    Save("victim", "keep");
    ASSERT_TRUE(c.plant());
    const Result r = RunShell(std::string("timeout 60 ") + WOXC_PATH + " -r -s -c rules.xml -o out.kxf");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(created));
    if (c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    } else {
      // Only a regular file is read: opening a FIFO left in place would wait.
      ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(stats)));
      // Each statistics line holds the pattern, its length and the filter name, separated by tabs.
      EXPECT_NE(ReadFile(stats).find("abcd\t4\tfone\n"), std::string::npos) << ReadFile(stats);
    }
    // No temporary file named woxc.stats.<anything> may be left beside it.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().filename().string().rfind("woxc.stats.", 0), std::string::npos) << e.path();
  }
}

// -o onto something that is not a regular file: it is written through and
// stays what it was; a link to a regular file keeps the link and replaces
// the file it names. Input that is not a regular file is refused at once.
TEST_F(WoxcTool, OutputThatIsNoRegularFileIsWrittenThrough) {
  Save("rules.xml", kMinimal);
  // The reference blob, written to a regular file.
  ASSERT_EQ(Run("-r -c rules.xml -o plain.kxf").status, 0);
  const std::string blob = Blob("plain.kxf");
  ASSERT_FALSE(blob.empty());

  Save("target.kxf", "old");
  // The link's target is relative, so it resolves against the scratch directory where the link
  // lives.
  std::filesystem::create_symlink("target.kxf", dir_.file("link.kxf"));
  Result r = Run("-r -c rules.xml -o link.kxf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("link.kxf")));
  // The link stays a link, and the file it names now holds the blob.
  EXPECT_EQ(Blob("target.kxf"), blob);

  ASSERT_EQ(mkfifo(dir_.file("pipe").c_str(), 0600), 0);
  {
    // The reader is there before woxc starts, with room for the whole blob.
    const int reader = open(dir_.file("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // F_SETPIPE_SZ returns the size it set. The pipe must hold the whole blob, because nothing
    // reads it until woxc has finished.
    ASSERT_GE(fcntl(reader, F_SETPIPE_SZ, 1 << 20), int(blob.size()));
    r = RunShell(std::string("timeout 120 ") + WOXC_PATH + " -r -c rules.xml -o pipe");
    std::string got;
    char buf[65536];
    // Drains everything woxc wrote; its end is closed by now, so the loop stops at end of file.
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(got, blob);
  }
  struct stat st {};
  ASSERT_EQ(lstat(dir_.file("pipe").c_str(), &st), 0);
  // The FIFO is still a FIFO; it has not been replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Nobody reads: refused at once, before anything is compiled, instead of
  // waiting in open() for a reader that may never come.
  std::filesystem::create_symlink("pipe", dir_.file("pipe-link"));
  // Both the FIFO itself and a link to it must be refused, each naming the target as given.
  for (const char* target : {"pipe", "pipe-link"}) {
    SCOPED_TRACE(target);
    r = RunShell(std::string("timeout 60 ") + WOXC_PATH + " -r -c rules.xml -o " + std::string(target));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("can't open ") + target + " for writing: it is a FIFO that no process reads"),
              std::string::npos)
        << r.err;
  }
  ASSERT_EQ(lstat(dir_.file("pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // /dev/null through a link: written through, and both the link and the device stay as they were.
  std::filesystem::create_symlink("/dev/null", dir_.file("null.kxf"));
  r = Run("-r -c rules.xml -o null.kxf");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("null.kxf")));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  std::filesystem::create_directory(dir_.file("dir.kxf"));
  // A directory as output is refused.
  r = Run("-r -c rules.xml -o dir.kxf");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("it is a directory"), std::string::npos) << r.err;

  ASSERT_EQ(mkfifo(dir_.file("in.fifo").c_str(), 0600), 0);
  // A FIFO as input is refused as not a regular file, and no output appears.
  r = RunShell(std::string("timeout 120 ") + WOXC_PATH + " -r -c in.fifo -o never.kxf");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("never.kxf")));
}

TEST_F(WoxcTool, WoxfcLoadsTheCompiledBlob) {
  Save("rules.xml", kMinimal);
  ASSERT_EQ(Run("-r -c rules.xml").status, 0);
  const std::filesystem::path driver = dir_.dir("driver");
  // LD_PRELOAD puts the filter library in front of woxfc, and WOXA_FILTER_DIR tells it where to
  // keep what it receives. ASan's link-order check is turned off, since a preloaded library comes
  // ahead of the ASan runtime. stderr joins stdout so a failure shows everything.
  const std::string cmd = std::string("LD_PRELOAD=") + WOXA_FILTER_LIB + " WOXA_FILTER_DIR=" + ShellQuote(driver.string()) +
                          " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" " + WOXFC_PATH +
                          " -l " + ShellQuote(dir_.file("rules.kxf").string()) + " 2>&1";
  const CommandOutput r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  // config.bin in the driver directory must equal the compiled blob byte for byte.
  EXPECT_EQ(ReadFile(driver / "config.bin"), Blob("rules.kxf"));
}

// A document whose packet rules may use program and user lists.
std::string PacketDoc(const std::string& settings, const std::string& top, const std::string& engine) {
  return "<fset>\n<SystemSetting name=\"advFwEnabled\" value=\"true\"/>\n" + settings + "\n" + top +
         "\n<PacketEngine>\n" + engine + "\n</PacketEngine>\n</fset>\n";
}

// Every bit set in the micro tables read back from a blob: "direction/entry
// kind number", kind proto, tcp or udp.
std::vector<std::string> MicroBits(const woxc_blob_header* h) {
  std::vector<std::string> bits;
  const void* vec[2] = {h->micro1, h->micro2};
  for (int d = 0; d < 2; d++) {
    for (int e = 0; e < h->nmicro; e++) {
      // Entry e of direction d starts e * WOXC_MICRO_ENTRY bytes into that direction's table.
      const auto* p = static_cast<const uint8_t*>(vec[d]) + static_cast<size_t>(e) * WOXC_MICRO_ENTRY;
      for (int i = 0; i < WOXC_MICRO_ENTRY * 8; i++) {
        // Bits are read least significant first: bit i is bit i % 8 of byte i / 8.
        if (!((p[i / 8] >> (i % 8)) & 1)) continue;
        // Bits 0-255 are protocols, the next 65536 TCP ports and the rest UDP ports. For example,
        // bit 256 + 3389 = 3645 gives "tcp 3389".
        const char* kind = i < 256 ? "proto" : i < 256 + 65536 ? "tcp" : "udp";
        const int n = i < 256 ? i : i < 256 + 65536 ? i - 256 : i - 256 - 65536;
        // The label is "direction/entry kind number", so the first direction's first entry with
        // TCP 3389 reads "0/0 tcp 3389".
        bits.push_back(std::to_string(d) + "/" + std::to_string(e) + " " + kind + " " + std::to_string(n));
      }
    }
  }
  return bits;
}

std::vector<woxc::PacketRule> Rules(const woxc_blob_header* h) {
  const auto* r = static_cast<const woxc::PacketRule*>(h->pfilter->pktrules.data);
  // Copies the packet rules into a vector so tests can range over them.
  return {r, r + h->pfilter->pktrules.count};
}

// The micro tables skip every other check, so only a bypass rule limited by
// nothing but protocol and port goes there; a limited one stays a packet rule.
TEST_F(WoxcTool, OnlyUnlimitedBypassRulesReachTheMicroTables) {
  // hourOfWeek holds 168 flags, one per hour of the week: 84 on, then 84 off.
  const std::string lists =
      "<ProgramList id=\"1\" items=\"/usr/bin/rdpclient\"/>"
      "<UserList id=\"2\"><User name=\"alice\" sid=\"S-1-5-21-7\" platform=\"2\"/></UserList>"
      "<Schedule id=\"3\" hourOfWeek=\"" + std::string(84, '1') + std::string(84, '0') + "\"/>\n";
  const std::string bypass = "<PacketFilter id=\"5\" filterAction=\"4\" priority=\"4\" frameType=\"2048\" ";
  // The start of the note woxc prints when a bypass rule has a limit the micro tables cannot hold;
  // each row adds the limit.
  const std::string kept = "note: bypass rule 5 stays in the packet rules: it is limited to ";
  struct Row {
    const char* name;
    std::string rule;
    std::vector<std::string> bits;
    std::string note;  // empty: no note about rule 5
  };
  // Only plain and ICMP of any type set micro bits. Every other row carries some limit and keeps
  // rule 5 only as a packet rule.
  const Row rows[] = {
      {"plain", bypass + "protocol=\"6\"><SourceInfo ports=\"3389\"/></PacketFilter>", {"0/0 tcp 3389"},
       "note: bypass rule 5 will be handled by micro packet filter as port bypass\n"},
      {"context", bypass + "protocol=\"6\" context=\"office\"><SourceInfo ports=\"3389\"/></PacketFilter>", {},
       kept + "a context\n"},
      {"ProgramInfo",
       bypass + "protocol=\"6\"><ProgramInfo programListId=\"1\"/><SourceInfo ports=\"3389\"/></PacketFilter>", {},
       kept + "a program list\n"},
      {"UserInfo local",
       bypass + "protocol=\"6\"><UserInfo localUserListId=\"2\"/><SourceInfo ports=\"3389\"/></PacketFilter>", {},
       kept + "a user list\n"},
      {"UserInfo remote",
       bypass + "protocol=\"6\"><UserInfo remoteUserListId=\"2\"/><SourceInfo ports=\"3389\"/></PacketFilter>", {},
       kept + "a user list\n"},
      {"ICMP type and code", bypass + "protocol=\"1\"><Flags icmpType=\"8\" icmpCode=\"0\"/></PacketFilter>", {},
       kept + "one ICMP type or code\n"},
      {"ICMP type, any code", bypass + "protocol=\"1\"><Flags icmpType=\"8\"/></PacketFilter>", {},
       kept + "one ICMP type or code\n"},
      // Without Flags the record holds type 0 code 0, the same as echo replies only.
      {"ICMP without Flags", bypass + "protocol=\"1\"></PacketFilter>", {}, kept + "one ICMP type or code\n"},
      {"ICMP of any type", bypass + "protocol=\"1\"><Flags anyFlags=\"true\"/></PacketFilter>", {"0/0 proto 1"},
       "bypass rule 5 will be handled by micro packet filter as ip bypass\n"},
      {"source address", bypass + "protocol=\"6\"><SourceInfo ports=\"3389\" ip=\"10.1.2.3\"/></PacketFilter>", {},
       ""},
      {"schedule", bypass + "protocol=\"6\" scheduleId=\"3\"><SourceInfo ports=\"3389\"/></PacketFilter>", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Save("rules.xml", PacketDoc("<SystemSetting name=\"agentPort\" value=\"4118\"/>",
                                "<context id=\"9\" name=\"office\"/>",
                                lists + row.rule + "\n<PacketFilter id=\"9\" filterAction=\"1\" protocol=\"6\">"
                                                   "<DestInfo ports=\"3389\"/></PacketFilter>"));
    const Result r = Run("-r -c rules.xml");
    ASSERT_EQ(r.status, 0) << r.err;
    if (row.note.empty()) {
      EXPECT_EQ(r.out.find("bypass rule 5 "), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find(row.note), std::string::npos) << r.out;
    }
    // A row with no bits must not mention the micro packet filter at all.
    if (row.bits.empty()) {
      EXPECT_EQ(r.out.find("micro packet filter"), std::string::npos) << r.out;
    }
    woxx_test::BlobBuffer buf(Blob("rules.kxf"));
    ASSERT_EQ(buf.ReadFull(), 0);
    EXPECT_EQ(MicroBits(buf.header()), row.bits);
    int in_rules = 0;
    // Rule 5 must appear among the packet rules exactly once in every row, including the rows
    // where it also sets micro bits.
    for (const woxc::PacketRule& x : Rules(buf.header())) in_rules += x.id == 5;
    EXPECT_EQ(in_rules, 1);  // where its limits are checked
  }
}

// A document rule that lets an agent port through stands in for that port's
// allow rule; a rule guest mode leaves out covers nothing.
TEST_F(WoxcTool, AgentPortKeepsItsAllowUnlessAKeptRuleCoversIt) {
  // Guest runs need the lock's directory.
  std::filesystem::create_directories(std::filesystem::path(WOXC_GUEST_LOCK).parent_path());
  const std::string office_4118 =
      "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\" "
      "context=\"office\"><DestInfo ports=\"4118\"/></PacketFilter>";
  const std::string plain_4118 =
      "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\">"
      "<DestInfo ports=\"4118\"/></PacketFilter>";
  // Some packet rule stays in every document, so the agent ports get allow rules.
  const std::string other = "<PacketFilter id=\"8\" filterAction=\"1\" protocol=\"17\"><DestInfo ports=\"9999\"/></PacketFilter>";
  struct Row {
    const char* name;
    bool guest;
    const char* agent;
    std::string rule;
    int allows_4118, allows_4119;  // allow rule and mirror: 2, none: 0
    bool rule_kept;
  };
  // allows_4118 and allows_4119 count the generated rules for each port. rule_kept says whether
  // rule 7 reaches the blob: a guest run leaves out the context rule, and a rule for an empty list
  // is left out.
  const Row rows[] = {
      {"normal, context rule", false, "4118", office_4118, 0, 0, true},
      {"guest, context rule", true, "4118", office_4118, 2, 0, false},
      {"normal, none", false, "4118", "", 2, 0, false},
      {"guest, none", true, "4118", "", 2, 0, false},
      {"normal, two ports, context rule", false, "4118,4119", office_4118, 0, 2, true},
      {"guest, two ports, context rule", true, "4118,4119", office_4118, 2, 2, false},
      {"normal, two ports, plain rule", false, "4118,4119", plain_4118, 0, 2, true},
      {"guest, two ports, plain rule", true, "4118,4119", plain_4118, 0, 2, true},
      // The rule as it closes counts: a later DestInfo replaces the ports.
      {"normal, DestInfo given again", false, "4118",
       "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\">"
       "<DestInfo ports=\"4118\"/><DestInfo ports=\"5000\"/></PacketFilter>",
       2, 0, true},
      // The allow rules carry IPv4: a rule that carries none takes the place of none.
      {"normal, IPv6 rule", false, "4118",
       "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\" "
       "frameType=\"0x86DD\"><DestInfo ports=\"4118\"/></PacketFilter>",
       2, 0, true},
      {"normal, rule for all but IPv4", false, "4118",
       "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\" "
       "frameType=\"2048\" frameTypeNot=\"true\"><DestInfo ports=\"4118\"/></PacketFilter>",
       2, 0, true},
      {"normal, IPv4 rule", false, "4118",
       "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\" "
       "frameType=\"2048\"><DestInfo ports=\"4118\"/></PacketFilter>",
       0, 0, true},
      // A rule for the users of an empty list applies to no packet.
      {"normal, rule for an empty user list", false, "4118",
       "<UserList id=\"2\"><User name=\"alice\" sid=\"\" platform=\"2\"/></UserList>"
       "<PacketFilter id=\"7\" filterAction=\"3\" priority=\"4\" protocol=\"6\" packetDirection=\"1\">"
       "<UserInfo localUserListId=\"2\"/><DestInfo ports=\"4118\"/></PacketFilter>",
       2, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Save("rules.xml", PacketDoc(std::string("<SystemSetting name=\"agentPort\" value=\"") + row.agent +
                                    "\"/><SystemSetting name=\"customizeForceAllowWOXA\" value=\"true\"/>",
                                "<context id=\"9\" name=\"office\"/>", row.rule + other));
    const Result r = Run(std::string(row.guest ? "-g " : "") + "-r -c rules.xml");
    ASSERT_EQ(r.status, 0) << r.err;
    woxx_test::BlobBuffer buf(Blob("rules.kxf"));
    ASSERT_EQ(buf.ReadFull(), 0);
    const auto* ports = static_cast<const woxc::PortRange*>(buf.header()->pfilter->v112.data);
    // A side's port is the low end of its range when it has exactly one range, and -1 otherwise.
    auto port = [&](const woxc::Side& s) { return s.port_count == 1 ? ports[s.port_first].lo : -1; };
    std::map<int, int> allows;
    bool kept = false;
    for (const woxc::PacketRule& x : Rules(buf.header())) {
      // kept records whether rule 7 reached the blob.
      kept |= x.id == 7;
      // Only generated rules count: id 0, TCP, action 2.
      if (x.id != 0 || x.proto != 6 || x.action != 2) continue;
      if (x.flags == 0x4508) allows[port(x.dst)]++;  // the allow rule, inbound
      if (x.flags == 0x4108) allows[port(x.src)]++;  // its mirror
    }
    // A port gets 2, the allow rule and its mirror, or 0 when a kept rule covers it.
    EXPECT_EQ(allows[4118], row.allows_4118);
    EXPECT_EQ(allows[4119], row.allows_4119);
    EXPECT_EQ(kept, row.rule_kept);
  }

  // The left-out rule was the guest's only one: the micro tables open every
  // protocol and TCP port, as for a document without packet rules.
  Save("rules.xml", PacketDoc("<SystemSetting name=\"agentPort\" value=\"4118\"/>"
                              "<SystemSetting name=\"customizeForceAllowWOXA\" value=\"true\"/>",
                              "<context id=\"9\" name=\"office\"/>", office_4118));
  const Result r = Run("-g -r -c rules.xml");
  ASSERT_EQ(r.status, 0) << r.err;
  woxx_test::BlobBuffer buf(Blob("rules.kxf"));
  ASSERT_EQ(buf.ReadFull(), 0);
  // A single micro entry, with protocols and TCP ports fully set, as in the minimal document.
  ASSERT_EQ(buf.header()->nmicro, 1);
  for (const void* v : {buf.header()->micro1, buf.header()->micro2}) {
    const auto* e = static_cast<const uint8_t*>(v);
    for (int i = 0; i < 32 + 8192; i++) ASSERT_EQ(e[i], 0xFF) << i;
  }
}


// The record holds a program or user list as {first, count}: an empty one
// reads as no list at all, so a rule limited to one would apply to everyone.
TEST_F(WoxcTool, RuleLimitedToAnEmptyListAppliesToNoPacket) {
  // A bypass rule for IPv4 TCP source port 3389. Each row adds its list limit and the closing tag.
  const std::string bypass =
      "<PacketFilter id=\"5\" filterAction=\"4\" priority=\"4\" frameType=\"2048\" protocol=\"6\">"
      "<SourceInfo ports=\"3389\"/>";
  struct Row {
    const char* name;
    std::string lists, limit;
    std::string note;  // empty: the rule stays
  };
  // The first four lists are empty in some way: only a comma, a user with no sid, no users, or an
  // empty second list. The last row has a program, so its rule stays.
  const Row rows[] = {
      {"empty program list", "<ProgramList id=\"1\" items=\",\"/>", "<ProgramInfo programListId=\"1\"/>",
       "note: packet filter 5 is limited to an empty program list: it applies to no packet and is left out"},
      {"user without an id", "<UserList id=\"2\"><User name=\"alice\" sid=\"\" platform=\"2\"/></UserList>",
       "<UserInfo localUserListId=\"2\"/>",
       "note: packet filter 5 is limited to an empty user list: it applies to no packet and is left out"},
      {"empty remote user list", "<UserList id=\"2\"></UserList>", "<UserInfo remoteUserListId=\"2\"/>",
       "note: packet filter 5 is limited to an empty user list: it applies to no packet and is left out"},
      {"second, empty program list",
       "<ProgramList id=\"1\" items=\"/usr/bin/a\"/><ProgramList id=\"3\" items=\"\"/>",
       "<ProgramInfo programListId=\"3\"/>",
       "note: packet filter 5 is limited to an empty program list: it applies to no packet and is left out"},
      {"program list", "<ProgramList id=\"1\" items=\"/usr/bin/rdpclient\"/>",
       "<ProgramInfo programListId=\"1\"/>", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Save("rules.xml", PacketDoc("<SystemSetting name=\"agentPort\" value=\"4118\"/>", "",
                                row.lists + bypass + row.limit + "</PacketFilter>"
                                "\n<PacketFilter id=\"9\" filterAction=\"1\" protocol=\"6\">"
                                "<DestInfo ports=\"3389\"/></PacketFilter>"));
    const Result r = Run("-r -c rules.xml");
    ASSERT_EQ(r.status, 0) << r.err;
    // No row reaches the micro tables: each rule is either limited to a list or left out.
    EXPECT_EQ(r.out.find("micro packet filter"), std::string::npos) << r.out;
    if (!row.note.empty()) {
      EXPECT_NE(r.err.find(row.note), std::string::npos) << r.err;
    }
    woxx_test::BlobBuffer buf(Blob("rules.kxf"));
    ASSERT_EQ(buf.ReadFull(), 0);
    EXPECT_EQ(MicroBits(buf.header()), std::vector<std::string>{});
    int in_rules = 0;
    for (const woxc::PacketRule& x : Rules(buf.header())) in_rules += x.id == 5;
    // Rule 5 stays once when its list has entries, and is absent when the list is empty.
    EXPECT_EQ(in_rules, row.note.empty() ? 1 : 0);
  }
}

}  // namespace
