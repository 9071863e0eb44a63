/*
 * Checks the diagnostic printers errf and notef. It covers the prefix built from the line callback
 * and from whichever of filter and rule, apptype or context is set, the cut of long messages, and
 * the error count that ends the process at the eleventh error. Each case starts from a
 * zero-initialised woxc_diag and captures standard error around the calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "woxc_diag.h"

namespace {

// Line callback with a fixed value, so every expected message in the table starts with "42:".
unsigned long line_42(void*) { return 42; }

struct Case {
  woxc_erfu erfu;
  const char* error;
  const char* note;
};

TEST(Diagnostics, FormsNameWhatIsCurrent) {
  // Cases run from most to least specific: a filter and rule hide the apptype and context (the
  // "ignored" strings never print), and an apptype hides the context.
  const Case cases[] = {
      {{"web", 3, "ignored", "ignored"}, "42: error: filter=\"web\" rule=3: bad thing 7\n",
       "42: note: filter=\"web\" rule=3: bad thing 7\n"},
      {{nullptr, 0, "http", "ctx"}, "42: error: apptype=\"http\": bad thing 7\n",
       "42: note: apptype=\"http\": bad thing 7\n"},
      // A note has no context form.
      {{nullptr, 0, nullptr, "lan"}, "42: error: context=\"lan\": bad thing 7\n", "42: note: bad thing 7\n"},
      {{nullptr, 0, nullptr, nullptr}, "42: error: bad thing 7\n", "42: note: bad thing 7\n"},
  };
  for (const Case& c : cases) {
    woxc_diag d{};
    d.erfu = c.erfu;
    d.line = line_42;
    testing::internal::CaptureStderr();
    errf(&d, "bad thing %d", 7);
    notef(&d, "bad thing %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.error) + c.note);
    EXPECT_EQ(d.errors, 1) << "only errors count";
  }
}

TEST(Diagnostics, MessageIsCutAt1024Bytes) {
  // With no line callback set, the prefix number is 0.
  woxc_diag d{};
  const std::string longer(3000, 'x');
  testing::internal::CaptureStderr();
  errf(&d, "%s", longer.c_str());
  // The 3000-byte message comes back as 1023 bytes followed by the newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "0: error: " + std::string(1023, 'x') + "\n");
}

TEST(DiagnosticsDeathTest, EleventhErrorEndsTheRun) {
  // The child prints the eleventh error and then the exit line; the trailing $ checks that nothing
  // else follows.
  EXPECT_EXIT(
      {
        woxc_diag d{};
        for (int i = 0; i < 11; i++) errf(&d, "%s", "boom");
      },
      testing::ExitedWithCode(1), "0: error: boom\nexit after 11 errs\n$");
  // Ten errors are allowed.
  woxc_diag d{};
  testing::internal::CaptureStderr();
  // The capture only swallows the ten messages; reaching the count check shows the process
  // survived ten errors.
  for (int i = 0; i < 10; i++) errf(&d, "%s", "boom");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.errors, 10);
}

}  // namespace
