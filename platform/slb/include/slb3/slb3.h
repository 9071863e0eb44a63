// SLB3: the small class-binding runtime our Lua extensions and the agent host
// use to hand C++ objects to Lua 5.2.
//
// A bound object travels as a full userdata holding a Box. Its metatable is
// the class's, kept in the Lua registry under the class name (for example
// "SLB.Dom", "SLB.ssl.EvpPkey"), with the fields "__index" (the class's
// method table), "__class" (the class name) and "__gc". An object pushed as
// Lua-owned is destroyed by "__gc" when Lua collects it; one pushed as a
// reference stays the caller's and "__gc" leaves it alone.
//
// No threads, no global state outside the Lua states it is given.
#pragma once

#include <lua.hpp>

#include <wx/string.h>

namespace SLB3 {

struct Box {
  void* object;                  // null once destroyed
  void (*destroy)(void* object);  // null for references
};

// Creates the class's metatable on first use with the given methods
// (a luaL_Reg list ending in {nullptr, nullptr}). Returns true when it was
// created by this call; later calls leave the class as it is.
bool EnsureClass(lua_State* L, const char* className, const luaL_Reg* methods);

// Pushes obj as an object of className, whose metatable must exist. With a
// destroy function Lua owns obj; without one the caller keeps it.
void PushObject(lua_State* L, const char* className, void* obj, void (*destroy)(void*));

template <class T>
void PushOwned(lua_State* L, const char* className, T* obj) {
  PushObject(L, className, obj, [](void* p) { delete static_cast<T*>(p); });
}
template <class T>
void PushRef(lua_State* L, const char* className, T* obj) {
  PushObject(L, className, obj, nullptr);
}

// The object at idx when it is a live object of className; raises a Lua
// argument error otherwise (never returns null).
void* CheckObject(lua_State* L, int idx, const char* className);
template <class T>
T* Check(lua_State* L, int idx, const char* className) {
  return static_cast<T*>(CheckObject(L, idx, className));
}

// Stores fn under the dotted namespace path, creating the global tables
// on the way: RegisterFunction(L, "SLB.kolfa", "getpkey", fn) makes
// SLB.kolfa.getpkey callable from Lua.
void RegisterFunction(lua_State* L, const char* nameSpace, const char* name, lua_CFunction fn);

template <class T>
struct Value;

template <>
struct Value<wxString> {
  // Pushes the text as UTF-8 with its byte length (embedded NULs kept).
  static void Push(lua_State* L, const wxString& text);
  // The string at idx read as UTF-8; empty for anything that is not a string.
  static wxString Get(lua_State* L, int idx);
};

}  // namespace SLB3
