// The whole scan of arbitrary bytes through a plug-in that lies about its
// size and returns short reads, with archives opened, callbacks asking to
// clean everything and the result handed to a replace slot.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>

#include "brenx.h"
#include "fuzz_engine.h"

namespace {

struct Mem {
  const uint8_t* data;
  size_t size, pos;
};

int32_t GetSize(void* c, int32_t* s) {
  auto* m = static_cast<Mem*>(c);
  *s = static_cast<int32_t>(m->size ^ (m->size & 3));  // sometimes wrong
  return 0;
}
int32_t Seek(void* c, int32_t off, int32_t* pos, int32_t whence) {
  auto* m = static_cast<Mem*>(c);
  int64_t to = whence == 2 ? static_cast<int64_t>(m->size) + off : off;
  if (to < 0) return -1;
  m->pos = static_cast<size_t>(to);
  *pos = static_cast<int32_t>(to);
  return 0;
}
int32_t Read(void* c, char* buf, uint32_t len, uint32_t* got) {
  auto* m = static_cast<Mem*>(c);
  size_t n = m->pos >= m->size ? 0 : std::min<size_t>({len, m->size - m->pos, 777});
  memcpy(buf, m->data + m->pos, n);
  m->pos += n;
  *got = static_cast<uint32_t>(n);
  return 0;
}
int32_t Replace(void*, void* res) {
  if (!res) return 0;
  char buf[1024];
  uint16_t n = 0;
  VSLseekResource(static_cast<VSResource*>(res), 0, 0);
  while (VSReadResource(static_cast<VSResource*>(res), buf, sizeof buf, &n) == 0 && n) {
  }
  return 0;
}
int OnObject(void*, VSCallbackRecord* rec, int time, int* action) {
  if (time == VS_TIME_SCANNED && rec->status > 0) *action = rec->layer % 2 ? VS_ACTION_CLEAN : VS_ACTION_DELETE;
  return time == VS_TIME_ACTION1_DONE && rec->status != 0 ? 1 : 0;
}

VSCTYPE engine = 0;

}  // namespace

// The engine reads and compiles its pattern before the first input:
// libFuzzer does not time this, and a loaded machine could take it past the
// per-input time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine = NewFuzzEngine();
  VSSetProcessFileCallBackFunc(engine, OnObject);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mem m{data, size, 0};
  VSIOPlugIn io{};
  io.header = 72;
  io.context = &m;
  io.cf_GetSize = GetSize;
  io.cf_Seek = Seek;
  io.cf_Read = Read;
  io.cf_Replace = Replace;
  VSResource* res = nullptr;
  if (VSOpenResource(&io, VS_RT_IOPLUGIN, VS_MODE_READ, 0, 0, &res) != 0) return 0;
  VSScanTarget t{"fuzz", "fuzz", res, VS_RT_IOPLUGIN};
  VSScanResource(engine, &t, nullptr);
  VSDataType dt;
  VSDataTypeFD(engine, res, &dt);
  VSCloseResource(res);
  return 0;
}
