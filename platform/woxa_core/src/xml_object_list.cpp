/*
 * Extends XMLObject with a vector of owned items, each made by CreateListElement, kept after the
 * fixed children. Items print, enumerate and copy after those children. SetToDefaults drops them
 * through DeleteChildren, SaveState moves them into the snapshot, and RestoreState moves them
 * back.
 */
#include "woxa_core/xml_object_list.h"

#include <typeinfo>

#include "xml_snapshot.h"

namespace WoxaCore {

XMLObjectList::XMLObjectList(bool printWhenEmpty, bool sqlTransaction)
    : XMLObject(true, printWhenEmpty), sqlTransaction_(sqlTransaction) {}

XMLObjectList::~XMLObjectList() = default;

XMLObject* XMLObjectList::Append(std::unique_ptr<XMLObject> item) {
  // A null item, or one whose element name does not match ChildElementName, is refused with
  // nullptr. ChildForElement passes that on, so the element is treated as unhandled.
  if (!item || !item->ElementNameMatches(ChildElementName())) return nullptr;
  items_.push_back(std::move(item));
  return items_.back().get();
}

void XMLObjectList::SetToDefaults() {
  XMLObject::SetToDefaults();
  DeleteChildren();
}

// A list with items always has child elements, even when no item would print by itself.
bool XMLObjectList::HasChildElements() const { return !items_.empty() || XMLObject::HasChildElements(); }

void XMLObjectList::EnumChildObjects(const std::function<void(const XMLObject&)>& visit) const {
  XMLObject::EnumChildObjects(visit);
  for (const auto& item : items_) visit(*item);
}

XMLObject* XMLObjectList::ChildForElement(const wxString& name) {
  if (name == ChildElementName()) return Append(CreateListElement());
  return XMLObject::ChildForElement(name);
}

bool XMLObjectList::PrintChildElements(std::ostream& out, int indent, bool pretty) const {
  if (!XMLObject::PrintChildElements(out, indent, pretty)) return false;
  for (const auto& item : items_)
    if (!item->ToXML(out, indent, pretty)) return false;
  return true;
}

bool XMLObjectList::CopyChildrenFrom(const XMLObject& other) {
  if (!XMLObject::CopyChildrenFrom(other)) return false;
  const auto& from = static_cast<const XMLObjectList&>(other);  // same class: checked by CopyFrom
  // Copies are built aside and swapped in only when every one succeeds, so a failure leaves the
  // current items in place.
  std::vector<std::unique_ptr<XMLObject>> copies;
  for (const auto& item : from.items_) {
    std::unique_ptr<XMLObject> copy = CreateListElement();
    if (!copy || !copy->CopyFrom(*item)) return false;
    copies.push_back(std::move(copy));
  }
  items_ = std::move(copies);
  return true;
}

void XMLObjectList::SaveState(detail::ObjectSnapshot& state) {
  XMLObject::SaveState(state);
  state.items = std::move(items_);
  // Leaves the list definitely empty after the move.
  items_.clear();
}

void XMLObjectList::RestoreState(detail::ObjectSnapshot& state) {
  XMLObject::RestoreState(state);
  items_ = std::move(state.items);
}

}  // namespace WoxaCore
