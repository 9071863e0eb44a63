/*
 * Parses ids of the form c<class>t<type>, with an optional v<major>.<minor>.<build>.<revision>
 * version and up to four l, p, r and o fields, into a ZUMRELAY_EntityItem, and turns such items
 * back into id strings and display versions. Minor versions are held in ten-thousandths, so the
 * digits "5" and "05" become 5000 and 500, and the formatters strip up to a given count of
 * trailing zeros back off. ConvertVersionFormatAU2UI chooses a layout from the class, the type and
 * kSpread, and EntityFriendlyName looks names up in kFriendly, resolving language-dependent rows
 * per language.
 */
#include "component_id.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "zorb_decimal.h"

namespace update {
namespace {

// Reads the decimal digits at p into out (0 when there are none); false
// when they overflow max.
bool Digits(const char*& p, uint64_t max, uint64_t& out) {
  const char* end = p;
  while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
  out = 0;
  // An empty run skips the decimal reader and yields 0, so "ct" reads as class 0 and type 0.
  if (end != p && !zorb_read_decimal(std::string_view(p, size_t(end - p)), max, &out)) return false;
  p = end;
  return true;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 256-byte buffer; vsnprintf cuts off anything past 255 characters.
std::string Printf(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Drops at most count trailing '0' characters: "0500" with a count of 3 gives "05".
std::string StripZeros(std::string s, int count) {
  for (int i = 0; i < count && !s.empty() && s.back() == '0'; ++i) s.pop_back();
  return s;
}

struct FriendlyRow {
  uint32_t klass;
  uint32_t type;
  const char* name;  // ends in "_" when it depends on the language
};

// Rows ending in "_" are resolved per language by EntityFriendlyName; the others are returned as
// they stand.
const FriendlyRow kFriendly[] = {
    {3, 4, "tolvi_"},
    {3, 2048, "wreckmend"},
    {3, 0x20000001, "pyv"},
    {3, 0x20000020, "snarvel_white"},
    {3, 0x20000040, "snarvel_black"},
    {3, 0x20000400, "tolvi_spyware"},
    {3, 0x40000010, "fennix_da6"},
    {3, 0x40800000, "halcy_white_list"},
    {3, 0x48008000, "nubra_"},
    {3, 0x48040066, "plumix"},
    {22, 2213, "woxru"},
};

// Version layouts of patterns whose whole version is one number.
enum class Spread { Six, SixJoined, SixDotted, Eight, Four, Three, Plain };
struct SpreadRow {
  uint32_t type;
  Spread spread;
};
// Types absent from this table use the Plain layout; the lookup scans every row, and the last
// match wins.
const SpreadRow kSpread[] = {
    {4, Spread::Six}, {0x20000020, Spread::Six}, {0x20000040, Spread::Six},
    {0x20000400, Spread::Six}, {0x40800000, Spread::Six}, {0x41000000, Spread::Six},
    {0x48020000, Spread::Six}, {0x48040024, Spread::Six}, {0x48040025, Spread::Six},
    {0x48040066, Spread::Six}, {0x48040193, Spread::Six},
    {0x48000100, Spread::SixJoined},
    {0x48040233, Spread::SixDotted},
    {0x48040181, Spread::Eight},
    {0x4000000, Spread::Four}, {0x4000001, Spread::Four},
    {0x40000010, Spread::Three},
};

}  // namespace

const char* ParseComponentId(const char* text, ZUMRELAY_EntityItem& e) {
  if (!text) return "expected product id string";
  // Unmentioned fields start at -1 and numbers at 0; on an error, e keeps whatever was parsed
  // before it.
  e = ZUMRELAY_EntityItem{0, 0, -1, -1, -1, -1, 0, 0, 0, 0};
  const char* p = text;
  uint64_t v = 0;
  if (*p != 'c') return "invalid product class";
  ++p;
  if (!Digits(p, UINT32_MAX, v)) return "invalid product class";
  e.klass = uint32_t(v);
  if (*p != 't') return "invalid product type";
  ++p;
  if (!Digits(p, UINT32_MAX, v)) return "invalid product type";
  e.type = uint32_t(v);
  if (*p == 'v') {
    ++p;
    if (!Digits(p, UINT64_MAX, e.major)) return "invalid version";
    if (*p == '.') {
      ++p;
      // "5" adds 5*1000 = 5000 and "05" adds 500; a fifth digit is accepted with weight 0, and a
      // sixth makes n reach 5 and fail.
      static const uint64_t kWeight[5] = {1000, 100, 10, 1, 0};
      int n = 0;
      while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (n == 5) return "minor version too large";
        e.minor += uint64_t(*p - '0') * kWeight[n++];
        ++p;
      }
      if (*p == '.') {
        ++p;
        if (!Digits(p, UINT64_MAX, e.build)) return "invalid version";
        if (*p == '.') {
          ++p;
          if (!Digits(p, UINT64_MAX, e.revision)) return "invalid version";
        }
      }
    }
  }
  int fields = 0;
  while (*p) {
    int32_t* field = nullptr;
    switch (*p) {
      case 'l': field = &e.language; break;
      case 'p': field = &e.platform; break;
      case 'r': field = &e.region; break;
      case 'o': field = &e.oem; break;
      default: return "invalid field";
    }
    // A repeated letter overwrites its field but still counts, so a fifth letter fails even when
    // it repeats an earlier one.
    if (++fields > 4) return "too many fields";
    ++p;
    bool negative = *p == '-';
    if (negative) ++p;
    // A negative value may reach INT32_MAX + 1 so that -2147483648 fits; the negation is done in
    // 64 bits before narrowing.
    if (!Digits(p, uint64_t(INT32_MAX) + (negative ? 1 : 0), v)) return "invalid field";
    *field = negative ? int32_t(-int64_t(v)) : int32_t(v);
  }
  return nullptr;
}

std::string ComponentToString(const ZUMRELAY_EntityItem& e) {
  return Printf("c%dt%dl%dp%dr%do%d", int(e.klass), int(e.type), e.language, e.platform, e.region,
                e.oem);
}

std::string ProductToString(const ZUMRELAY_EntityItem& e) {
  // Minor 5000 and build 0 give "1.5.0"; the build always appears because showBuild is true.
  const std::string version = FormatVersion(e.major, e.minor, e.build, 3, true, 0);
  return Printf("c%dt%dv%sl%dp%dr%do%d", int(e.klass), int(e.type), version.c_str(), e.language,
                e.platform, e.region, e.oem);
}

std::string EntityToString(const ZUMRELAY_EntityItem& e) {
  // Minor is printed zero-padded to four digits and unstripped, so 5000 stays "5000" and 500
  // becomes "0500".
  return Printf("c%dt%dv%d.%s.%dl%dp%dr%do%d", int(e.klass), int(e.type), int(e.major),
                FormatMinorVersion(e.minor, 0).c_str(), int(e.build), e.language, e.platform,
                e.region, e.oem);
}

std::string FormatMinorVersion(uint64_t minor, int count) {
  // Zero returns "0" whatever count is, so stripping can never leave an empty text.
  if (minor == 0) return "0";
  return StripZeros(Printf("%04" PRIu64, minor), count);
}

std::string FormatMinorVersion2(uint64_t minor, int count) {
  // Pads on the right, reading the number as leading fraction digits: 5 becomes "5000" and 0
  // becomes "0000" before stripping.
  std::string s = Printf("%" PRIu64, minor);
  while (s.size() < 4) s += '0';
  return StripZeros(s, count);
}

std::string FormatVersion(uint64_t major, uint64_t minor, uint64_t build, int count, bool showBuild,
                          int minorForm) {
  std::string s = Printf("%" PRIu64 ".", major);
  // minorForm 1 selects right padding; any other value selects left zero padding.
  s += minorForm == 1 ? FormatMinorVersion2(minor, count) : FormatMinorVersion(minor, count);
  // A zero build is shown only when showBuild asks for it.
  if (build != 0 || showBuild) s += Printf(".%" PRIu64, build);
  return s;
}

std::string ConvertVersionFormatAU2UI(uint32_t klass, uint32_t type, uint64_t major,
                                      uint64_t minor, uint64_t build) {
  // Only class 3 items with zero minor and build carry their whole version in major. Everything
  // else goes through FormatVersion, where scan engines and class 22 type 2213 strip at most one
  // zero and all other items strip up to three.
  if (!(klass == 3 && minor == 0 && build == 0)) {
    if (IsScanEngine(klass, type)) return FormatVersion(major, minor, build, 1, false, 1);
    if (klass == 22 && type == 2213) return FormatVersion(major, minor, build, 1, false, 0);
    return FormatVersion(major, minor, build, 3, false, 0);
  }
  const uint64_t e = major;
  // d(k) is the k-th decimal digit of major counted from the right: for 1234567, d(0) is 7 and
  // d(4) is 3.
  auto d = [e](int k) {
    uint64_t v = e;
    for (int i = 0; i < k; ++i) v /= 10;
    return int(v % 10);
  };
  Spread spread = Spread::Plain;
  for (const auto& row : kSpread)
    if (row.type == type) spread = row.spread;
  switch (spread) {
    case Spread::Six:
      // For 1234567, 1234567 / 100000 = 12, followed by the digits 345 and 67, giving "12.345.67".
      return Printf("%" PRIu64 ".%d%d%d.%d%d", e / 100000, d(4), d(3), d(2), d(1), d(0));
    case Spread::SixJoined:
      return Printf("%" PRIu64 ".%d%d%d%d%d", e / 100000, d(4), d(3), d(2), d(1), d(0));
    case Spread::SixDotted:
      return Printf("%" PRIu64 ".%d.%d%d%d%d", e / 100000, d(4), d(3), d(2), d(1), d(0));
    case Spread::Eight:
      // For 123456789, 12 comes before the first dot and the other seven digits split five and
      // two: "12.34567.89".
      return Printf("%" PRIu64 ".%d%d%d%d%d.%d%d", e / 10000000, d(6), d(5), d(4), d(3), d(2),
                    d(1), d(0));
    case Spread::Four:
      return Printf("%" PRIu64 ".%d%d%d", e / 1000, d(2), d(1), d(0));
    case Spread::Three:
      return Printf("%" PRIu64 ".%d%d", e / 100, d(1), d(0));
    case Spread::Plain:
      break;
  }
  // The Plain layout, which covers every unlisted type, prints major unchanged.
  return Printf("%" PRIu64, e);
}

const char* EntityFriendlyName(const ZUMRELAY_EntityItem& e) {
  for (const auto& row : kFriendly) {
    if (row.klass != e.klass || row.type != e.type) continue;
    const size_t len = std::strlen(row.name);
    // Every row's name is non-empty, so len - 1 is in range.
    if (row.name[len - 1] != '_') return row.name;
    // Language-dependent rows: one static text per language.
    static const char* const kTolvi[] = {"tolvi_english", "tolvi_china", "tolvi_japan", "tolvi_unknown"};
    static const char* const kNubra[] = {"nubra_english", "nubra_china", "nubra_japan", "nubra_unknown"};
    // The first letter tells the two language-dependent rows apart: a row starting with 't' uses
    // kTolvi, and any other uses kNubra.
    const char* const* names = row.name[0] == 't' ? kTolvi : kNubra;
    // Languages 1, 2 and 4 have their own names; every other value, including -1, gives the
    // unknown name.
    switch (e.language) {
      case 1: return names[0];
      case 2: return names[1];
      case 4: return names[2];
      default: return names[3];
    }
  }
  return nullptr;
}

bool IsScanEngine(uint32_t klass, uint32_t type) {
  if (klass != 2) return false;
  // Class 2 only: three single types plus the inclusive range 0x48000225 to 0x48000228.
  return type == 0x48000132 || type == 0x48000202 || type == 0x48000203 ||
         (type >= 0x48000225 && type <= 0x48000228);
}

bool IsHidden(const ZUMRELAY_EntityItem& e) {
  // -10 in any one of the four fields hides the entity, and EntityToLua then pushes nil for it.
  return e.language == -10 || e.platform == -10 || e.region == -10 || e.oem == -10;
}

}  // namespace update
