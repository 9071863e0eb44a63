// Reading daemon records by byte offset, and filling object-model members.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace cmd {

// The value of type T at offset bytes into record (no alignment needed).
template <typename T>
T At(const void* record, size_t offset) {
  T value;
  memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}

// Assigns a number, bool or time member and marks it present.
template <typename Record, typename Member, typename Value>
void Put(Record& record, Member& member, Value value) {
  member = static_cast<Member>(value);
  record.SetAttributeNull(&member, false);
}

}  // namespace cmd
