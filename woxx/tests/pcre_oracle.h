// Independent reference for the matcher tests: PCRE2 on byte strings.
#pragma once

// Gives tests a PCRE2 reference over 8-bit code units. A Pcre compiles its pattern once in the
// constructor and creates match data sized for that pattern, and every match call reuses that
// data. pcre_literal escapes arbitrary bytes into a pattern that matches them exactly.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

class Pcre {
 public:
  explicit Pcre(const std::string& re, uint32_t options = 0) {
    int err;
    PCRE2_SIZE off;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), options, &err, &off, nullptr));
    // On a compile error code_ stays null and no match data is made; ok() reports this.
    if (code_) data_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  }
  bool ok() const { return code_ != nullptr; }
  // True when the expression matches subject[0, len) starting at `at`
  // (anchored there when `anchored`).
  bool match(const std::string& subject, size_t len, size_t at, bool anchored) const {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), len, at,
                               anchored ? PCRE2_ANCHORED : 0, data_.get(), nullptr);
    return rc > 0;
  }

 private:
  struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  struct DataFree {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
  };
  std::unique_ptr<pcre2_code, CodeFree> code_;
  std::unique_ptr<pcre2_match_data, DataFree> data_;
};

inline std::string pcre_literal(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    // Each byte becomes \xHH, so NUL and metacharacters match themselves: "a." gives \x61\x2e.
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return out;
}
