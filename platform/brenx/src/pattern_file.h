// Parser of the engine's text pattern files (format in README.md). Pure:
// bytes in, records out; the only thing that reads untrusted pattern bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenx {

struct TypeRecord {
  uint16_t action1 = 0;
  uint16_t action2 = 0;
  std::string name;  // at most 17 characters
};

// One step of a byte pattern: between lo and hi bytes, each equal to value
// (or any byte when value is -1). A hex pair is {1, 1, byte}, "??" is
// {1, 1, -1}, a gap "{n-m}" is {n, m, -1}.
struct PatternPiece {
  uint16_t lo = 1;
  uint16_t hi = 1;
  int16_t value = -1;
};

struct Signature {
  std::string name;     // at most 63 characters
  TypeRecord type;      // copied from the file's type table (actions maybe its own)
  int level = 0;        // detection level, -1..9
  bool cleanable = false;
  bool cloud = false;   // confirm through the cloud reputation handle
  std::string regex;    // Hyperscan expression for the byte pattern
  std::vector<PatternPiece> pieces;  // the same pattern, for finding a match's start
  size_t min_len = 0, max_len = 0;   // bytes a match can span
};

struct PatternFile {
  std::string family;
  uint32_t version = 0;
  std::vector<TypeRecord> types;
  std::vector<Signature> signatures;
};

// Bounds that keep a hostile file from costing more than a big real one.
inline constexpr size_t kMaxPatternFileBytes = 64u << 20;
inline constexpr size_t kMaxPatternLine = 4096;
inline constexpr size_t kMaxSignatureBytes = 1024;
inline constexpr size_t kMaxSignatures = 1000000;
inline constexpr size_t kMaxTypes = 1024;

// The family whose matches clear detections; the only one a file may hold
// no signature of.
inline constexpr std::string_view kExceptionFamily = "ovkwhite.";

// 0, or VS_RC_BAD_FORMAT / VS_RC_CHECKSUM with a reason in *error. A file of
// a detection family with no signature is VS_RC_BAD_FORMAT.
int ParsePatternFile(std::string_view text, PatternFile* out, std::string* error);

// Only the header lines (family, version); cheap check used when choosing
// the newest file without validation.
int ParsePatternHeader(std::string_view text, std::string* family, uint32_t* version);

// The checksum line a file body needs: "checksum <sha256 hex>\n".
std::string PatternChecksumLine(std::string_view body);

// Hex byte pattern ("58 35 ?? {2-4} 21", spaces optional) to a Hyperscan
// expression; false when malformed, empty or too long. A gap "{0-0}" is no
// gap at all. pieces, when given, receives the pattern step by step.
bool HexToRegex(std::string_view hex, std::string* regex, std::vector<PatternPiece>* pieces = nullptr);

}  // namespace brenx
