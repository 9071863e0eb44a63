/*
 * Checks that catalogue text parses into products and components, formats back into text that
 * parses to the same form, and that malformed entries are refused.
 */
#include "catalog.h"

#include <gtest/gtest.h>

namespace {

using zumrelay::Catalog;
using zumrelay::ParseCatalog;

TEST(Catalog, ReadsProductsAndComponentsAndWritesThemBack) {
  const std::string text =
      "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n"
      "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1,1234567,0,0,0,tolvi_1234567.zip\n"
      "[ENGINE]\nC2=P1,2,0x48000132,-1,-1,-1,-1,12,5000,1003,0,engine_12.zip\n";
  Catalog cat;
  ASSERT_TRUE(ParseCatalog(text, cat));
  ASSERT_EQ(cat.products.size(), 1u);
  ASSERT_EQ(cat.products[0].components.size(), 2u);
  EXPECT_EQ(cat.products[0].components[1].entity.type, 0x48000132u);
  EXPECT_EQ(cat.products[0].components[1].entity.minor, 5000u);
  EXPECT_EQ(cat.products[0].components[0].package, "tolvi_1234567.zip");
  Catalog again;
  ASSERT_TRUE(ParseCatalog(zumrelay::FormatCatalog(cat), again));
  // Formatting the reparsed catalogue must give the same text, so one round trip loses nothing
  // that the format keeps.
  EXPECT_EQ(zumrelay::FormatCatalog(again), zumrelay::FormatCatalog(cat));
}

TEST(Catalog, RefusesBadEntries) {
  // Each text breaks one rule: too few fields, a repeated product key, a package path that climbs
  // up or names a subdirectory, a component of an unknown product, and a non-numeric field.
  const char* bad[] = {
      "[All_Product]\nP1=3,1\n",
      "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n",
      "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n[PATTERN]\nC=P1,3,4,1,-1,-1,-1,1,0,0,0,../x.zip\n",
      "[All_Product]\nP1=3,1,-1,-1,-1,-1,1,0,0,0\n[PATTERN]\nC=P1,3,4,1,-1,-1,-1,1,0,0,0,a/b.zip\n",
      "[PATTERN]\nC=P9,3,4,1,-1,-1,-1,1,0,0,0,x.zip\n",
      "[All_Product]\nP1=3,x,-1,-1,-1,-1,1,0,0,0\n",
  };
  for (const char* text : bad) {
    Catalog cat;
    EXPECT_FALSE(ParseCatalog(text, cat)) << text;
  }
  Catalog empty;
  // Sections holding only blank lines are valid and yield no products.
  EXPECT_TRUE(ParseCatalog("[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n", empty));
  EXPECT_TRUE(empty.products.empty());
}

}  // namespace
