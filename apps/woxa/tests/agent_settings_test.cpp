/*
 * Unit tests for the agent's settings helpers and its command-line parser. Each case feeds literal
 * input to one function and checks the exact result, so the expected strings spell out the rules
 * those functions keep, such as which pieces are dropped, repeated or left literal.
 */
#include "agent_settings.h"
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

using namespace woxa;

// Each ';'-separated piece is written once per plugin name, with every '@' replaced by that name.
// Pieces without '@' are repeated too, and empty pieces and empty names are dropped.
TEST(AgentSettings, PluginExpansion) {
  EXPECT_EQ(ExpandPluginPaths("/x/@/?.lua;/y/?.lua", "a,b"), "/x/a/?.lua;/x/b/?.lua;/y/?.lua;/y/?.lua");
  EXPECT_EQ(ExpandPluginPaths("/x/@/?.lua", ""), "/x/@/?.lua");
  EXPECT_EQ(ExpandPluginPaths(";/x/@@;", ",a,,"), "/x/aa");
  EXPECT_EQ(ExpandPluginPaths("", "a"), "");
}

// Columns: the executable name and the requested name, then the expected fields. For example,
// rimo_agent asked for "woxa" displays "rimoa".
TEST(AgentSettings, NameMapping) {
  const struct {
    const char *exe, *requested, *name, *display, *effective, *shortName;
    bool defaultMode;
  } cases[] = {
      {"wox_agent", "", "wox_agent", "wox_agent", "wox_agent", "woxa", true},
      {"wox_agent", "myapp", "myapp", "myapp", "wox_agent", "woxa", false},
      {"rimo_agent", "rimo_agent", "wox_agent", "rimo_agent", "rimo_agent", "rimoa", true},
      {"rimo_agent", "", "wox_agent", "rimo_agent", "rimo_agent", "rimoa", true},
      {"rimo_agent", "woxa", "woxa", "rimoa", "rimo_agent", "rimoa", false},
      {"rimo_agent", "other", "other", "other", "rimo_agent", "rimoa", false},
  };
  for (const auto& c : cases) {
    AgentNames n = MapNames(c.exe, c.requested);
    EXPECT_EQ(n.name, c.name) << c.exe << "/" << c.requested;
    EXPECT_EQ(n.display, c.display) << c.exe << "/" << c.requested;
    EXPECT_EQ(n.effective, c.effective);
    EXPECT_EQ(n.effectiveShort, c.shortName);
    EXPECT_EQ(n.defaultNameMode, c.defaultMode) << c.exe << "/" << c.requested;
  }
}

TEST(AgentSettings, PluginNamesDomainVarsAndPaths) {
  // The plugin name is the text between the first and second hyphen, or the whole string when
  // there is no hyphen. "a--b" gives an empty name.
  EXPECT_EQ(PluginNameOf("Agent-Core-1.2"), "Core");
  EXPECT_EQ(PluginNameOf("a-Relay"), "Relay");
  EXPECT_EQ(PluginNameOf("plain"), "plain");
  EXPECT_EQ(PluginNameOf("a--b"), "");
  // SplitDomainVar needs an '=' and a non-empty key, and splits at the first '='.
  EXPECT_FALSE(SplitDomainVar("=x"));
  EXPECT_FALSE(SplitDomainVar("x"));
  auto kv = SplitDomainVar("a=b=c");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "a");
  EXPECT_EQ(kv->second, "b=c");
  // Every single and double quote is removed, not just the outer pair.
  EXPECT_EQ(StripQuotes("'Appl,\"Cmd\"'"), "Appl,Cmd");
  // A trailing "/bin" is stripped only under the directory this test names.
  EXPECT_EQ(OvkPath("/opt/Quorlent/bin"), "/opt/Quorlent");
  EXPECT_EQ(OvkPath("/opt/other/bin"), "/opt/other/bin");
  EXPECT_EQ(OvkPath("/Quorlent"), "/Quorlent");
  // The output is wrapped in double quotes. Quote and backslash are escaped, CR and LF become \r
  // and \n, other control bytes become three-digit decimal escapes, and "]]" is left unchanged.
  EXPECT_EQ(LuaQuote("a\"]]\\\n\r\x01z"), "\"a\\\"]]\\\\\\n\\r\\001z\"");
  setenv("WOXA_TEST_VAR", "v", 1);
  // $NAME and ${NAME} both expand. Unset names and a lone '$' stay literal.
  EXPECT_EQ(ExpandEnvVars("$WOXA_TEST_VAR/${WOXA_TEST_VAR}/$NO_SUCH_WOXA_VAR/$"), "v/v/$NO_SUCH_WOXA_VAR/$");
}

TEST(AgentSettings, SettingsFile) {
  SettingsFile s;
  // Covers a leading UTF-8 byte order mark, ';' comments, stripped quotes and a [g] group. The
  // line without '=' is ignored, which keeps root at two keys.
  ASSERT_TRUE(ParseSettings("\xEF\xBB\xBFTrace = Appl\n; comment\nFIPSMode=\"0\"\n[g]\nTrace=x\nno equals\n", s));
  EXPECT_EQ(s.root["Trace"], "Appl");
  EXPECT_EQ(s.root["FIPSMode"], "0");
  EXPECT_EQ(s.groups["g"]["Trace"], "x");
  EXPECT_EQ(s.root.size(), 2u);
  // Input of 1 MiB plus one byte is rejected.
  EXPECT_FALSE(ParseSettings(std::string((1 << 20) + 1, 'x'), s));
}

TEST(AgentCommandLine, ShortLongAndParameters) {
  // "-a" takes the next argument, "-tAppl" carries its value attached, and after "--" even "-y" is
  // a parameter.
  const char* argv[] = {"wox_agent", "-a", "app", "--workdir=/w", "-b", "-tAppl", "--", "x", "-y"};
  CommandLine cl;
  std::string error;
  ASSERT_EQ(ParseCommandLine(9, const_cast<char**>(argv), cl, error), ParseResult::Ok);
  EXPECT_EQ(cl.Get("appname"), "app");
  EXPECT_EQ(cl.Get("workdir"), "/w");
  EXPECT_TRUE(cl.Has("background"));
  EXPECT_EQ(cl.Get("trace"), "Appl");
  EXPECT_EQ(cl.params, (std::vector<std::string>{"x", "-y"}));
  // The cases are an unknown option, an option missing its value, and a value given to a flag.
  const char* bad[][3] = {{"wox_agent", "-q", nullptr}, {"wox_agent", "--appname", nullptr},
                          {"wox_agent", "--background=1", nullptr}};
  for (auto& b : bad) {
    int n = b[2] ? 3 : 2;
    EXPECT_EQ(ParseCommandLine(n, const_cast<char**>(b), cl, error), ParseResult::Error) << b[1];
  }
  const char* help[] = {"wox_agent", "--help"};
  EXPECT_EQ(ParseCommandLine(2, const_cast<char**>(help), cl, error), ParseResult::Help);
}

}  // namespace
