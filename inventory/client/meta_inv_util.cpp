/*
 * Wraps the metadata inventory module's synchronous event interface. A MetaInvUtil object holds
 * one query input record and one output record. SetQueryOption, and optionally SetPrivateUserData,
 * fill the input; QueryMeta lends both records to the module by address; the getters then read the
 * output, each first checking its result bit in output_.resultFlags. Process lookups share one
 * helper that sends a descriptor and a vector for the module to fill; the tree and single-record
 * variants differ only in the query kind and in how they read that vector. Each event's payload
 * lives on the caller's stack and is detached from the event before release.
 */
#include "meta_inv_util.h"

#include <stdio.h>
#include <string.h>

#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_log.h"

namespace {

// Every event sent from this file names the main loop as its sender.
constexpr uint32_t kSenderId = ZORB_MAIN_LOOP_ID;

// A synchronous event to the inventory module with a lent payload; the
// payload is taken back before the release so the event never frees it.
struct LentEvent {
  // When allocation fails, event stays null and no field is set, so each caller checks e.event
  // before calling Send.
  explicit LentEvent(uint32_t code, void* payload, unsigned long size) : event(zorb_event_alloc(0)) {
    if (event == nullptr) return;
    event->to = ZORB_EVENT_METAINV;
    event->from = kSenderId;
    event->type = code;
    event->data = payload;
    event->data_size = size;
  }
  ~LentEvent() {
    if (event == nullptr) return;
    event->data = nullptr;
    event->data_size = 0;
    zorb_event_release(event);
  }
  // Copying is deleted so that exactly one destructor detaches and releases a given event.
  LentEvent(const LentEvent&) = delete;
  LentEvent& operator=(const LentEvent&) = delete;
  // Returns the synchronous send status; every caller here treats any non-zero value as failure.
  int Send() { return send_zorb_event_sync(event); }

  _zorb_event* event;
};

// The one level 3 message shared by every sender when the event cannot be allocated.
void LogNoEvent() { ZORB_LOG(3, "MetaInvUtilUnable to allocate memory for zorb event"); }

}  // namespace

// user_ and flags_ start empty, so QueryMeta lends defined values even if SetPrivateUserData or
// SetQueryOption was never called.
MetaInvUtil::MetaInvUtil() : user_{nullptr, nullptr}, flags_(0) {
  // Zeroing output_ leaves resultFlags empty and signers null, so before any query every getter
  // reports NOT_PRESENT and the destructor's delete[] acts on null.
  memset(&input_, 0, sizeof input_);
  memset(&output_, 0, sizeof output_);
  // Each header holds 1 followed by the record's size minus the header's own size.
  input_.header = {1, sizeof input_ - sizeof input_.header};     // 72
  output_.header = {1, sizeof output_ - sizeof output_.header};   // 160
}

// Frees the signer array the module may place in output_ during QueryMeta; the pointer is null if
// no query set it.
MetaInvUtil::~MetaInvUtil() { delete[] output_.signers; }

// Copies the request into input_. The path is kept as a pointer, so the caller's string must
// outlive QueryMeta. ctime comes in as its own argument, not from the option.
void MetaInvUtil::SetQueryOption(const MetaUtilQueryOption_t& o, uint64_t ctime) {
  input_.queryFlags = o.queryFlags;
  input_.invOperation = o.invOperation;
  flags_ = o.flags;
  input_.machineId = o.machineId;
  input_.path = o.path;
  input_.size = o.size;
  input_.mtime = o.mtime;
  input_.deviceID = o.deviceID;
  input_.fileID = o.fileID;
  input_.ctime = ctime;
  input_.settleEpoch = o.settleEpoch;
  // All six key bits are always set, whatever the option held, so fields the caller left at zero
  // are still sent as key values.
  input_.fileOperation =
      WOXINV_KEY_PATH | WOXINV_KEY_SIZE | WOXINV_KEY_MTIME | WOXINV_KEY_DEVICE | WOXINV_KEY_FILE | WOXINV_KEY_CTIME;
}

