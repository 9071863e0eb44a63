/*
 * Implements the settings helpers that need no process state. SplitNonEmpty and Trim feed plug-in
 * path expansion and the settings parser. Name mapping, package-name extraction, domain-variable
 * splitting, environment expansion and Lua quoting stand alone. ReadSettingsFile reads the whole
 * file in 4 KiB blocks and hands the text to ParseSettings. ParseSettings builds a fresh
 * SettingsFile and moves it into the caller's object only when it finishes. No function keeps
 * state between calls.
 */
#include "agent_settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace woxa {
namespace {

// Splits at every sep and drops empty pieces, so "a,,b," yields {"a","b"} and an empty string
// yields an empty vector.
std::vector<std::string> SplitNonEmpty(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep))
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  // find_last_not_of cannot return npos here because a non-blank character was already found. For
  // "  ab \r", b is 2 and the last index is 3, giving length 2 and "ab".
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// rfind starting at position 0 only tests a match at index 0, so this is a prefix test that does
// not scan the rest of s.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }


}  // namespace

std::string ExpandPluginPaths(const std::string& path, const std::string& plugins) {
  if (plugins.empty()) return path;
  const auto names = SplitNonEmpty(plugins, ',');
  std::string out;
  // The output is ordered element by element. For path "a/@;b" and plugins "x,y" the result is
  // "a/x;a/y;b;b", because an element without "@" is still repeated once per name. A plug-in list
  // made only of commas gives no names and so an empty result.
  for (const auto& element : SplitNonEmpty(path, ';')) {
    for (const auto& name : names) {
      std::string copy;
      for (char c : element) {
        if (c == '@') copy += name;
        else copy += c;
      }
      if (!out.empty()) out += ';';
      out += copy;
    }
  }
  return out;
}

AgentNames MapNames(const std::string& executableBase, const std::string& requested) {
  AgentNames n;
  n.name = requested.empty() ? executableBase : requested;
  n.display = n.name;
  // The rimo rules depend on the executable name, not the requested one. Under a "rimo..."
  // executable, a requested "rimo_x" becomes name "wox_x" with display "rimo_x". A requested
  // "wox_x" keeps its name but displays as "rimo_x".
  const bool rimo = StartsWith(executableBase, "rimo");
  if (rimo) {
    if (StartsWith(n.name, "rimo")) n.name = "wox" + n.name.substr(4);
    else if (StartsWith(n.name, "wox")) n.display = "rimo" + n.name.substr(3);
  }
  n.effective = rimo ? "rimo_agent" : "wox_agent";
  n.effectiveShort = rimo ? "rimoa" : "woxa";
  // This compares the mapped name, so a rimo executable asked for "rimo_agent" also enters default
  // name mode, because its name became "wox_agent".
  n.defaultNameMode = n.name == "wox_agent";
  return n;
}

std::string PluginNameOf(const std::string& base) {
  size_t first = base.find('-');
  if (first == std::string::npos) return base;
  size_t second = base.find('-', first + 1);
  // Takes the text between the first and second dash, or everything after the first dash when
  // there is no second one. "a--b" gives an empty name.
  return base.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::optional<std::pair<std::string, std::string>> SplitDomainVar(const std::string& assignment) {
  size_t eq = assignment.find('=');
  // eq == 0 refuses "=v", which has no name. An empty value, as in "n=", is accepted.
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  return std::make_pair(assignment.substr(0, eq), assignment.substr(eq + 1));
}

std::string StripQuotes(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\'' && c != '"') out += c;
  return out;
}

std::string OvkPath(const std::string& binDir) {
  std::string bin = binDir;
  while (bin.size() > 1 && bin.back() == '/') bin.pop_back();
  size_t slash = bin.rfind('/');
  // "/x" has one component: there is no parent to look at.
  if (slash == std::string::npos || slash == 0) return bin;
  const std::string parent = bin.substr(0, slash);
  return parent.find("Quorlent") != std::string::npos ? parent : bin;
}

bool ParseSettings(const std::string& text, SettingsFile& out) {
  // The limit is checked on the whole text before parsing. This is the only way the function
  // returns false, and out is left unchanged in that case.
  if (text.size() > kMaxSettingsBytes) return false;
  SettingsFile s;
  std::string group;
  bool inGroup = false;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first && StartsWith(line, "\xEF\xBB\xBF")) line = line.substr(3);  // UTF-8 mark
    first = false;
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // Once any group header is seen, every later key goes into groups. Nothing after that point
    // becomes a root entry.
    if (line.front() == '[' && line.back() == ']') {
      group = Trim(line.substr(1, line.size() - 2));
      inGroup = true;
      continue;
    }
    // A line without "=" is skipped, and only the first "=" splits, so "a=b=c" gives key "a" and
    // value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // One pair of surrounding double quotes is removed, and only when both ends carry one. A value
    // that is just a single '"' is kept as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    // A repeated key overwrites the earlier one, so the last value in the file wins.
    if (inGroup) s.groups[group][key] = value;
    else s.root[key] = value;
  }
  out = std::move(s);
  return true;
}

SettingsRead ReadSettingsFile(const std::string& path, SettingsFile& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return SettingsRead::Missing;
  std::string text;
  char buf[4096];
  // The loop also runs for the final partial block, when read reports failure but gcount is still
  // nonzero.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, size_t(in.gcount()));
    // The size is checked after each block, so at most one block beyond the limit is held before
    // giving up. out is not touched on this path.
    if (text.size() > kMaxSettingsBytes) return SettingsRead::TooLarge;
  }
  return ParseSettings(text, out) ? SettingsRead::Read : SettingsRead::TooLarge;
}

std::string ExpandEnvVars(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    size_t start = i + 1, end;
    // A braced name may hold any characters up to the first '}'. An unclosed "${" copies the rest
    // of the input literally and ends the expansion.
    bool braced = start < s.size() && s[start] == '{';
    if (braced) {
      end = s.find('}', start + 1);
      if (end == std::string::npos) {
        out += s.substr(i);
        break;
      }
      const std::string name = s.substr(start + 1, end - start - 1);
      const char* v = std::getenv(name.c_str());
      // An unset variable keeps its full "${NAME}" spelling in the output.
      out += v ? std::string(v) : s.substr(i, end + 1 - i);
      i = end + 1;
      continue;
    }
    end = start;
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
    // A '$' not followed by a letter, digit or underscore, such as a trailing "$", is copied
    // unchanged. With HOME=/h, "$HOME/x" gives "/h/x", while an unset "$NOPE/x" stays "$NOPE/x".
    if (end == start) {
      out += s[i++];
      continue;
    }
    const std::string name = s.substr(start, end - start);
    const char* v = std::getenv(name.c_str());
    out += v ? std::string(v) : s.substr(i, end - i);
    i = end;
  }
  return out;
}

std::string LuaQuote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 32 || c == 127) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03d", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace woxa
