// XMLObjectList: an element whose child elements are items of one class.
//
// A derived list names its item element (ChildElementName) and makes new
// items (CreateListElement). Parsing creates one default-constructed item per
// item element, in document order; the list owns its items.
#pragma once

#include <memory>
#include <vector>

#include "woxa_core/xml_object.h"

namespace WoxaCore {

class XMLObjectList : public XMLObject {
 public:
  // printWhenEmpty: an empty list is still printed (as an empty element);
  // configuration lists do so, event and metrics lists do not.
  // sqlTransaction: whole-list SQL operations run in one transaction (kept
  // for the SQL slots, which this build does not implement).
  XMLObjectList(bool printWhenEmpty, bool sqlTransaction);
  ~XMLObjectList() override;

  virtual wxString ChildElementName() const = 0;
  // Most items a parse takes into this list (a longer list fails the parse);
  // a list of costly items may ask for fewer.
  virtual size_t MaxItems() const { return kMaxXmlListItems; }
  // A new default-constructed item; the list takes it over.
  virtual std::unique_ptr<XMLObject> CreateListElement() = 0;

  // Items in document (or insertion) order.
  const std::vector<std::unique_ptr<XMLObject>>& Children() const { return items_; }
  size_t Count() const { return items_.size(); }
  // Appends an item (normally one made by CreateListElement) and returns it.
  // Returns nullptr, dropping the item, when its element is not this list's
  // item element.
  XMLObject* Append(std::unique_ptr<XMLObject> item);
  // Items of the list's item class, in order.
  template <class T>
  std::vector<T*> ChildrenAs() const {
    std::vector<T*> out;
    for (const auto& item : items_)
      if (auto* typed = dynamic_cast<T*>(item.get())) out.push_back(typed);
    return out;
  }

  void DeleteChildren() override { items_.clear(); }
  void SetToDefaults() override;
  bool HasChildElements() const override;
  void EnumChildObjects(const std::function<void(const XMLObject&)>& visit) const override;
  bool SqlTransaction() const { return sqlTransaction_; }

 protected:
  XMLObject* ChildForElement(const wxString& name) override;
  bool PrintChildElements(std::ostream& out, int indent, bool pretty) const override;
  bool CopyChildrenFrom(const XMLObject& other) override;
  void SaveState(detail::ObjectSnapshot& state) override;
  void RestoreState(detail::ObjectSnapshot& state) override;

 private:
  bool sqlTransaction_;
  std::vector<std::unique_ptr<XMLObject>> items_;
};

}  // namespace WoxaCore

// ChildElementName and CreateListElement of a list whose items are Item.
#define WOXA_XML_LIST_OF(Item)                                                          \
  wxString ChildElementName() const override { return Item::ElementName(); }            \
  std::unique_ptr<WoxaCore::XMLObject> CreateListElement() override {                   \
    return std::make_unique<Item>();                                                    \
  }
