/*
 * Checks that zorb_gen_guid gives fresh uppercase strings in version-4 UUID form, and that
 * zorb_gen_cmdline builds a /bin/sh line from a directory, a name, a null-terminated argument
 * array and a tail. It checks the exact text and the return code, and it also runs built lines
 * through a real shell.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "zorb_ctx.h"

TEST(Guid, PatternAndFreshness) {
  const char* pattern = "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$";
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    char* guid = zorb_gen_guid();
    ASSERT_NE(guid, nullptr);
    EXPECT_TRUE(g_regex_match_simple(pattern, guid, G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT)) << guid;
    seen.insert(guid);
    free(guid);
  }
  // Any repeat among the 500 makes the set smaller, so a reused value fails here.
  EXPECT_EQ(seen.size(), 500u);
}

TEST(Cmdline, QuotesEveryWordButTheTail) {
  char* args[] = {const_cast<char*>("a'b"), nullptr};
  // Each word is put in single quotes, and an embedded quote becomes '\'' (close, escaped quote,
  // reopen). The tail follows a blank unquoted, so a redirection still works.
  const std::string want = "'/opt/x/run' 'a'\\''b' 2>&1";
  std::vector<char> buf(want.size() + 1);
  EXPECT_EQ(zorb_gen_cmdline(buf.data(), buf.size(), "/opt/x", "run", args, "2>&1"), 0);
  EXPECT_EQ(std::string(buf.data()), want);

  // One byte short: cut, reported, still terminated.
  buf.assign(want.size(), '#');
  EXPECT_EQ(zorb_gen_cmdline(buf.data(), buf.size(), "/opt/x", "run", args, "2>&1"), -1);
  EXPECT_EQ(std::string(buf.data()), want.substr(0, want.size() - 1));

  struct Row {
    const char* dir;
    const char* name;
    const char* tail;
    const char* want;
  } rows[] = {
      {"/opt/x", "", nullptr, "'/opt/x'"},
      {"/opt/x", nullptr, "", "'/opt/x'"},
      {"/o p", "r'n", "| cat", "'/o p/r'\\''n' | cat"},
  };
  // An empty or null name leaves just the quoted directory with no slash, and an empty or null
  // tail adds nothing.
  for (const Row& r : rows) {
    char out[64];
    EXPECT_EQ(zorb_gen_cmdline(out, sizeof out, r.dir, r.name, nullptr, r.tail), 0);
    EXPECT_STREQ(out, r.want);
  }
  // With size 0 not even a terminator may be written, so the marker byte must survive.
  char none[1] = {'#'};
  EXPECT_EQ(zorb_gen_cmdline(none, 0, "/opt/x", "run", nullptr, nullptr), -1);
  EXPECT_EQ(none[0], '#');
}

namespace {

// Runs the line with a real /bin/sh (popen) and splits what the program
// printed, one NUL-terminated word per argument, $0 first.
std::vector<std::string> RunAndSplit(const char* cmdline) {
  FILE* p = popen(cmdline, "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char chunk[512];
  size_t n;
  while (p != nullptr && (n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  if (p != nullptr) {
    EXPECT_EQ(pclose(p), 0);
  }
  std::vector<std::string> words;
  size_t start = 0;
  // Each word ends at a NUL, which the script prints after every argument, including after an
  // empty one.
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] == '\0') {
      words.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  return words;
}

}  // namespace

TEST(Cmdline, ShellGivesBackTheSameArguments) {
  // The directory name holds a blank, single quotes and a dollar sign, so the quoting of the path
  // itself is tested too.
  const ScratchDir scratch("cmd line 'q' $x_");
  const std::string dir = scratch.path().string();
  const std::string name = "print 'argv'";
  const std::string program = std::string(dir) + "/" + name;
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\000' \"$0\" \"$@\"\n";
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);

  // An unquoted shell would split, expand or rewrite each of these words, and it would lose the
  // empty word.
  std::vector<std::string> words = {"plain",  "with space", "it's",  "new\nline", "",
                                    "$HOME",  "`id`",       "'",     "''",       "back\\slash",
                                    "*",      "semi;colon", "\"dq\"", "tab\there", "-n"};
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);

  struct Row {
    const char* name;
    const char* tail;
  } rows[] = {{name.c_str(), "2>/dev/null"}, {name.c_str(), nullptr}};
  for (const Row& r : rows) {
    char line[1024];
    ASSERT_EQ(zorb_gen_cmdline(line, sizeof line, dir.c_str(), r.name, args.data(), r.tail), 0);
    std::vector<std::string> want = {program};
    want.insert(want.end(), words.begin(), words.end());
    EXPECT_EQ(RunAndSplit(line), want) << line;
  }
  // The whole path as directory and no name names the same program.
  char line[1024];
  // The same as an empty name in the table above: only the quoted directory, here the full program
  // path, which comes back as $0.
  ASSERT_EQ(zorb_gen_cmdline(line, sizeof line, program.c_str(), "", args.data(), nullptr), 0);
  EXPECT_EQ(RunAndSplit(line).at(0), program);
}
