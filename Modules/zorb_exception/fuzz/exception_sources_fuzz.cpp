// Pattern file text, module arguments and policy lists from arbitrary bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "exception_config.h"
#include "zorb_list_split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ExceptionInfoProc* proc = ExceptionInfoProc::GetInstance();
  // The singleton keeps its lists and switches across inputs, so each run starts from a reset.
  proc->Reset();
  if (size > 0) {
    // fmemopen serves the input bytes as a stream for the line reader.
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f != nullptr) {
      proc->LoadExceptionLines(f, "fuzz");
      fclose(f);
    }
  }
  // Copied for NUL termination; an embedded NUL shortens what the C-string consumers see.
  const std::string text(reinterpret_cast<const char*>(data), size);
  ExceptionConfigHandler handler;
  handler.ParseArg(text.c_str());
  // The parity of size varies the second argument across inputs.
  ZorbSplitList(text.c_str(), size % 2 == 0, EXCEPT_TAG);
  proc->LoadKernelExceptionAll(text.c_str());
  return 0;
}
