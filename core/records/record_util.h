// Small helpers shared by the payload record sources (not exported).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace zorb_records {

// NULL stays NULL; otherwise a malloc-ed copy (NULL when memory is short).
inline char* DupText(const char* s) { return s ? strdup(s) : nullptr; }

// Copy of an n-byte heap block; NULL stays NULL.
inline uint8_t* DupBlock(const uint8_t* p, size_t n) {
  if (!p) return nullptr;
  auto* copy = static_cast<uint8_t*>(malloc(n));
  if (copy) memcpy(copy, p, n);
  return copy;
}

// Frees count entries (NULL entries allowed) and the array.
inline void FreeTextArray(char** items, size_t count) {
  if (!items) return;
  for (size_t i = 0; i < count; ++i) free(items[i]);
  free(items);
}

// Two texts are equal when both are NULL or strcmp says so.
inline bool TextEqual(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Frees a singly linked list (linked through next) with the texts each node
// owns, named by member pointers.
template <typename Node, typename... Text>
void FreeOwningList(Node* node, Text... texts) {
  while (node) {
    Node* next = node->next;
    (free(node->*texts), ...);
    free(node);
    node = next;
  }
}

// Member table entry for records that own several texts.
template <typename Record>
using TextMember = char* Record::*;

}  // namespace zorb_records
