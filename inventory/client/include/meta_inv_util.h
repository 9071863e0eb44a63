// libzorb_utilMetaInv: how code inside the scanning daemon asks the metadata
// inventory module (0x419000) for a file's digests, size, signers and true
// type, for user and group names, and for process metadata.
//
// Each question is one synchronous event sent straight to 0x419000 from
// 0x100400; the module writes its answer into memory the payload points to,
// in the caller's thread, so the answer is complete when the call returns.
// A MetaInvUtil object holds one query and its answer; use it from one
// thread at a time. Nothing here throws.
//
// Typical use:
//   MetaInvUtil meta;
//   MetaUtilQueryOption_t opt{};
//   opt.queryFlags = MetaInvUtil::AMHashFlagToMetaInvHashFlag(wanted);
//   opt.invOperation = 3;  // keep the answer in the cache
//   opt.path = path; opt.size = size; opt.mtime = mtime_ns;
//   opt.deviceID = st.st_dev; opt.fileID = st.st_ino;  // of the descriptor read
//   meta.SetQueryOption(opt, ctime_ns);
//   MetaUtilUserData_t user{plugin, nullptr};
//   meta.SetPrivateUserData(user);
//   if (meta.QueryMeta() == 0 && meta.GetFileSHA1String(text, sizeof text) == 0) ...
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "woxinv_records.h"
#include "zorb_ids.h"

// Bit of the flag word: hash even above the module's hash size limit.
#define METAINV_FLAG_IGNORE_SIZE_LIMIT 0x1u

// Method results.
enum : uint32_t {
  METAINV_UTIL_OK = 0,
  METAINV_UTIL_NOT_PRESENT = 1,   // the item is not in the answer
  METAINV_UTIL_BUFFER_SMALL = 2,  // the caller's buffer is missing or too short
  METAINV_UTIL_NO_EVENT = 3,      // the event could not be allocated
  METAINV_UTIL_FAILED = 4,        // the module reported an error or did not answer
  METAINV_UTIL_IN_CACHE = 5,      // GetCacheExistence: the inventory holds the file
};

// Handed untouched to the module's helpers: the caller's scan engine I/O
// plug-in (VSIOPlugIn*, may be NULL: the module then opens the path itself)
// and a pointer to the caller's engine handle (may be NULL: the module then
// borrows one from scan control for file types).
struct MetaUtilUserData_t {
  void* ioPlugin;
  void* engineHandle;
};

// One query: copied by SetQueryOption. machineId points at a text that
// begins with the machine id (may be NULL). The file's identity (device,
// inode), size and modification time (nanoseconds) are those of the file
// the answer is computed from; with an mtime of 0 nothing is answered from
// or kept in the inventory's caches. settleEpoch: the low 32 bits of the
// settle epoch the state was judged settled under (ZorbSettleClock::Epoch(),
// zorb_file_settle.h); the caches answer and keep the query only while
// this host's clock has not been seen set back since.
struct MetaUtilQueryOption_t {
  uint32_t settleEpoch;
  uint32_t queryFlags;    // WOXINV_RESULT_* wanted
  uint32_t invOperation;  // WOXINV_OP_* (3: keep the answer in the cache)
  uint32_t flags;         // METAINV_FLAG_*
  const char* machineId;
  const char* path;
  uint64_t size;
  uint64_t mtime;
  uint64_t deviceID;
  uint64_t fileID;
};

// Payload of ZORB_EVENT_METAINV_QUERY (40 bytes); every pointer is the
// sender's and valid only during the send.
struct MetaInvQueryPayload_t {
  int32_t rc;  // written by the module
  metadata_input_s* input;
  metadata_output_s* output;
  MetaUtilUserData_t* userData;
  uint32_t* flags;
};

// Payload of ZORB_EVENT_METAINV_QUERY_CREDENTIAL: the module fills the
// names of the ids already in the maps (an empty name while unknown).
struct MetaUtilQueryCredentialOption_t {
  std::map<int32_t, std::string>* users;   // may be NULL
  std::map<int32_t, std::string>* groups;  // may be NULL
};

struct process_info_descriptor_t {
  uint32_t kind;
  int32_t pid;
  uint64_t key1;
  uint64_t key2;
};

struct image_metadata_t {
  std::string path;
  uint64_t mtime;
  uint64_t size;
};

struct MetaUtilProcessData_t {
  int32_t pid;
  int32_t secondId;
  std::string name;
  image_metadata_t image0;
  std::string text;
  std::string commandLine;
  uint64_t launchTimeNs;
  uint64_t hashAttr;  // low 32 bits enter the process hash id
  uint8_t flag;
  image_metadata_t image;  // the executable
  process_info_descriptor_t descriptor;
};

enum METAINV_PROC_QUERY : uint32_t {
  METAINV_PROC_ACTIVE = 0,
  METAINV_PROC_PAST = 1,
  METAINV_PROC_PARENT = 2,
  METAINV_PROC_PAST_TREE = 3,
  METAINV_PROC_PARENT_TREE = 4,
  METAINV_PROC_ACTIVE_PARENT = 5,
  METAINV_PROC_ACTIVE_PARENT_TREE = 6,
  METAINV_PROC_ACTIVE_PAST = 7,
  METAINV_PROC_ACTIVE_PAST_TREE = 8,
  METAINV_PROC_BY_KEYS = 9,
};

