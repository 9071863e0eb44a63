/*
 * Returns a new 36-character random version-4 GUID text in hexadecimal, in a malloc'd buffer that
 * the caller releases with free, or NULL when allocation fails.
 */
#include <stdlib.h>

#include "zorb_ctx.h"
#include "zorb_log.h"

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kVariantDigits[] = "89AB";
constexpr int kGuidLength = 36;
}  // namespace

extern "C" char* zorb_gen_guid(void) {
  ZORB_LOG(7, "[ZORBCommon] >>>zorb_gen_guid");
  char* guid = static_cast<char*>(malloc(kGuidLength + 1));
  if (guid == nullptr) {
    ZORB_LOG(3, "[ZORBCommon] Memory allocation failed");
    return nullptr;
  }
  for (int i = 0; i < kGuidLength; ++i) guid[i] = kHexDigits[rand() % 16];
  // Hyphens replace four of the random digits, giving groups of 8-4-4-4-12.
  guid[8] = guid[13] = guid[18] = guid[23] = '-';
  guid[14] = '4';  // version 4: random
  // The variant digit is one of 8, 9, A or B.
  guid[19] = kVariantDigits[rand() % 4];
  guid[kGuidLength] = '\0';
  ZORB_LOG(7, "[ZORBCommon] Generated GUID -> %s", guid);
  ZORB_LOG(7, "[ZORBCommon] <<<zorb_gen_guid");
  return guid;
}
