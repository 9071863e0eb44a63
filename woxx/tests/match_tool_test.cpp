// Runs woxx-match as a user would: arguments, standard input, output, status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "command_output.h"

namespace {

using Result = CommandOutput;

// Runs the tool with `args` (already quoted), `input` on standard input and
// standard error joined to the output.
Result run(const std::string& args, const std::string& input) {
  // printf %s writes the input as it is, with no trailing newline and no escape processing; the
  // pipeline's status is the tool's.
  return RunCommand("printf %s " + ShellQuote(input) + " | " + WOXX_MATCH_PATH + " " + args + " 2>&1");
}

TEST(WoxxMatch, HorspoolWithoutCase) {
  const Result r = run("hp -n Hello", "say HELLO");
  EXPECT_EQ(r.out, "match 9\n");
  EXPECT_EQ(r.status, 0);
}

TEST(WoxxMatch, AutomatonReportsEveryRule) {
  // Rules are numbered from 1 in argument order. On "ushers", "she" and "he" both end at 4 and
  // "hers" ends at 6, while "his" never matches. The first two lines are the tool's table
  // statistics.
  const Result r = run("ac he she his hers", "ushers");
  EXPECT_EQ(r.out,
            "total 10; simple tr: 1 totbranch=0\n"
            "tables states=10 full=9 branches=1 accepting=5\n"
            "match 4 1\nmatch 4 2\nmatch 6 4\n");
  EXPECT_EQ(r.status, 0);
}

TEST(WoxxMatch, RegexMatchesAndDies) {
  // Each match prints its own line. For "^ab" the tool reports a dead line instead of a match.
  EXPECT_EQ(run("regex 'a?b'", "xbab").out, "match 1\nmatch 3\n");
  EXPECT_EQ(run("regex '^ab'", "aab").out, "dead 1\n");
  // A pattern the tool cannot compile prints the message and exits with 1.
  const Result bad = run("regex 'ab*'", "x");
  EXPECT_EQ(bad.out, "error in regexp\n");
  EXPECT_EQ(bad.status, 1);
}

TEST(WoxxMatch, PatternRecords) {
  // Single quotes keep the backslash for the tool. It prints one line per record of the parsed
  // chain, with the same fields that parsepat_test checks.
  const Result r = run("pat 'abc\\dxyz'", "");
  EXPECT_EQ(r.out,
            "pattern 1: chain=7\n"
            "  record len=3 lead=0 trail=0 ext=1 cum=0 counter=0 flags=0x8000 posmask=0x1 classmask=0x0 "
            "bytes=616263\n"
            "  record len=4 lead=1 trail=0 ext=1 cum=4 counter=0 flags=0x0 posmask=0x11 classmask=0x8 "
            "bytes=0278797a\n");
  EXPECT_EQ(r.status, 0);
}

TEST(WoxxMatch, EleventhBadPatternEndsTheRun) {
  std::string args = "pat";
  // There are twelve bad patterns but only eleven error lines, because the eleventh error exits
  // before the twelfth is parsed. Errors are numbered by pattern position.
  for (int i = 0; i < 12; i++) args += " 'ab\\q'";
  const Result r = run(args, "");
  std::string want;
  for (int i = 1; i <= 11; i++) want += std::to_string(i) + ": error: unrecognised escape sequence\n";
  want += "exit after 11 errs\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
