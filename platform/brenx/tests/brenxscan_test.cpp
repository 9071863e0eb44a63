// The command-line tool with the shipped demo pattern set.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "brenx_test_util.h"
#include "file_text.h"
#include "scratch_dir.h"

using namespace brenx_test;

namespace {

int RunTool(const std::string& args, const std::filesystem::path& out) {
  // Every run uses the demo pattern directory, and the tool's standard output replaces the out
  // file.
  std::string cmd = std::string(BRENXSCAN) + " -p '" + BRENX_DEMO_PATTERNS + "' " + args + " > '" + out.string() + "'";
  int rc = system(cmd.c_str());
  // The exit code is returned only on a normal exit; death by a signal gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(BrenxScanTool, DemoSetFindsAndCleansTheTestFile) {
  ScratchDir d("zorb_brenxscan.");
  auto e = d.file("e.txt"), c = d.file("c.txt");
  WriteFile(e, "before " + Eicar() + " after");
  WriteFile(c, "nothing here");
  MakeArchive(d.file("a.zip"), "zipd x/e.com=eicar");
  // Exit 1 means something was found. Each output line holds status, layer, path and rule name,
  // separated by tabs.
  ASSERT_EQ(RunTool("'" + e.string() + "' '" + c.string() + "' '" + d.file("a.zip").string() + "'", d.file("out")), 1);
  auto lines = ReadLines(d.file("out"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "1\t0\t" + e.string() + "\tEicar_test_file");
  EXPECT_EQ(lines[1], "0\t0\t" + c.string() + "\t");
  EXPECT_EQ(lines[2], "1\t1\t" + d.file("a.zip").string() + "/x/e.com\tEicar_test_file");
  // The -c run cuts the signature out in place, so a rescan of the same file exits 0.
  ASSERT_EQ(RunTool("-c '" + e.string() + "'", d.file("out")), 1);
  EXPECT_EQ(ReadFile(e), "before  after");
  EXPECT_EQ(RunTool("'" + e.string() + "'", d.file("out")), 0);
  // An unreadable path makes the tool exit 2.
  EXPECT_EQ(RunTool("'" + d.file("missing").string() + "'", d.file("out")), 2);
}

}  // namespace
