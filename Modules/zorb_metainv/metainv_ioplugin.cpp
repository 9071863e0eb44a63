// The read-only I/O plug-in over a file descriptor.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "metainv_helpers.h"
#include "zorb_file_ioplugin.h"
#include "zorb_log.h"

namespace {

int FdOf(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

int32_t ioplugin_read(void* handle, char* buffer, uint32_t size, uint32_t* count) {
  const ssize_t n = read(FdOf(handle), buffer, size);
  if (static_cast<int32_t>(n) < 0) {
    ZORB_LOG(3, "read() = %d", static_cast<int>(n));
    return -1;
  }
  *count = static_cast<uint32_t>(n);
  return 0;
}

int32_t ioplugin_seek(void* handle, int32_t offset, int32_t* position, int32_t whence) {
  const off_t at = lseek(FdOf(handle), offset, whence);
  if (static_cast<int32_t>(at) < 0) {
    ZORB_LOG(3, "lseek() = %d", static_cast<int>(at));
    return -1;
  }
  if (position != nullptr) *position = static_cast<int32_t>(at);
  return 0;
}

int32_t ioplugin_getsize(void* handle, int32_t* size) {
  struct stat st;
  const int rc = fstat(FdOf(handle), &st);
  if (rc != 0) {
    ZORB_LOG(3, "fstat(%ld) = %d", static_cast<long>(FdOf(handle)), rc);
    return -1;
  }
  *size = static_cast<int32_t>(st.st_size);
  return 0;
}

int32_t ioplugin_write(void* handle, char* data, uint32_t length, uint32_t* count) {
  const ssize_t n = write(FdOf(handle), data, length);
  if (static_cast<int32_t>(n) < 0) {
    ZORB_LOG(3, "write() = %d", static_cast<int>(n));
    return -1;
  }
  *count = static_cast<uint32_t>(n);
  return 0;
}

// Only the full status record (mask 0x1000): the digest pass holds its
// reads to the descriptor's state through it.
int32_t ioplugin_getattr_ex(void* handle, uint64_t mask, void* buffer, int32_t* size) {
  return ZorbFdStatusRecord(FdOf(handle), mask, buffer, size);
}

}  // namespace

extern "C" VSIOPlugIn* CreateMetaInvIOPlugin(const char* path) {
  if (path == nullptr) {
    ZORB_LOG(3, "Invalid parameter");
    return nullptr;
  }
  // Not blocking in open (a FIFO without writer) and only regular files: a
  // FIFO or a device such as /dev/zero would hold the query, and with it
  // the module's stop, for ever.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    ZORB_LOG(3, "open(%s) failed", path);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    ZORB_LOG(3, "open(%s) failed: not a regular file", path);
    close(fd);
    return nullptr;
  }
  auto* plugin = static_cast<VSIOPlugIn*>(calloc(1, sizeof(VSIOPlugIn)));
  if (plugin == nullptr) {
    close(fd);
    return nullptr;
  }
  plugin->header = 72;  // as every record the daemon builds; the slots past the status one stay NULL
  plugin->context = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
  plugin->cf_GetSize = ioplugin_getsize;
  plugin->cf_Seek = ioplugin_seek;
  plugin->cf_Read = ioplugin_read;
  plugin->cf_Write = ioplugin_write;
  plugin->cf_GetAttrEx = ioplugin_getattr_ex;
  return plugin;
}

extern "C" void FreeMetaInvIOPlugin(VSIOPlugIn* plugin) {
  if (plugin == nullptr) return;
  const int fd = FdOf(plugin->context);
  if (fd >= 0) close(fd);
  free(plugin);
}
