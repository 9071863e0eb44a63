// Is a file text, and which kind: HTML, script, XML, SVG, XSL, XHTML, HTA, or
// a table of TAB-, comma- or semicolon-separated values? Reads the head of
// the file (not through the scan frame) and, for XML without declaration,
// the tail, where the first element's name must close the document.
//
// The head is read whole into one buffer before the walk, with a little
// more than the walked 4096 bytes, so that look-arounds at the end of the
// walk (a tag, the root name, the unit after a surrogate) see the file's
// real bytes, and nothing is ever read outside what was read.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "sapscan_io.h"
#include "sapscan_scan_util.h"
#include "sapscan_tables.h"
#include "sapscan_type_scanners.h"
#include "zorb_log.h"

namespace {

constexpr uint32_t kWalked = 4096;     // bytes judged
constexpr uint32_t kLookAhead = 128;   // beyond them: longest tag (80 bytes in 16-bit modes), root name
constexpr uint32_t kRootName = 64;
constexpr uint32_t kTail = 128;

enum Separator { kTab, kComma, kSemicolon, kSeparators };

struct Check {
  const uint8_t* head = nullptr;
  uint32_t have = 0;  // bytes in head, look-ahead included
  uint32_t mode = 0;  // read mode
  int32_t sniffed = 0;
  int32_t found = 0;
  uint32_t ref[kSeparators] = {};
  uint32_t line[kSeparators] = {};
  int32_t lines = 0;
  bool quote = false;
  bool not_table = false;
  bool text_seen = false;
  bool line_open = false;  // units since the last line end
  uint8_t root[kRootName] = {};
  uint32_t root_len = 0;

  bool Table() const { return !not_table; }

  void EndLine() {
    for (int i = 0; i < kSeparators; ++i) {
      if (lines == 0)
        ref[i] = line[i];
      else if (ref[i] != line[i])
        ref[i] = 0;
    }
    if (ref[kTab] == 0 && ref[kComma] == 0 && ref[kSemicolon] == 0) not_table = true;
    ++lines;
    memset(line, 0, sizeof line);
    quote = false;
    line_open = false;
  }

  void Tag(uint32_t off) {
    const uint8_t* end = head + have;
    int32_t id = match_tags(text_seen, head, head + off, end, int32_t(mode));
    if (id == 0 && sniffed != int32_t(mode)) {
      // The same '<' as the ASCII byte of a unit of the sniffed mode.
      if (sniffed == 1 && off % 2 == 0) id = match_tags(text_seen, head, head + off, end, 1);
      if (sniffed == 2 && off % 2 == 1) id = match_tags(text_seen, head, head + off - 1, end, 2);
    }
    found |= id;
    const uint32_t u = bt::UnitSize(mode);
    const uint32_t name = off + u;
    if (found == 0 && root_len == 0 &&
        sapscan::AsciiLetterOrDigit(sapscan::UnitAt(head + name, end, mode))) {
      root_len = bt::WholeUnits(std::min(kRootName, have - name), mode);
      memcpy(root, head + name, root_len);
    }
    text_seen = true;
  }
};

bool IsControl(uint32_t v) { return (v >= 1 && v <= 8) || (v >= 14 && v <= 31); }
bool IsSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// Walks the head; false when it is not text.
bool Walk(Check& c) {
  const uint32_t u = bt::UnitSize(c.mode);
  const uint32_t walk_end = std::min(c.have, kWalked);
  for (uint32_t off = 0; off + u <= walk_end; off += u) {
    const uint32_t v = bt::RawUnit(c.head + off, c.mode);
    if (IsControl(v)) {
      ZORB_LOG(5, "check_text_file(%d,%d) found: 0x%02x@%ld/%d\n", int(c.mode), int(c.sniffed), v, long(off),
               int(c.have));
      return false;
    }
    if (c.mode != 0 && IsSurrogate(v)) {
      // A pair, or the text is broken; a unit cut by the end of the file is absent.
      const bool pair = off + 2 * u <= c.have && IsSurrogate(bt::RawUnit(c.head + off + u, c.mode));
      if (!pair) {
        ZORB_LOG(5, "check_text_file(%d,%d) found: 0x%02X@%ld/%d\n", int(c.mode), int(c.sniffed), v, long(off),
                 int(c.have));
        return false;
      }
      c.text_seen = true;
      c.line_open = true;
      off += u;
      continue;
    }
    const int ch = v < 0x80 ? int(v) : -1;
    if (!c.text_seen && ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n' && ch != '\f' && ch != '<')
      c.text_seen = true;
    if (ch == '\r' || ch == '\n') {
      if (c.quote || !c.Table()) continue;
      if (ch == '\r' && off + 2 * u <= c.have && bt::RawUnit(c.head + off + u, c.mode) == '\n') off += u;
      c.EndLine();
      continue;
    }
    c.line_open = true;
    if (ch == '"' && c.Table()) c.quote = !c.quote;
    if (!c.quote && c.Table()) {
      if (ch == '\t') ++c.line[kTab];
      if (ch == ',') ++c.line[kComma];
      if (ch == ';') ++c.line[kSemicolon];
    }
    if (ch == '<') c.Tag(off);
  }
  return true;
}

// The last tag of the file closes the saved root name. The tail is read in
// whole units aligned as the head was (from skip).
bool RootTagCloses(const VSIOPlugIn* io, const Check& c, uint64_t size, uint32_t skip) {
  if (size <= skip) return false;
  const uint32_t tail = uint32_t(std::min<uint64_t>(kTail, size - skip));
  int32_t pos = -1;
  const int32_t seek_rc = sapscan::Seek(io, -int32_t(tail), SEEK_END, &pos);
  // Beyond 2 GiB the 32-bit position wraps; only its low bit is used then.
  const bool pos_known = size <= 0x7fffffffu;
  if (seek_rc != 0 || (pos_known && uint64_t(uint32_t(pos)) != size - tail)) {
    ZORB_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), int(seek_rc));
    return false;
  }
  uint8_t buf[kTail];
  uint32_t got = 0;
  bool eof = false;
  const int32_t read_rc = sapscan::ReadFully(io, buf, tail, &got, &eof);
  if (read_rc != 0) {
    ZORB_LOG(3, "ioplugin->cf_Read() failed: %d\n", int(read_rc));
    return false;
  }
  const uint32_t u = bt::UnitSize(c.mode);
  const uint32_t drop = c.mode != 0 && ((uint32_t(pos) - skip) & 1u) ? 1u : 0u;
  if (got <= drop) return false;
  const uint8_t* b = buf + drop;
  uint32_t n = bt::WholeUnits(got - drop, c.mode);
  auto unit = [&](uint32_t at) { return bt::AsciiUnit(b + at, c.mode); };
  while (n >= u && sapscan::Blank(unit(n - u))) n -= u;
  if (n < u || unit(n - u) != '>') return false;
  const uint32_t gt = n - u;
  uint32_t lt = gt;
  do {
    if (lt < u) return false;
    lt -= u;
  } while (unit(lt) != '<');
  if (lt + u >= gt || unit(lt + u) != '/') return false;
  const uint32_t name = lt + 2 * u;
  const uint32_t name_len = gt - name;
  if (name_len == 0) return false;  // "</>" closes nothing
  return memcmp(b + name, c.root, std::min(name_len, c.root_len)) == 0;
}

}  // namespace

