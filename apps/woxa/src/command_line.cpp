/*
 * Parses argv against the single kOptions table, which both ParseCommandLine and Usage walk, so
 * one new entry makes an option both parseable and listed. ParseCommandLine resets its result,
 * then treats each argument as the end marker, a long option, a short option or a parameter.
 * Options are found by linear search and values are stored by long name, so a repeated option
 * overwrites the earlier value. The first error stops parsing and leaves a partly filled
 * CommandLine in out. Help is reported only after the whole line has parsed.
 */
#include "command_line.h"

#include <cstdio>
#include <cstring>

namespace woxa {

// Short letters must stay unique, because ByShort returns the first entry with a given letter.
// "test" has empty help text but still appears in Usage.
const std::vector<OptionDef> kOptions = {
    {"help", 'h', false, "show this help message"},
    {"verbose", 'v', false, "generate verbose log messages"},
    {"appname", 'a', true, "the name of this application (default is based on the name of the executable file)."},
    {"background", 'b', false, "run as a Windows service or Unix daemon process."},
    {"lua_cpath", 'c', true, "add the supplied value at the front of the search path for Lua C libraries."},
    {"domain_var", 'd', true, "sets domain variable; name=value format."},
    {"extdir", 'e', true, "extension folder. All *.woxe files from this folder are added to the Lua search path."},
    {"install_plugins", 'i', false, "install all *.woxp files found in the same folder as the executable."},
    {"lua_path", 'l', true, "add the supplied value at the front of the search path for Lua libraries."},
    {"plugins", 'p', true, "comma delimited list of plugins to enable."},
    {"trace", 't', true, "enable tracing for the specified set of module names, separated by commas."},
    {"workdir", 'w', true, "working directory where this instance's data files are stored."},
    {"unittest", 'u', true, "runs the Lua script (possibly wildcarded) under LuaUnit."},
    {"test", 'U', false, ""},
    {"zippath", 'z', true, "list of ZIP archives of Lua code (possibly wildcarded), separated by semi-colons."},
};

namespace {

const OptionDef* ByLong(const std::string& name) {
  for (const auto& o : kOptions)
    if (name == o.longName) return &o;
  return nullptr;
}

const OptionDef* ByShort(char c) {
  for (const auto& o : kOptions)
    if (c == o.shortName) return &o;
  return nullptr;
}

}  // namespace

ParseResult ParseCommandLine(int argc, char** argv, CommandLine& out, std::string& error) {
  // Resetting out first keeps values from an earlier call out of this one.
  out = CommandLine();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Everything after "--" becomes a script parameter, even when it starts with a dash.
    if (arg == "--") {
      for (++i; i < argc; ++i) out.params.push_back(argv[i]);
      break;
    }
    const OptionDef* option = nullptr;
    std::string value;
    bool inlineValue = false;
    // Without "=", the value is taken from the next argument further down. "--=v" looks up an
    // empty name and fails as unknown.
    if (arg.rfind("--", 0) == 0) {
      std::string name = arg.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inlineValue = true;
      }
      option = ByLong(name);
      if (!option) {
        error = "Unknown long option '" + name + "'";
        return ParseResult::Error;
      }
    } else if (arg.size() >= 2 && arg[0] == '-') {
      // Only the second character chooses the option. "-vx" is read as -v with inline value "x",
      // which a switch then rejects, and "-a=x" drops the '='. A lone "-" falls through to the
      // parameters.
      option = ByShort(arg[1]);
      if (!option) {
        error = std::string("Unknown option '") + arg[1] + "'";
        return ParseResult::Error;
      }
      if (arg.size() > 2) {
        value = arg.substr(arg[2] == '=' ? 3 : 2);
        inlineValue = true;
      }
    } else {
      // A non-option argument is kept as a parameter and parsing carries on, so options may still
      // follow it.
      out.params.push_back(arg);
      continue;
    }
    // A value-taking option without an inline value takes the next argument whatever it looks
    // like, so "-a -v" sets appname to "-v".
    if (option->takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        error = std::string("Option '") + option->longName + "' requires a value.";
        return ParseResult::Error;
      }
      value = argv[++i];
    } else if (!option->takesValue && inlineValue) {
      error = std::string("Unexpected value for switch '") + option->longName + "'";
      return ParseResult::Error;
    }
    // Switches are stored with an empty value, so Has, not Get, tells whether a switch was given.
    out.values[option->longName] = value;
  }
  // Help takes precedence over a successful parse even when other options are present, but a parse
  // error is returned before help is checked.
  return out.Has("help") ? ParseResult::Help : ParseResult::Ok;
}

std::string Usage(const char* program) {
  std::string u = std::string("Usage: ") + program;
  for (const auto& o : kOptions) {
    u += std::string(" [-") + o.shortName;
    if (o.takesValue) u += std::string(" <str>");
    u += "]";
  }
  u += " [-- script-param [script-param ...]]\n";
  for (const auto& o : kOptions) {
    char line[256];
    // The long name plus "=<str>" is left-justified in a 16-column field. snprintf cuts off any
    // line longer than 255 characters.
    std::snprintf(line, sizeof line, "  -%c, --%-16s %s\n", o.shortName,
                  (std::string(o.longName) + (o.takesValue ? "=<str>" : "")).c_str(), o.help);
    u += line;
  }
  return u;
}

}  // namespace woxa
