// Scan requests as the scan job modules build them: a file-backed engine I/O
// plug-in record over a real file, the request around it, and the type-1
// dispatch result the sender attaches.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "brenx.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_file_ioplugin.h"
#include "zorb_scan_records.h"

namespace scantest {

// The standard anti-malware test file, built at run time.
inline std::string TestVirusText() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// Writes at path a ZIP whose one member ("inner/big.bin", deflated) holds
// `bytes` zeros. True when written.
inline bool WriteZipOfZeros(const std::string& path, size_t bytes) {
  const std::string command =
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED); "
      "z.writestr(\"inner/big.bin\", bytes(int(sys.argv[2]))); z.close()' '" + path + "' " + std::to_string(bytes);
  return system(command.c_str()) == 0;
}

// A ZIP of 2 MiB of zeros: unscannable under a profile that extracts up
// to 1 MiB.
inline bool WriteZipWithA2MiBMember(const std::string& path) { return WriteZipOfZeros(path, 2 << 20); }

// What a plug-in's context holds: the open file and its path; a read may be
// held at a gate so a scan stays inside the engine.
struct FileContext {
  int fd = -1;
  std::string path;
  bool negative_size = false;  // the 32-bit size slot answers as for a 2 GiB file
  std::mutex m;
  std::condition_variable cv;
  bool gate_closed = false;
  bool waiting = false;
  // Runs, once, before the first read at or past `midway_at` that follows
  // the status call numbered `midway_after_status` (from 1): what it does
  // to the file lands in the middle of a pass that began with that call.
  int midway_after_status = 0;
  off_t midway_at = 0;
  std::function<void()> midway;
  std::atomic<int> status_calls{0};
  // Runs before every read, with the read's position and length.
  std::function<void(off_t at, uint32_t len)> before_read;
};

inline int32_t GetSize(void* c, int32_t* size) {
  auto* f = static_cast<FileContext*>(c);
  if (f->negative_size) {
    *size = INT32_MIN;
    return 0;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) return -1;
  *size = static_cast<int32_t>(st.st_size);
  return 0;
}
inline int32_t Seek(void* c, int32_t offset, int32_t* pos, int32_t whence) {
  auto* f = static_cast<FileContext*>(c);
  const off_t at = lseek(f->fd, offset, whence == 2 ? SEEK_END : whence == 1 ? SEEK_CUR : SEEK_SET);
  if (at < 0) return -1;
  if (pos) *pos = static_cast<int32_t>(at);
  return 0;
}
inline int32_t Read(void* c, char* buf, uint32_t len, uint32_t* got) {
  auto* f = static_cast<FileContext*>(c);
  {
    std::unique_lock<std::mutex> lock(f->m);
    f->waiting = true;
    f->cv.notify_all();
    f->cv.wait(lock, [f] { return !f->gate_closed; });
  }
  if (f->before_read) f->before_read(lseek(f->fd, 0, SEEK_CUR), len);
  if (f->midway && f->midway_after_status > 0 && f->status_calls.load() >= f->midway_after_status &&
      lseek(f->fd, 0, SEEK_CUR) >= f->midway_at) {
    std::function<void()> once;
    once.swap(f->midway);
    once();
  }
  const ssize_t n = read(f->fd, buf, len);
  if (n < 0) return -1;
  *got = static_cast<uint32_t>(n);
  return 0;
}
inline int32_t Write(void* c, char* buf, uint32_t len, uint32_t* written) {
  auto* f = static_cast<FileContext*>(c);
  const ssize_t n = write(f->fd, buf, len);
  if (n < 0) return -1;
  *written = static_cast<uint32_t>(n);
  return 0;
}
inline int32_t SetSize(void* c, int32_t size) { return ftruncate(static_cast<FileContext*>(c)->fd, size) == 0 ? 0 : -1; }
// NULL deletes the file; a resource's bytes replace the file's.
inline int32_t Replace(void* c, void* resource) {
  auto* f = static_cast<FileContext*>(c);
  if (resource == nullptr) return unlink(f->path.c_str()) == 0 ? 0 : -1;
  auto* res = static_cast<VSResource*>(resource);
  if (VSLseekResource(res, 0, 0) < 0 || ftruncate(f->fd, 0) != 0 || lseek(f->fd, 0, SEEK_SET) != 0) return -1;
  char buf[8192];
  for (;;) {
    uint16_t n = 0;
    if (VSReadResource(res, buf, sizeof buf, &n) != 0) return -1;
    if (n == 0) return 0;
    if (write(f->fd, buf, n) != n) return -1;
  }
}
inline void Release(VSIOPlugIn* p) {
  auto* f = static_cast<FileContext*>(p->context);
  if (f->fd >= 0) close(f->fd);
  delete f;
  free(p);
}

// The full status record of the file's descriptor (mask 0x1000), as the
// scanning modules' plug-ins give it: the inventory's digests and the
// actions' checks are held to it.
inline int32_t Status(void* c, uint64_t mask, void* buf, int32_t* size) {
  static_cast<FileContext*>(c)->status_calls.fetch_add(1);
  return ZorbFdStatusRecord(static_cast<FileContext*>(c)->fd, mask, buf, size);
}

