// True file type for the file-type cache, through the scan engine. Without a
// handle from the caller, one is borrowed from scan control (0x47d014) for
// the machine's real-time profile and quit afterwards.
#include "brenx.h"
#include "meta_inv_util.h"
#include "metainv_helpers.h"
#include "zorb_ctx.h"
#include "zorb_event.h"
#include "zorb_log.h"

namespace {

constexpr int kPluginResource = 144;

// 0 with the handle (0 when scan control gave none), or 2 without an event.
int BorrowHandle(const char* machineId, VSCTYPE* handle) {
  *handle = 0;
  _zorb_event* e = zorb_event_alloc(0);
  if (e == nullptr) {
    ZORB_LOG(3, "[BMEvtHandler::recvEvent] fail to alloc memory");
    return METAINV_HELPER_NO_MEMORY;
  }
  e->to = ZORB_EVENT_SCANENGINE;
  e->from = ZORB_EVENT_METAINV;
  e->type = ZORB_EVENT_SCANENGINE_CLONE_VSC;
  e->data = const_cast<char*>(machineId);
  e->result = handle;
  e->result_size = sizeof *handle;
  send_zorb_event_sync(e);
  // Both are ours: a module that did not answer left them in the event.
  e->data = nullptr;
  e->data_size = 0;
  e->result = nullptr;
  e->result_size = 0;
  zorb_event_release(e);
  return 0;
}

}  // namespace

int32_t FileTypeHelper(metadata_input_s* in, metadata_output_s* out, void* user) {
  if (!(in->queryFlags & WOXINV_RESULT_FILE_TYPE) || (out->resultFlags & WOXINV_RESULT_FILE_TYPE))
    return METAINV_HELPER_OK;
  if (user == nullptr) return METAINV_HELPER_INVALID;
  auto* data = static_cast<MetaUtilUserData_t*>(user);
  VSCTYPE handle = 0;
  VSCTYPE borrowed = 0;
  if (data->engineHandle != nullptr) {
    handle = *static_cast<VSCTYPE*>(data->engineHandle);
  } else {
    const int rc = BorrowHandle(in->machineId, &borrowed);
    if (rc != 0) return rc;
    handle = borrowed;
  }
  if (handle == 0) {
    ZORB_LOG(3, "Invalid vsc for file type calculation");
    return METAINV_HELPER_INVALID;
  }
  auto* plugin = static_cast<VSIOPlugIn*>(data->ioPlugin);
  VSIOPlugIn* owned = nullptr;
  if (plugin == nullptr && !zorb_running_on_woxva) plugin = owned = CreateMetaInvIOPlugin(in->path);
  if (plugin == nullptr) {
    ZORB_LOG(3, "Invalid IOPlugin for file type calculation");
    if (borrowed != 0) VSQuit(borrowed);
    return METAINV_HELPER_INVALID;
  }
  const char* path = in->path ? in->path : "";
  ZORB_LOG(7, "Query file type for file=%s", path);
  VSDataType type{0, 0};
  const int rc = VSResourceDataType(handle, plugin, kPluginResource, 0, 0, &type);
  int32_t result = METAINV_HELPER_OK;
  if (rc == VS_RC_NOT_FOUND) {
    type = {-2, -2};
    ZORB_LOG(6, "File type dt_type unknown for file=%s", path);
    out->resultFlags |= WOXINV_RESULT_FILE_TYPE;
  } else if (rc < 0) {
    type = {-1, -1};
    ZORB_LOG(5, "VSResourceDataType() failed: %d", rc);
    result = METAINV_HELPER_IO_FAILED;
  } else {
    ZORB_LOG(6, "File type dt_type(%d/%d) for file=%s", type.type, type.subtype, path);
    out->resultFlags |= WOXINV_RESULT_FILE_TYPE;
  }
  out->trueType = type.type;
  out->subType = type.subtype;
  FreeMetaInvIOPlugin(owned);
  if (borrowed != 0) VSQuit(borrowed);
  return result;
}
