// Behaviour events: common header plus subject, object and tag.
#include <stdlib.h>

#include "zorb_behavior_records.h"
#include "zorb_log.h"

namespace {

// The memory is zeroed by calloc and no constructor runs, so E must be a plain record with a
// header member. The header version is set to 1. Returns null if calloc fails.
template <typename E>
E* AllocEvent() {
  auto* evt = static_cast<E*>(calloc(1, sizeof(E)));
  if (evt) ZORBObjectCommonInit(evt->header, 1);
  return evt;
}

// Names used by an event's trace lines.
struct DumpNames {
  const char* what;  // "process pre exec"
  const char* tag;  // "[ProcessPreExecEvt]"
};

// One name pair per event kind, used in that kind's start, end, header and member lines.
constexpr DumpNames kPreExec{"process pre exec", "[ProcessPreExecEvt]"};
constexpr DumpNames kPostExec{"process post exec", "[ProcessPostExecEvt]"};
constexpr DumpNames kClone{"process clone", "[ProcessCloneEvt]"};
constexpr DumpNames kMmap{"process mmap", "[ProcessMmapEvt]"};
constexpr DumpNames kTerminate{"process terminate", "[ProcessTerminateEvt]"};
constexpr DumpNames kCommon{"process common", "[ProcessCommonEvt]"};
constexpr DumpNames kSuspicious{"process suspicious", "[ProcessSuspiciousEvt]"};
constexpr DumpNames kNetwork{"network", "[NetworkEvt]"};
constexpr DumpNames kDns{"dns query", "[DNSQueryEvt]"};
constexpr DumpNames kFile{"file common", "[FileCommonEvt]"};

void Start(const DumpNames& n) { ZORB_LOG(7, "Dump ZORB %s event start", n.what); }
void End(const DumpNames& n) { ZORB_LOG(7, "Dump ZORB %s event end", n.what); }
void HeaderLine(const DumpNames& n, const zorb_object_common& h) {
  // At most 48 characters of uuid are printed. opTime is widened so it matches %llu.
  ZORB_LOG(7, "%s version=%d, uuid=%.48s, opType=0x%.08x, opTime=%llu", n.tag, h.version, h.uuid, h.opType,
           (unsigned long long)h.opTime);
}
void Member(const DumpNames& n, const char* member) {
  ZORB_LOG(7, "%s dump %s event %s:", n.tag, n.what, member);
}

// Chooses the dump function from the kind tag. Plain and unknown kinds print nothing.
void DumpObject(uint32_t kind, const void* obj) {
  switch (kind) {
    case ZORB_OBJECT_FILE: ZORBObjectFileDump(static_cast<const zorb_object_file_t*>(obj)); break;
    case ZORB_OBJECT_PROCESS: ZORBObjectProcessDump(static_cast<const zorb_object_process_t*>(obj)); break;
    case ZORB_OBJECT_NETCONN: ZORBObjectNetConnDump(static_cast<const zorb_object_netconn_t*>(obj)); break;
    case ZORB_OBJECT_DNSQUERY: ZORBObjectDNSQueryDump(static_cast<const zorb_object_dnsquery_t*>(obj)); break;
    case ZORB_OBJECT_MEMORY: ZORBObjectMemoryDump(static_cast<const zorb_object_memory_t*>(obj)); break;
    case ZORB_OBJECT_APICALL: ZORBObjectAPICallDump(static_cast<const zorb_object_apicall_t*>(obj)); break;
    case ZORB_OBJECT_TAG: ZORBObjectTagDump(static_cast<const zorb_object_tag*>(obj)); break;
    default: break;
  }
}

// Frees an object by its kind; plain records are freed with free.
void FreeObject(uint32_t kind, void* obj) {
  // Plain kinds are released with free. Unknown kinds are only logged and the object is not freed.
  switch (kind) {
    case ZORB_OBJECT_PLAIN:
    case ZORB_OBJECT_PLAIN8:
    case ZORB_OBJECT_PLAIN9: free(obj); break;
    case ZORB_OBJECT_FILE: ZORBObjectFileFree(static_cast<zorb_object_file_t*>(obj)); break;
    case ZORB_OBJECT_PROCESS: ZORBObjectProcessFree(static_cast<zorb_object_process_t*>(obj)); break;
    case ZORB_OBJECT_NETCONN: ZORBObjectNetConnFree(static_cast<zorb_object_netconn_t*>(obj)); break;
    case ZORB_OBJECT_DNSQUERY: ZORBObjectDNSQueryFree(static_cast<zorb_object_dnsquery_t*>(obj)); break;
    case ZORB_OBJECT_MEMORY: ZORBObjectMemoryFree(static_cast<zorb_object_memory_t*>(obj)); break;
    case ZORB_OBJECT_APICALL: ZORBObjectAPICallFree(static_cast<zorb_object_apicall_t*>(obj)); break;
    case ZORB_OBJECT_TAG: ZORBObjectTagFree(static_cast<zorb_object_tag*>(obj)); break;
    default: ZORB_LOG(7, "Unknown object type %d", kind); break;
  }
}

// Events with subject process, an object and a tag differ only in the
// object's type: one template serves them all.
template <typename E, typename FreeObj>
void FreeTriple(E* evt, FreeObj free_object) {
  // Releases the header first, then subject, object and tag, and the struct itself last.
  if (!evt) return;
  ZORBObjectCommonUninit(evt->header);
  ZORBObjectProcessFree(evt->subject);
  // The caller passes the free function that matches the object's type.
  free_object(evt->object);
  ZORBObjectTagFree(evt->tag);
  free(evt);
}

// target: the exec events' target file, a member like the others (dumped
// in member order, before the end line).
template <typename E, typename DumpObj>
void DumpTriple(const E* evt, const DumpNames& n, DumpObj dump_object,
                const zorb_object_file_t* const* target = nullptr) {
  // Does nothing for a null event or while level 7 is off.
  if (!evt || !ZORB_LOG_ENABLED(7)) return;
  Start(n);
  HeaderLine(n, evt->header);
  Member(n, "subject");
  ZORBObjectProcessDump(evt->subject);
  Member(n, "object");
  dump_object(evt->object);
  // Only the exec events pass a target. It is printed after the object and before the tag.
  if (target) {
    Member(n, "target");
    ZORBObjectFileDump(*target);
  }
  Member(n, "tag");
  ZORBObjectTagDump(evt->tag);
  End(n);
}

}  // namespace