extern "C" {

int32_t match_tags(int later, const uint8_t* text, const uint8_t* pos, const uint8_t* end, int32_t arg) {
  const uint32_t mode = uint32_t(arg) <= 2 ? uint32_t(arg) : 0;
  const bt_gstrs* group = later ? &bt_gstrs_html_file_tags[mode] : &bt_gstrs_html_file_leading_tags[mode];
  const uint32_t available = pos < end ? bt::WholeUnits(uint32_t(end - pos), mode) : 0;
  const bt_str* keyword = nullptr;
  const int rc = bt_gstrs_match(group, pos, available, 1, &keyword);
  if (later)
    ZORB_LOG(5, "bt_gstrs_match(bt_gstrs_html_file_tags[%d],1) = %d,%d@%ld/%ld\n", int(mode), rc,
             keyword ? int(keyword->id) : 0, long(pos - text), long(end - text));
  else
    ZORB_LOG(5, "bt_gstrs_match(bt_gstrs_html_file_leading_tags[%d],1) = %d,%d@%ld/%ld\n", int(mode), rc,
             keyword ? int(keyword->id) : 0, long(pos - text), long(end - text));
  if (!keyword) return 0;
  const int next = sapscan::UnitAt(pos + keyword->size, pos + available, mode);
  if (sapscan::AsciiLetterOrDigit(next)) return 0;
  if (keyword->id == SAPSCAN_TEXT_HTML && next == ':') return 0;  // a namespace prefix such as a:b
  return keyword->id;
}

int32_t check_text_file(const VSIOPlugIn* io, uint32_t skip, int32_t read_mode, int32_t sniffed_mode, int32_t* lines) {
  Check c;
  c.mode = uint32_t(read_mode) <= 2 ? uint32_t(read_mode) : 0;
  c.sniffed = sniffed_mode;
  if (lines) *lines = 0;
  ZORB_LOG(5, "check_text_file(%d,%d) doing: ...\n", int(read_mode), int(sniffed_mode));
  uint64_t size = 0;
  const int32_t size_rc = sapscan::FileSize(io, &size);
  if (size_rc != 0) {
    ZORB_LOG(3, "ioplugin->cf_GetSize() failed: %d\n", int(size_rc));
    return 0;
  }
  if (size == 0) return 0;
  int32_t pos = -1;
  const int32_t seek_rc = sapscan::Seek(io, int32_t(std::min<uint32_t>(skip, 0x7fffffff)), SEEK_SET, &pos);
  if (seek_rc != 0 || uint32_t(pos) != skip) {
    ZORB_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", int(pos), int(seek_rc));
    return 0;
  }
  std::unique_ptr<uint8_t[]> head(new uint8_t[kWalked + kLookAhead]);
  uint32_t have = 0;
  bool eof = false;
  if (skip <= kWalked - 1) {
    const int32_t read_rc = sapscan::ReadFully(io, head.get(), kWalked + kLookAhead, &have, &eof);
    if (read_rc != 0) {
      ZORB_LOG(3, "ioplugin->cf_Read() failed: %d\n", int(read_rc));
      return 0;
    }
  }
  c.head = head.get();
  c.have = have;
  if (!Walk(c)) return 0;

  // Everything was judged: the file ended within the walk, or its size says so.
  const bool whole = (eof && have <= kWalked) || uint64_t(skip) + std::min(have, kWalked) >= size;
  if (whole && c.line_open && !c.quote && c.Table()) c.EndLine();
  if (c.found == 0 && c.root_len > 0 && RootTagCloses(io, c, size, skip)) c.found |= SAPSCAN_TEXT_XML;
  if (c.found == 0 && c.Table() && c.lines >= 1 && (c.ref[kTab] || c.ref[kComma] || c.ref[kSemicolon]))
    c.found |= SAPSCAN_TEXT_TABLE;
  if (lines) *lines = c.lines;
  ZORB_LOG(5, "check_text_file(%d,%d) done: %d\n", int(read_mode), int(sniffed_mode), int(c.found));
  return c.found | SAPSCAN_TEXT;
}

}  // extern "C"
