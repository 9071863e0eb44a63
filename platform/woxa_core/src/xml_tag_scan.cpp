#include "xml_tag_scan.h"

#include <cstdint>
#include <cstring>

namespace WoxaCore {
namespace {

// The document's code unit width and byte order, from its first four bytes
// as the XML recommendation's encoding detection reads them.
struct Units {
  size_t width = 1;
  bool bigEndian = false;
  size_t start = 0;  // bytes of a byte order mark
  bool readable = true;
};

Units DetectUnits(const unsigned char* p, size_t n) {
  Units u;
  auto is = [&](const char* head, size_t len) { return n >= len && std::memcmp(p, head, len) == 0; };
  if (is("\x00\x00\xfe\xff", 4)) return {4, true, 4, true};
  if (is("\xff\xfe\x00\x00", 4)) return {4, false, 4, true};
  if (is("\x00\x00\x00\x3c", 4)) return {4, true, 0, true};
  if (is("\x3c\x00\x00\x00", 4)) return {4, false, 0, true};
  if (is("\xfe\xff", 2)) return {2, true, 2, true};
  if (is("\xff\xfe", 2)) return {2, false, 2, true};
  if (is("\x00\x3c\x00\x3f", 4)) return {2, true, 0, true};
  if (is("\x3c\x00\x3f\x00", 4)) return {2, false, 0, true};
  if (is("\x4c\x6f\xa7\x94", 4)) u.readable = false;  // EBCDIC
  return u;
}

class UnitReader {
 public:
  UnitReader(const unsigned char* p, size_t n, const Units& u) : p_(p), n_(n), u_(u), at_(u.start) {}

  bool Done() const { return at_ + u_.width > n_; }
  // The unit at the read position, as ASCII where it is ASCII, else 0x80.
  unsigned Peek(size_t ahead = 0) const {
    const size_t at = at_ + ahead * u_.width;
    if (at + u_.width > n_) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < u_.width; ++i) {
      const unsigned b = p_[at + (u_.bigEndian ? i : u_.width - 1 - i)];
      v = (v << 8) | b;
    }
    return v < 0x80 ? v : 0x80;
  }
  void Skip(size_t units = 1) {
    for (size_t i = 0; i < units && !Done(); ++i) {
      if (Peek() == '\n') ++line_;
      at_ += u_.width;
    }
  }
  int Line() const { return line_; }
  bool LooksAt(const char* text) const {
    for (size_t i = 0; text[i]; ++i)
      if (Peek(i) != static_cast<unsigned char>(text[i])) return false;
    return true;
  }
  // Moves past the next occurrence of end, or to the end of the document.
  void SkipPast(const char* end) {
    while (!Done() && !LooksAt(end)) Skip();
    if (!Done()) Skip(std::strlen(end));
  }

 private:
  const unsigned char* p_;
  size_t n_;
  Units u_;
  size_t at_;
  int line_ = 1;
};

// Counts one start tag's attributes (one '=' each outside quoted values),
// from just after its '<' to its '>'.
size_t CountTag(UnitReader& r, size_t limit) {
  size_t count = 0;
  while (!r.Done()) {
    const unsigned c = r.Peek();
    r.Skip();
    if (c == '>') break;
    if (c == '"' || c == '\'') {
      while (!r.Done() && r.Peek() != c) r.Skip();
      r.Skip();
    } else if (c == '=' && ++count > limit) {
      break;
    }
  }
  return count;
}

}  // namespace

size_t MostAttributesInATag(const char* data, size_t length, size_t limit, int* line) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const Units units = DetectUnits(p, length);
  if (!units.readable) return SIZE_MAX;
  UnitReader r(p, length, units);
  size_t most = 0;
  while (!r.Done()) {
    if (r.Peek() != '<') {
      r.Skip();
      continue;
    }
    const int tagLine = r.Line();
    r.Skip();
    if (r.LooksAt("!--")) {
      r.SkipPast("-->");
    } else if (r.LooksAt("![CDATA[")) {
      r.SkipPast("]]>");
    } else if (r.LooksAt("?")) {
      r.SkipPast("?>");
    } else if (r.LooksAt("!") || r.LooksAt("/")) {
      r.SkipPast(">");
    } else {
      const size_t count = CountTag(r, limit);
      if (count > most) {
        most = count;
        *line = tagLine;
      }
      if (most > limit) break;
    }
  }
  return most;
}

}  // namespace WoxaCore
