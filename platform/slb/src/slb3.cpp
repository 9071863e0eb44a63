/*
 * EnsureClass fills a registry metatable once, PushObject wraps a pointer in a Box userdata under
 * that metatable, and CheckObject unwraps it after checking both the metatable and that the object
 * is still live. CollectBox, run as __gc, destroys owned objects and clears the pointer, and that
 * cleared pointer is what CheckObject's liveness test sees. RegisterFunction builds nested global
 * tables through PushNamespace before storing the function.
 */
#include "slb3/slb3.h"

#include <cstring>

namespace SLB3 {
namespace {

int CollectBox(lua_State* L) {
  auto* box = static_cast<Box*>(lua_touserdata(L, 1));
  // Destroys only when a destroy function is set (Lua-owned) and the object is still there;
  // clearing object afterwards makes any later call a no-op and makes CheckObject refuse the box.
  if (box && box->object && box->destroy) box->destroy(box->object);
  if (box) box->object = nullptr;
  return 0;
}

int BoxToString(lua_State* L) {
  auto* box = static_cast<Box*>(lua_touserdata(L, 1));
  const char* name = "?";
  // The class name comes from the metatable's __class field; a userdata without one prints as "?".
  if (lua_getmetatable(L, 1)) {
    lua_getfield(L, -1, "__class");
    if (lua_isstring(L, -1)) name = lua_tostring(L, -1);
  }
  lua_pushfstring(L, "%s: %p", name, box ? box->object : nullptr);
  return 1;
}

// Walks (and creates) the global table path "a.b.c", leaving the last table
// on the stack.
void PushNamespace(lua_State* L, const char* path) {
  lua_pushglobaltable(L);
  const char* part = path;
  while (*part) {
    const char* dot = std::strchr(part, '.');
    size_t len = dot ? size_t(dot - part) : std::strlen(part);
    lua_pushlstring(L, part, len);
    lua_rawget(L, -2);
    // Raw access skips metamethods; a missing or non-table value under the name is replaced by a
    // fresh table, so "SLB.kolfa" creates _G.SLB and then SLB.kolfa.
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushlstring(L, part, len);
      lua_pushvalue(L, -2);
      lua_rawset(L, -4);
    }
    // Drops the parent so only the current table is left; an empty path leaves the global table
    // itself.
    lua_remove(L, -2);
    if (!dot) break;
    part = dot + 1;
  }
}

}  // namespace

bool EnsureClass(lua_State* L, const char* className, const luaL_Reg* methods) {
  // luaL_newmetatable pushes the table either way and returns 0 when the name is already
  // registered, so this path pops it and leaves the existing methods untouched.
  if (!luaL_newmetatable(L, className)) {
    lua_pop(L, 1);
    return false;
  }
  lua_newtable(L);
  if (methods) luaL_setfuncs(L, methods, 0);
  lua_setfield(L, -2, "__index");
  lua_pushstring(L, className);
  lua_setfield(L, -2, "__class");
  lua_pushcfunction(L, CollectBox);
  lua_setfield(L, -2, "__gc");
  lua_pushcfunction(L, BoxToString);
  lua_setfield(L, -2, "__tostring");
  lua_pop(L, 1);
  return true;
}

void PushObject(lua_State* L, const char* className, void* obj, void (*destroy)(void*)) {
  auto* box = static_cast<Box*>(lua_newuserdata(L, sizeof(Box)));
  box->object = obj;
  box->destroy = destroy;
  luaL_getmetatable(L, className);
  if (lua_isnil(L, -1)) {
    // A class nobody registered: fail loudly rather than push a bare pointer.
    lua_pop(L, 2);
    // luaL_error does not return, so an owned object is destroyed here, after its box and the nil
    // have been popped.
    if (destroy) destroy(obj);
    luaL_error(L, "SLB3: class '%s' is not registered", className);
    return;
  }
  lua_setmetatable(L, -2);
}

void* CheckObject(lua_State* L, int idx, const char* className) {
  // luaL_checkudata raises the "<class> expected" argument error for any value with another
  // metatable.
  auto* box = static_cast<Box*>(luaL_checkudata(L, idx, className));
  if (!box->object) luaL_argerror(L, idx, "object already destroyed");
  return box->object;
}

void RegisterFunction(lua_State* L, const char* nameSpace, const char* name, lua_CFunction fn) {
  PushNamespace(L, nameSpace);
  lua_pushcfunction(L, fn);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

void Value<wxString>::Push(lua_State* L, const wxString& text) {
  // length() rather than a terminator bounds the bytes, so embedded NULs survive.
  const wxScopedCharBuffer utf8 = text.utf8_str();
  lua_pushlstring(L, utf8.data(), utf8.length());
}

wxString Value<wxString>::Get(lua_State* L, int idx) {
  // lua_tolstring would convert a number in place, so only real strings are read and numbers give
  // an empty string.
  if (lua_type(L, idx) != LUA_TSTRING) return wxString();
  size_t len = 0;
  const char* s = lua_tolstring(L, idx, &len);
  return wxString::FromUTF8(s, len);
}

}  // namespace SLB3
