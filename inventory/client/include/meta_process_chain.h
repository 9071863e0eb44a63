// The chain of processes behind a detection as a JSON document:
//   {"process_chain_info": [ {level 1: the process}, {level 2: its parent}, ... ]}
// The caller owns the returned object and frees it with cJSON_Delete.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#include "meta_inv_util.h"

// Called per level; a negative answer stops the walk.
typedef int32_t (*MetaProcessChainCallback)(int32_t level, const MetaUtilProcessData_t& data, void* context);

// One level object, with the image's size and digests; NULL when it cannot
// be created.
cJSON* ProcessDataToJSON(const MetaUtilProcessData_t& data, int32_t level);

// NULL for a pid below 1 or when the root cannot be made; otherwise a root
// whose array holds what the inventory knows (empty when it knows nothing).
cJSON* GetProcessChain(int32_t pid, uint64_t execId, uint64_t createTime, MetaProcessChainCallback callback,
                       void* context);
