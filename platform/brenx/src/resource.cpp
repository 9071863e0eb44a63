/*
 * Reads over the four resource kinds, and the C entry points that open, seek, read and close them.
 * A path reads by offset through its own descriptor, and memory copies from its buffer. A window
 * shifts an offset by its base and clamps it to its length before reading its parent, which must
 * outlive it. A plug-in is called only through slots HasSlot admits, with its position cached in
 * io_pos so sequential reads skip the seek. VSLseekResource and VSReadResource share pos as a
 * file-like cursor over Read.
 */
#include "resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

using namespace brenx;

// The file is removed only when unlink_on_close is set and a path is known; descriptor resources
// have none.
VSResource::~VSResource() {
  if (fd >= 0) close(fd);
  if (unlink_on_close && !path.empty()) unlink(path.c_str());
}

bool VSResource::HasSlot(size_t offset) const {
  // A slot is callable only when its whole 8-byte pointer lies inside the declared record size
  // (capped at the struct size) and is non-null.
  if (!io || offset + 8 > io_size) return false;
  void* slot;
  memcpy(&slot, reinterpret_cast<const char*>(io) + offset, sizeof slot);
  return slot != nullptr;
}

int64_t VSResource::SizeHint() const {
  switch (kind) {
    case kPath: {
      struct stat st;
      return fstat(fd, &st) == 0 ? st.st_size : -1;
    }
    case kMemory:
      return static_cast<int64_t>(mem.size());
    case kWindow:
      return static_cast<int64_t>(length);
    case kPlugin: {
      // The 64-bit size is preferred; a failure or a claim beyond INT64_MAX falls back to the
      // 32-bit call, and a negative claim there gives -1.
      if (HasSlot(offsetof(VSIOPlugIn, GetSizeEx))) {
        uint64_t s = 0;
        if (io->GetSizeEx(io->context, &s) == 0 && s <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(s);
      }
      if (HasSlot(offsetof(VSIOPlugIn, cf_GetSize))) {
        int32_t s = -1;
        if (io->cf_GetSize(io->context, &s) == 0 && s >= 0) return s;
      }
      return -1;
    }
  }
  return -1;
}

int VSResource::Read(uint64_t offset, void* buf, size_t len, size_t* got) const {
  *got = 0;
  if (len == 0) return 0;
  switch (kind) {
    case kPath: {
      ssize_t n;
      // Retried on EINTR; a short read passes on as is, and zero means the end.
      do n = pread(fd, buf, len, static_cast<off_t>(offset));
      while (n < 0 && errno == EINTR);
      if (n < 0) return VS_RC_READ_ERROR;
      *got = static_cast<size_t>(n);
      return 0;
    }
    case kMemory:
      if (offset >= mem.size()) return 0;
      *got = std::min(len, mem.size() - static_cast<size_t>(offset));
      memcpy(buf, mem.data() + offset, *got);
      return 0;
    case kWindow:
      if (offset >= length) return 0;
      // E.g. base 100, length 50: Read(40, 30 bytes) reads parent offsets 140 to 149, 10 bytes.
      return parent->Read(base + offset, buf, std::min<uint64_t>(len, length - offset), got);
    case kPlugin: {
      if (!HasSlot(offsetof(VSIOPlugIn, cf_Read))) return VS_RC_READ_ERROR;
      // Read is const, but the plug-in's position moves with each call, so the cached position is
      // updated through a cast; setting it to -1 forces the next read to seek.
      auto* self = const_cast<VSResource*>(this);
      if (io_pos != static_cast<int64_t>(offset)) {
        // The plug-in addresses with 32 bits: beyond that it cannot be read.
        if (offset > INT32_MAX || !HasSlot(offsetof(VSIOPlugIn, cf_Seek))) return VS_RC_READ_ERROR;
        int32_t now = -1;
        if (io->cf_Seek(io->context, static_cast<int32_t>(offset), &now, 0) != 0 ||
            now != static_cast<int32_t>(offset)) {
          self->io_pos = -1;
          return VS_RC_READ_ERROR;
        }
        self->io_pos = static_cast<int64_t>(offset);
      }
      // One call asks for at most 1 MiB; a count above the request is a read error, not trusted.
      uint32_t want = static_cast<uint32_t>(std::min<size_t>(len, 1u << 20));
      uint32_t count = 0;
      if (io->cf_Read(io->context, static_cast<char*>(buf), want, &count) != 0 || count > want) {
        self->io_pos = -1;
        return VS_RC_READ_ERROR;
      }
      self->io_pos += count;
      *got = count;
      return 0;
    }
  }
  return VS_RC_READ_ERROR;
}

namespace brenx {

std::unique_ptr<VSResource> OpenPathResource(const std::string& path, int* rc) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *rc = errno == ENOENT ? VS_RC_NOT_FOUND : VS_RC_READ_ERROR;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *rc = VS_RC_READ_ERROR;
    return nullptr;
  }
  auto r = std::make_unique<VSResource>();
  r->kind = VSResource::kPath;
  r->fd = fd;
  r->path = path;
  r->name = path;
  *rc = 0;
  return r;
}

