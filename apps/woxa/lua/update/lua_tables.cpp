/*
 * Builds Lua tables from relay entities. EntityToLua pushes one table for each visible entity, or
 * nil for a hidden one, and InformationToLua collects a product list into a single table. Each
 * product is followed by its components at consecutive integer indices, and entries with a
 * friendly name are also stored under that name.
 */
#include "lua_tables.h"

#include "component_id.h"

#include <string>

namespace update {
namespace {

// Sets key on the table just below the pushed value, so the target table must be on top when this
// is called.
void SetString(lua_State* L, const char* key, const std::string& value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

void SetInteger(lua_State* L, const char* key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}

// Stores the table on top at index i of the array below it, and under its
// friendly name; pops it. A nil leaves the index empty.
void StoreEntry(lua_State* L, int i) {
  // The caller has already used index i, so a hidden entity leaves a hole in the array part.
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "friendly");
  if (lua_isstring(L, -1)) {
    // The stack here is array, entry, name; the copy of entry lets rawset store array[name] =
    // entry and pop two values, leaving entry for rawseti. Entries that share a friendly name
    // overwrite one another, and the last one wins.
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  } else {
    lua_pop(L, 1);
  }
  lua_rawseti(L, -2, i);
}

}  // namespace

void EntityToLua(lua_State* L, const ZUMRELAY_EntityItem& e, bool product) {
  if (IsHidden(e)) {
    lua_pushnil(L);
    return;
  }
  // Room for ten fields; friendly is absent when the class and type have no name.
  lua_createtable(L, 0, 10);
  SetInteger(L, "klass", lua_Integer(e.klass));
  SetInteger(L, "type", lua_Integer(e.type));
  SetInteger(L, "language", e.language);
  SetInteger(L, "platform", e.platform);
  SetInteger(L, "region", e.region);
  SetInteger(L, "oem", e.oem);
  SetString(L, "version", ConvertVersionFormatAU2UI(e.klass, e.type, e.major, e.minor, e.build));
  // product chooses the id with its version (ProductToString) or without it (ComponentToString);
  // extract always carries the full, unstripped version.
  SetString(L, "name", product ? ProductToString(e) : ComponentToString(e));
  SetString(L, "extract", EntityToString(e));
  if (const char* friendly = EntityFriendlyName(e)) SetString(L, "friendly", friendly);
}

void InformationToLua(lua_State* L, const ZUMRELAY_Information* info) {
  lua_newtable(L);
  // A null info or product list still leaves an empty table, so callers always get exactly one
  // value.
  if (!info || !info->products) return;
  int i = 0;
  for (uint64_t p = 0; p < info->count; ++p) {
    const ZUMRELAY_Product& product = info->products[p];
    // StoreEntry expects the value just pushed to sit directly above the result table.
    ProductToLua(L, product.entity);
    StoreEntry(L, ++i);
    for (uint64_t c = 0; product.components && c < product.count; ++c) {
      ComponentToLua(L, product.components[c]);
      StoreEntry(L, ++i);
    }
  }
}

}  // namespace update
