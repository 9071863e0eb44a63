/*
 * Checks three helpers from zorb_nubra.h on their own: URL normalisation against a table of inputs
 * and expected outputs, bounded UTF-8 to wide-character conversion including its failure cases,
 * and element-wise comparison of null-terminated string arrays.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "zorb_nubra.h"

namespace {

TEST(NubraUrlNormaliseTest, UrlsAreNormalisedAsTheTableSays) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://rep.example/tmbrs", "https://rep.example/tmbrs/?"},
      {"https://rep.example/TMBRS", "https://rep.example/TMBRS/?"},
      {"https://rep.example/tmbrs/", "https://rep.example/tmbrs/?"},
      {"https://rep.example/tmbrs ", "https://rep.example/tmbrs"},
      {"  https://rep.example:4443/x/?", "https://rep.example:4443/x/?"},
      {"https://rep.example/", "https://rep.example/"},
      {"s", "s/?"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The result is heap-allocated even for empty input and is released with g_free.
    char* out = nubra_normalize_url(c.in);
    EXPECT_STREQ(out, c.out);
    g_free(out);
  }
}

TEST(NubraWideTextTest, ConversionIsCheckedBoundedAndTerminated) {
  wchar_t dst[5];
  wmemset(dst, L'x', 5);
  EXPECT_EQ(nubra_utf8_to_wchar(dst, nullptr, 5), -1);
  EXPECT_EQ(nubra_utf8_to_wchar(dst, "\xff\xfe broken", 5), -1);
  EXPECT_EQ(dst[0], L'x') << "left unchanged";
  // Capacity 5 keeps four characters plus the terminator, so the fifth and later characters are
  // dropped.
  EXPECT_EQ(nubra_utf8_to_wchar(dst, "abcdefgh", 5), 0);
  EXPECT_EQ(std::wstring(dst), L"abcd");
  // Each two-byte sequence becomes one wide character, so these five bytes fit as three
  // characters.
  EXPECT_EQ(nubra_utf8_to_wchar(dst, "\xc3\xa9t\xc3\xa9", 5), 0);
  EXPECT_EQ(std::wstring(dst), L"\u00e9t\u00e9");
}

TEST(NubraStrvTest, ArraysCompareElementByElement) {
  char a0[] = "x", a1[] = "y", b0[] = "x", b1[] = "y";
  char* a[] = {a0, a1, nullptr};
  char* b[] = {b0, b1, nullptr};
  char* shorter[] = {b0, nullptr};
  EXPECT_TRUE(zorb_strv_equal(a, a));
  EXPECT_TRUE(zorb_strv_equal(a, b));
  EXPECT_FALSE(zorb_strv_equal(a, shorter));
  EXPECT_FALSE(zorb_strv_equal(shorter, a));
}

}  // namespace
