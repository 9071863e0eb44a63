// One pattern family's signatures compiled for Hyperscan: a streaming
// database that reports each signature once (scanning) and a block database
// that reports every match end (cleaning). Both are made when the family
// loads, from the cache beside the pattern files when it holds them.
#pragma once

#include <hs/hs.h>

#include <memory>
#include <string>
#include <vector>

#include "pattern_file.h"

namespace brenx {

class CompiledFamily {
 public:
  // sigs compiled, ids 0..n-1 in their order. With a cache_dir the databases
  // come from that directory's entry for family when it matches, and a fresh
  // compile is stored there. nullptr with *error when Hyperscan refuses.
  static std::shared_ptr<const CompiledFamily> Build(const std::vector<Signature>& sigs, const std::string& cache_dir,
                                                     const std::string& family, std::string* error);
  // Whether sigs compile: true at once when cache_dir holds a matching entry
  // (only a successful compile writes one), else Build's answer.
  static bool Compiles(const std::vector<Signature>& sigs, const std::string& cache_dir, const std::string& family,
                       std::string* error);
  ~CompiledFamily();
  CompiledFamily(const CompiledFamily&) = delete;
  CompiledFamily& operator=(const CompiledFamily&) = delete;

  size_t size() const { return count_; }
  const hs_database_t* stream_db() const { return stream_.db; }  // nullptr: no signatures
  const hs_database_t* block_db() const { return block_.db; }
  bool from_cache() const { return from_cache_; }

 private:
  CompiledFamily() = default;
  // A database Hyperscan allocated (mapped 0), or one read back into memory
  // of our own mapping.
  struct Db {
    hs_database_t* db = nullptr;
    size_t mapped = 0;
    void Free();
  };
  size_t count_ = 0;
  Db stream_, block_;
  bool from_cache_ = false;
};

}  // namespace brenx
