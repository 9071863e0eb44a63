// The settings document as Lua sees it, and the archive module searcher.
#include "woxa_core/agent_event.h"
#include "woxa_core/dom.h"
#include "woxa_core/unzip.h"

#include <lua.hpp>
#include <slb3/slb3.h>

#include <ctime>
#include <string>

namespace WoxaCore {
namespace {

// The metatable name under which the methods are registered and against which Self checks argument
// 1.
constexpr char kClass[] = "SLB.Dom";
// Lua sources in archives are small; this only bounds a hostile archive.
constexpr size_t kMaxModuleBytes = 16u << 20;

CDom* Self(lua_State* L) { return SLB3::Check<CDom>(L, 1, kClass); }

// An absent key gives nil, which Lua can tell apart from an empty string. pushlstring keeps any
// NUL bytes in the value.
int DomGet(lua_State* L) {
  CDom* dom = Self(L);
  const char* key = luaL_checkstring(L, 2);
  if (!dom->Has(key)) return lua_pushnil(L), 1;
  const std::string v = dom->Get(key);
  lua_pushlstring(L, v.data(), v.size());
  return 1;
}

int DomGetBool(lua_State* L) {
  // v starts false and is pushed with whatever value Get leaves in it.
  bool v = false;
  Self(L)->Get(luaL_checkstring(L, 2), v);
  lua_pushboolean(L, v);
  return 1;
}

int DomSet(lua_State* L) {
  CDom* dom = Self(L);
  const char* key = luaL_checkstring(L, 2);
  switch (lua_type(L, 3)) {
    case LUA_TBOOLEAN: dom->Set(key, lua_toboolean(L, 3) != 0); break;
    case LUA_TNUMBER: {
      lua_Number n = lua_tonumber(L, 3);
      // Whole numbers are stored as int64, so 3.0 becomes 3. Other numbers are stored as Lua's
      // string form, so 2.5 becomes "2.5".
      if (n == lua_Number(int64_t(n))) dom->Set(key, int64_t(n));
      else dom->Set(key, std::string(lua_tostring(L, 3)));
      break;
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* s = lua_tolstring(L, 3, &len);
      dom->Set(key, std::string(s, len));
      break;
    }
    // nil, tables and functions are refused with a Lua argument error.
    default: return luaL_argerror(L, 3, "string, boolean or number expected");
  }
  return 0;
}

// Arguments are checked before any C++ object exists: a Lua error unwinds
// with longjmp, past destructors.
int DomPluginFile(lua_State* L) {
  CDom* dom = Self(L);
  const char* plugin = luaL_checkstring(L, 2);
  const char* file = luaL_checkstring(L, 3);
  SLB3::Value<wxString>::Push(
      L, dom->GetPluginFile(wxString::FromUTF8(plugin), wxString::FromUTF8(file)));
  return 1;
}

int DomPluginWorkdir(lua_State* L) {
  SLB3::Value<wxString>::Push(
      L, Self(L)->GetPluginWorkdirWx(wxString::FromUTF8(luaL_checkstring(L, 2))));
  return 1;
}

int DomSettingRetrieve(lua_State* L) {
  std::string v;
  // nil is pushed whenever SettingRetrieve reports failure.
  if (!Self(L)->SettingRetrieve(luaL_checkstring(L, 2), v)) return lua_pushnil(L), 1;
  lua_pushlstring(L, v.data(), v.size());
  return 1;
}

int DomAgentEventWrite(lua_State* L) {
  CDom* dom = Self(L);
  const lua_Integer number = luaL_checkinteger(L, 2);
  const lua_Integer level = luaL_checkinteger(L, 3);
  size_t textLength = 0;
  const char* text = luaL_checklstring(L, 4, &textLength);
  CAgentEvent ev;
  // The two Lua integers are narrowed to int.
  ev.eventNumber = int(number);
  ev.severity = CAgentEvent::ToSeverity(int(level));
  ev.text = CAgentEvent::TextFromBytes(std::string(text, textLength));
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Example: tv_sec 12 with tv_nsec 345678901 gives timeMillis 12345 and timeSeconds 12.
  ev.timeMillis = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  ev.timeSeconds = ev.timeMillis / 1000;
  // Clears the null flag of each of the five fields set above by address, so AgentEventWrite
  // treats them as present.
  for (const void* f : {(const void*)&ev.eventNumber, (const void*)&ev.severity,
                        (const void*)&ev.text, (const void*)&ev.timeMillis,
                        (const void*)&ev.timeSeconds})
    ev.SetAttributeNull(f, false);
  lua_pushboolean(L, dom->AgentEventWrite(ev));
  return 1;
}

const luaL_Reg kMethods[] = {
    {"get", DomGet},
    {"getBool", DomGetBool},
    {"set", DomSet},
    {"pluginFile", DomPluginFile},
    {"pluginWorkdir", DomPluginWorkdir},
    {"settingRetrieve", DomSettingRetrieve},
    {"agentEventWrite", DomAgentEventWrite},
    {nullptr, nullptr},
};

// Lua errors unwind with longjmp, past C++ destructors: the search leaves
// its error message on the stack and returns -1, and the searcher raises it
// once the strings are gone.
int SearchArchives(lua_State* L, const CDom* dom) {
  // lua_tostring is not null here, because ArchiveSearcher has already checked that argument 1 is
  // a string. A name such as "a.b" becomes "a/b", and the entries tried are "a/b.lua" and then
  // "a/b/init.lua".
  std::string module = lua_tostring(L, 1);
  for (char& c : module)
    if (c == '.') c = '/';
  const std::string list = dom->Get("app.lua.zippath");
  std::string tried;
  size_t start = 0;
  // Using <= reaches the item after the last ';'. For "x.zip;", start reaches 6, an empty item is
  // skipped, and start becomes 7, which ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string archive = list.substr(start, end - start);
    start = end + 1;
    if (archive.empty()) continue;
    for (const std::string& entry : {module + ".lua", module + "/init.lua"}) {
      std::string code;
      if (!ReadZipEntry(archive, entry, kMaxModuleBytes, code)) {
        tried += "\n\tno entry '" + entry + "' in archive '" + archive + "'";
        continue;
      }
      // The "@" prefix makes Lua report errors as archive:entry positions.
      const std::string chunk = "@" + archive + ":" + entry;
      if (luaL_loadbuffer(L, code.data(), code.size(), chunk.c_str()) != LUA_OK) {
        lua_pushfstring(L, "error loading module '%s' from archive '%s':\n\t%s",
                        lua_tostring(L, 1), archive.c_str(), lua_tostring(L, -1));
        return -1;
      }
      // The second result is the same name without the "@", which require passes on to the loader.
      lua_pushstring(L, chunk.c_str() + 1);
      return 2;
    }
  }
  // When nothing matches, the list of misses is returned as a single result for require to add to
  // its error message.
  lua_pushstring(L, tried.c_str());
  return 1;
}

// package.searchers entry; upvalue 1 is the document.
int ArchiveSearcher(lua_State* L) {
  luaL_checkstring(L, 1);
  const int results = SearchArchives(L, static_cast<CDom*>(lua_touserdata(L, lua_upvalueindex(1))));
  // lua_error is raised only here, after SearchArchives has returned and its strings are
  // destroyed.
  return results < 0 ? lua_error(L) : results;
}

}  // namespace

void CDom::RegisterLuaClass(lua_State* L) { SLB3::EnsureClass(L, kClass, kMethods); }

void CDom::PushLua(lua_State* L) {
  RegisterLuaClass(L);
  SLB3::PushRef(L, kClass, this);
}

void CDom::RegisterLoader(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "searchers");
  // Without a searchers table, the function pops package and the non-table, and returns.
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    return;
  }
  // Shift every searcher after the preload one up by one.
  int n = int(lua_rawlen(L, -1));
  for (int i = n; i >= 2; --i) {
    lua_rawgeti(L, -1, i);
    lua_rawseti(L, -2, i + 1);
  }
  // The light userdata does not own the document, so the CDom must outlive every require made
  // through this state.
  lua_pushlightuserdata(L, this);
  lua_pushcclosure(L, ArchiveSearcher, 1);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
}

}  // namespace WoxaCore
