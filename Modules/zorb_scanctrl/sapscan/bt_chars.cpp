// Character-class tables and the searches over them.
#include <string.h>

#include "bt_text.h"
#include "bt_unit.h"

namespace {

bool InClass(const uint16_t* table, uint16_t mask, const uint8_t* unit, uint32_t mode) {
  const int c = bt::AsciiUnit(unit, mode);
  return c >= 0 && (table[c] & mask) != 0;
}

// Forward: length of the leading run whose membership equals `member`.
uint32_t RunForward(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode,
                    bool member) {
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  uint32_t at = 0;
  while (at < length && InClass(table, mask, text + at, mode) == member) at += width;
  return at;
}

// Backward: distance from the start of the last unit whose membership differs
// from `member`'s run to the end; the length plus one unit when every unit is
// in the run.
uint32_t RunBackward(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode,
                     bool member) {
  length = bt::WholeUnits(length, mode);
  const uint32_t width = bt::UnitSize(mode);
  uint32_t at = length;
  while (at >= width && InClass(table, mask, text + at - width, mode) == member) at -= width;
  return at >= width ? length - (at - width) : length + width;
}

}  // namespace

extern "C" {

void bt_chars_init(uint16_t* table) { memset(table, 0, sizeof(bt_chars)); }

uint16_t* bt_chars_add(uint16_t* table, const uint8_t* chars, uint32_t count, uint16_t mask) {
  for (uint32_t i = 0; i < count; ++i) table[chars[i]] |= mask;
  return table;
}

uint32_t bt_chars_find(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode) {
  return RunForward(table, mask, text, length, mode, false);
}

uint32_t bt_chars_skip(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode) {
  return RunForward(table, mask, text, length, mode, true);
}

uint32_t bt_chars_rfind(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode) {
  return RunBackward(table, mask, text, length, mode, false);
}

uint32_t bt_chars_rskip(const uint16_t* table, uint16_t mask, const uint8_t* text, uint32_t length, uint32_t mode) {
  return RunBackward(table, mask, text, length, mode, true);
}

}  // extern "C"
