// Engine I/O plug-in records for tests of everything that reads a file under
// scan: one over bytes in memory, one over a file, and one that wraps either
// and injects faults while counting what was asked of it.
//
// Each object owns its VSIOPlugIn record (plugin()); the record's context is
// the object, so the object must outlive every use of the record. Slots set:
// cf_GetSize, cf_Seek, cf_Read, cf_Write, cf_SetSize, GetSizeEx; the others
// are NULL. Results follow the record's rule: 0 on success, negative on
// failure. Not thread-safe: one scan at a time per object.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "zorb_vsio.h"

namespace sapscan_test {

class TestIo {
 public:
  TestIo(const TestIo&) = delete;
  TestIo& operator=(const TestIo&) = delete;
  virtual ~TestIo() = default;
  VSIOPlugIn* plugin() { return &record_; }

 protected:
  TestIo();
  virtual int32_t Size(uint64_t* size) = 0;
  virtual int32_t Seek(int64_t offset, int whence, int64_t* position) = 0;
  virtual int32_t Read(char* buf, uint32_t length, uint32_t* got) = 0;
  virtual int32_t Write(const char* buf, uint32_t length, uint32_t* written) = 0;
  virtual int32_t SetSize(int64_t size) = 0;

 private:
  static TestIo* Self(void* context) { return static_cast<TestIo*>(context); }
  static int32_t GetSizeSlot(void* context, int32_t* size);
  static int32_t GetSizeExSlot(void* context, uint64_t* size);
  static int32_t SeekSlot(void* context, int32_t offset, int32_t* position, int32_t whence);
  static int32_t ReadSlot(void* context, char* buf, uint32_t length, uint32_t* got);
  static int32_t WriteSlot(void* context, char* buf, uint32_t length, uint32_t* written);
  static int32_t SetSizeSlot(void* context, int32_t size);
  VSIOPlugIn record_;

  friend class FaultIo;
};

// Bytes in memory, with a file position like a descriptor's.
class MemoryIo : public TestIo {
 public:
  explicit MemoryIo(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }

 protected:
  int32_t Size(uint64_t* size) override;
  int32_t Seek(int64_t offset, int whence, int64_t* position) override;
  int32_t Read(char* buf, uint32_t length, uint32_t* got) override;
  int32_t Write(const char* buf, uint32_t length, uint32_t* written) override;
  int32_t SetSize(int64_t size) override;

 private:
  std::string bytes_;
  uint64_t position_ = 0;
};

// An open file (read-write when writable, else read-only). ok() is false
// when the file could not be opened; every slot then fails.
class FileIo : public TestIo {
 public:
  explicit FileIo(const std::string& path, bool writable = false);
  ~FileIo() override;
  bool ok() const { return fd_ >= 0; }

 protected:
  int32_t Size(uint64_t* size) override;
  int32_t Seek(int64_t offset, int whence, int64_t* position) override;
  int32_t Read(char* buf, uint32_t length, uint32_t* got) override;
  int32_t Write(const char* buf, uint32_t length, uint32_t* written) override;
  int32_t SetSize(int64_t size) override;

 private:
  int fd_ = -1;
};

struct IoFaults {
  uint32_t chunk = 0;           // at most this many bytes per read; 0 = as many as asked
  int64_t fail_read_at = -1;    // reads stop short of this offset, and a read from it fails
  bool fail_seek = false;       // every seek fails
  int32_t seek_skew = 0;        // seeks succeed but report the position plus this
  int64_t over_report_at = -1;  // a read from this offset on reports one byte more than asked
  int64_t reported_size = -1;   // sizes report this: cf_GetSize wrapped to 32 bits, GetSizeEx exact
};

struct IoCounts {
  uint32_t reads = 0;    // cf_Read calls
  uint32_t seeks = 0;    // cf_Seek calls
  uint64_t highest = 0;  // highest offset reached by a read (bytes read up to there)
};

// Wraps another record (not owned) and injects the faults asked.
class FaultIo : public TestIo {
 public:
  FaultIo(VSIOPlugIn* inner, IoFaults faults) : inner_(inner), faults_(faults) {}
  const IoCounts& counts() const { return counts_; }

 protected:
  int32_t Size(uint64_t* size) override;
  int32_t Seek(int64_t offset, int whence, int64_t* position) override;
  int32_t Read(char* buf, uint32_t length, uint32_t* got) override;
  int32_t Write(const char* buf, uint32_t length, uint32_t* written) override;
  int32_t SetSize(int64_t size) override;

 private:
  int32_t InnerSize(uint64_t* size);
  VSIOPlugIn* inner_;
  IoFaults faults_;
  IoCounts counts_;
  int64_t position_ = 0;
};

}  // namespace sapscan_test
