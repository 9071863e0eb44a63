// Documents written by another program (foreign_document.py): attribute
// order shuffled, attributes left out, unknown attributes and elements,
// entities and character references. They must read, print in binding order
// without the unknown parts, and read back to the same tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "am_global_config.h"
#include "am_status.h"
#include "am_vm_config.h"
#include "document_checks.h"
#include "file_text.h"
#include "scratch_dir.h"
#include "support/xml_test_support.h"

using namespace WoxaPluginAm;
using woxa_test::TreesEqual;
using woxa_test::Utf8;
using am_test::Print;

namespace {

namespace fs = std::filesystem;

// Runs the script; its standard output, and its exit status in *status.
std::string RunScript(const std::string& args, int* status) {
  const std::string cmd = std::string("/usr/bin/python3 ") + AM_FOREIGN_DOCUMENT_SCRIPT + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  *status = pclose(p);
  return out;
}

// A parsed attribute is present, an absent one was not parsed.
void ExpectPresentExactlyWhenParsed(const WoxaCore::XMLObject& o, const std::string& path = "") {
  const std::string here = path + "/" + Utf8(o.GetElementName());
  for (const auto& a : woxa_test::Attributes(o)) EXPECT_EQ(a.present, a.parsed) << here << "@" << Utf8(a.name);
  for (const auto* child : woxa_test::Children(o)) ExpectPresentExactlyWhenParsed(*child, here);
}

class ForeignDocument : public ::testing::Test {
 protected:
  // Writes the table's document with the seed; its text.
  std::string Write(const char* table, int seed, const std::string& tag) {
    int status = 0;
    const std::string out =
        RunScript(std::string("write ") + AM_TREES_DIR + "/" + table + ".tree " + std::to_string(seed) + " " +
                      (dir_ / (tag + ".xml")).string() + " " + (dir_ / (tag + ".json")).string(),
                  &status);
    EXPECT_EQ(status, 0) << out;
    return ReadFile(dir_ / (tag + ".xml"));
  }
  // Compares a print with what the script expects for its document.
  void ExpectPrintAsWritten(const std::string& printed, const std::string& tag) {
    std::ofstream(dir_ / (tag + ".printed.xml"), std::ios::binary) << printed;
    int status = 0;
    const std::string out = RunScript("check " + (dir_ / (tag + ".printed.xml")).string() + " " +
                                          (dir_ / (tag + ".json")).string(),
                                      &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "ok\n") << printed.substr(0, 2000);
  }

  template <class Root>
  void Check(const char* table) {
    for (int seed : {1, 2, 3, 20240611}) {
      SCOPED_TRACE(std::string(table) + " seed " + std::to_string(seed));
      const std::string tag = std::string(table) + "-" + std::to_string(seed);
      const std::string doc = Write(table, seed, tag);
      ASSERT_FALSE(doc.empty());
      Root first;
      wxString error;
      ASSERT_EQ(first.FromXML(doc.data(), doc.size(), &error), 0) << Utf8(error);
      ExpectPresentExactlyWhenParsed(first);
      const std::string printed = Print(first);
      ExpectPrintAsWritten(printed, tag);
      ASSERT_NO_FATAL_FAILURE(am_test::ExpectReadsBack(first, printed));

      // A copy over an object holding another document takes the source's
      // lists and absent marks, and shares nothing with it.
      Root copy;
      const std::string other = Write(table, seed + 1000, tag + "-other");
      ASSERT_EQ(copy.FromXML(other.data(), other.size(), &error), 0) << Utf8(error);
      ASSERT_TRUE(copy.CopyFrom(first));
      EXPECT_TRUE(TreesEqual(first, copy));
      EXPECT_EQ(Print(copy), printed);
      copy.SetToDefaults();
      EXPECT_EQ(Print(first), printed);
    }
  }

  ScratchDir scratch_{"zorb_foreign_doc."};
  const fs::path dir_ = scratch_.path();
};

TEST_F(ForeignDocument, MachineConfiguration) { Check<CAmVmConfig>("am_vm_config"); }
TEST_F(ForeignDocument, GlobalConfiguration) { Check<CAmGlobalConfig>("am_global_config"); }
TEST_F(ForeignDocument, ScanStatus) { Check<CAmStatus>("am_status"); }

}  // namespace
