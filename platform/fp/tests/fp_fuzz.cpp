/*
 * Feeds arbitrary bytes to the decrypt call and frees the result.
 */
#include "fp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t len = uint32_t(size);
  int32_t flag = 0;
  std::free(KX_N_Choose_K_Decrypt(data, &len, &flag));
  return 0;
}
