// The agent's form of paths and the reading of extension lists: tables of
// input and expected output, and a round trip back to the original bytes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorb_agent_text.h"
#include "zorb_escaped_text.h"
#include "zorb_ext_list.h"

namespace {

// Reads an agent text back into bytes, as an agent does: "\\" is a
// backslash, "\ooo" the byte of that octal value. A backslash that starts
// neither is not a text this form makes: nullopt.
std::optional<std::string> Unescape(const std::string& text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      i += 1;
    } else if (i + 3 < text.size() && text[i + 1] <= '3' && octal(text[i + 1]) && octal(text[i + 2]) &&
               octal(text[i + 3])) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

TEST(AgentText, CarriedTextPassesAndOtherBytesBecomeOctalEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/tmp/plain.txt", "/tmp/plain.txt"},
      {"/tmp/caf\xc3\xa9 \xe2\x82\xac.sh", "/tmp/caf\xc3\xa9 \xe2\x82\xac.sh"},
      {"/tmp/back\\slash", "/tmp/back\\\\slash"},
      // A name spelling an escape is not the name of the byte it spells.
      {"/tmp/amb\\377.com", "/tmp/amb\\\\377.com"},
      {"/tmp/amb\xff.com", "/tmp/amb\\377.com"},
      {"/tmp/\xff\xfe-latin.sh", "/tmp/\\377\\376-latin.sh"},
      {"/tmp/a\\b\xe9", "/tmp/a\\\\b\\351"},
      {"/tmp/\xc3", "/tmp/\\303"},                    // cut sequence
      {"/tmp/\xc0\xaf", "/tmp/\\300\\257"},           // overlong form
      {"/tmp/\xed\xa0\x80", "/tmp/\\355\\240\\200"},  // surrogate
      {"/tmp/ok\xc3\xa9\x80", "/tmp/ok\xc3\xa9\\200"},
      // Characters XML cannot carry: control bytes, U+FFFE, U+FFFF.
      {"/tmp/ctl\x01\x02\x1f\x7f.com", "/tmp/ctl\\001\\002\\037\x7f.com"},
      {"/tmp/\x1b[31mred\x0b\x0c", "/tmp/\\033[31mred\\013\\014"},
      {"/tmp/n\xef\xbf\xbe\xef\xbf\xbf", "/tmp/n\\357\\277\\276\\357\\277\\277"},
      {"/tmp/\\\x01", "/tmp/\\\\\\001"},
      // What XML carries as character references stays.
      {"/tmp/t\tn\nr\r", "/tmp/t\tn\nr\r"},
      {"/tmp/\xef\xbf\xbd\xf4\x8f\xbf\xbf", "/tmp/\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zorb_agent_text(c.in.c_str()), c.want) << c.in;
    EXPECT_TRUE(zorb_text_is_carried(zorb_agent_text(c.in.c_str()))) << c.in;
    EXPECT_EQ(Unescape(c.want), c.in) << "the bytes come back";
  }
}

// Every name made of up to three pieces (backslashes, escape look-alikes,
// stray and cut bytes, control bytes, multibyte UTF-8, U+FFFE): its agent
// text is UTF-8 that XML carries, reads back to the name, and no two names
// share a text.
TEST(AgentText, EveryNameReadsBackAndNoTwoNamesShareATextInAGeneratedTable) {
  const std::vector<std::string> pieces = {
      "a",  "\\",     "\\\\",   "\\377", "377",       "\xff",       "\xfe",
      "\x01", "\x1b", "\n",    "\x7f",   "\xc3\xa9",  "\xc3",       "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xed\xa0\x80", "\xc0\xaf", "\x80", "\xef\xbf\xbe", "\x0c",
  };
  std::set<std::string> names;
  std::function<void(const std::string&, int)> grow = [&](const std::string& name, int left) {
    if (!name.empty()) names.insert(name);
    if (left == 0) return;
    for (const std::string& p : pieces) grow(name + p, left - 1);
  };
  grow("", 3);
  std::map<std::string, std::string> owner;  // text -> the name that gave it
  for (const std::string& name : names) {
    const std::string text = zorb_agent_text(name.c_str());
    ASSERT_TRUE(zorb_text_is_carried(text)) << name;
    ASSERT_EQ(Unescape(text), name) << text;
    const auto [it, added] = owner.emplace(text, name);
    ASSERT_TRUE(added) << "'" << name << "' and '" << it->second << "' both give '" << text << "'";
  }
}

TEST(AgentText, ScanResultPathsAreReplacedInPlace) {
  zorb_scan_result* r = zorb_event_new_scan_result();
  r->target_path = strdup("/x/\xff.zip");
  auto* v = static_cast<zorb_scan_virus_info*>(calloc(1, sizeof(zorb_scan_virus_info)));
  v->compressed_path = strdup("/in\\b");  // valid UTF-8, but a backslash
  r->virus_head = r->virus_tail = v;
  r->virus_count = 1;
  zorb_scan_result_paths_for_agent(r);
  EXPECT_STREQ(r->target_path, "/x/\\377.zip");
  EXPECT_STREQ(v->compressed_path, "/in\\\\b");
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
      {"c", "C:\\dir\\x.C", true}, {"", "C:\\d.d\\noext", true}, {"d", "C:\\d.d\\noext", false},
      {"", "/a/x.", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zorb_ext_entry_matches(c.entry, zorb_ext_of_path(c.path)), c.match) << c.entry << " " << c.path;
}

}  // namespace
