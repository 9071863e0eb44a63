// The loaded signatures of one shared pattern state, compiled into one
// Hyperscan streaming database (each object's bytes are fed once as they are
// read) and, on first use by cleaning, one block database that reports match
// starts. Immutable once built; shared by every handle that loaded or
// borrowed these patterns.
#pragma once

#include <hs/hs.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pattern_file.h"

namespace brenx {

struct LoadedFamily {
  std::string name;   // "brx$vpn."
  std::string file;   // "brx$vpn.345"
  uint32_t version = 0;
  std::vector<TypeRecord> types;
};

struct LoadedSignature {
  Signature sig;
  std::string family;
  bool white = false;  // from the exception family: clears detections
};

class SignatureDb {
 public:
  // Compiles; nullptr with *error on failure. An empty set is valid.
  static std::shared_ptr<const SignatureDb> Build(std::vector<LoadedFamily> families,
                                                  std::vector<LoadedSignature> sigs, std::string* error);
  ~SignatureDb();

  const std::vector<LoadedFamily>& families() const { return families_; }
  const std::vector<LoadedSignature>& signatures() const { return sigs_; }
  const LoadedSignature* Find(const std::string& name) const;
  const LoadedFamily* Family(const std::string& name) const;

  // Streaming: one Stream per object.
  class Stream {
   public:
    Stream(const SignatureDb* db);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool ok() const { return db_ == nullptr || stream_ != nullptr; }
    bool Feed(const void* data, size_t len);
    // Ends the stream; the ids that matched (each once).
    std::vector<unsigned> Finish();

   private:
    const SignatureDb* db_;
    hs_stream_t* stream_ = nullptr;
    std::vector<unsigned> hits_;
    std::vector<char> seen_;
  };

  // Every (start, end) match of the signature ids in wanted over a buffer.
  bool Matches(const std::string& data, const std::vector<unsigned>& wanted,
               std::vector<std::pair<size_t, size_t>>* ranges) const;

 private:
  SignatureDb() = default;
  std::vector<LoadedFamily> families_;
  std::vector<LoadedSignature> sigs_;
  std::unordered_map<std::string, size_t> by_name_;
  hs_database_t* stream_db_ = nullptr;
  uint64_t stream_serial_ = 0, block_serial_ = 0;
  mutable std::once_flag block_once_;
  mutable hs_database_t* block_db_ = nullptr;
};

}  // namespace brenx
