// Behaviour objects: allocation, release, trace dumps and tag cloning.
#include <stdlib.h>
#include <string.h>

#include "record_util.h"
#include "zorb_behavior_records.h"
#include "zorb_log.h"

using zorb_records::DupText;

namespace {

// Substitutes "(null)" for a NULL text so that no %s in the dump formats below is ever handed a
// null pointer.
const char* S(const char* s) { return s ? s : "(null)"; }

template <typename T>
T* AllocObject(uint32_t version) {
  // calloc zeroes every field, so every owned pointer starts NULL and the matching Free function
  // can free all of them unconditionally, even on a half-filled object; the version is only
  // written when allocation succeeded, and NULL is returned otherwise.
  auto* obj = static_cast<T*>(calloc(1, sizeof(T)));
  if (obj) obj->version = version;
  return obj;
}

using TagText = char* zorb_object_tag::*;
// The seven heap texts a tag owns. CloneOne duplicates exactly these and ZORBObjectTagFree frees
// exactly these, so an owned text member missing from this table would be shared by clones and
// never freed.
constexpr TagText kTagTexts[] = {
    &zorb_object_tag::evtName,         &zorb_object_tag::provider,  &zorb_object_tag::cves,
    &zorb_object_tag::mitreTactics,    &zorb_object_tag::mitreTechniques,
    &zorb_object_tag::extraData,       &zorb_object_tag::behaviorType,
};

// Copy of one tag without its chain; NULL on failure.
zorb_object_tag* CloneOne(const zorb_object_tag* from) {
  auto* tag = static_cast<zorb_object_tag*>(malloc(sizeof(zorb_object_tag)));
  if (!tag) return nullptr;
  // The byte copy brings over the scalars and, for a moment, the source's text pointers; the loop
  // below overwrites every one of them with an own copy or NULL, so the clone shares no text with
  // the source.
  memcpy(tag, from, sizeof *tag);
  // Cut from the source chain so that freeing this clone on failure cannot walk into and free the
  // source's later nodes.
  tag->next = nullptr;
  bool ok = true;
  for (TagText t : kTagTexts) {
    tag->*t = DupText(from->*t);
    // A NULL source text legitimately gives NULL; only a present text whose copy failed counts as
    // failure. The loop still finishes so that every pointer is owned before the tag is freed.
    if (from->*t && !(tag->*t)) ok = false;
  }
  if (!ok) {
    ZORBObjectTagFree(tag);
    return nullptr;
  }
  return tag;
}

}  // namespace

