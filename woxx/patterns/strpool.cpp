/*
 * Keeps two growing arrays: a byte pool addressed by offsets and a list of pattern rules. The pool
 * starts with one byte, so the first string added gets offset 1.
 */
#include <cstdlib>
#include <cstring>

#include "woxc_pattern.h"

extern "C" void woxc_pool_init(woxc_pool* p) {
  p->data = nullptr;
  p->len = 0;
  const uint8_t first = 0x1C;
  addstrn(p, &first, 1);
}

extern "C" void woxc_pool_free(woxc_pool* p) {
  free(p->data);
  p->data = nullptr;
  p->len = 0;
}

extern "C" uint32_t addstrn(woxc_pool* p, const void* bytes, size_t n) {
  const uint32_t at = p->len;
  if (n == 0) return at;
  // The pool grows to exactly its new length on each add; xrealloc never returns null here.
  p->data = static_cast<uint8_t*>(xrealloc(p->data, p->len + n));
  memcpy(p->data + at, bytes, n);
  p->len += static_cast<uint32_t>(n);
  return at;
}

extern "C" uint32_t addstr_nt(woxc_pool* p, const char* s) {
  return addstrn(p, s, strlen(s) + 1);
}

extern "C" int woxc_patlist_append(woxc_patlist* l) {
  // Keeps at least 128 free slots: cap 0 grows to 128, a full cap of 128 to 320.
  if (l->cap - l->count < 128) {
    const int cap = l->cap + l->cap / 2 + 128;
    l->rules = static_cast<woxc_patrule*>(xrealloc(l->rules, sizeof(woxc_patrule) * cap));
    l->cap = cap;
  }
  // The new rule is zeroed and its index returned.
  memset(&l->rules[l->count], 0, sizeof(woxc_patrule));
  return l->count++;
}

extern "C" void woxc_patlist_free(woxc_patlist* l) {
  free(l->rules);
  *l = woxc_patlist{};
}
