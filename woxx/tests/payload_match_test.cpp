// A payload filter's literal patterns compiled by woxc, the blob loaded by
// woxx-match through the reader, its matcher run over payloads: the hits are
// those of a naive search, and of grep for patterns that cannot overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "command_output.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "woxc_blob.h"

namespace {

struct Pattern {
  std::string attr;   // as written in the document
  std::string bytes;  // what it stands for
};

// The attribute forms cover plain text, a hex pipe, escaped bytes including NUL and 0xff, and an
// escaped pipe; bytes holds what each one must find.
const Pattern kPatterns[] = {
    {"GET /", "GET /"},   {"aa", "aa"},       {"aba", "aba"},       {"abab", "abab"},
    {"b", "b"},           {"Host:", "Host:"}, {"|0d 0a|", "\r\n"},  {"\\x00\\xff", std::string("\0\xff", 2)},
    {"xyz\\|", "xyz|"},   {"q", "q"},
};

// The payloads are an empty one, mixed-case header names, overlapping runs, binary bytes with NUL,
// and one without hits.
const std::pair<const char*, std::string> kPayloads[] = {
    {"empty", ""},
    {"request", "GET /index.html HTTP/1.1\r\nhost: example\r\nHOST: b\r\n\r\n"},
    {"overlaps", "aaaaabababababaAbAbAB"},
    {"binary", std::string("\0\xff\0\xff\xff\0\0\xff xyz|XYZ| q", 20)},
    {"nothing", "ccccccccccccccccccccccccc"},
};

using Hit = std::pair<size_t, std::string>;

std::string Lower(std::string s) {
  // Passing unsigned char to tolower keeps negative char values out of it; high bytes do not fold
  // here, and in the caseless search only letters fold.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every occurrence, overlapping ones included, letters in either case.
std::vector<Hit> Naive(const std::string& payload) {
  std::vector<Hit> hits;
  const std::string text = Lower(payload);
  for (const Pattern& p : kPatterns) {
    const std::string pat = Lower(p.bytes);
    // Writing the test as at + size <= text size avoids unsigned underflow when the pattern is
    // longer than the text. Hits are kept as end offset plus the pattern's unfolded bytes, the
    // form the tool prints.
    for (size_t at = 0; at + pat.size() <= text.size(); at++)
      if (text.compare(at, pat.size(), pat) == 0) hits.emplace_back(at + pat.size(), p.bytes);
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::string Escaped(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Printable ASCII other than space and backslash is kept, and every other byte becomes \xNN.
    // So "GET /" prints with no space, and a tool line splits at its last space without ambiguity.
    if (c > ' ' && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Only the characters that would break a double-quoted attribute are escaped; backslashes and
// pipes pass through to woxc's pattern parser.
std::string XmlAttr(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

class PayloadMatch : public testing::Test {
 protected:
  void SetUp() override {
    // A minimal document with one setting, connection type 5 on TCP port 80, and one filter of
    // that type holding one rule per pattern, each with a code body.
    std::string doc = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                      "<conType ctype=\"5\" port=\"80\" tcp=\"1\"/>\n<filter ctype=\"5\" name=\"web\">\n";
    for (const Pattern& p : kPatterns) doc += "<rule pat=\"" + XmlAttr(p.attr) + "\">eq r1 1</rule>\n";
    doc += "</filter>\n</fset>\n";
    Save("rules.xml", doc);
    // woxc runs in the scratch directory, where Match later looks for rules.kxf next to rules.xml.
    // A failed compile stops the test in SetUp with woxc's output.
    const CommandOutput r = RunCommand("cd " + ShellQuote(dir_.path().string()) + " && " + WOXC_PATH +
                                       " -r -c rules.xml 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of this statement, before the returned
    // path goes to a command that reads it.
    std::ofstream(dir_.file(name), std::ios::binary) << bytes;
    return dir_.file(name).string();
  }
  CommandOutput Match(const std::string& payload_file) {
    // -t 0 picks the matcher of tag 0, where these rule elements go; -i names the payload file.
    return RunCommand(std::string(WOXX_MATCH_PATH) + " blob -t 0 -i " + ShellQuote(payload_file) + " " +
                      ShellQuote(dir_.file("rules.kxf").string()) + " 2>&1");
  }

  ScratchDir dir_{"woxx_payload_match."};
};

TEST_F(PayloadMatch, SameHitsAsANaiveSearch) {
  for (const auto& [name, payload] : kPayloads) {
    const CommandOutput r = Match(Save(name, payload));
    ASSERT_EQ(r.status, 0) << name << "\n" << r.out;
    std::vector<std::string> got, want;
    size_t from = 0;
    // Splits the output into lines; a last piece without a newline is dropped.
    for (size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1)
      got.push_back(r.out.substr(from, nl - from));
    // Naive hits are turned into the tool's "match END BYTES" lines. Both lists are sorted, so the
    // order in which the tool reports hits does not matter.
    for (const Hit& h : Naive(payload)) want.push_back("match " + std::to_string(h.first) + " " + Escaped(h.second));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << name;
  }
}

TEST_F(PayloadMatch, SameStartsAsGrep) {
  // grep -b gives a match's start; for a pattern that cannot overlap itself
  // in a payload without line feeds that is END - length.
  const std::string payload = std::string(300, 'z') + "get /a GET /b Host:hOsT:GeT /";
  const std::string file = Save("grep", payload);
  const CommandOutput r = Match(file);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const std::string pat : {"GET /", "Host:"}) {
    std::string ours;
    size_t from = 0;
    for (size_t nl; (nl = r.out.find('\n', from)) != std::string::npos; from = nl + 1) {
      const std::string line = r.out.substr(from, nl - from);
      const size_t sp = line.rfind(' ');
      if (line.substr(sp + 1) != Escaped(pat)) continue;
      // Offset 6 skips "match "; the end minus the pattern length gives the start that grep
      // prints.
      ours += std::to_string(std::stoul(line.substr(6, sp - 6)) - pat.size()) + "\n";
    }
    const CommandOutput g =
        RunCommand("LC_ALL=C grep -a -F -i -b -o " + ShellQuote(pat) + " " + ShellQuote(file) + " | cut -d: -f1");
    EXPECT_EQ(ours, g.out) << pat;
    EXPECT_FALSE(ours.empty());
  }
}

TEST_F(PayloadMatch, IndependentWalkerAcceptsTheBlob) {
  // The hashlib walker of the format, matcher arrays included.
  std::string cmd = std::string("/usr/bin/python3 ") + BLOB_CHECK_PY + " " + ShellQuote(dir_.file("rules.kxf").string());
  char word[16];
  // The key words of WOXC_BLOB_KEY follow the blob path as eight-digit hex arguments.
  for (uint32_t k : WOXC_BLOB_KEY) {
    snprintf(word, sizeof word, " %08x", k);
    cmd += word;
  }
  const CommandOutput r = RunCommand(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // rfind from position 0 tests only that the output starts with this text.
  EXPECT_EQ(r.out.rfind("ok marks=32 ", 0), 0u) << r.out;
}

TEST_F(PayloadMatch, ToolRefusesWhatItCannotRun) {
  const std::string payload = Save("p", "x");
  // Only tag 0 holds rules in this blob, so asking for tag 3 must fail with status 1.
  CommandOutput r = RunCommand(std::string(WOXX_MATCH_PATH) + " blob -t 3 -i " + ShellQuote(payload) + " " +
                               ShellQuote(dir_.file("rules.kxf").string()) + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "woxx-match: no matcher for tag 3\n");
  const std::string bad = Save("bad.kxf", "not a blob at all");
  // Only part of the message is checked, since it also names the file.
  r = RunCommand(std::string(WOXX_MATCH_PATH) + " blob -i " + ShellQuote(payload) + " " + ShellQuote(bad) + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("is not a good rule blob"), std::string::npos) << r.out;
}

}  // namespace