// Stored by value; QueryMeta lends its address to the module.
void MetaInvUtil::SetPrivateUserData(const MetaUtilUserData_t& user) { user_ = user; }

// Builds a stack payload that points at this object's input, output, user data and flags. The
// module writes its status into payload.rc and its results into output_. A failed send and a
// non-zero rc both give FAILED; an allocation failure gives NO_EVENT.
uint32_t MetaInvUtil::QueryMeta() {
  MetaInvQueryPayload_t payload{0, &input_, &output_, &user_, &flags_};
  LentEvent e(ZORB_EVENT_METAINV_QUERY, &payload, sizeof payload);
  if (e.event == nullptr) {
    LogNoEvent();
    return METAINV_UTIL_NO_EVENT;
  }
  const int sent = e.Send();
  if (sent != 0 || payload.rc != 0) {
    ZORB_LOG(3, "MetaInvUtil%s: send_zorb_event_sync() failed, rc=%d, query_rc=%d, WOXINV_STATUS_OK=%d",
             "QueryMeta", sent, payload.rc, 0);
    return METAINV_UTIL_FAILED;
  }
  return METAINV_UTIL_OK;
}

// size is written only when the size bit is set; otherwise it keeps its old value.
uint32_t MetaInvUtil::GetFileSize(uint64_t& size) const {
  if (!(output_.resultFlags & WOXINV_RESULT_SIZE)) return METAINV_UTIL_NOT_PRESENT;
  size = output_.size;
  return METAINV_UTIL_OK;
}

// Shared by the binary digest getters. It checks the result bit first, then that the buffer can
// hold count bytes. For SHA1, length 19 gives BUFFER_SMALL and length 20 copies 20 bytes. No
// terminator is written, and the buffer is untouched on every non-OK return.
uint32_t MetaInvUtil::GetFileHash(uint8_t* buffer, uint32_t length, const uint8_t* source, uint32_t count,
                                  uint32_t bit) const {
  if (!(output_.resultFlags & bit)) return METAINV_UTIL_NOT_PRESENT;
  if (buffer == nullptr || length < count) return METAINV_UTIL_BUFFER_SMALL;
  memcpy(buffer, source, count);
  return METAINV_UTIL_OK;
}

