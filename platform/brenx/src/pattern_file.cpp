/*
 * Reads the text pattern format: a magic first line, then family, version, type and sig lines, and
 * last a checksum line holding the hex SHA-256 of every byte before it. ParsePatternFile checks
 * all of it strictly and fills a PatternFile, while ParsePatternHeader only peeks at the first
 * eight lines for family and version. HexToRegex turns a signature's hex bytes into a regular
 * expression for the matcher and into pieces, one per byte or gap, that LeftmostMatchStart walks
 * backwards.
 */
#include "pattern_file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "brenx.h"
#include "digest.h"

namespace brenx {
namespace {

constexpr std::string_view kMagic = "BRENX-PATTERN 1";

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only after IsHex; OR-ing 0x20 lowers A-F, so letters of either case map to 10-15.
int HexVal(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The whole string must be a number: from_chars takes no leading space or plus, no minus for
// unsigned types, and trailing text fails.
template <typename T>
bool ParseNum(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits off the next space-separated word.
std::string_view NextWord(std::string_view* rest) {
  // Only spaces separate words. Example: rest "  ab cd" gives "ab" and leaves " cd"; with nothing
  // but spaces left, both come back empty.
  size_t b = rest->find_first_not_of(' ');
  if (b == std::string_view::npos) {
    *rest = {};
    return {};
  }
  size_t e = rest->find(' ', b);
  std::string_view w = rest->substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  *rest = e == std::string_view::npos ? std::string_view{} : rest->substr(e);
  return w;
}

// Printable ASCII without space, so a name is always a single word.
bool ValidName(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

int Fail(std::string* error, const std::string& why, size_t line_no, int rc = VS_RC_BAD_FORMAT) {
  if (error) *error = "line " + std::to_string(line_no) + ": " + why;
  return rc;
}

}  // namespace

bool HexToRegex(std::string_view hex, std::string* regex, std::vector<PatternPiece>* pieces) {
  std::string re;
  std::vector<PatternPiece> steps;
  size_t bytes = 0, concrete = 0;
  size_t i = 0;
  while (i < hex.size()) {
    char c = hex[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    // A lone ? or a single hex digit falls to the last branch and fails the whole pattern.
    if (c == '?' && i + 1 < hex.size() && hex[i + 1] == '?') {
      re += '.';
      steps.push_back({1, 1, -1});
      ++bytes;
      i += 2;
    } else if (c == '{') {
      size_t close = hex.find('}', i);
      if (close == std::string_view::npos) return false;
      std::string_view body = hex.substr(i + 1, close - i - 1);
      size_t dash = body.find('-');
      unsigned lo = 0, hi = 0;
      if (dash == std::string_view::npos || !ParseNum(body.substr(0, dash), &lo) ||
          !ParseNum(body.substr(dash + 1), &hi) || lo > hi || hi > 255)
        return false;
      // "{0-0}" spans nothing; Hyperscan refuses the empty repeat ".{0,0}".
      if (hi > 0) {
        char buf[32];
        snprintf(buf, sizeof buf, ".{%u,%u}", lo, hi);
        re += buf;
        steps.push_back({static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), -1});
      }
      bytes += hi;
      i = close + 1;
    } else if (IsHex(c) && i + 1 < hex.size() && IsHex(hex[i + 1])) {
      int value = HexVal(c) * 16 + HexVal(hex[i + 1]);
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", value);
      re += buf;
      steps.push_back({1, 1, static_cast<int16_t>(value)});
      ++bytes;
      ++concrete;
      i += 2;
    } else {
      return false;
    }
    if (bytes > kMaxSignatureBytes) return false;
  }
  // A pattern of wildcards only would match everything.
  if (concrete == 0) return false;
  *regex = std::move(re);
  if (pieces) *pieces = std::move(steps);
  return true;
}

// Appended to a body, this is the line ParsePatternFile expects last, since it hashes exactly the
// bytes before the checksum line.
std::string PatternChecksumLine(std::string_view body) { return "checksum " + Sha256Hex(body) + "\n"; }

// Lenient: unknown or malformed lines among the first eight are skipped, and reading stops once
// both fields are seen, so later duplicates go unnoticed.
int ParsePatternHeader(std::string_view text, std::string* family, uint32_t* version) {
  PatternFile f;
  size_t pos = 0, line_no = 0;
  bool have_family = false, have_version = false;
  while (pos < text.size() && line_no < 8 && !(have_family && have_version)) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    if (line_no == 1) {
      if (line != kMagic) return VS_RC_BAD_FORMAT;
      continue;
    }
    std::string_view rest = line;
    std::string_view key = NextWord(&rest);
    std::string_view val = NextWord(&rest);
    if (key == "family" && ValidName(val, 32)) {
      *family = std::string(val);
      have_family = true;
    } else if (key == "version" && ParseNum(val, version)) {
      have_version = true;
    }
  }
  return have_family && have_version ? 0 : VS_RC_BAD_FORMAT;
}

int ParsePatternFile(std::string_view text, PatternFile* out, std::string* error) {
  if (text.size() > kMaxPatternFileBytes) return Fail(error, "file too large", 0);
  PatternFile f;
  // One allocation for the signatures rather than a copy at every doubling.
  size_t sig_lines = 0;
  // Counts sig lines by their preceding newline (the first line is the magic, so none is missed);
  // the cap keeps a huge count from forcing a big allocation.
  for (size_t at = text.find("\nsig "); at != std::string_view::npos; at = text.find("\nsig ", at + 1)) ++sig_lines;
  f.signatures.reserve(std::min(sig_lines, kMaxSignatures));
  bool have_family = false, have_version = false, have_checksum = false;
  size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Every line, the checksum line included, must end in a newline.
    if (nl == std::string_view::npos) return Fail(error, "last line not terminated", line_no + 1);
    size_t line_start = pos;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // Checked at the start of the next line, so even a blank line or comment after the checksum is
    // refused.
    if (have_checksum) return Fail(error, "text after the checksum", line_no);
    if (line.size() > kMaxPatternLine) return Fail(error, "line too long", line_no);
    if (line_no == 1) {
      if (line != kMagic) return Fail(error, "not a pattern file", line_no);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest = line;
    std::string_view key = NextWord(&rest);
    if (key == "family") {
      std::string_view v = NextWord(&rest);
      if (have_family || !ValidName(v, 32) || !NextWord(&rest).empty()) return Fail(error, "bad family", line_no);
      f.family = std::string(v);
      have_family = true;
    } else if (key == "version") {
      if (have_version || !ParseNum(NextWord(&rest), &f.version) || !NextWord(&rest).empty())
        return Fail(error, "bad version", line_no);
      have_version = true;
    } else if (key == "type") {
      TypeRecord t;
      if (!ParseNum(NextWord(&rest), &t.action1) || !ParseNum(NextWord(&rest), &t.action2))
        return Fail(error, "bad type actions", line_no);
      // The type name is the rest of the line after leading spaces and may itself contain spaces,
      // up to 17 bytes.
      size_t b = rest.find_first_not_of(' ');
      std::string_view name = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
      if (name.empty() || name.size() > 17 || name.find('\0') != std::string_view::npos)
        return Fail(error, "bad type name", line_no);
      if (f.types.size() >= kMaxTypes) return Fail(error, "too many types", line_no);
      t.name = std::string(name);
      f.types.push_back(std::move(t));
    } else if (key == "sig") {
      Signature s;
      std::string_view name = NextWord(&rest);
      unsigned type_index = 0;
      if (!ValidName(name, 63)) return Fail(error, "bad signature name", line_no);
      // A sig refers to types by their order of appearance, so its type line must come earlier.
      if (!ParseNum(NextWord(&rest), &type_index) || type_index >= f.types.size())
        return Fail(error, "bad signature type", line_no);
      if (!ParseNum(NextWord(&rest), &s.level) || s.level < -1 || s.level > 9)
        return Fail(error, "bad signature level", line_no);
      std::string_view flags = NextWord(&rest);
      bool own_actions = false;
      uint16_t act1 = 0, act2 = 0;
      // Flags are "-" for none or a comma-separated list; an empty item, as from a leading comma
      // or two commas in a row, is an unknown flag, while a trailing comma just ends the list.
      if (flags != "-") {
        while (!flags.empty()) {
          size_t comma = flags.find(',');
          std::string_view flag = flags.substr(0, comma);
          if (flag == "clean") {
            s.cleanable = true;
          } else if (flag == "cloud") {
            s.cloud = true;
          } else if (flag.substr(0, 4) == "act:") {
            // act:A1:A2 — this signature's own actions instead of its type's.
            std::string_view pair = flag.substr(4);
            size_t colon = pair.find(':');
            // act may appear once, and both numbers must parse as 16-bit unsigned values.
            if (own_actions || colon == std::string_view::npos || !ParseNum(pair.substr(0, colon), &act1) ||
                !ParseNum(pair.substr(colon + 1), &act2))
              return Fail(error, "bad signature actions", line_no);
            own_actions = true;
          } else {
            return Fail(error, "bad signature flag", line_no);
          }
          flags = comma == std::string_view::npos ? std::string_view{} : flags.substr(comma + 1);
        }
      }
      size_t b = rest.find_first_not_of(' ');
      if (b == std::string_view::npos || !HexToRegex(rest.substr(b), &s.regex, &s.pieces))
        return Fail(error, "bad signature bytes", line_no);
      // Example: for "4D {2-4} 90", min_len is 1+2+1 = 4 and max_len is 1+4+1 = 6.
      for (const auto& p : s.pieces) {
        s.min_len += p.lo;
        s.max_len += p.hi;
      }
      if (f.signatures.size() >= kMaxSignatures) return Fail(error, "too many signatures", line_no);
      s.name = std::string(name);
      // The type is copied, so act overrides change this signature only.
      s.type = f.types[type_index];
      if (own_actions) {
        s.type.action1 = act1;
        s.type.action2 = act2;
      }
      f.signatures.push_back(std::move(s));
    } else if (key == "checksum") {
      std::string_view sum = NextWord(&rest);
      if (sum.size() != 64 || !NextWord(&rest).empty()) return Fail(error, "bad checksum line", line_no);
      // Hashes everything before this line, comments and blank lines included.
      std::string want = Sha256Hex(text.substr(0, line_start));
      for (size_t i = 0; i < 64; ++i)
        if ((sum[i] | 0x20) != want[i]) return Fail(error, "checksum mismatch", line_no, VS_RC_CHECKSUM);
      have_checksum = true;
    } else {
      return Fail(error, "unknown line", line_no);
    }
  }
  if (!have_family || !have_version) return Fail(error, "family or version missing", line_no);
  if (!have_checksum) return Fail(error, "checksum missing", line_no, VS_RC_CHECKSUM);
  // The checksum proves the file whole, not that it holds patterns: taken as
  // the newest set, a detection file without one would answer every object
  // clean. The exception family may hold none (no exceptions).
  if (f.signatures.empty() && f.family != kExceptionFamily) return Fail(error, "no signature", line_no);
  *out = std::move(f);
  return 0;
}

}  // namespace brenx
