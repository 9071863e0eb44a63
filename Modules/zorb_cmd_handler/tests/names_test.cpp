/*
 * Checks the name and argument helpers by tables: each case passes one input to a helper and
 * compares the result with the expected value, streaming the input as the failure message so a
 * failing row names itself. In every row of the MachineIdForm table a log-tag id is also valid and
 * a valid id is also harmless, so the three predicates form nested levels. The argument tests show
 * that the module-argument parser reads comma-separated key=value items and that each key is read
 * independently.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmd_args.h"
#include "cmd_names.h"

namespace {

TEST(Names, MachineIdForm) {
  struct Case {
    std::string id;
    bool harmless;  // any request may carry it
    bool valid;     // a request may use it
    // Set only for the zero-and-dash id, the dashed hex id and the 47-character run of 'a'; ids
    // with underscores, dots, dashes alone or non-ASCII bytes can be valid without being log tags.
    bool log_tag;
  } cases[] = {
      {"0000-0000-0000", true, true, true},
      {"564d2f1e-9a3b-4c1d-8e2f-0123456789ab", true, true, true},
      {std::string(47, 'a'), true, true, true},
      {"vm_1", true, true, false},
      {"host.local", true, true, false},
      {"a b", true, false, false},
      {"vm\n1", true, false, false},
      {"vm\x1b[31m", true, false, false},
      {"vm\x7f", true, false, false},
      {"vm\xff\xfe", true, false, false},
      {"vm*", true, false, false},
      {"\t", true, false, false},
      {"vm-\xc3\xa9", true, true, false},
      {"-", true, true, false},
      {"-vm", true, true, false},
      {"...", true, false, false},
      {".vm", true, false, false},
      {"vm.", true, true, false},
      {"", true, false, false},
      {".", false, false, false},
      {"..", false, false, false},
      {"../etc", false, false, false},
      {"a/b", false, false, false},
      {"/", false, false, false},
  };
  // c_str() is used, so the empty-string row passes a real empty C string and not null.
  for (const Case& c : cases) {
    EXPECT_EQ(cmd::IsHarmlessVmId(c.id.c_str()), c.harmless) << c.id;
    EXPECT_EQ(cmd::IsValidVmId(c.id.c_str()), c.valid) << c.id;
    EXPECT_EQ(cmd::IsLogTagId(c.id.c_str()), c.log_tag) << c.id;
  }
  // Since 47 'a' characters pass above, this 48-byte buffer with no terminator is the first length
  // expected to be refused by all three.
  char full[48];
  memset(full, 'a', sizeof(full));  // 48 characters without a NUL
  EXPECT_FALSE(cmd::IsHarmlessVmId(full));
  EXPECT_FALSE(cmd::IsValidVmId(full));
  EXPECT_FALSE(cmd::IsLogTagId(full));
  // Null is checked only against IsValidVmId.
  EXPECT_FALSE(cmd::IsValidVmId(nullptr));
}

TEST(Names, PlainFileName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"abc.qtn", true}, {"..qtn", true},     {".hidden", true}, {"", false},
      {".", false},      {"..", false},       {"a/b", false},    {"/etc/passwd", false},
      {"../x", false},   {std::string("a\0b", 3), false},
  };
  // data() and size() are passed, so "a\0b" is checked as three bytes and refused; c_str() alone
  // would have shown only "a".
  for (const Case& c : cases) EXPECT_EQ(cmd::IsPlainFileName(c.name.data(), c.name.size()), c.ok) << c.name;
}

// The refused rows are a lone lead byte, an overlong form, a surrogate (U+D800) encoding, a code
// point above U+10FFFF and a lone 0xff byte.
TEST(Names, Utf8Check) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", true},         {"caf\xc3\xa9", true},       {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},           {"\xc0\xaf", false},  // overlong "/"
      {"\xed\xa0\x80", false},   {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::IsValidUtf8(c.text.data(), c.text.size()), c.ok) << c.text;
  // Invalid input yields an empty string and not the valid prefix.
  EXPECT_EQ(cmd::Utf8OrEmpty("\xff", 1), "");
}

// The rows show that an item with no '=' or nothing after it gives 0, an empty item between commas
// is skipped, a bare key ends parsing, and a repeated key keeps its last value.
TEST(ModuleArguments, CustomIpcConnTimeout) {
  struct Case {
    const char* args;
    uint32_t expected;
  } cases[] = {
      {"custom_ipc_conn_timeout=900", 900},
      {"other=1,custom_ipc_conn_timeout=900", 900},
      {"custom_ipc_conn_timeout", 0},
      {"custom_ipc_conn_timeout=", 0},
      {"a=1,,custom_ipc_conn_timeout=5", 5},
      {"a=1,b,custom_ipc_conn_timeout=5", 0},  // parsing stops at "b"
      {"custom_ipc_conn_timeout=5,custom_ipc_conn_timeout=7", 7},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmd::ParseModuleArguments(c.args).custom_ipc_conn_timeout, c.expected) << c.args;
  std::string long_args(505, 'x');
  long_args = "a=" + long_args + ",custom_ipc_conn_timeout=9";  // the key lies past character 511
  // "a=" plus 505 x's fills characters 0 to 506 and the comma is at 507, so the key starts at 508
  // and runs past 511; the expected 0 shows it is not read.
  EXPECT_EQ(cmd::ParseModuleArguments(long_args.c_str()).custom_ipc_conn_timeout, 0u);
}

// A bare "x" first stops parsing here as well, so the deadline after it stays 0.
TEST(ModuleArguments, EventDeadlineBesideTheTimeout) {
  const cmd::ModuleArguments both = cmd::ParseModuleArguments("event_deadline_seconds=2,custom_ipc_conn_timeout=900");
  EXPECT_EQ(both.event_deadline_seconds, 2u);
  EXPECT_EQ(both.custom_ipc_conn_timeout, 900u);
  EXPECT_EQ(cmd::ParseModuleArguments("custom_ipc_conn_timeout=900").event_deadline_seconds, 0u);
  EXPECT_EQ(cmd::ParseModuleArguments("x,event_deadline_seconds=2").event_deadline_seconds, 0u);
}

}  // namespace
