// Argument strings parsed into module settings.
#include "module_settings_parse.h"
#include "testmod_support.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case pairs an argument string with the exact key and value list it must yield. Empty items
// are skipped, while an item without '=' or with an empty key or value ends parsing. Duplicate
// keys are kept in input order. Input is cut to 511 characters: "k=" plus 598 'v' is 600
// characters, which leaves "k=" plus 509 'v'.
TEST(ModuleArguments, ParseTable) {
  const std::string long_value(598, 'v');  // "k=" + 598 = 600 characters
  struct Case {
    std::string args;
    Pairs expected;
  } cases[] = {
      {"a=1,,b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1,b,c=3", {{"a", "1"}}},
      {",,a=1,", {{"a", "1"}}},
      {"==a==1=x,b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=", {}},
      {"=1,a=2", {}},
      {"", {}},
      {"a=1,a=2", {{"a", "1"}, {"a", "2"}}},
      {"k=" + long_value, {{"k", std::string(509, 'v')}}},
      {"a=1," + std::string(505, 'x') + ",z=9", {{"a", "1"}}},  // z=9 lies past character 511
  };
  for (const Case& c : cases) {
    // Only the first 40 characters label a failure, so the 600-character cases do not flood the
    // output.
    SCOPED_TRACE(c.args.substr(0, 40));
    // The comparison is on the whole ordered vector, so order and duplicates both count.
    EXPECT_EQ(ZorbParseModuleArguments(c.args), c.expected);
  }
}

class ModuleSettingsTest : public testmod::ModuleTest {};

TEST_F(ModuleSettingsTest, SettingsArePerLibraryPath) {
  std::string first = TestModule(0x132000), second = TestModule(0x47d000);
  // Each library gets its own argument string, so lookups must be keyed by library path.
  Configure({{0x132000, first, "a=1,,b=2"}, {0x47d000, second, "a=1,b,c=3"}});
  ModuleMgr* mgr = ModuleMgr::GetInstance();
  std::string value;
  EXPECT_TRUE(mgr->GetConfigIni(LibraryPath(first), "b", value));
  EXPECT_EQ(value, "2");
  EXPECT_TRUE(mgr->GetConfigIni(LibraryPath(second), "a", value));
  EXPECT_EQ(value, "1");
  // "c" is absent because parsing of "a=1,b,c=3" stops at "b".
  EXPECT_FALSE(mgr->GetConfigIni(LibraryPath(second), "c", value));
  EXPECT_FALSE(mgr->GetConfigIni("/no/such/library.so", "a", value));

  // An update overwrites an existing key; the following lookup sees "7".
  EXPECT_TRUE(mgr->UpdateConfigIniMap(LibraryPath(second), "a", "7"));
  EXPECT_TRUE(mgr->GetConfigIni(LibraryPath(second), "a", value));
  EXPECT_EQ(value, "7");
  // An empty path, key or value is each rejected.
  EXPECT_FALSE(mgr->UpdateConfigIniMap("", "a", "1"));
  EXPECT_FALSE(mgr->UpdateConfigIniMap("x", "", "1"));
  EXPECT_FALSE(mgr->UpdateConfigIniMap("x", "a", ""));
  // The rejected updates for "x" stored nothing, so the lookup fails.
  EXPECT_FALSE(mgr->GetConfigIni("x", "a", value));
}

}  // namespace