// A 72-byte plug-in record over path, as the scan job modules build them;
// owned by the request it goes into.
inline VSIOPlugIn* OpenPlugin(const std::string& path, FileContext** out_ctx = nullptr) {
  auto* f = new FileContext;
  f->path = path;
  f->fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  auto* p = static_cast<VSIOPlugIn*>(calloc(1, sizeof(VSIOPlugIn)));
  p->header = 72;
  p->context = f;
  p->cf_GetSize = GetSize;
  p->cf_Seek = Seek;
  p->cf_Read = Read;
  p->cf_Write = Write;
  p->cf_SetSize = SetSize;
  p->cf_Replace = Replace;
  p->cf_GetAttrEx = Status;
  p->cf_Release = Release;
  if (out_ctx) *out_ctx = f;
  return p;
}

struct RequestOptions {
  const char* vm = "vm-0001";
  uint16_t profile = 2;
  uint16_t file_event = 0;
  uint8_t location = 0;
  uint64_t size = 0;
  uint32_t flags = 0;
  FileContext** ctx = nullptr;
  bool negative_size = false;
};

inline zorb_scan_request* MakeRequest(const std::string& path, const RequestOptions& o = {}) {
  zorb_scan_request* q = zorb_event_new_scan_request();
  g_strlcpy(q->vm_uuid, o.vm, sizeof q->vm_uuid);
  q->scan_kind = o.profile;
  q->kind_one = 1;
  q->op_type = o.file_event;
  q->op_one = 1;
  q->options[0] = o.location;
  static std::atomic<uint64_t> ids{0x1000};
  q->file_id = ids++;
  FileContext* ctx = nullptr;
  q->ioplugin = OpenPlugin(path, &ctx);
  ctx->negative_size = o.negative_size;
  if (o.ctx) *o.ctx = ctx;
  q->flags = o.flags;
  q->target_path = strdup(path.c_str());
  q->target_size = o.size;
  return q;
}

// A request that carries only the file's path and size, no file plug-in:
// the engine then reads and acts on the file by its path alone.
inline zorb_scan_request* MakePathOnlyRequest(const std::string& path, uint64_t size, RequestOptions o = {}) {
  o.size = size;
  zorb_scan_request* q = MakeRequest(path, o);
  q->ioplugin->cf_Release(q->ioplugin);
  q->ioplugin = nullptr;
  return q;
}

struct ScanAnswer {
  uint32_t verdict = 0;
  int32_t scan_rc = -1;
  int32_t engine_scanned = -1;
  uint32_t dispatch_flags = 0;
};

// Sends the request with a type-1 dispatch result attached, as the on-access
// module does (0x47d00c to the module) or the on-demand module does (0x119005
// through the dispatcher); the event frees the request.
inline ScanAnswer SendScan(zorb_scan_request* q, uint32_t code = 0x47d00c) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = code == 0x119005 ? ZORB_EVENT_DISPATCHER_ID : 0x47d000;
  e->from = 0x500400;
  e->type = code;
  e->data = q;
  e->data_size = sizeof *q;
  e->data_free = [](void* d) { zorb_event_free_scan_request(static_cast<zorb_scan_request*>(d)); };
  EventDispatchResult* dr = EventDispatchResultCreate(ZORB_DISPATCH_RESULT_TYPE_SCAN);
  dr->verdict = 1;
  e->result = dr;
  e->result_size = sizeof *dr;
  e->result_free = EventDispatchResultFree;
  send_zorb_event_sync(e);
  ScanAnswer a;
  a.verdict = dr->verdict;
  auto* s = static_cast<EventDispatchResultScan*>(dr->payload);
  a.scan_rc = s->scan_rc;
  a.engine_scanned = s->engine_scanned;
  a.dispatch_flags = e->dispatch_flags;
  zorb_event_release(e);
  return a;
}

// Sends the request as the on-demand module's 0x0ffffc0d and hands back the
// result record it answers with (caller frees), or NULL.
inline zorb_scan_result* SendForResult(zorb_scan_request* q) {
  _zorb_event* e = zorb_event_alloc(0);
  e->to = 0x47d000;
  e->from = 0x319000;
  e->type = 0x0ffffc0d;
  e->data = q;
  e->data_size = sizeof *q;
  e->data_free = [](void* d) { zorb_event_free_scan_request(static_cast<zorb_scan_request*>(d)); };
  send_zorb_event_sync(e);
  auto* r = static_cast<zorb_scan_result*>(e->result);
  e->result = nullptr;
  e->result_free = nullptr;
  zorb_event_release(e);
  return r;
}

template <typename T>
T At(const zorb_scan_result* r, size_t offset) {
  T v;
  memcpy(&v, reinterpret_cast<const uint8_t*>(r) + offset, sizeof v);
  return v;
}

}  // namespace scantest