// Writes two upper-case hex digits per byte plus a NUL, so the buffer needs 2*count+1 bytes: 41
// for SHA1, 33 for MD5 and 65 for SHA256. A length of 64 for SHA256 gives BUFFER_SMALL.
uint32_t MetaInvUtil::GetFileHashString(char* text, uint32_t length, const uint8_t* source, uint32_t count,
                                        uint32_t bit) const {
  if (!(output_.resultFlags & bit)) return METAINV_UTIL_NOT_PRESENT;
  if (text == nullptr || length < 2 * count + 1) return METAINV_UTIL_BUFFER_SMALL;
  // Each snprintf gets size 3, so it writes two digits and a NUL. The next pair overwrites that
  // NUL, and the final NUL is set just below.
  for (uint32_t i = 0; i < count; ++i) snprintf(text + 2 * i, 3, "%02X", source[i]);
  text[2 * count] = '\0';
  return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetFileSHA1(uint8_t* b, uint32_t n) const {
  return GetFileHash(b, n, output_.sha1, 20, WOXINV_RESULT_SHA1);
}
uint32_t MetaInvUtil::GetFileSHA256(uint8_t* b, uint32_t n) const {
  return GetFileHash(b, n, output_.sha256, 32, WOXINV_RESULT_SHA256);
}
uint32_t MetaInvUtil::GetFilePathSHA1(uint8_t* b, uint32_t n) const {
  return GetFileHash(b, n, output_.pathSha1, 20, WOXINV_RESULT_PATH_SHA1);
}
uint32_t MetaInvUtil::GetFileMD5(uint8_t* b, uint32_t n) const {
  // In FIPS mode the MD5 result is never read: the first n bytes of the caller's buffer are zeroed
  // and OK is returned, even on a fresh object or with n under 16.
  if (zorb_fips_mode_on) {
    if (b != nullptr) memset(b, 0, n);
    return METAINV_UTIL_OK;
  }
  return GetFileHash(b, n, output_.md5, 16, WOXINV_RESULT_MD5);
}
uint32_t MetaInvUtil::GetFileSHA1String(char* t, uint32_t n) const {
  return GetFileHashString(t, n, output_.sha1, 20, WOXINV_RESULT_SHA1);
}
uint32_t MetaInvUtil::GetFileSHA256String(char* t, uint32_t n) const {
  return GetFileHashString(t, n, output_.sha256, 32, WOXINV_RESULT_SHA256);
}
uint32_t MetaInvUtil::GetFilePathSHA1String(char* t, uint32_t n) const {
  return GetFileHashString(t, n, output_.pathSha1, 20, WOXINV_RESULT_PATH_SHA1);
}
uint32_t MetaInvUtil::GetFileMD5String(char* t, uint32_t n) const {
  // In FIPS mode the text is made empty and OK is returned without checking the result bit; the
  // test relies on this with an object that never queried.
  if (zorb_fips_mode_on) {
    if (t != nullptr && n > 0) t[0] = '\0';
    return METAINV_UTIL_OK;
  }
  return GetFileHashString(t, n, output_.md5, 16, WOXINV_RESULT_MD5);
}

// The signer array holds signerCount fixed-width entries of WOXINV_SIGNER_ENTRY_BYTES each. Each
// entry becomes a string up to its first NUL, or the full width when it has none. Strings are
// appended to the caller's list without clearing it. A set bit with a null array answers OK and
// appends nothing.
uint32_t MetaInvUtil::GetFileSignerList(std::list<std::string>& signers) const {
  if (!(output_.resultFlags & WOXINV_RESULT_SIGNERS)) return METAINV_UTIL_NOT_PRESENT;
  if (output_.signers == nullptr) return METAINV_UTIL_OK;
  for (uint32_t i = 0; i < output_.signerCount; ++i) {
    const char* entry = output_.signers + size_t(i) * WOXINV_SIGNER_ENTRY_BYTES;
    signers.emplace_back(entry, strnlen(entry, WOXINV_SIGNER_ENTRY_BYTES));
  }
  return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetFileType(int32_t& trueType, int32_t& subType) const {
  if (!(output_.resultFlags & WOXINV_RESULT_FILE_TYPE)) return METAINV_UTIL_NOT_PRESENT;
  trueType = output_.trueType;
  subType = output_.subType;
  return METAINV_UTIL_OK;
}

// Only available == 1 counts as cached, and resultFlags is not consulted; a fresh object, with
// available 0, answers NOT_PRESENT.
uint32_t MetaInvUtil::GetCacheExistence() const {
  return output_.available == 1 ? METAINV_UTIL_IN_CACHE : METAINV_UTIL_NOT_PRESENT;
}

// Maps the low three bits: 0x1 to MD5, 0x2 to both SHA1 and path SHA1, and 0x4 to SHA256. Every
// other bit is dropped, so 0xf8 maps to 0.
uint32_t MetaInvUtil::AMHashFlagToMetaInvHashFlag(uint32_t am) {
  uint32_t flags = 0;
  if (am & 0x1) flags |= WOXINV_RESULT_MD5;
  if (am & 0x2) flags |= WOXINV_RESULT_SHA1 | WOXINV_RESULT_PATH_SHA1;
  if (am & 0x4) flags |= WOXINV_RESULT_SHA256;
  return flags;
}

// The option is lent with a data size of 0. Unlike QueryMeta, no module status is read here, so
// only a failed send gives FAILED.
uint32_t MetaInvUtil::QueryCredential(MetaUtilQueryCredentialOption_t& option) {
  LentEvent e(ZORB_EVENT_METAINV_QUERY_CREDENTIAL, &option, 0);
  if (e.event == nullptr) {
    LogNoEvent();
    return METAINV_UTIL_NO_EVENT;
  }
  const int sent = e.Send();
  if (sent != 0) {
    ZORB_LOG(3, "MetaInvUtil%s: send_zorb_event_sync() failed, rc=%d", "QueryCredential", sent);
    return METAINV_UTIL_FAILED;
  }
  return METAINV_UTIL_OK;
}

// enabled is set to true first, so it stays true on every failure path. The answer comes back in
// the event's result buffer rather than in a payload: it must hold at least four bytes, and only
// the value 1 means enabled.
uint32_t MetaInvUtil::IsProcessInfoTableEnable(bool& enabled) {
  enabled = true;
  LentEvent e(ZORB_EVENT_METAINV_QUERY_PROCESS_TABLE_ENABLED, nullptr, 0);
  if (e.event == nullptr) {
    LogNoEvent();
    return METAINV_UTIL_NO_EVENT;
  }
  const int sent = e.Send();
  if (sent != 0 || e.event->result == nullptr || e.event->result_size < sizeof(uint32_t)) {
    ZORB_LOG(3, "MetaInvUtil%s: send_zorb_event_sync() failed, rc=%d", "IsProcessInfoTableEnable", sent);
    return METAINV_UTIL_FAILED;
  }
  // The value is copied out rather than read through a cast pointer, so the result buffer need not
  // be aligned for uint32_t.
  uint32_t word;
  memcpy(&word, e.event->result, sizeof word);
  enabled = word == 1;
  return METAINV_UTIL_OK;
}

namespace {

// Shared by all process lookups. It copies the descriptor into a local and lends the module a
// pointer to that copy, along with the caller's vector for the results. A failed send or a
// non-zero payload.rc gives FAILED. It never clears out; each caller decides whether to.
uint32_t SendProcessQuery(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& out,
                          METAINV_PROC_QUERY query, const char* caller) {
  process_info_descriptor_t descriptor = d;
  MetaInvProcessPayload_t payload{0, query, &descriptor, &out};
  LentEvent e(ZORB_EVENT_METAINV_QUERY_PROCESS, &payload, sizeof payload);
  if (e.event == nullptr) {
    LogNoEvent();
    return METAINV_UTIL_NO_EVENT;
  }
  const int sent = e.Send();
  if (sent != 0 || payload.rc != 0) {
    ZORB_LOG(3, "MetaInvUtil%s: send_zorb_event_sync() failed, rc=%d", caller, sent);
    return METAINV_UTIL_FAILED;
  }
  return METAINV_UTIL_OK;
}

// Starts from the unset descriptor, with pid -1 and the other fields 0, and sets only pid, for the
// lookups that take a bare pid.
process_info_descriptor_t DescriptorOf(int32_t pid) {
  process_info_descriptor_t d;
  InitProcessInfoDescriptor(&d);
  d.pid = pid;
  return d;
}

}  // namespace

// Clears the tree first so results never mix with earlier contents. An empty answer after a
// successful send becomes NOT_PRESENT.
uint32_t MetaInvUtil::GetProcessTree(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& tree,
                                     METAINV_PROC_QUERY query) {
  tree.clear();
  const uint32_t rc = SendProcessQuery(d, tree, query, "GetProcessTree");
  if (rc != METAINV_UTIL_OK) return rc;
  return tree.empty() ? METAINV_UTIL_NOT_PRESENT : METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetPastTree(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& t) {
  return GetProcessTree(d, t, METAINV_PROC_PAST_TREE);
}
uint32_t MetaInvUtil::GetParentTree(const process_info_descriptor_t& d, std::vector<MetaUtilProcessData_t>& t) {
  return GetProcessTree(d, t, METAINV_PROC_PARENT_TREE);
}
uint32_t MetaInvUtil::GetActiveProcessPastTree(int32_t pid, std::vector<MetaUtilProcessData_t>& t) {
  return GetProcessTree(DescriptorOf(pid), t, METAINV_PROC_ACTIVE_PAST_TREE);
}
uint32_t MetaInvUtil::GetActiveProcessParentTree(int32_t pid, std::vector<MetaUtilProcessData_t>& t) {
  return GetProcessTree(DescriptorOf(pid), t, METAINV_PROC_ACTIVE_PARENT_TREE);
}

// Collects into a local vector and copies only its first record, so data is left untouched on
// every failure and on an empty answer.
uint32_t MetaInvUtil::GetProcessMeta(const process_info_descriptor_t& d, MetaUtilProcessData_t& data,
                                     METAINV_PROC_QUERY query) {
  std::vector<MetaUtilProcessData_t> found;
  const uint32_t rc = SendProcessQuery(d, found, query, "GetProcessMeta");
  if (rc != METAINV_UTIL_OK) return rc;
  if (found.empty()) return METAINV_UTIL_NOT_PRESENT;
  data = found.front();
  return METAINV_UTIL_OK;
}

uint32_t MetaInvUtil::GetPastMeta(const process_info_descriptor_t& d, MetaUtilProcessData_t& data) {
  return GetProcessMeta(d, data, METAINV_PROC_PAST);
}
uint32_t MetaInvUtil::GetParentMeta(const process_info_descriptor_t& d, MetaUtilProcessData_t& data) {
  return GetProcessMeta(d, data, METAINV_PROC_PARENT);
}
uint32_t MetaInvUtil::GetActiveProcessMeta(int32_t pid, MetaUtilProcessData_t& data) {
  return GetProcessMeta(DescriptorOf(pid), data, METAINV_PROC_ACTIVE);
}
uint32_t MetaInvUtil::GetActiveProcessParent(int32_t pid, MetaUtilProcessData_t& data) {
  return GetProcessMeta(DescriptorOf(pid), data, METAINV_PROC_ACTIVE_PARENT);
}
uint32_t MetaInvUtil::GetActiveProcessPast(int32_t pid, MetaUtilProcessData_t& data) {
  return GetProcessMeta(DescriptorOf(pid), data, METAINV_PROC_ACTIVE_PAST);
}
// Aggregate order gives 0, pid, key1, key2, the same field order that InitProcessInfoDescriptor
// resets.
uint32_t MetaInvUtil::GetProcess(int32_t pid, uint64_t key1, uint64_t key2, MetaUtilProcessData_t& data) {
  const process_info_descriptor_t d{0, pid, key1, key2};
  return GetProcessMeta(d, data, METAINV_PROC_BY_KEYS);
}

// Resets to pid -1 with every other field 0; a null pointer is ignored.
extern "C" void InitProcessInfoDescriptor(process_info_descriptor_t* d) {
  if (d != nullptr) *d = {0, -1, 0, 0};
}

extern "C" void InitImageMetadata(image_metadata_t* image) {
  if (image == nullptr) return;
  image->path.clear();
  image->mtime = 0;
  image->size = 0;
}

// Resets a record to its unset values: both ids -1, strings empty, and both images and the
// descriptor reset. Because the strings are cleared rather than built, data must point to an
// already constructed record.
extern "C" void InitMetaUtilProcessData(MetaUtilProcessData_t* data) {
  if (data == nullptr) return;
  data->pid = -1;
  data->secondId = -1;
  data->name.clear();
  InitImageMetadata(&data->image0);
  data->text.clear();
  data->commandLine.clear();
  data->launchTimeNs = 0;
  data->hashAttr = 0;
  data->flag = 0;
  InitImageMetadata(&data->image);
  InitProcessInfoDescriptor(&data->descriptor);
}
