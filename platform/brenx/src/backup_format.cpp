/*
 * Builds and reads the text header that comes before a backup's content. FormatBackupHeader writes
 * the magic line, one "key value" line for each VSBackupInfo field, and then a blank line.
 * ParseBackupHeader can be called on a growing prefix: it returns 0 until the blank line arrives,
 * and after that accepts each of the six keys exactly once.
 */
#include "backup_format.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "digest.h"

namespace brenx {
namespace {

constexpr std::string_view kMagic = "BRENX-BACKUP 1\n";

std::string Escape(const char* s) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    // Spaces, control bytes, bytes of 0x7f and above, and '%' become %XX. For example "a b"
    // becomes "a%20b", so a value holds no space or newline to break its line.
    if (*p <= 0x20 || *p >= 0x7f || *p == '%') {
      char b[4];
      snprintf(b, sizeof b, "%%%02X", *p);
      out += b;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // OR with 0x20 lowers 'A'..'F' to 'a'..'f'; any other non-digit gives -1.
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool Unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // A '%' needs two characters after it, at i+1 and i+2, both below in.size().
    if (i + 2 >= in.size()) return false;
    int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
    // %00 is refused because a NUL would cut the path short once it is copied into original_path.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

template <typename T>
bool Num(std::string_view s, T* out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  // The whole value must parse, so "12x", an empty value or one out of T's range fails.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string FormatBackupHeader(const VSBackupInfo& info) {
  char buf[256];
  std::string h(kMagic);
  h += "path " + Escape(info.original_path) + "\n";
  snprintf(buf, sizeof buf, "size %llu\nmode %o\nuid %u\ngid %u\nsha256 ", (unsigned long long)info.size,
           info.mode, info.uid, info.gid);
  h += buf;
  h += ToHex(info.sha256, 32) + "\n\n";
  return h;
}

int ParseBackupHeader(std::string_view text, VSBackupInfo* info, size_t* header_len) {
  size_t cmp = std::min(text.size(), kMagic.size());
  // Only the bytes received so far are compared to the magic, so "BRENX" alone may still become a
  // valid header.
  if (text.compare(0, cmp, kMagic.substr(0, cmp)) != 0) return VS_RC_BAD_FORMAT;
  size_t end = text.find("\n\n");
  if (end == std::string_view::npos) return text.size() >= kMaxBackupHeader ? VS_RC_BAD_FORMAT : 0;
  if (end + 2 > kMaxBackupHeader) return VS_RC_BAD_FORMAT;
  VSBackupInfo r{};
  unsigned seen = 0;
  std::string_view body = text.substr(kMagic.size(), end + 1 - kMagic.size());
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return VS_RC_BAD_FORMAT;
    std::string_view key = line.substr(0, sp), val = line.substr(sp + 1);
    unsigned bit;
    bool ok;
    if (key == "path") {
      std::string p;
      ok = Unescape(val, &p) && !p.empty() && p.size() < sizeof r.original_path;
      if (ok) memcpy(r.original_path, p.c_str(), p.size() + 1);
      bit = 1;
    } else if (key == "size") {
      ok = Num(val, &r.size);
      bit = 2;
    } else if (key == "mode") {
      ok = Num(val, &r.mode, 8) && r.mode <= 07777;
      bit = 4;
    } else if (key == "uid") {
      ok = Num(val, &r.uid);
      bit = 8;
    } else if (key == "gid") {
      ok = Num(val, &r.gid);
      bit = 16;
    } else if (key == "sha256") {
      ok = val.size() == 64;
      for (size_t i = 0; ok && i < 32; ++i) {
        int hi = HexDigit(val[2 * i]), lo = HexDigit(val[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        r.sha256[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      bit = 32;
    } else {
      return VS_RC_BAD_FORMAT;
    }
    // A repeated key is refused. Each field owns one bit, so 63 means all six were seen.
    if (!ok || (seen & bit)) return VS_RC_BAD_FORMAT;
    seen |= bit;
  }
  if (seen != 63) return VS_RC_BAD_FORMAT;
  *info = r;
  *header_len = end + 2;
  // header_len runs through the blank line, so the content starts at end+2.
  return 1;
}

}  // namespace brenx