// Payload of ZORB_EVENT_METAINV_QUERY_PROCESS (24 bytes).
struct MetaInvProcessPayload_t {
  uint32_t rc;
  uint32_t query;  // METAINV_PROC_QUERY
  process_info_descriptor_t* descriptor;
  std::vector<MetaUtilProcessData_t>* processes;
};

class MetaInvUtil {
 public:
  MetaInvUtil();
  // Frees the signer list of the last answer.
  virtual ~MetaInvUtil();
  MetaInvUtil(const MetaInvUtil&) = delete;
  MetaInvUtil& operator=(const MetaInvUtil&) = delete;

  // Path, size, mtime, device, inode and ctime (the file's change time in
  // nanoseconds, 0 when unknown) form the cache key (key flags 0x3f): an
  // answer kept for one state of a file is never given for another.
  void SetQueryOption(const MetaUtilQueryOption_t& option, uint64_t ctime);
  void SetQueryOption(const MetaUtilQueryOption_t& option) { SetQueryOption(option, 0); }
  void SetPrivateUserData(const MetaUtilUserData_t& user);
  // 0, 3 or 4. A file the module skips for its size answers 0 with no result.
  uint32_t QueryMeta();

  // Getters of the answer: 1 when the item is not in it.
  uint32_t GetFileSize(uint64_t& size) const;
  uint32_t GetFileSHA1(uint8_t* buffer, uint32_t length) const;        // 20 bytes
  uint32_t GetFileSHA256(uint8_t* buffer, uint32_t length) const;      // 32 bytes
  uint32_t GetFilePathSHA1(uint8_t* buffer, uint32_t length) const;    // 20 bytes
  uint32_t GetFileMD5(uint8_t* buffer, uint32_t length) const;         // 16 bytes; zeros in FIPS mode
  // Upper-case hexadecimal texts; the buffer needs 2 x bytes + 1.
  uint32_t GetFileSHA1String(char* text, uint32_t length) const;      // 41
  uint32_t GetFileSHA256String(char* text, uint32_t length) const;    // 65
  uint32_t GetFilePathSHA1String(char* text, uint32_t length) const;  // 41
  uint32_t GetFileMD5String(char* text, uint32_t length) const;       // 33; "" in FIPS mode
  uint32_t GetFileSignerList(std::list<std::string>& signers) const;
  uint32_t GetFileType(int32_t& trueType, int32_t& subType) const;
  // 5 when the answer came from the inventory (available), else 1.
  uint32_t GetCacheExistence() const;

  // Scan hash bits (0x1 MD5, 0x2 SHA-1, 0x4 SHA-256) to query flags.
  static uint32_t AMHashFlagToMetaInvHashFlag(uint32_t amHashFlags);

  uint32_t QueryCredential(MetaUtilQueryCredentialOption_t& option);
  uint32_t IsProcessInfoTableEnable(bool& enabled);
  // 0 with data, 1 when the module has none, 4 on failure.
  uint32_t GetProcessTree(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& tree,
                          METAINV_PROC_QUERY query);
  uint32_t GetPastTree(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& tree);
  uint32_t GetParentTree(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& tree);
  uint32_t GetActiveProcessPastTree(int32_t pid, std::vector<MetaUtilProcessData_t>& tree);
  uint32_t GetActiveProcessParentTree(int32_t pid, std::vector<MetaUtilProcessData_t>& tree);
  uint32_t GetProcessMeta(const process_info_descriptor_t& d, MetaUtilProcessData_t& data,
                          METAINV_PROC_QUERY query);
  uint32_t GetPastMeta(const process_info_descriptor_t& d, MetaUtilProcessData_t& data);
  uint32_t GetParentMeta(const process_info_descriptor_t& d, MetaUtilProcessData_t& data);
  uint32_t GetActiveProcessMeta(int32_t pid, MetaUtilProcessData_t& data);
  uint32_t GetActiveProcessParent(int32_t pid, MetaUtilProcessData_t& data);
  uint32_t GetActiveProcessPast(int32_t pid, MetaUtilProcessData_t& data);
  uint32_t GetProcess(int32_t pid, uint64_t key1, uint64_t key2, MetaUtilProcessData_t& data);

  const metadata_input_s& Input() const { return input_; }
  const metadata_output_s& Output() const { return output_; }

 private:
  uint32_t GetFileHash(uint8_t* buffer, uint32_t length, const uint8_t* source, uint32_t count,
                       uint32_t bit) const;
  uint32_t GetFileHashString(char* text, uint32_t length, const uint8_t* source, uint32_t count,
                             uint32_t bit) const;

  metadata_input_s input_;
  metadata_output_s output_;
  MetaUtilUserData_t user_;
  uint32_t flags_;
};

extern "C" {
void InitProcessInfoDescriptor(process_info_descriptor_t* d);
void InitImageMetadata(image_metadata_t* image);
void InitMetaUtilProcessData(MetaUtilProcessData_t* data);
}

static_assert(sizeof(MetaUtilUserData_t) == 16);
static_assert(sizeof(MetaUtilQueryOption_t) == 64);
static_assert(sizeof(MetaInvQueryPayload_t) == 40);
static_assert(sizeof(MetaUtilQueryCredentialOption_t) == 16);
static_assert(sizeof(process_info_descriptor_t) == 24);
static_assert(sizeof(MetaInvProcessPayload_t) == 24);
