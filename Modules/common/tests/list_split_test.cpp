// The one list rule of the modules' comma-separated configuration lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zorb_list_split.h"

namespace {

using Items = std::vector<std::string>;

// The table pins the comma-run rule by example: "a,,b" splits in two, "a,,,b" gives the single
// item "a,b", and "a,,,,b" gives "a," and "b". Empty input yields nothing even with blank set.
TEST(ListSplit, CommaRunsTable) {
  // An item exactly kZorbListEntryMax long is kept, while one a character longer is dropped alone
  // and its neighbours survive.
  const std::string longest(kZorbListEntryMax, 'x');
  const std::string over(kZorbListEntryMax + 1, 'y');
  const struct {
    std::string text;
    // When set, empty items at either end are kept rather than skipped.
    bool blank;
    Items want;
  } cases[] = {
      {"a,b", false, {"a", "b"}},
      {"a,,b", false, {"a", "b"}},
      {"a,,,b", false, {"a,b"}},
      {"a,,,,b", false, {"a,", "b"}},
      {",a", false, {"a"}},
      {",a", true, {"", "a"}},
      {"a,", false, {"a"}},
      {"a,", true, {"a", ""}},
      {"", false, {}},
      {"", true, {}},
      {longest + ",b", false, {longest, "b"}},
      {"a," + over + ",b", false, {"a", "b"}},
      {over, false, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZorbSplitList(c.text.c_str(), c.blank, "[test]"), c.want) << c.text.substr(0, 40) << " blank=" << c.blank;
  // A null text yields an empty list rather than failing.
  EXPECT_TRUE(ZorbSplitList(nullptr, true, "[test]").empty());
}

}  // namespace
