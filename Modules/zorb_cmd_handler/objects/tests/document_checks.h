// Printing, the read-back check and the whole-tree check shared by the
// document tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/xml_test_support.h"
#include "tree_table.h"

namespace am_test {

inline std::string Print(const WoxaCore::XMLObject& o) {
  std::ostringstream out;
  EXPECT_TRUE(o.ToXML(out, 0, false));
  return out.str();
}

// printed (first's print) is well-formed, reads into a tree equal to first,
// and that tree prints the same. Callers wrap it in ASSERT_NO_FATAL_FAILURE.
template <class Root>
void ExpectReadsBack(const Root& first, const std::string& printed) {
  EXPECT_EQ(woxa_test::XmllintStatus(printed), 0);

  Root second;
  wxString error;
  ASSERT_EQ(second.FromXML(printed.data(), printed.size(), &error), 0) << woxa_test::Utf8(error);
  EXPECT_TRUE(woxa_test::TreesEqual(first, second));
  EXPECT_EQ(Print(second), printed);
}

// Every attribute of the tree is present and was parsed.
inline void ExpectAllPresentAndParsed(const WoxaCore::XMLObject& o, const std::string& path = "") {
  const std::string here = path + "/" + woxa_test::Utf8(o.GetElementName());
  for (const auto& a : woxa_test::Attributes(o)) {
    EXPECT_TRUE(a.present) << here << "@" << woxa_test::Utf8(a.name);
    EXPECT_TRUE(a.parsed) << here << "@" << woxa_test::Utf8(a.name);
  }
  for (const auto* child : woxa_test::Children(o)) ExpectAllPresentAndParsed(*child, here);
}

// The tree of Root against its table: the default print, a full document
// read, printed back unchanged and read again, a deep copy and a reset.
template <class Root>
void CheckTree(const char* table) {
  SCOPED_TRACE(table);
  const TreeNode tree = LoadTree(table);

  const Root fresh;
  EXPECT_EQ(Print(fresh), DefaultPrint(tree)) << "children in order, no attribute, no list item";

  const std::string fixture = FullDocument(tree);
  Root first;
  wxString error;
  ASSERT_EQ(first.FromXML(fixture.data(), fixture.size(), &error), 0) << woxa_test::Utf8(error);
  ExpectAllPresentAndParsed(first);
  const std::string printed = Print(first);
  EXPECT_EQ(printed, fixture) << "names, attribute order and child order as in the table";
  ASSERT_NO_FATAL_FAILURE(ExpectReadsBack(first, printed));

  Root copy;
  ASSERT_TRUE(copy.CopyFrom(first));
  EXPECT_TRUE(woxa_test::TreesEqual(first, copy));
  copy.SetToDefaults();
  EXPECT_EQ(Print(copy), DefaultPrint(tree));
  EXPECT_EQ(Print(first), printed) << "the copy shares nothing with its source";
}

}  // namespace am_test
