// Test rule sets for the blob writer: the in-memory tables the compiler
// fills, with known contents, and aligned buffers for the reader.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "woxc_aho.h"
#include "woxc_blob.h"

namespace woxx_test {

// A rule set as the compiler leaves it for the writer: every array from
// malloc, contents a function of the seed alone.
class RuleSet {
 public:
  // Empty: every count zero. Full: every vector, pool and block non-empty,
  // with sizes that need padding, plus the given matcher descriptors (their
  // arrays stay the caller's).
  RuleSet(bool full, uint32_t seed, const std::vector<woxc_matcher>& matchers = {});
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  woxc_blob_header* header() { return &hdr_; }
  // Writes the blob (once); the writer's result. Captures its stdout line
  // unless told not to (the capture costs a file per call).
  int Write(const std::filesystem::path& path, bool capture_stdout = true);
  const std::string& written_stdout() const { return stdout_; }

  // Bytes each array was built with, keyed by (record: 0 H, 1 F, 2 P, pointer
  // field offset); the pair block's byte block under (1, 3000).
  const std::map<std::pair<int, int>, std::string>& contents() const { return contents_; }
  // The header and the two structures as built (pointers as in memory).
  const std::string& header_bytes() const { return header_bytes_; }
  const std::string& fconf_bytes() const { return fconf_bytes_; }
  const std::string& pfilter_bytes() const { return pfilter_bytes_; }

 private:
  void* Array(int rec, int off, size_t bytes);

  woxc_blob_header hdr_{};
  uint32_t rng_;
  bool written_ = false;
  uint32_t* kept_[2] = {nullptr, nullptr};  // v1816 and v1824: the writer leaves them
  std::map<std::pair<int, int>, std::string> contents_;
  std::string header_bytes_, fconf_bytes_, pfilter_bytes_, stdout_;
};

// 8-byte aligned, writable copy of a blob for the reader.
class BlobBuffer {
 public:
  explicit BlobBuffer(const std::string& bytes);
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  size_t size() const { return size_; }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(words_.data()), size_); }
  woxc_blob_header* header() { return reinterpret_cast<woxc_blob_header*>(words_.data()); }
  int ReadFull() { return woxx_read_filters(size_, data()); }
  int ReadMini() { return woxx_read_filters_mini(size_, data()); }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

// The blob with everything after the header's mark unscrambled (trailer
// excluded), and back.
std::string Unscrambled(const std::string& blob);
std::string Rescrambled(const std::string& plain);

// Offsets of the two structure records in a blob (they follow the header,
// the micro tables and the logging rules).
size_t FconfOffset(const std::string& blob);
size_t PfilterOffset(const std::string& blob);

}  // namespace woxx_test
