/*
 * Checks the version singleton: its zero default, the parser's table of accepted and rejected
 * texts, that a rejected set keeps the earlier version, and reading from the version file.
 * Expected values are read back through the public getters by Current.
 */
#include <gtest/gtest.h>

#include <string>

#include "state_paths.h"
#include "zorb_agent_version.h"

namespace {

struct Version {
  std::string text;
  unsigned n[4];
};

Version Current() {
  Version v;
  AgentVersion* av = AgentVersion::GetInstance();
  av->GetAgentFullVersionString(v.text);
  av->GetAgentVersionIntegers(v.n[0], v.n[1], v.n[2], v.n[3]);
  return v;
}

void ExpectVersion(const std::string& text, unsigned a, unsigned b, unsigned c, unsigned d) {
  Version v = Current();
  EXPECT_EQ(v.text, text);
  EXPECT_EQ(v.n[0], a);
  EXPECT_EQ(v.n[1], b);
  EXPECT_EQ(v.n[2], c);
  EXPECT_EQ(v.n[3], d);
}

// ctest runs every case in a process of its own.
TEST(AgentVersionTest, ZeroBeforeAnySet) { ExpectVersion("0.0.0.0", 0, 0, 0, 0); }

TEST(AgentVersionTest, TearDownTable) {
  const struct {
    const char* text;
    bool ok;
    unsigned n[4];
  } cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"10.0.1.1938", true, {10, 0, 1, 1938}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"1.2.3.4-beta", true, {1, 2, 3, 4}},
      {" 7.8.9.10", true, {7, 8, 9, 10}},
      {"1.2.3", false, {0, 0, 0, 0}},
      {"", false, {0, 0, 0, 0}},
      {"a.b.c.d", false, {0, 0, 0, 0}},
      {"1..2.3", false, {0, 0, 0, 0}},
  };
  // sscanf stops at the first failed conversion: "1..2.3" converts only one number and "" returns
  // EOF, both short of the four needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 9s show whether a call wrote its outputs: a bad format turns them to 0, and a null text
    // leaves them as they are.
    unsigned n[4] = {9, 9, 9, 9};
    EXPECT_EQ(AgentVersion::TearDownVersionString(c.text, n[0], n[1], n[2], n[3]), c.ok);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(n[i], c.n[i]);
  }
  unsigned n[4] = {9, 9, 9, 9};
  EXPECT_FALSE(AgentVersion::TearDownVersionString(nullptr, n[0], n[1], n[2], n[3]));
  for (unsigned v : n) EXPECT_EQ(v, 9u);  // untouched on NULL
}

TEST(AgentVersionTest, SetKeepsTheWholeTextAndRejectsShortOnes) {
  AgentVersion* av = AgentVersion::GetInstance();
  ASSERT_TRUE(av->SetAgentVersion("1.2.3.4.5"));
  ExpectVersion("1.2.3.4.5", 1, 2, 3, 4);
  // A short or null text fails before Store, so the earlier version survives.
  EXPECT_FALSE(av->SetAgentVersion("5.6.7"));
  EXPECT_FALSE(av->SetAgentVersion(nullptr));
  ExpectVersion("1.2.3.4.5", 1, 2, 3, 4);
}

TEST(AgentVersionTest, ReadFromTheVersionFile) {
  MakeWorkDir();
  const std::string path = ZORBPrefix::GetInstance()->GetAgentVersionFilePath();
  // Puts back the real version file, or its absence, when the test ends.
  FileRestorer restore(path);
  AgentVersion* av = AgentVersion::GetInstance();
  // A known starting version, so each successful read visibly replaces it.
  ASSERT_TRUE(av->SetAgentVersion("0.0.0.1"));

  WriteAll(path, "1.2.3.4 build of today\nsecond line\n");
  EXPECT_TRUE(av->ReadAgentVersionFromFile());
  ExpectVersion("1.2.3.4", 1, 2, 3, 4);

  // The leading newline and tab are skipped by the stream's word read.
  WriteAll(path, "\n\t 20.1.0.7\n");
  EXPECT_TRUE(av->ReadAgentVersionFromFile());
  ExpectVersion("20.1.0.7", 20, 1, 0, 7);

  // A blank-only file reads an empty word and the others fail the parse; either way the version
  // stays.
  for (const char* bad : {"1.2.3\n", "", "   \n", "garbage\n"}) {
    SCOPED_TRACE(bad);
    WriteAll(path, bad);
    EXPECT_FALSE(av->ReadAgentVersionFromFile());
    ExpectVersion("20.1.0.7", 20, 1, 0, 7);
  }

  unlink(path.c_str());
  EXPECT_FALSE(av->ReadAgentVersionFromFile());
  ExpectVersion("20.1.0.7", 20, 1, 0, 7);
}

}  // namespace
