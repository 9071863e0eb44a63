// Callbacks of the on-access plug-in. A replace writes the cleaned copy
// under a fresh name in the same directory and renames it over the
// original, keeping mode and owner: a failed copy leaves the original as it
// was, and a link planted under the name is never followed. A delete or
// replace acts on the name only while it still refers to the scanned
// descriptor, the file holds what it held when the record was made for the
// scan, and no other name reaches it.
#include "amscan_ioplugin.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "amscan_log.h"
#include "brenx.h"
#include "zorb_file_ioplugin.h"
#include "zorb_hung_watch.h"

namespace {

// A call into the file's file system, marked on the clock of the watched
// job the calling thread works for (a deferred worker's scan), so one that
// never returns is given up at the watch's bound. Marks nothing elsewhere.
class CallMark : public ZorbCallClockMark {
 public:
  CallMark() : ZorbCallClockMark(ZorbHungJob::Bound() != nullptr ? ZorbHungJob::Bound()->clock() : nullptr) {}
};

struct AmscanIOContext {
  int fd = -1;
  // The descriptor's attributes when the record was made, before the scan
  // read it: what a delete or replace compares the file with.
  struct stat scanned {};
  bool have_scanned = false;
  char* path = nullptr;
  uint32_t value1 = 0, value2 = 0;  // kept for the creator, not used
  char* process_path = nullptr;
  char* extra = nullptr;
};

constexpr int32_t kNotSupported = -91;
constexpr int32_t kBadArgument = -99;
constexpr int32_t kReplaceNoSource = -72;
constexpr int32_t kReplaceOpenFailed = kZorbReplaceRefused;

AmscanIOContext* Ctx(void* context) { return static_cast<AmscanIOContext*>(context); }

int OpenRegular(const char* path) {
  ZorbHungJob* job = ZorbHungJob::Bound();
  if (job != nullptr) job->Label(path);
  int fd;
  {
    CallMark call;
    fd = ZorbOpenRegularFile(AT_FDCWD, path);
  }
  if (fd >= 0) {
    // From here on the calls are on the descriptor: held, they hold its
    // file system. Its device is read from cached attributes, never by a
    // call into that file system outside the watch's clock.
    ZorbHungDir opened;
    if (job != nullptr && ZorbHungDirOf(fd, &opened) && opened.device != kZorbHungNoDevice)
      job->LabelOpened(path, opened.device);
    return fd;
  }
  if (errno == EINVAL) ZORB_LOG(7, "%s is not a regular file, skip", path);
  else ZORB_LOG(7, "open(%s) failed", path);
  return -1;
}

int32_t ioplugin_getsize_ex(void* context, uint64_t* size) {
  CallMark call;
  struct stat st {};
  const int rc = fstat(Ctx(context)->fd, &st);
  if (rc != 0) {
    ZORB_LOG(3, "ioplugin_getsize_ex fstat(%d) = %d", Ctx(context)->fd, rc);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  ZORB_LOG(7, "ioplugin_getsize_ex: fstat size(%llu)", static_cast<unsigned long long>(*size));
  return 0;
}

int32_t ioplugin_getsize(void* context, int32_t* size) {
  CallMark call;
  struct stat st {};
  const int rc = fstat(Ctx(context)->fd, &st);
  if (rc != 0) {
    ZORB_LOG(3, "ioplugin_getsize error: fstat(%d) = %d", Ctx(context)->fd, rc);
    return -1;
  }
  if (st.st_size < static_cast<off_t>(INT32_MAX) + 1) {
    *size = static_cast<int32_t>(st.st_size);
    ZORB_LOG(7, "ioplugin_getsize:fstat size(%d)", *size);
  } else {
    *size = INT32_MAX;
    ZORB_LOG(7, "ioplugin_getsize: fstat file size(%llu), reset to 2G-1(%d bytes)",
             static_cast<unsigned long long>(st.st_size), INT32_MAX);
  }
  return 0;
}

int32_t ioplugin_seek(void* context, int32_t offset, int32_t* new_pos, int32_t whence) {
  CallMark call;
  const off_t pos = lseek(Ctx(context)->fd, offset, whence);
  if (pos < 0) {
    ZORB_LOG(3, "lseek() = %d", static_cast<int>(pos));
    return -1;
  }
  if (new_pos) *new_pos = static_cast<int32_t>(pos);
  return 0;
}

int32_t ioplugin_read(void* context, char* buf, uint32_t len, uint32_t* count) {
  CallMark call;
  ssize_t n;
  do n = read(Ctx(context)->fd, buf, len);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    ZORB_LOG(3, "read() = %d", static_cast<int>(n));
    return -1;
  }
  if (count) *count = static_cast<uint32_t>(n);
  return 0;
}

int32_t ioplugin_write(void* context, char* buf, uint32_t len, uint32_t* count) {
  CallMark call;
  const ssize_t n = write(Ctx(context)->fd, buf, len);
  if (n < 0) {
    ZORB_LOG(3, "write() = %d", static_cast<int>(n));
    return -1;
  }
  if (count) *count = static_cast<uint32_t>(n);
  return 0;
}

int32_t ioplugin_setsize(void* context, int32_t size) {
  CallMark call;
  const int rc = ftruncate(Ctx(context)->fd, size);
  if (rc != 0) {
    printf("ftruncate() = %d\n", rc);
    return -1;
  }
  return 0;
}

int32_t ioplugin_ioctl(void* context, uint64_t request, void* arg) {
  CallMark call;
  ZORB_LOG(7, "ioplugin_ioctl() - request = 0x%x, argp = 0x%x", static_cast<unsigned>(request),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
  const int rc = ioctl(Ctx(context)->fd, request, arg);
  ZORB_LOG(7, "ioplugin_ioctl() - rc = %d", rc);
  return rc;
}

int32_t ioplugin_getattr(void* context, uint32_t kind, void* record) {
  CallMark call;
  ZORB_LOG(7, AMSCAN_TAG " >> ioplugin_getattr()");
  AmscanIOContext* ctx = Ctx(context);
  if (record == nullptr || ctx == nullptr || ctx->fd < 0) return kBadArgument;
  int32_t rc;
  if (kind == 1) {
    struct stat st {};
    if (fstat(ctx->fd, &st) != 0) {
      ZORB_LOG(5, "fstat(%d) failed: %s(%d)\n", ctx->fd, strerror(errno), errno);
      return -1;
    }
    auto* times = static_cast<FILETIMEDATA*>(record);
    if (times->size < sizeof(FILETIMEDATA)) {
      ZORB_LOG(3, "pfd->size (%ju) < sizeof(FILETIMEDATA) (%ju)", static_cast<uintmax_t>(times->size),
               static_cast<uintmax_t>(sizeof(FILETIMEDATA)));
      return kBadArgument;
    }
    times->create_time = st.st_ctime;
    times->last_access_time = st.st_atime;
    times->last_write_time = st.st_mtime;
    times->flags = 7;
    ZORB_LOG(7, "LastAccessTime:%jd LastWriteTime:%jd CreateTime:%jd", static_cast<intmax_t>(times->last_access_time),
             static_cast<intmax_t>(times->last_write_time), static_cast<intmax_t>(times->create_time));
    rc = 0;
  } else {
    ZORB_LOG(3, "VSIOPlugInGetAttrFunc(%d) failed: NO_SUPP_ERR(%d)", ctx->fd, static_cast<int>(kind));
    rc = kNotSupported;
  }
  ZORB_LOG(7, AMSCAN_TAG " << ioplugin_getattr()");
  return rc;
}

int32_t ioplugin_getattr_ex(void* context, uint64_t mask, void* buf, int32_t* size) {
  CallMark call;
  AmscanIOContext* ctx = Ctx(context);
  if (size == nullptr || (buf == nullptr && *size > 0)) return -1;
  auto* out = static_cast<uint8_t*>(buf);
  const int32_t capacity = *size;
  int32_t used = 0;
  struct stat st {};
  if ((mask & (0x1000 | 0x1)) && fstat(ctx->fd, &st) != 0) {
    ZORB_LOG(5, "fstat(%d) failed: %s(%d)\n", ctx->fd, strerror(errno), errno);
    return -1;
  }
  auto too_small = [&](int32_t need) {
    ZORB_LOG(5, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n", ctx->fd, capacity - used, need);
    return -1;
  };
  if (mask & 0x1000) {
    if (capacity - used < 104) return too_small(104);
    ZorbPutStatusRecord(out + used, st);
    used += 104;
  }
  if (mask & 0x1) {
    if (capacity - used < 72) return too_small(72);
    ZorbPutBasicRecord(out + used, st);
    used += 72;
  }
  *size = used;
  return (mask & 0x8) ? -54 : 0;
}

// Removes the scanned file by its path (or, once that name is gone, by
// the descriptor's current name) only while the name still refers to the
// descriptor that was scanned: a file renamed over it, created in its
// place or a link swapped in stays, and the delete answers
// kZorbReplaceRefused. The descriptor is closed either way.
int amscan_unlink(AmscanIOContext* ctx) {
  char linked[1024] = "";
  bool have_link = false;
  const bool open_before = ctx->fd >= 0;
  if (open_before) {
    have_link = ZorbReadFdLink(ctx->fd, linked, sizeof linked) == 0;
    close(ctx->fd);
    ctx->fd = -1;
  }
  if (!open_before || !ctx->have_scanned) {
    ZORB_LOG(3, "unlink(%s) refused: the scanned file is not open", ctx->path);
    return kZorbReplaceRefused;
  }
  const struct stat& scanned = ctx->scanned;
  int rc = ZorbUnlinkPathIfSame(ctx->path, scanned);
  if (rc == 0 || rc == kZorbReplaceRefused) return rc;
  if (rc == -2 && have_link) {
    rc = ZorbUnlinkPathIfSame(linked, scanned, true);
    if (rc == 0 || rc == kZorbReplaceRefused) return rc;
    ZORB_LOG(5, "unlink(%s(org_path=%s)) failed: %s(%d)", linked, ctx->path, strerror(errno), errno);
  } else {
    ZORB_LOG(5, "unlink(%s) failed: %s(%d)", ctx->path, strerror(errno), errno);
  }
  return rc;
}

int32_t amscan_replace(AmscanIOContext* ctx, VSResource* resource) {
  const int rc = VSLseekResource(resource, 0, 0);
  if (rc < 0) {
    ZORB_LOG(6, "VSLseekResource() failed: %d", rc);
    return kReplaceNoSource;
  }
  // The attributes from before the scan: the cleaned copy replaces only the
  // bytes that were scanned.
  if (ctx->fd < 0 || !ctx->have_scanned) {
    ZORB_LOG(6, " fstat() failed: %d", -1);
    return kReplaceNoSource;
  }
  const struct stat& original = ctx->scanned;
  std::string dir, name;
  ZorbSplitPath(ctx->path, &dir, &name);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    ZORB_LOG(3, "open(%s) failed: %s", ctx->path, strerror(errno));
    return kReplaceOpenFailed;
  }
  const int32_t result = ZorbReplaceFileAt(dir_fd, name.c_str(), original, resource, ctx->path);
  close(dir_fd);
  return result;
}

int32_t ioplugin_replace(void* context, void* resource) {
  CallMark call;
  int32_t rc;
  if (resource != nullptr) {
    ZORB_LOG(5, "ioplugin_replace() - amscan_replace(): doing");
    rc = amscan_replace(Ctx(context), static_cast<VSResource*>(resource));
    ZORB_LOG(5, "ioplugin_replace() - amscan_replace(): done = %d", rc);
  } else {
    ZORB_LOG(5, "ioplugin_replace() - amscan_delete(): doing");
    rc = amscan_unlink(Ctx(context));
    ZORB_LOG(5, "ioplugin_replace() - amscan_delete(): done = %d", rc);
  }
  return rc;
}

void FreeContext(AmscanIOContext* ctx) {
  if (ctx == nullptr) return;
  if (ctx->fd >= 0) close(ctx->fd);
  free(ctx->path);
  free(ctx->process_path);
  free(ctx->extra);
  delete ctx;
}

char* DupOrNull(const char* s) { return s ? strdup(s) : nullptr; }

}  // namespace

zorb_ioplugin* CreateAmscanIOPlugin(const char* path, const char* process_path, uint32_t value1, uint32_t value2,
                                    int fd, const char* extra) {
  if (path == nullptr) {
    ZORB_LOG(3, "Invalid parameter");
    return nullptr;
  }
  if (fd == -1) fd = OpenRegular(path);
  if (fd < 0) return nullptr;
  auto* ctx = new (std::nothrow) AmscanIOContext;
  auto* plugin = static_cast<zorb_ioplugin*>(calloc(1, sizeof(zorb_ioplugin)));
  if (ctx == nullptr || plugin == nullptr) {
    close(fd);
    delete ctx;
    free(plugin);
    return nullptr;
  }
  ctx->fd = fd;
  ctx->have_scanned = fstat(fd, &ctx->scanned) == 0;
  ctx->path = strdup(path);
  ctx->value1 = value1;
  ctx->value2 = value2;
  ctx->process_path = DupOrNull(process_path);
  ctx->extra = DupOrNull(extra);
  plugin->header = 72;
  plugin->context = ctx;
  plugin->cf_GetSize = ioplugin_getsize;
  plugin->cf_Seek = ioplugin_seek;
  plugin->cf_Read = ioplugin_read;
  plugin->cf_Write = ioplugin_write;
  plugin->cf_SetSize = ioplugin_setsize;
  plugin->cf_Replace = ioplugin_replace;
  plugin->cf_GetAttr = ioplugin_getattr;
  plugin->cf_GetAttrEx = ioplugin_getattr_ex;
  plugin->cf_Release = FreeAmscanIOPlugin;
  plugin->cf_Ioctl = ioplugin_ioctl;
  plugin->GetSizeEx = ioplugin_getsize_ex;
  if (ctx->path == nullptr) {
    FreeAmscanIOPlugin(plugin);
    return nullptr;
  }
  return plugin;
}

extern "C" void FreeAmscanIOPlugin(zorb_ioplugin* plugin) {
  if (plugin == nullptr) return;
  FreeContext(Ctx(plugin->context));
  free(plugin);
}