// Always returns true. Only the version is set; the other header fields keep their zeroed values.
bool ZORBObjectCommonInit(zorb_object_common& header, uint32_t version) {
  header.version = version;
  return true;
}

void ZORBObjectCommonUninit(zorb_object_common& header) {
  // A payload is released by its own release function when one is set, otherwise with free.
  if (header.payload) {
    if (header.payload_release)
      header.payload_release(header.payload);
    else
      free(header.payload);
  }
  // Clearing the pointers means a second uninit does not release the payload again.
  header.payload = nullptr;
  header.payload_release = nullptr;
  zorb_ioplugin_release(header.object);
  header.object = nullptr;
}

extern "C" {

zorb_process_exec_pre_t* ZORBProcessExecPreAlloc(void) { return AllocEvent<zorb_process_exec_pre_t>(); }
zorb_process_exec_post_t* ZORBProcessExecPostAlloc(void) { return AllocEvent<zorb_process_exec_post_t>(); }
zorb_process_clone_t* ZORBProcessCloneAlloc(void) { return AllocEvent<zorb_process_clone_t>(); }
zorb_process_mmap_t* ZORBProcessMmapAlloc(void) { return AllocEvent<zorb_process_mmap_t>(); }
zorb_process_terminate_t* ZORBProcessTerminateAlloc(void) { return AllocEvent<zorb_process_terminate_t>(); }
zorb_process_common_t* ZORBProcessCommonAlloc(void) { return AllocEvent<zorb_process_common_t>(); }
zorb_process_suspicious_t* ZORBProcessSuspiciousAlloc(void) { return AllocEvent<zorb_process_suspicious_t>(); }
zorb_network_event_t* ZORBNetworkEventAlloc(void) { return AllocEvent<zorb_network_event_t>(); }
zorb_dnsquery_event_t* ZORBDNSQueryEventAlloc(void) { return AllocEvent<zorb_dnsquery_event_t>(); }

// Besides the header, the file event needs a fresh scan request.
zorb_file_common_t* ZORBFileCommonAlloc(void) {
  auto* evt = AllocEvent<zorb_file_common_t>();
  if (!evt) return nullptr;
  evt->request = zorb_event_new_scan_request();
  // If the request cannot be made, the bare event is freed and null returned. Nothing is attached
  // to the header yet.
  if (!evt->request) {
    free(evt);
    return nullptr;
  }
  return evt;
}

void ZORBProcessExecPreFree(zorb_process_exec_pre_t* evt) {
  if (!evt) return;
  // The target is released first, because FreeTriple frees the event itself. The pre-exec object
  // is a file.
  ZORBObjectFileFree(evt->target);
  FreeTriple(evt, ZORBObjectFileFree);
}

void ZORBProcessExecPostFree(zorb_process_exec_post_t* evt) {
  if (!evt) return;
  ZORBObjectFileFree(evt->target);
  // For post-exec, the object is a process while the target is still a file.
  FreeTriple(evt, ZORBObjectProcessFree);
}

// The clone and terminate objects are processes, mmap's is a file, and network and DNS events
// carry their own object kinds.
void ZORBProcessCloneFree(zorb_process_clone_t* evt) { FreeTriple(evt, ZORBObjectProcessFree); }
void ZORBProcessMmapFree(zorb_process_mmap_t* evt) { FreeTriple(evt, ZORBObjectFileFree); }
void ZORBProcessTerminateFree(zorb_process_terminate_t* evt) { FreeTriple(evt, ZORBObjectProcessFree); }
void ZORBNetworkEventFree(zorb_network_event_t* evt) { FreeTriple(evt, ZORBObjectNetConnFree); }
void ZORBDNSQueryEventFree(zorb_dnsquery_event_t* evt) { FreeTriple(evt, ZORBObjectDNSQueryFree); }

// This event has only a header and a tag to release.
void ZORBProcessCommonFree(zorb_process_common_t* evt) {
  if (!evt) return;
  ZORBObjectCommonUninit(evt->header);
  ZORBObjectTagFree(evt->tag);
  free(evt);
}

void ZORBProcessSuspiciousFree(zorb_process_suspicious_t* evt) {
  if (!evt) return;
  ZORBObjectCommonUninit(evt->header);
  ZORBObjectProcessFree(evt->owner);
  // Source and target are freed by their kind tags, so each tag must match the object stored
  // beside it.
  FreeObject(evt->srcType, evt->source);
  FreeObject(evt->targetType, evt->target);
  ZORBObjectTagFree(evt->tag);
  free(evt);
}

void ZORBFileCommonFree(zorb_file_common_t* evt) {
  if (!evt) return;
  ZORBObjectCommonUninit(evt->header);
  ZORBObjectProcessFree(evt->subject);
  // The plug-in belongs to the event provider, not to this event.
  if (evt->request) evt->request->ioplugin = nullptr;
  // Freed only after ioplugin is cleared, so the request's cleanup leaves the plug-in alone.
  zorb_event_free_scan_request(evt->request);
  free(evt);
}

void ZORBProcessExecPreDump(const zorb_process_exec_pre_t* evt) {
  // The target's address is taken only when evt is non-null. Reading evt->target on null would
  // fault before DumpTriple could reject it.
  DumpTriple(evt, kPreExec, ZORBObjectFileDump, evt ? &evt->target : nullptr);
}

void ZORBProcessExecPostDump(const zorb_process_exec_post_t* evt) {
  // The object is dumped as a process, and the target as a file.
  DumpTriple(evt, kPostExec, ZORBObjectProcessDump, evt ? &evt->target : nullptr);
}

void ZORBProcessCloneDump(const zorb_process_clone_t* evt) { DumpTriple(evt, kClone, ZORBObjectProcessDump); }
void ZORBProcessMmapDump(const zorb_process_mmap_t* evt) { DumpTriple(evt, kMmap, ZORBObjectFileDump); }
void ZORBProcessTerminateDump(const zorb_process_terminate_t* evt) {
  DumpTriple(evt, kTerminate, ZORBObjectProcessDump);
}
void ZORBNetworkEventDump(const zorb_network_event_t* evt) { DumpTriple(evt, kNetwork, ZORBObjectNetConnDump); }
void ZORBDNSQueryEventDump(const zorb_dnsquery_event_t* evt) { DumpTriple(evt, kDns, ZORBObjectDNSQueryDump); }

// Only the header and the tag are printed.
void ZORBProcessCommonDump(const zorb_process_common_t* evt) {
  if (!evt || !ZORB_LOG_ENABLED(7)) return;
  Start(kCommon);
  HeaderLine(kCommon, evt->header);
  Member(kCommon, "tag");
  ZORBObjectTagDump(evt->tag);
  End(kCommon);
}

void ZORBProcessSuspiciousDump(const zorb_process_suspicious_t* evt) {
  if (!evt || !ZORB_LOG_ENABLED(7)) return;
  const zorb_object_common& h = evt->header;
  Start(kSuspicious);
  // The header line also shows the event, access, source and target type codes.
  ZORB_LOG(7,
           "%s version=%d, uuid=%.48s, opType=0x%.08x, opTime=%llu, evtType=%d, accessType=%d, srcType=%d, "
           "targetType=%d",
           kSuspicious.tag, h.version, h.uuid, h.opType, (unsigned long long)h.opTime, evt->evtType,
           evt->accessType, evt->srcType, evt->targetType);
  Member(kSuspicious, "owner");
  ZORBObjectProcessDump(evt->owner);
  Member(kSuspicious, "source");
  // Source and target are dumped by their kind tags. Plain kinds print only the member heading.
  DumpObject(evt->srcType, evt->source);
  Member(kSuspicious, "target");
  DumpObject(evt->targetType, evt->target);
  Member(kSuspicious, "tag");
  ZORBObjectTagDump(evt->tag);
  End(kSuspicious);
}

void ZORBFileCommonDump(const zorb_file_common_t* evt) {
  if (!evt || !ZORB_LOG_ENABLED(7)) return;
  const zorb_object_common& h = evt->header;
  Start(kFile);
  // The header line also shows the header's flags.
  ZORB_LOG(7, "%s version=%d, uuid=%.48s, opType=0x%.08x, opTime=%llu, flags=0x%.08x", kFile.tag, h.version,
           h.uuid, h.opType, (unsigned long long)h.opTime, h.flags);
  Member(kFile, "subject");
  ZORBObjectProcessDump(evt->subject);
  // The request line is printed only when a request exists. The size is widened to match %ju.
  if (evt->request)
    ZORB_LOG(7, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
             (uintmax_t)evt->request->target_size, evt->request->option_flags,
             evt->request->target_path ? evt->request->target_path : "(null)");
  End(kFile);
}

}  // extern "C"
