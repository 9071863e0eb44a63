/*
 * Checks that GetInstance returns one stable pointer and that both version forms agree, with a
 * two-byte buffer and a null buffer refused.
 */
#include "plevo_util.h"

#include <gtest/gtest.h>

TEST(PlevoUtil, OneInstanceGivesTheLibraryVersion) {
  PlevoUtil* u = PlevoUtil::GetInstance();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u, PlevoUtil::GetInstance());
  std::string v;
  ASSERT_TRUE(u->GetVersion(v));
  EXPECT_EQ(v, PLEVO_UTIL_VERSION);
  char buf[32];
  ASSERT_TRUE(u->GetVersion(buf, sizeof buf));
  EXPECT_STREQ(buf, v.c_str());
  EXPECT_FALSE(u->GetVersion(buf, 2));
  EXPECT_FALSE(u->GetVersion(nullptr, 32));
}
