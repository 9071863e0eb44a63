// The scan engine's I/O plug-in record. A scan request carries one and owns
// it; the engine and scan control call its slots to read and rewrite the file
// under scan. Only the layout is fixed here: the filling job module decides
// what each slot does.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct VSIOPlugIn;

// Releases the record itself (not its context). NULL slot: the owner frees the
// record with free().
typedef void (*VSIOReleaseFn)(struct VSIOPlugIn* plugin);

// Thirteen 64-bit words, 104 bytes. Callbacks return 0 on success.
typedef struct VSIOPlugIn {
  uint32_t header;  // 72 in every record the daemon builds
  uint32_t header_pad;
  void* context;  // first argument of every callback
  int32_t (*cf_GetSize)(void* context, int32_t* size);
  int32_t (*cf_Seek)(void* context, int32_t offset, int32_t* new_pos, int32_t whence);
  int32_t (*cf_Read)(void* context, char* buf, uint32_t len, uint32_t* read);
  int32_t (*cf_Write)(void* context, char* buf, uint32_t len, uint32_t* written);
  int32_t (*cf_SetSize)(void* context, int32_t size);
  int32_t (*cf_Replace)(void* context, void* resource);
  int32_t (*cf_GetAttr)(void* context, uint32_t kind, void* record);
  int32_t (*cf_GetAttrEx)(void* context, uint64_t mask, void* buf, int32_t* size);
  VSIOReleaseFn cf_Release;
  int32_t (*cf_Ioctl)(void* context, uint64_t request, void* arg);
  int32_t (*GetSizeEx)(void* context, uint64_t* size);
} VSIOPlugIn;

typedef VSIOPlugIn zorb_ioplugin;

// Frees a plug-in record through its release slot, else with free(). NULL is
// ignored. Every record owner uses this so the rule lives in one place.
void zorb_ioplugin_release(VSIOPlugIn* plugin);

#ifdef __cplusplus
}

#include <stddef.h>
static_assert(sizeof(VSIOPlugIn) == 104);
static_assert(offsetof(VSIOPlugIn, context) == 8);
static_assert(offsetof(VSIOPlugIn, cf_Release) == 80);
static_assert(offsetof(VSIOPlugIn, GetSizeEx) == 96);
#endif
