// Records identified by an integer id, optionally named and with one items
// text. Lists find their entries through CIdObject::id.
#pragma once

#include "woxa_core/xml_object.h"

namespace WoxaCore {

// Binds "id" first. idIsKey: the id is the record's identifier.
class CIdObject : public XMLObject {
 public:
  explicit CIdObject(bool idIsKey);
  int id = 0;
};

// Adds "name" after "id".
class CIdNameObject : public CIdObject {
 public:
  explicit CIdNameObject(bool idIsKey);
  wxString name;
};

// Adds "items" after "name": one text holding the entries of a named list.
class CIdNameItemsObject : public CIdNameObject {
 public:
  explicit CIdNameItemsObject(bool idIsKey);
  wxString items;
};

}  // namespace WoxaCore
