/*
 * Helpers shared by the configuration converters. They map agent action codes to scan-engine
 * actions, find id objects in XML lists by id or by position, and make heap copies of text that
 * callers release with free().
 */
#include "cmd_config_lists.h"

#include <stdlib.h>
#include <string.h>

#include "zorb_actions.h"

namespace cmd {

uint8_t map_action(int agent_value) {
  switch (agent_value) {
    case ZORB_AGENT_ACT_PASS: return SE_ACT_BYPASS;
    case ZORB_AGENT_ACT_DELETE: return SE_ACT_DELETE;
    case ZORB_AGENT_ACT_QUARANTINE: return SE_ACT_QUARANTINE;
    case ZORB_AGENT_ACT_CLEAN: return SE_ACT_CLEAN;
    case ZORB_AGENT_ACT_DENY: return SE_ACT_DENY;
    // Unknown agent codes map to SE_ACT_UNDEFINED, which callers test to detect an action that was
    // not given.
    default: return SE_ACT_UNDEFINED;
  }
}

// A linear scan that returns the first match, so a later duplicate id is never found. Children
// that are not id objects are skipped.
WoxaCore::CIdObject* find_idobject(int id, const WoxaCore::XMLObjectList& list) {
  for (const auto& item : list.Children()) {
    auto* object = dynamic_cast<WoxaCore::CIdObject*>(item.get());
    if (object && object->id == id) return object;
  }
  return nullptr;
}

// The index counts every child, including ones that are not id objects, so it is the position in
// Children(). It is -1 when no child matches.
int get_idobject_index(int id, const WoxaCore::XMLObjectList& list) {
  int index = 0;
  for (const auto& item : list.Children()) {
    auto* object = dynamic_cast<WoxaCore::CIdObject*>(item.get());
    if (object && object->id == id) return index;
    ++index;
  }
  return -1;
}

int count_idobject(const WoxaCore::XMLObjectList& list) { return static_cast<int>(list.Count()); }

bool find_items(int id, const WoxaCore::XMLObjectList& list, std::string& out) {
  auto* entry = dynamic_cast<WoxaCore::CIdNameItemsObject*>(find_idobject(id, list));
  if (entry == nullptr) return false;
  out = entry->items.utf8_string();
  return true;
}

bool find_dir_items(int id, const WoxaCore::XMLObjectList& list, std::string& out) {
  return find_items(id, list, out);
}

char* DupText(const std::string& text) {
  // Copies the terminating NUL as well. Returns NULL when malloc fails.
  auto* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char* DupText(const wxString& text) { return DupText(text.utf8_string()); }

bool SetText(char** slot, const wxString& text) {
  // The old text is freed first, so on failure the slot is left NULL and false is returned.
  free(*slot);
  *slot = DupText(text);
  return *slot != nullptr;
}

}  // namespace cmd
