/*
 * Builds a JSON description of a process and its ancestors from metadata inventory lookups.
 * GetProcessChain checks the pid and creates the root object and the array, then WalkChain fills
 * the array. The process itself goes in at level 1, found by pid or by pid and keys, and each
 * record of its parent tree follows at levels 2, 3 and so on. ProcessDataToJSON builds each level
 * from the record, a stat of the image path and a fresh digest query, plus fixed placeholder
 * fields. An optional callback sees each level after it is appended and ends the walk by returning
 * a negative value.
 */
#include "meta_process_chain.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/stat.h>

#include "zorb_ctx.h"
#include "zorb_hash.h"
#include "zorb_log.h"

namespace {

// The image digests as texts; empty texts where the query or a digest fails.
void AddImageHashes(cJSON* object, const MetaUtilProcessData_t& data) {
  MetaInvUtil meta;
  MetaUtilQueryOption_t option{};
  // MD5 is not requested in FIPS mode.
  option.queryFlags = zorb_fips_mode_on ? (WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256)
                                        : (WOXINV_RESULT_SHA1 | WOXINV_RESULT_SHA256 | WOXINV_RESULT_MD5);
  option.invOperation = 3;
  option.path = data.image.path.c_str();
  option.size = data.image.size;
  option.mtime = data.image.mtime;
  // Only path, size and mtime are set, so device and file id go out as zero from the
  // value-initialised option.
  meta.SetQueryOption(option);
  meta.SetPrivateUserData(MetaUtilUserData_t{nullptr, nullptr});
  // On a failed query all three keys are still added as empty strings, MD5 included even in FIPS
  // mode.
  if (meta.QueryMeta() != 0) {
    ZORB_LOG(3, "[SuspEvt] QueryMeta() failed");
    for (const char* key : {"process_file_hash_md5", "process_file_hash_sha1", "process_file_hash_sha256"})
      cJSON_AddStringToObject(object, key, "");
    return;
  }
  // A table of JSON key, const getter and log text drives the loop below, so every digest is
  // handled the same way.
  const struct {
    const char* key;
    uint32_t (MetaInvUtil::*get)(char*, uint32_t) const;
    const char* failure;
  } hashes[] = {
      {"process_file_hash_md5", &MetaInvUtil::GetFileMD5String, "[SuspEvt] GetFileMD5String() failed"},
      {"process_file_hash_sha1", &MetaInvUtil::GetFileSHA1String, "[SuspEvt] GetFileSHA1String() failed"},
      {"process_file_hash_sha256", &MetaInvUtil::GetFileSHA256String, "[SuspEvt] GetFileSHA256String() failed"},
  };
  for (const auto& h : hashes) {
    // On the success path in FIPS mode the MD5 key is left out entirely, unlike on the failure
    // path above.
    if (zorb_fips_mode_on && h.get == &MetaInvUtil::GetFileMD5String) continue;
    // 65 bytes fits the longest text, SHA256: 64 hex digits plus a NUL.
    char text[65] = "";
    // A failing getter still adds its key, with an empty string.
    if ((meta.*h.get)(text, sizeof text) != 0) {
      ZORB_LOG(3, "%s", h.failure);
      text[0] = '\0';
    }
    cJSON_AddStringToObject(object, h.key, text);
  }
}

}  // namespace

// Returns a new object that the caller owns and frees with cJSON_Delete; the result is null only
// when the object itself cannot be created. A level of 0 leaves out the level key, and a pid of 0
// leaves out the pid key.
cJSON* ProcessDataToJSON(const MetaUtilProcessData_t& data, int32_t level) {
  cJSON* object = cJSON_CreateObject();
  if (object == nullptr) {
    ZORB_LOG(3, "[SuspEvt] Failed to create JSON object");
    return nullptr;
  }
  if (level != 0) cJSON_AddNumberToObject(object, "level", level);
  cJSON_AddStringToObject(object, "process_file_path", data.image.path.c_str());
  cJSON_AddStringToObject(object, "process_name", data.name.c_str());
  cJSON_AddStringToObject(object, "process_cmd", data.commandLine.c_str());
  if (data.pid != 0) cJSON_AddNumberToObject(object, "process_pid", data.pid);
  // Integer division turns ns into ms: 5000000000 ns becomes 5000. Anything under one ms becomes
  // 0, and the key is left out.
  const uint64_t launchMs = data.launchTimeNs / 1000000u;
  if (launchMs != 0) cJSON_AddNumberToObject(object, "process_launch_time", static_cast<double>(launchMs));
  // The hash id is computed from pid, image path, launch ms and hashAttr, then printed as a signed
  // decimal; 32 bytes holds any long.
  char hashId[32];
  snprintf(hashId, sizeof hashId, "%ld",
           static_cast<long>(ZORBCalcFNVProcessHashId(data.pid, data.image.path.c_str(),
                                                      static_cast<long long>(launchMs),
                                                      static_cast<uint32_t>(data.hashAttr))));
  cJSON_AddStringToObject(object, "process_hash_id", hashId);
  // The size comes from stat on the path now, not from data.image.size. A failed stat only logs,
  // and a zero size is left out.
  struct stat st;
  if (stat(data.image.path.c_str(), &st) != 0)
    ZORB_LOG(3, "[SuspEvt] Failed to get file size for process file %s", data.image.path.c_str());
  else if (st.st_size != 0)
    cJSON_AddNumberToObject(object, "process_file_size", static_cast<double>(st.st_size));
  AddImageHashes(object, data);
  // The remaining fields are fixed placeholders: zeros, empty user texts and empty signer arrays.
  cJSON_AddNumberToObject(object, "process_true_type", 0);
  cJSON_AddNumberToObject(object, "process_sub_true_type", 0);
  cJSON_AddNumberToObject(object, "integrity_level", 0);
  cJSON_AddStringToObject(object, "process_user", "");
  cJSON_AddStringToObject(object, "process_user_domain", "");
  cJSON_AddItemToObject(object, "process_signer", cJSON_CreateArray());
  cJSON_AddItemToObject(object, "process_signer_valid", cJSON_CreateArray());
  return object;
}

