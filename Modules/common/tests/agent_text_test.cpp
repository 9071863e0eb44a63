// The agent's form of paths and the reading of extension lists: tables of
// input and expected output, and a round trip back to the original bytes.
#include <gtest/gtest.h>

#include <string>

#include "zorb_agent_text.h"
#include "zorb_ext_list.h"

namespace {

// Reads "\ooo" and "\\" back into bytes (what an agent does with the text).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3') {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(AgentText, ValidUtf8PassesAndOtherBytesBecomeOctalEscapes) {
  struct Case {
    std::string in, want;
    bool escaped;
  } cases[] = {
      {"/tmp/plain.txt", "/tmp/plain.txt", false},
      {"/tmp/caf\xc3\xa9 \xe2\x82\xac.sh", "/tmp/caf\xc3\xa9 \xe2\x82\xac.sh", false},
      {"/tmp/back\\slash", "/tmp/back\\slash", false},  // valid UTF-8 stays as it is
      {"/tmp/\xff\xfe-latin.sh", "/tmp/\\377\\376-latin.sh", true},
      {"/tmp/a\\b\xe9", "/tmp/a\\\\b\\351", true},
      {"/tmp/\xc3", "/tmp/\\303", true},                    // cut sequence
      {"/tmp/\xc0\xaf", "/tmp/\\300\\257", true},           // overlong form
      {"/tmp/\xed\xa0\x80", "/tmp/\\355\\240\\200", true},  // surrogate
      {"/tmp/ok\xc3\xa9\x80", "/tmp/ok\xc3\xa9\\200", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorb_agent_text(c.in.c_str()), c.want) << c.in;
    EXPECT_EQ(zorb_text_is_utf8(c.in.c_str()), !c.escaped) << c.in;
    if (c.escaped) {
      EXPECT_EQ(Unescape(c.want), c.in) << "the bytes come back";
      EXPECT_TRUE(zorb_text_is_utf8(c.want.c_str()));
    }
  }
}

TEST(AgentText, ScanResultPathsAreReplacedInPlace) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  r->target_path = strdup("/x/\xff.zip");
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  v->compressed_path = strdup("/in\xfe");
  r->virus_head = r->virus_tail = v;
  r->virus_count = 1;
  zorb_scan_result_paths_for_agent(r);
  EXPECT_STREQ(r->target_path, "/x/\\377.zip");
  EXPECT_STREQ(v->compressed_path, "/in\\376");
  zorb_event_free_scan_result(r);
}

TEST(ExtensionList, DotOptionalAndCaseIgnored) {
  struct Case {
    const char* entry;
    const char* path;
    bool match;
  } cases[] = {
      {".com", "/a/x.com", true}, {"com", "/a/x.com", true},   {".COM", "/a/x.com", true},
      {"com", "/a/x.CoM", true},  {"sh", "/a/.sh", true},      {"sh", "/a/sh", false},
      {"gz", "/a/x.tar.gz", true}, {"tar.gz", "/a/x.tar.gz", false}, {"txt", "/a.txt/x", false},
      {"", "/a/noext", true},     {".", "/a/noext", true},     {"", "/a/x.c", false},
      {"c", "C:\\dir\\x.C", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zorb_ext_entry_matches(c.entry, zorb_ext_of_path(c.path)), c.match) << c.entry << " " << c.path;
}

}  // namespace
