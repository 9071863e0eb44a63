// Resources: the byte sources the engine reads. A path (own descriptor), a
// caller's I/O plug-in (only the slots its record size covers, never a NULL
// slot, never trusting its sizes or counts), an in-memory buffer, or a window
// into another resource (an archive member stored as is).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brenx.h"

struct VSResource {
  enum Kind { kPath, kPlugin, kMemory, kWindow } kind = kMemory;
  int fd = -1;
  std::string path;          // kPath: the file; "" for others
  bool unlink_on_close = false;
  VSIOPlugIn* io = nullptr;  // kPlugin
  uint32_t io_size = 0;      // record size the header claims, at most 104
  int64_t io_pos = -1;       // where the plug-in's position is, -1 unknown
  std::string mem;           // kMemory
  const VSResource* parent = nullptr;  // kWindow
  uint64_t base = 0, length = 0;       // kWindow
  uint64_t pos = 0;          // VSLseekResource / VSReadResource position
  std::string name;          // the object's name in callbacks
  VSDataType data_type{-2, -2};  // set once known
  // data_type was detected from this resource's content: a later scan or
  // type query of the same resource takes it instead of detecting again.
  bool data_type_known = false;

  ~VSResource();
  // Random access read; *got 0 at the end. 0 or a VS_RC_* code.
  int Read(uint64_t offset, void* buf, size_t len, size_t* got) const;
  // Best-effort size: exact for paths, memory and windows; the plug-in's
  // claim otherwise (-1 when it has none). Never trusted for bounds.
  int64_t SizeHint() const;
  // Whether a slot at this byte offset of the plug-in record may be called.
  bool HasSlot(size_t offset) const;
};

namespace brenx {

std::unique_ptr<VSResource> OpenPathResource(const std::string& path, int* rc);
// A resource over a regular file open on fd (read through a duplicate of
// it, by offset; the caller keeps fd).
std::unique_ptr<VSResource> DescriptorResource(int fd, int* rc);
std::unique_ptr<VSResource> OpenPluginResource(VSIOPlugIn* io, int* rc);
std::unique_ptr<VSResource> MemoryResource(std::string data, const std::string& name);
std::unique_ptr<VSResource> WindowResource(const VSResource* parent, uint64_t base, uint64_t length,
                                           const std::string& name);
// Reads the whole resource into *out, failing past max bytes.
int ReadAll(const VSResource* res, size_t max, std::string* out);

}  // namespace brenx
