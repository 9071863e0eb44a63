/*
 * Checks ParseComponentId against a table of ids with their expected fields or error texts. It
 * also checks the minor-version and version formatters on worked values, the display conversion
 * for each version layout, and the string forms, friendly names and scan-engine test.
 */
#include "component_id.h"

#include <gtest/gtest.h>

namespace {

using namespace update;

// When error is null, every numeric field must match; otherwise only the error text is checked,
// and the numeric fields are left at zero.
struct IdCase {
  const char* id;
  const char* error;  // null: parses
  uint32_t klass = 0, type = 0;
  uint64_t major = 0, minor = 0, build = 0, revision = 0;
  int32_t language = 0, platform = 0, region = 0, oem = 0;
};

// Minor digits are fixed point with weights 1000, 100, 10 and 1: "1.05" gives 500, the fifth digit
// of "1.12345" is read but adds nothing, and a sixth digit is an error. Repeated letters overwrite
// ("l1l2" gives language 2) but each still counts toward the four-field limit, and a letter with
// no digits stores 0.
const IdCase kIds[] = {
    {"c3t4", nullptr, 3, 4, 0, 0, 0, 0, -1, -1, -1, -1},
    {"c3t4v1.5l1", nullptr, 3, 4, 1, 5000, 0, 0, 1, -1, -1, -1},
    {"c3t4v1.05", nullptr, 3, 4, 1, 500, 0, 0, -1, -1, -1, -1},
    {"c3t4v1.0005", nullptr, 3, 4, 1, 5, 0, 0, -1, -1, -1, -1},
    {"c3t4v1.12345", nullptr, 3, 4, 1, 1234, 0, 0, -1, -1, -1, -1},
    {"c3t4v2.5.7.9p-3o12", nullptr, 3, 4, 2, 5000, 7, 9, -1, -3, -1, 12},
    {"c3t4l1l2", nullptr, 3, 4, 0, 0, 0, 0, 2, -1, -1, -1},
    {"ct", nullptr, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1},
    {"c3t4l", nullptr, 3, 4, 0, 0, 0, 0, 0, -1, -1, -1},
    {"c3t4v1.123456", "minor version too large"},
    {"c3t4l1p2r3o4l5", "too many fields"},
    {"c3x4", "invalid product type"},
    {"c3t4q1", "invalid field"},
    {"x3t4", "invalid product class"},
    {"", "invalid product class"},
    {"c99999999999t4", "invalid product class"},
    {"c3t4l99999999999", "invalid field"},
};

TEST(ComponentId, ParsesTheGrammarAndReportsItsErrors) {
  for (const auto& c : kIds) {
    ZUMRELAY_EntityItem e{};
    const char* err = ParseComponentId(c.id, e);
    if (c.error) {
      ASSERT_NE(err, nullptr) << c.id;
      EXPECT_STREQ(err, c.error) << c.id;
      continue;
    }
    ASSERT_EQ(err, nullptr) << c.id << ": " << err;
    EXPECT_EQ(e.klass, c.klass) << c.id;
    EXPECT_EQ(e.type, c.type) << c.id;
    EXPECT_EQ(e.major, c.major) << c.id;
    EXPECT_EQ(e.minor, c.minor) << c.id;
    EXPECT_EQ(e.build, c.build) << c.id;
    EXPECT_EQ(e.revision, c.revision) << c.id;
    EXPECT_EQ(e.language, c.language) << c.id;
    EXPECT_EQ(e.platform, c.platform) << c.id;
    EXPECT_EQ(e.region, c.region) << c.id;
    EXPECT_EQ(e.oem, c.oem) << c.id;
  }
  ZUMRELAY_EntityItem e{};
  EXPECT_STREQ(ParseComponentId(nullptr, e), "expected product id string");
}

// FormatMinorVersion pads 500 to "0500" and strips up to three trailing zeros, giving "05".
// FormatMinorVersion2 pads 1200 on the right to "1200" and strips one zero, giving "120".
TEST(ComponentId, MinorVersionTexts) {
  EXPECT_EQ(FormatMinorVersion(500, 3), "05");
  EXPECT_EQ(FormatMinorVersion(500, 0), "0500");
  EXPECT_EQ(FormatMinorVersion(0, 3), "0");
  EXPECT_EQ(FormatMinorVersion(12345, 0), "12345");
  EXPECT_EQ(FormatMinorVersion2(5, 3), "5");
  EXPECT_EQ(FormatMinorVersion2(0, 3), "0");
  EXPECT_EQ(FormatMinorVersion2(0, 0), "0000");
  EXPECT_EQ(FormatMinorVersion2(1200, 1), "120");
  EXPECT_EQ(FormatVersion(1, 5000, 0, 3, true, 0), "1.5.0");
  EXPECT_EQ(FormatVersion(1, 5000, 0, 3, false, 0), "1.5");
  EXPECT_EQ(FormatVersion(1, 5000, 7, 3, false, 0), "1.5.7");
}

struct DisplayCase {
  uint32_t klass, type;
  uint64_t major, minor, build;
  const char* text;
};

// Class 3 entries with zero minor and build split major by the type's layout: 1234567 under Six
// becomes 12, then 345, then 67, giving "12.345.67", while type 77 has no layout and stays plain.
// Other entries go through FormatVersion; for example, scan engine 0x48000226 pads minor 0 to
// "0000" and strips one zero, giving "000".
const DisplayCase kDisplay[] = {
    {3, 4, 1234567, 0, 0, "12.345.67"},
    {3, 0x40000010, 12345, 0, 0, "123.45"},
    {3, 77, 12345, 0, 0, "12345"},
    {3, 0x48000100, 1234567, 0, 0, "12.34567"},
    {3, 0x48040233, 1234567, 0, 0, "12.3.4567"},
    {3, 0x48040181, 123456789, 0, 0, "12.34567.89"},
    {3, 0x4000001, 12345, 0, 0, "12.345"},
    {3, 4, 1, 5000, 0, "1.5"},
    {2, 0x48000132, 12, 5000, 1003, "12.500.1003"},
    {2, 0x48000226, 12, 0, 0, "12.000"},
    {22, 2213, 2, 5100, 0, "2.510"},
    {1, 1, 2, 5100, 0, "2.51"},
};

TEST(ComponentId, DisplayVersions) {
  for (const auto& c : kDisplay)
    EXPECT_EQ(ConvertVersionFormatAU2UI(c.klass, c.type, c.major, c.minor, c.build), c.text)
        << c.klass << "/" << c.type << "/" << c.major;
}

TEST(ComponentId, StringFormsAndFriendlyNames) {
  // Fields follow the order klass, type, language, platform, region, oem, major, minor, build,
  // revision; ProductToString strips minor 5000 to "5", while EntityToString prints it in full.
  ZUMRELAY_EntityItem e{3, 4, -1, -1, -1, -1, 1, 5000, 0, 0};
  EXPECT_EQ(ProductToString(e), "c3t4v1.5.0l-1p-1r-1o-1");
  EXPECT_EQ(ComponentToString(e), "c3t4l-1p-1r-1o-1");
  EXPECT_EQ(EntityToString(e), "c3t4v1.5000.0l-1p-1r-1o-1");
  const struct {
    uint32_t klass, type;
    int32_t language;
    const char* name;
  } names[] = {
      {3, 4, 1, "tolvi_english"}, {3, 4, 2, "tolvi_china"}, {3, 4, 4, "tolvi_japan"},
      {3, 4, 3, "tolvi_unknown"}, {3, 0x48008000, 2, "nubra_china"},
      {3, 0x48008000, -1, "nubra_unknown"}, {3, 2048, 1, "wreckmend"}, {22, 2213, 1, "woxru"},
      {3, 0x40800000, 1, "halcy_white_list"}, {3, 5, 1, nullptr}, {2, 4, 1, nullptr},
  };
  // Language 3 falls back to the unknown name; type 5 has no row, and class 2 matches no class 3
  // row, so both give null.
  for (const auto& n : names) {
    ZUMRELAY_EntityItem item{n.klass, n.type, n.language, -1, -1, -1, 0, 0, 0, 0};
    const char* got = EntityFriendlyName(item);
    if (n.name) EXPECT_STREQ(got, n.name);
    else EXPECT_EQ(got, nullptr);
  }
  // 0x48000227 lies in the class 2 range 0x48000225 to 0x48000228, 0x48000229 is just past it, and
  // class 3 is never a scan engine.
  EXPECT_TRUE(IsScanEngine(2, 0x48000227));
  EXPECT_FALSE(IsScanEngine(2, 0x48000229));
  EXPECT_FALSE(IsScanEngine(3, 0x48000132));
}

}  // namespace
