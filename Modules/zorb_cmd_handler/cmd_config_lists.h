// Helpers the configuration conversions share: the agent's action codes, id
// lookups over the framework's lists and owned text copies.
#pragma once

#include <stdint.h>

#include <woxa_core/id_objects.h>
#include <woxa_core/xml_object_list.h>

#include <string>

namespace cmd {

// Agent action code -> engine action code: 1 25, 2 4, 3 2, 4 3, 5 0, else 255.
uint8_t map_action(int agent_value);

// First item of list whose id equals id, or NULL.
WoxaCore::CIdObject* find_idobject(int id, const WoxaCore::XMLObjectList& list);
// Zero-based position of that item; -1 when absent.
int get_idobject_index(int id, const WoxaCore::XMLObjectList& list);
int count_idobject(const WoxaCore::XMLObjectList& list);
// The items text (UTF-8) of the named-list entry with that id; false when
// there is none. find_dir_items is the same for directory lists.
bool find_items(int id, const WoxaCore::XMLObjectList& list, std::string& out);
bool find_dir_items(int id, const WoxaCore::XMLObjectList& list, std::string& out);

// A malloc'ed UTF-8 copy of text (records free their texts with free); NULL
// when memory is short.
char* DupText(const wxString& text);
char* DupText(const std::string& text);

// Replaces *slot (freeing what it held) with a copy of text; false when the
// copy cannot be made (the slot is then NULL).
bool SetText(char** slot, const wxString& text);

}  // namespace cmd