extern "C" {

// Non-tag objects start at version 1.
zorb_object_file_t* ZORBObjectFileAlloc(void) { return AllocObject<zorb_object_file_t>(1); }
zorb_object_process_t* ZORBObjectProcessAlloc(void) { return AllocObject<zorb_object_process_t>(1); }
zorb_object_netconn_t* ZORBObjectNetConnAlloc(void) { return AllocObject<zorb_object_netconn_t>(1); }
zorb_object_dnsquery_t* ZORBObjectDNSQueryAlloc(void) { return AllocObject<zorb_object_dnsquery_t>(1); }
zorb_object_memory_t* ZORBObjectMemoryAlloc(void) { return AllocObject<zorb_object_memory_t>(1); }
zorb_object_apicall_t* ZORBObjectAPICallAlloc(void) { return AllocObject<zorb_object_apicall_t>(1); }
// Tags start at version 2, unlike the other objects.
zorb_object_tag* ZORBObjectTagAlloc(void) { return AllocObject<zorb_object_tag>(2); }

// Frees the owned texts and then the object; NULL is a no-op.
void ZORBObjectFileFree(zorb_object_file_t* obj) {
  if (!obj) return;
  free(obj->username);
  free(obj->groupname);
  free(obj->path);
  free(obj->md5);
  free(obj->sha1);
  free(obj->sha256);
  free(obj);
}

void ZORBObjectProcessFree(zorb_object_process_t* obj) {
  if (!obj) return;
  free(obj->name);
  free(obj->cmdline);
  free(obj->rusername);
  free(obj->rgroupname);
  free(obj->eusername);
  free(obj->egroupname);
  // The image file object is owned by the process object and freed with it.
  ZORBObjectFileFree(obj->image);
  free(obj);
}

void ZORBObjectNetConnFree(zorb_object_netconn_t* obj) {
  if (!obj) return;
  free(obj->localAddr);
  free(obj->remoteAddr);
  free(obj);
}

void ZORBObjectDNSQueryFree(zorb_object_dnsquery_t* obj) {
  if (!obj) return;
  free(obj->queryPath);
  free(obj);
}

void ZORBObjectMemoryFree(zorb_object_memory_t* obj) {
  if (!obj) return;
  // The mapped file object is owned and freed with the memory object.
  ZORBObjectFileFree(obj->file);
  free(obj);
}

void ZORBObjectAPICallFree(zorb_object_apicall_t* obj) {
  if (!obj) return;
  free(obj->apiName);
  // Every slot of the args array is freed; empty slots are NULL from calloc, and free(NULL) does
  // nothing.
  for (char* arg : obj->args) free(arg);
  free(obj->rv);
  free(obj);
}

void ZORBObjectTagFree(zorb_object_tag* tag) {
  // Iterative so a long chain cannot exhaust the stack.
  while (tag) {
    // Saved before the node is freed, since the node's memory is gone afterwards.
    zorb_object_tag* next = tag->next;
    for (TagText t : kTagTexts) free(tag->*t);
    free(tag);
    tag = next;
  }
}

void ZORBObjectFileDump(const zorb_object_file_t* o) {
  // Returns before any argument formatting when level 7 is not enabled.
  if (!o || !ZORB_LOG_ENABLED(7)) return;
  ZORB_LOG(7,
           "[FILEOBJ] version=%d, size=%llu, flags=0x%.08x, uid=%d, gid=%d, username=%s, groupname=%s, "
           "ctime=%llu, mtime=%llu, path=%s",
           o->version, (unsigned long long)o->size, o->flags, o->uid, o->gid, S(o->username), S(o->groupname),
           (unsigned long long)o->ctime, (unsigned long long)o->mtime, S(o->path));
  ZORB_LOG(7, "[FILEOBJ] md5=%s, sha1=%s, sha256=%s", S(o->md5), S(o->sha1), S(o->sha256));
}

void ZORBObjectProcessDump(const zorb_object_process_t* o) {
  if (!o || !ZORB_LOG_ENABLED(7)) return;
  // %.16s reads at most 16 bytes of cid, so cid does not need a terminating NUL within those
  // bytes.
  ZORB_LOG(7, "[PROCOBJ] version=%d, pid=%d, tid=%d, ppid=%d, sid=%d, name=%s, cmdline=\"%s\", cid=%.16s",
           o->version, o->pid, o->tid, o->ppid, o->sid, S(o->name), S(o->cmdline), o->cid);
  ZORB_LOG(7,
           "[PROCOBJ] ctime=%llu, mtime=%llu, ruid=%d, rgid=%d, rusername=%s, rgroupname=%s, euid=%d, "
           "egid=%d, eusername=%s, egroupname=%s",
           (unsigned long long)o->ctime, (unsigned long long)o->mtime, o->ruid, o->rgid, S(o->rusername),
           S(o->rgroupname), o->euid, o->egid, S(o->eusername), S(o->egroupname));
  ZORB_LOG(7, "[PROCOBJ] Dump process image file start");
  // A NULL image is handled by ZORBObjectFileDump's own check.
  ZORBObjectFileDump(o->image);
  ZORB_LOG(7, "[PROCOBJ] Dump process image file end");
}

void ZORBObjectNetConnDump(const zorb_object_netconn_t* o) {
  if (!o) return;
  ZORB_LOG(7,
           "[NetConnObj] version=%d, family=%d, protocol=%d, localPort=%d, remotePort=%d, localAddr=%s, "
           "remoteAddr=%s",
           o->version, o->family, o->protocol, o->localPort, o->remotePort, S(o->localAddr), S(o->remoteAddr));
}

void ZORBObjectDNSQueryDump(const zorb_object_dnsquery_t* o) {
  if (!o) return;
  ZORB_LOG(7, "[DNSQueryObj] version=%d, queryPath=%s", o->version, S(o->queryPath));
}

void ZORBObjectMemoryDump(const zorb_object_memory_t* o) {
  if (!o || !ZORB_LOG_ENABLED(7)) return;
  ZORB_LOG(7, "[MemObject] version=%d, start=0x%08llx, end=0x%08llx, flags=0x%08x, type=%u, mode=%u", o->version,
           (unsigned long long)o->start, (unsigned long long)o->end, o->flags, o->type, o->mode);
  ZORBObjectFileDump(o->file);
}

void ZORBObjectAPICallDump(const zorb_object_apicall_t* o) {
  if (!o || !ZORB_LOG_ENABLED(7)) return;
  ZORB_LOG(7, "[APICallObject] version=%d, apiType=%d, apiId=%d, hookNum=%d, apiName=%s, rv=%s", o->version,
           o->apiType, o->apiId, o->hookNum, S(o->apiName), S(o->rv));
  // Always prints six argument slots, NULL ones as "(null)".
  for (int i = 0; i < 6; ++i) ZORB_LOG(7, "[APICallObject] args[%d]=%s", i, S(o->args[i]));
}

void ZORBObjectTagDump(const zorb_object_tag* tag) {
  if (!tag || !ZORB_LOG_ENABLED(7)) return;
  ZORB_LOG(7, "[TagObject] Dump tag object start");
  int index = 0;
  // index is the node's position from 0, shown as TagObj-0, TagObj-1 and so on.
  for (const zorb_object_tag* t = tag; t; t = t->next, ++index) {
    ZORB_LOG(7,
             "[TagObj-%d] version=%d, evtID=%u, evtName=%s, provider=%s, cves=%s, mitreTactics=%s, "
             "mitreTechniques=%s, extraData=%s, behaviorType=%s, action=%u, rating=%u",
             index, t->version, t->evtID, S(t->evtName), S(t->provider), S(t->cves), S(t->mitreTactics),
             S(t->mitreTechniques), S(t->extraData), S(t->behaviorType), t->action, t->rating);
  }
  ZORB_LOG(7, "[TagObject] Dump tag object end");
}

zorb_object_tag* ZORBObjectTagClone(const zorb_object_tag* tag) {
  zorb_object_tag* head = nullptr;
  // link always points at the pointer to fill next: first head, then the newest node's next. This
  // appends in constant time and keeps the source order.
  zorb_object_tag** link = &head;
  for (; tag; tag = tag->next) {
    *link = CloneOne(tag);
    if (!*link) {
      // The chain so far ends in the NULL slot just written, so freeing head releases every clone
      // made; the caller gets either a whole copy or NULL.
      ZORBObjectTagFree(head);
      return nullptr;
    }
    link = &(*link)->next;
  }
  return head;
}

// Clones each non-NULL entry's whole chain and joins them in array order into one chain. A NULL
// array, a zero count, an array of only NULL entries and any failure all give NULL.
zorb_object_tag* ZORBObjectTagArrayClone(zorb_object_tag* const* tags, unsigned long count) {
  if (!tags) return nullptr;
  zorb_object_tag* head = nullptr;
  zorb_object_tag** link = &head;
  for (unsigned long i = 0; i < count; ++i) {
    if (!tags[i]) continue;
    *link = ZORBObjectTagClone(tags[i]);
    if (!*link) {
      ZORBObjectTagFree(head);
      return nullptr;
    }
    while (*link) link = &(*link)->next;
  }
  return head;
}

}  // extern "C"
