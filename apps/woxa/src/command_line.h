// The agent host's command line: one table of options, one parser.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace woxa {

struct OptionDef {
  const char* longName;
  char shortName;
  bool takesValue;
  const char* help;
};

extern const std::vector<OptionDef> kOptions;

struct CommandLine {
  std::map<std::string, std::string> values;  // by long name; switches map to ""
  std::vector<std::string> params;            // after "--" (or the first non-option)
  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

enum class ParseResult { Ok, Help, Error };

// "-a x", "-ax", "--appname x", "--appname=x"; the last of a repeated
// option wins. On Error, error says why.
ParseResult ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error);
std::string Usage(const char* program);

}  // namespace woxa
