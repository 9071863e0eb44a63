/*
 * Reads and writes a repository's catalog.ini. ParseCatalog turns INI text into products and their
 * components, FormatCatalog turns a Catalog back into text, and LoadCatalog and SaveCatalog join
 * these to the file, saving through a whole-file replacement. Products come from the [All_Product]
 * section; every entry in any other section must be a component, and components are attached only
 * after all products are read. Each entity is ten comma-separated numbers, each checked against
 * its field's range. Matches and SameIdentity compare entities without looking at version numbers.
 */
#include "catalog.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "zorb_file_replace.h"

namespace zumrelay {
namespace {

// Strips spaces, tabs and carriage returns, so CRLF lines parse like LF lines; an all-blank string
// gives an empty one.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// getline drops a final empty field, so it is added back by hand: "a,b," gives three fields and
// "a,b" two; an empty string gives none.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(Trim(part));
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Base 0 lets "0x1f" read as hex and "010" as octal 8; trailing characters, overflow (errno) and
// values outside lo..hi all fail.
bool Number(const std::string& s, long long lo, long long hi, long long& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// class,type,language,platform,region,oem,major,minor,build,revision
bool ParseEntity(const std::vector<std::string>& f, size_t at, ZUMRELAY_EntityItem& e) {
  // Extra fields after the ten are allowed here; callers check the total count themselves.
  if (f.size() < at + 10) return false;
  long long v[10];
  for (int i = 0; i < 10; ++i) {
    // Fields 0-1 (class, type) take 0..UINT32_MAX, fields 2-5 are signed so -1 (any) passes, and
    // the four version fields take 0..INT64_MAX.
    long long lo = i < 2 ? 0 : (i < 6 ? INT32_MIN : 0);
    long long hi = i < 2 ? UINT32_MAX : (i < 6 ? INT32_MAX : INT64_MAX);
    if (!Number(f[at + i], lo, hi, v[i])) return false;
  }
  e = ZUMRELAY_EntityItem{uint32_t(v[0]), uint32_t(v[1]), int32_t(v[2]), int32_t(v[3]),
                          int32_t(v[4]), int32_t(v[5]), uint64_t(v[6]), uint64_t(v[7]),
                          uint64_t(v[8]), uint64_t(v[9])};
  return true;
}

std::string FormatEntity(const ZUMRELAY_EntityItem& e) {
  char buf[256];
  // Type is written as 0x-prefixed hex, which Number's base 0 reads back, so ParseEntity accepts
  // what this writes.
  std::snprintf(buf, sizeof buf, "%u,0x%x,%d,%d,%d,%d,%llu,%llu,%llu,%llu", e.klass, e.type,
                e.language, e.platform, e.region, e.oem, (unsigned long long)e.major,
                (unsigned long long)e.minor, (unsigned long long)e.build,
                (unsigned long long)e.revision);
  return buf;
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
  // A std::string can hold an embedded NUL, which would cut the name short once passed to the file
  // system.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool ParseCatalog(const std::string& text, Catalog& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // Checked before any parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxCatalogBytes) return fail("catalogue too large");
  Catalog cat;
  // Product key to its index in cat.products; used to refuse duplicate keys and to find each
  // component's product.
  std::map<std::string, size_t> byKey;
  std::vector<std::pair<std::string, std::string>> pending;  // components, after all products
  std::string section;
  size_t entries = 0;
  std::istringstream in(text);
  // A line counts as a section header only when the whole trimmed line is bracketed; non-comment
  // lines without '=' are skipped silently.
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Counted before parsing, so the limit covers products and components together.
    if (++entries > kMaxCatalogEntries) return fail("too many entries");
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (section == "All_Product") {
      Product p;
      p.key = key;
      if (byKey.count(key) || !ParseEntity(Split(value, ','), 0, p.entity))
        return fail("bad product " + key);
      byKey[key] = cat.products.size();
      cat.products.push_back(std::move(p));
    } else {
      pending.emplace_back(key, value);
    }
  }
  // Resolving components after the loop lets a component line come before [All_Product], as
  // FormatCatalog writes it. The component's own key appears only in error text.
  for (auto& [key, value] : pending) {
    auto f = Split(value, ',');
    Component c;
    // Product key, ten entity fields, package name: for example
    // "P1,1,0x10,-1,0,0,0,12,345,6,0,pkg.zip" splits into exactly 12 fields.
    if (f.size() != 12 || !ParseEntity(f, 1, c.entity) || !IsPlainFileName(f[11]))
      return fail("bad component " + key);
    auto it = byKey.find(f[0]);
    if (it == byKey.end()) return fail("component " + key + " names no product");
    c.package = f[11];
    cat.products[it->second].components.push_back(std::move(c));
  }
  // out is assigned only on success, so a failed parse leaves the caller's catalogue untouched.
  out = std::move(cat);
  return true;
}

// Component keys are not kept: they are renumbered Component.1, Component.2, … across all products
// in catalogue order. Class 2 goes to [ENGINE], every other class to [PATTERN].
std::string FormatCatalog(const Catalog& catalog) {
  std::string products = "[All_Product]\n", patterns = "[PATTERN]\n", engines = "[ENGINE]\n";
  size_t n = 0;
  for (const auto& p : catalog.products) {
    products += p.key + "=" + FormatEntity(p.entity) + "\n";
    for (const auto& c : p.components) {
      std::string line = "Component." + std::to_string(++n) + "=" + p.key + "," +
                         FormatEntity(c.entity) + "," + c.package + "\n";
      (c.entity.klass == 2 ? engines : patterns) += line;
    }
  }
  return patterns + "\n" + engines + "\n" + products;
}

bool LoadCatalog(const std::string& dir, Catalog& out) {
  std::ifstream in(dir + "/" + kCatalogFile, std::ios::binary);
  if (!in) return false;
  std::string text;
  char buf[4096];
  // read fails on the final partial chunk but gcount still holds its bytes, so they are appended;
  // the next pass reads zero bytes and the loop ends.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, size_t(in.gcount()));
    // Stops as soon as the limit is passed, without reading the rest of the file.
    if (text.size() > kMaxCatalogBytes) return false;
  }
  return ParseCatalog(text, out);
}

bool WriteThroughTemp(const std::string& path, const std::string& text) {
  // Mode 0644 with the process umask applied.
  return zorb_replace_file(path, text.data(), text.size(), 0644, ZorbReplaceMode::kLessUmask) ==
         ZorbReplaceOutcome::kDone;
}

bool SaveCatalog(const std::string& dir, const Catalog& catalog) {
  return WriteThroughTemp(dir + "/" + kCatalogFile, FormatCatalog(catalog));
}

bool Matches(const ZUMRELAY_EntityItem& r, const ZUMRELAY_EntityItem& e) {
  // Only the request's fields act as -1 wildcards; class and type must be equal, and versions are
  // ignored.
  auto field = [](int32_t want, int32_t have) { return want == -1 || want == have; };
  return r.klass == e.klass && r.type == e.type && field(r.language, e.language) &&
         field(r.platform, e.platform) && field(r.region, e.region) && field(r.oem, e.oem);
}

bool SameIdentity(const ZUMRELAY_EntityItem& a, const ZUMRELAY_EntityItem& b) {
  // Exact comparison, where -1 matches only -1; versions are ignored, so two versions of one
  // component share an identity.
  return a.klass == b.klass && a.type == b.type && a.language == b.language &&
         a.platform == b.platform && a.region == b.region && a.oem == b.oem;
}

}  // namespace zumrelay
