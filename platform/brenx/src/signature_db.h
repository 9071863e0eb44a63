// The loaded signatures of one shared pattern state, each family compiled on
// its own (a Hyperscan streaming database fed each object's bytes once as
// they are read, and a block database that finds the bytes a clean cuts), so
// loading one family leaves the others' databases as they are. Immutable
// once built; shared by every handle that loaded or borrowed these patterns.
#pragma once

#include <hs/hs.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiled_family.h"
#include "pattern_file.h"

namespace brenx {

struct LoadedFamily {
  std::string name;   // "brx$vpn."
  std::string file;   // "brx$vpn.345"
  uint32_t version = 0;
  std::vector<TypeRecord> types;
  // This family's signatures compiled, in their order; Build compiles them
  // when it is missing or does not fit.
  std::shared_ptr<const CompiledFamily> compiled;
};

struct LoadedSignature {
  Signature sig;
  std::string family;
  bool white = false;  // from the exception family: clears detections
};

class SignatureDb {
 public:
  // Signatures of one family stay together (in the order of families, those
  // of unlisted families after them); nullptr with *error when a family does
  // not compile. An empty set is valid.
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
    bool ok() const { return db_ == nullptr || ok_; }
    bool Feed(const void* data, size_t len);
    // Ends the stream; the ids that matched (each once).
    std::vector<unsigned> Finish();

   private:
    const SignatureDb* db_;
    std::vector<hs_stream_t*> streams_;  // one per part, nullptr where it has none
    std::vector<unsigned> hits_;
    std::vector<char> seen_;
    bool ok_ = true;
  };

  // The byte ranges [start, end) that matches of the signature ids in wanted
  // cover in a buffer (every match, each from its leftmost start; ranges of
  // one signature that touch are given as one).
  bool Matches(std::string_view data, const std::vector<unsigned>& wanted,
               std::vector<std::pair<size_t, size_t>>* ranges) const;

 private:
  // One family's compiled databases and the ids its signatures have here.
  struct Part {
    std::shared_ptr<const CompiledFamily> compiled;
    unsigned first = 0;
  };
  SignatureDb() = default;
  hs_scratch_t* Scratch() const;
  std::vector<LoadedFamily> families_;
  std::vector<LoadedSignature> sigs_;
  std::unordered_map<std::string, size_t> by_name_;
  std::vector<Part> parts_;
  uint64_t serial_ = 0;
};

}  // namespace brenx