std::unique_ptr<VSResource> DescriptorResource(int fd, int* rc) {
  // The resource owns and closes a close-on-exec duplicate, leaving the caller's fd open; with no
  // path, nothing is unlinked and the name is empty.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat st;
  if (own < 0 || fstat(own, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (own >= 0) close(own);
    *rc = VS_RC_READ_ERROR;
    return nullptr;
  }
  auto r = std::make_unique<VSResource>();
  r->kind = VSResource::kPath;
  r->fd = own;
  *rc = 0;
  return r;
}

std::unique_ptr<VSResource> OpenPluginResource(VSIOPlugIn* io, int* rc) {
  // A record too short to hold even the read slot is not a plug-in.
  if (!io || io->header < offsetof(VSIOPlugIn, cf_Read) + 8) {
    *rc = VS_RC_BAD_ARGUMENT;
    return nullptr;
  }
  auto r = std::make_unique<VSResource>();
  r->kind = VSResource::kPlugin;
  r->io = io;
  r->io_size = std::min<uint32_t>(io->header, sizeof(VSIOPlugIn));
  if (!r->HasSlot(offsetof(VSIOPlugIn, cf_Read))) {
    *rc = VS_RC_BAD_ARGUMENT;
    return nullptr;
  }
  *rc = 0;
  return r;
}

std::unique_ptr<VSResource> MemoryResource(std::string data, const std::string& name) {
  auto r = std::make_unique<VSResource>();
  r->kind = VSResource::kMemory;
  r->mem = std::move(data);
  r->name = name;
  return r;
}

std::unique_ptr<VSResource> WindowResource(const VSResource* parent, uint64_t base, uint64_t length,
                                           const std::string& name) {
  auto r = std::make_unique<VSResource>();
  r->kind = VSResource::kWindow;
  r->parent = parent;
  r->base = base;
  r->length = length;
  r->name = name;
  return r;
}

int ReadAll(const VSResource* res, size_t max, std::string* out) {
  out->clear();
  char buf[65536];
  for (uint64_t off = 0;;) {
    size_t got = 0;
    int rc = res->Read(off, buf, sizeof buf, &got);
    if (rc) return rc;
    if (got == 0) return 0;
    // Checked before appending, so out never exceeds max; on an error out keeps what was read so
    // far.
    if (out->size() + got > max) return VS_RC_SIZE_LIMIT;
    out->append(buf, got);
    off += got;
  }
}

}  // namespace brenx

extern "C" int VSOpenResource(void* target, int type, int mode, int reserved1, int reserved2, VSResource** out) {
  (void)reserved1;
  (void)reserved2;
  if (!target || !out || (mode != VS_MODE_READ && mode != VS_MODE_READ_WRITE)) return VS_RC_BAD_ARGUMENT;
  int rc = VS_RC_BAD_ARGUMENT;
  std::unique_ptr<VSResource> r;
  if (type == VS_RT_FILE) r = OpenPathResource(static_cast<const char*>(target), &rc);
  else if (type == VS_RT_IOPLUGIN) r = OpenPluginResource(static_cast<VSIOPlugIn*>(target), &rc);
  if (!r) return rc;
  *out = r.release();
  return 0;
}

extern "C" int VSCloseResource(VSResource* res) {
  if (!res) return VS_RC_BAD_ARGUMENT;
  delete res;
  return 0;
}

extern "C" int VSLseekResource(VSResource* res, long offset, int origin) {
  if (!res) return VS_RC_BAD_ARGUMENT;
  int64_t base = 0;
  if (origin == 1) base = static_cast<int64_t>(res->pos);
  else if (origin == 2) base = res->SizeHint();
  else if (origin != 0) return VS_RC_BAD_ARGUMENT;
  if (base < 0) return VS_RC_FAILED;
  int64_t to = base + offset;
  // The result must fit the int return; a position past the end is allowed, and a read there gives
  // a count of 0.
  if (to < 0 || to > INT32_MAX) return VS_RC_OUT_OF_RANGE;
  res->pos = static_cast<uint64_t>(to);
  return static_cast<int>(to);
}

extern "C" int VSReadResource(VSResource* res, void* buf, uint32_t size, uint16_t* count) {
  if (!res || !buf || !count) return VS_RC_BAD_ARGUMENT;
  *count = 0;
  size_t got = 0;
  // Capped at 65535 so the count fits its 16-bit field.
  int rc = res->Read(res->pos, buf, std::min<uint32_t>(size, 65535), &got);
  if (rc) return rc;
  res->pos += got;
  *count = static_cast<uint16_t>(got);
  return 0;
}

extern "C" int VSGetResourceDataType(const VSResource* res, VSDataType* out) {
  if (!res || !out) return VS_RC_BAD_ARGUMENT;
  *out = res->data_type;
  // The type is copied out even when unknown, which {-2, -2} marks.
  return res->data_type.type == -2 && res->data_type.subtype == -2 ? VS_RC_NOT_FOUND : 0;
}

extern "C" int VSGetResourceName(const VSResource* res, char* name, size_t size) {
  if (!res || !name || size == 0) return VS_RC_BAD_ARGUMENT;
  // Room for the terminator is needed: a 5-character name needs size 6.
  if (res->name.size() >= size) return VS_RC_OUT_OF_RANGE;
  memcpy(name, res->name.c_str(), res->name.size() + 1);
  return 0;
}
