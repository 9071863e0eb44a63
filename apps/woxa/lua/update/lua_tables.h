// Relay entities and answers as Lua values.
#pragma once

#include "zumrelay.h"

#include <lua.hpp>

namespace update {

// Pushes the entity's table, or nil for an entity the module does not show.
// name: ProductToString for products, ComponentToString for components.
void EntityToLua(lua_State* L, const ZUMRELAY_EntityItem& e, bool product);
inline void ComponentToLua(lua_State* L, const ZUMRELAY_EntityItem& e) { EntityToLua(L, e, false); }
inline void ProductToLua(lua_State* L, const ZUMRELAY_EntityItem& e) { EntityToLua(L, e, true); }
// One array: each product's table followed by its components' tables; every
// table with a friendly name is also stored under that name.
void InformationToLua(lua_State* L, const ZUMRELAY_Information* info);

}  // namespace update
