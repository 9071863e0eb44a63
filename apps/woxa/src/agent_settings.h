// The agent host's settings rules that need no process state: plug-in
// expansion of search paths, name mapping, plug-in names of packages,
// domain variables, the settings file format.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace woxa {

// Each ";" element of path, once per plug-in of the "," list, with every "@"
// replaced by the plug-in name. An empty plug-in list returns path as it is.
std::string ExpandPluginPaths(const std::string& path, const std::string& plugins);

struct AgentNames {
  std::string name;            // app.name
  std::string display;         // app.log.name
  std::string effective;       // "rimo_agent" or "wox_agent"
  std::string effectiveShort;  // "rimoa" or "woxa"
  bool defaultNameMode;        // name == "wox_agent"
};
// requested: the appname option, or empty for the executable's base name.
AgentNames MapNames(const std::string& executableBase, const std::string& requested);

// "Agent-Core-1.2" -> "Core"; "a-b" -> "b"; "plain" -> "plain".
std::string PluginNameOf(const std::string& packageBase);

// "name=value" split at the first "=", refused when there is none or it
// comes first.
std::optional<std::pair<std::string, std::string>> SplitDomainVar(const std::string& assignment);

// The trace option without apostrophes and double quotes.
std::string StripQuotes(const std::string& s);

// "app.path.ovk": the bin directory's parent when that parent's path holds
// "Quorlent" (and the bin path has at least two components), else bin.
std::string OvkPath(const std::string& binDir);

// Settings file: "key=value" lines, "[group]" sections, ";" or "#"
// comments; keys before the first group are root entries. At most 1 MiB.
struct SettingsFile {
  std::map<std::string, std::string> root;
  std::map<std::string, std::map<std::string, std::string>> groups;
};
bool ParseSettings(const std::string& text, SettingsFile& out);
// Missing: no file (or unreadable); TooLarge: over kMaxSettingsBytes, left
// unread. out changes only on Read.
enum class SettingsRead { Read, Missing, TooLarge };
constexpr size_t kMaxSettingsBytes = 1u << 20;
SettingsRead ReadSettingsFile(const std::string& path, SettingsFile& out);

// Expands $NAME and ${NAME} from the environment; unknown names stay as
// written.
std::string ExpandEnvVars(const std::string& s);

// The code that quotes text as a Lua string literal (as %q does).
std::string LuaQuote(const std::string& s);

}  // namespace woxa
