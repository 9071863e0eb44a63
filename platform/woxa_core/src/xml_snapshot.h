// The state a failed parse restores: every attribute's value, presence and
// parse mark, the embedded children's state and the list items, which are
// moved out (not copied) while the parse runs.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "woxa_core/xml_object.h"

namespace WoxaCore::detail {

struct ObjectSnapshot {
  struct Attribute {
    std::variant<bool, int, long long, wxString> value;
    bool present;
    bool parsed;
  };
  std::vector<Attribute> attributes;
  std::vector<ObjectSnapshot> children;
  std::vector<std::unique_ptr<XMLObject>> items;
};

}  // namespace WoxaCore::detail
