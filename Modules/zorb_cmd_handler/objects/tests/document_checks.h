// Printing and the read-back check shared by the whole-document tests.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/xml_test_support.h"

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

}  // namespace am_test
