/*
 * Works out a content's data type from its first bytes, trying the checks in a fixed order: zip
 * containers, then a tar checksum, then the magic table, then the bitmap test, and text last. Each
 * test only reads the head it is given, so an earlier test decides any head that would match two
 * of them.
 */
#include "data_type.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "archive.h"

namespace brenx {
namespace {

// One fixed byte sequence expected at offset, and the type and subtype it yields.
struct Magic {
  size_t offset;
  std::string_view bytes;
  int16_t type, subtype;
};

// First match wins; longer, more specific magics first.
const Magic kMagics[] = {
    {257, "ustar", 20, 0},
    {0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 1, 0},
    {0, "%PDF-", 6015, 0},
    {0, "GIF87a", 6005, 0},
    {0, "GIF89a", 6005, 0},
    {0, "\xFF\xD8\xFF", 4002, 0},
    {0, "\x89PNG\r\n\x1a\n", 34, 0},
    {0, "{\\rtf", 6008, 0},
    {0, "Rar!\x1a\x07", 25, 0},
    {0, "\x1f\x8b", 2003, 0},
    {0, "BZh", 121, 0},
    {0, "\xCA\xFE\xBA\xBE", 4005, 0},
    {0, "\x7f" "ELF", 200, 0},
    {0, "MZ", 7, 0},
};

// "BM" alone starts too many texts: the bitmap's info-header size must be
// one of the known ones as well.
bool IsBitmap(std::string_view head) {
  // The info-header size is the little-endian 32-bit value at bytes 14..17, so a head shorter than
  // 18 bytes cannot be checked.
  if (head.size() < 18 || head.compare(0, 2, "BM") != 0) return false;
  uint32_t dib = static_cast<uint8_t>(head[14]) | static_cast<uint8_t>(head[15]) << 8 |
                 static_cast<uint8_t>(head[16]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(head[17])) << 24;
  return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

// The size check comes first because string_view::compare throws when off is past the end.
bool StartsAt(std::string_view head, size_t off, std::string_view magic) {
  return head.size() >= off + magic.size() && head.compare(off, magic.size(), magic) == 0;
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  // The bytes go to tolower as unsigned char, since a negative char is undefined for it.
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
  return it != hay.end();
}

}  // namespace

bool LooksLikeText(std::string_view bytes) {
  if (bytes.empty()) return false;
  size_t odd = 0;
  // A single NUL makes the bytes not text, whatever their length.
  for (unsigned char c : bytes) {
    if (c == 0) return false;
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) ++odd;
  }
  // For a full 4096-byte head, up to 40 such bytes are still text.
  return odd * 100 <= bytes.size();  // a few control bytes still read as text
}

VSDataType DetectDataType(std::string_view head) {
  if (head.size() > kTypeHeadBytes) head = head.substr(0, kTypeHeadBytes);
  // Entry names are tried in order, so an archive holding both META-INF/ and word/ yields 4049.
  if (StartsAt(head, 0, "PK\x03\x04") || StartsAt(head, 0, "PK\x05\x06")) {
    if (head.find("META-INF/") != std::string_view::npos) return {4049, 0};
    if (head.find("word/") != std::string_view::npos) return {4045, 1};
    if (head.find("xl/") != std::string_view::npos) return {4045, 2};
    if (head.find("ppt/") != std::string_view::npos) return {4045, 3};
    return {4003, 0};
  }
  // Tar readers know a tar by its first header's checksum, magic or not.
  if (head.size() >= 512 && head[0] != 0 && IsTarHeader(reinterpret_cast<const uint8_t*>(head.data())))
    return {20, 0};
  // All magics here are checked against the truncated head, so an offset plus length beyond 4096
  // never matches.
  for (const auto& m : kMagics)
    if (StartsAt(head, m.offset, m.bytes)) return {m.type, m.subtype};
  if (IsBitmap(head)) return {2001, 0};
  if (LooksLikeText(head)) {
    // Only the first 512 bytes are searched for an HTML tag, in any letter case.
    std::string_view lead = head.substr(0, std::min<size_t>(head.size(), 512));
    if (ContainsNoCase(lead, "<html") || ContainsNoCase(lead, "<!doctype html")) return {28, 1};
    // XML counts only when the declaration opens the content and no HTML tag came before it.
    if (StartsAt(head, 0, "<?xml")) return {-1, 10};
    return {18, 0};
  }
  return {-2, -2};
}

}  // namespace brenx
