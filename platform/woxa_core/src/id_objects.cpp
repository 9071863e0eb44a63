/*
 * Constructors for a chain of XML objects, each adding one attribute on top of its base (id, then
 * name, then items), with idIsKey handed down to the id attribute.
 */
#include "woxa_core/id_objects.h"

namespace WoxaCore {

CIdObject::CIdObject(bool idIsKey) : XMLObject(false, true) { WOXA_ATTR(id, 0, idIsKey); }

CIdNameObject::CIdNameObject(bool idIsKey) : CIdObject(idIsKey) { WOXA_ATTR(name); }

CIdNameItemsObject::CIdNameItemsObject(bool idIsKey) : CIdNameObject(idIsKey) { WOXA_ATTR(items); }

}  // namespace WoxaCore