namespace {

// Appends one level; false when the walk ends here.
bool AppendLevel(cJSON* chain, const MetaUtilProcessData_t& data, int32_t level, MetaProcessChainCallback callback,
                 void* context) {
  cJSON* node = ProcessDataToJSON(data, level);
  if (node == nullptr) {
    ZORB_LOG(3, "[SuspEvt] Failed to create process data node");
    return false;
  }
  // The node is in the chain before the callback runs, so a callback that ends the walk still
  // leaves its own level in the output.
  cJSON_AddItemToArray(chain, node);
  // Only a negative return ends the walk; zero and positive values continue it.
  if (callback != nullptr && callback(level, data, context) < 0) {
    ZORB_LOG(7, "[SuspEvt] Callback function break");
    return false;
  }
  return true;
}

// Tries the active process by pid first, then falls back to the pid-and-keys lookup; when both
// fail, the chain stays empty. The parent tree is requested with the descriptor of the record that
// was found, not with the input pid.
void WalkChain(cJSON* chain, int32_t pid, uint64_t execId, uint64_t createTime, MetaProcessChainCallback callback,
               void* context) {
  MetaInvUtil meta;
  MetaUtilProcessData_t data;
  InitMetaUtilProcessData(&data);
  if (meta.GetActiveProcessMeta(pid, data) != 0 && meta.GetProcess(pid, execId, createTime, data) != 0) {
    ZORB_LOG(3, "[SuspEvt] Failed to get active process meta for process %d", pid);
    ZORB_LOG(7, "[SuspEvt] pid=%d, exec_id=%llu, createTime=%llu", pid, (unsigned long long)execId,
             (unsigned long long)createTime);
    return;
  }
  if (!AppendLevel(chain, data, 1, callback, context)) return;
  std::vector<MetaUtilProcessData_t> parents;
  if (meta.GetParentTree(data.descriptor, parents) != 0) {
    ZORB_LOG(3, "[SuspEvt] Failed to get parent tree for process %d", pid);
    return;
  }
  // Parents take levels 2, 3 and so on, in the order the module returned them.
  int32_t level = 2;
  for (const MetaUtilProcessData_t& parent : parents)
    if (!AppendLevel(chain, parent, level++, callback, context)) return;
}

}  // namespace

// Returns a root holding the array under process_chain_info; the array may be empty when the
// lookups fail. The result is null only for pid < 1 or a failed allocation, and the caller frees
// the root.
cJSON* GetProcessChain(int32_t pid, uint64_t execId, uint64_t createTime, MetaProcessChainCallback callback,
                       void* context) {
  if (pid < 1) {
    ZORB_LOG(3, "[SuspEvt] Invalid process ID");
    return nullptr;
  }
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) {
    ZORB_LOG(3, "[SuspEvt] Failed to create root object");
    return nullptr;
  }
  cJSON* chain = cJSON_CreateArray();
  if (chain == nullptr) {
    ZORB_LOG(3, "[SuspEvt] Failed to create process chain array");
    cJSON_Delete(root);
    return nullptr;
  }
  WalkChain(chain, pid, execId, createTime, callback, context);
  cJSON_AddItemToObject(root, "process_chain_info", chain);
  // The JSON text is printed only when level 7 is enabled, and the printed buffer is freed right
  // after.
  if (ZORB_LOG_ENABLED(7)) {
    char* text = cJSON_PrintUnformatted(root);
    ZORB_LOG(7, "Generated JSON string: %s", text ? text : "");
    cJSON_free(text);
  }
  return root;
}
