/*
 * Owns one Lua state and runs chunks read from streams in it. SetPackagePaths puts the caller's
 * directories in front of Lua's module search paths. RunScript expects nargs arguments already on
 * the Lua stack. It loads the chunk, calls it under a traceback handler, and leaves nresults
 * results on success or stores the message in error_ on failure.
 */
#include "woxa_core/lua_interpreter.h"

#include <lua.hpp>

#include <istream>
#include <iterator>

namespace WoxaCore {
namespace {

constexpr size_t kMaxChunkBytes = 64u << 20;

int Traceback(lua_State* L) {
  const char* msg = lua_tostring(L, 1);
  // Replaces the error message with the message plus a stack traceback; level 1 starts the
  // traceback at the function that raised the error.
  luaL_traceback(L, L, msg ? msg : "(error object is not a string)", 1);
  return 1;
}

void Prepend(lua_State* L, const char* field, const std::string& front) {
  if (front.empty()) return;
  lua_getglobal(L, "package");
  lua_getfield(L, -1, field);
  std::string current = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 1);
  // The new entries come first, so they are searched before the existing path; an empty front
  // leaves the field untouched.
  std::string value = front + (current.empty() ? "" : ";" + current);
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, field);
  lua_pop(L, 1);
}

}  // namespace

CLuaInterpreter::CLuaInterpreter(bool, const wxString& name, bool) : L_(luaL_newstate()), name_(name) {
  if (L_) luaL_openlibs(L_);
}

CLuaInterpreter::~CLuaInterpreter() {
  if (L_) lua_close(L_);
}

void CLuaInterpreter::SetPackagePaths(const wxString& bin, const wxString& path,
                                      const wxString& cpath) {
  const std::string b = bin.utf8_string();
  std::string p = path.utf8_string(), c = cpath.utf8_string();
  if (!b.empty()) {
    // Example: with bin "/opt/x" and an empty path, the front becomes
    // "/opt/x/?.lua;/opt/x/lua/?.lua".
    p += std::string(p.empty() ? "" : ";") + b + "/?.lua;" + b + "/lua/?.lua";
    c += std::string(c.empty() ? "" : ";") + b + "/?.so;" + b + "/lib/?.so";
  }
  Prepend(L_, "path", p);
  Prepend(L_, "cpath", c);
}

int CLuaInterpreter::RunScript(std::istream& in, int nargs, int nresults, const wxString& name,
                               std::ostream&) {
  std::string code;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    code.append(buf, size_t(in.gcount()));
    if (code.size() > kMaxChunkBytes) {
      error_ = "chunk '" + name + "' is too large";
      // The arguments are popped on every failure, so the stack is left as it was before the call.
      lua_pop(L_, nargs);
      return -1;
    }
  }
  // The "=" prefix makes Lua show the name as given in error messages.
  const std::string chunk = "=" + name.utf8_string();
  int rc = luaL_loadbuffer(L_, code.data(), code.size(), chunk.c_str());
  if (rc != LUA_OK) {
    error_ = wxString::FromUTF8(lua_tostring(L_, -1));
    lua_pop(L_, 1 + nargs);
    return rc;
  }
  // function below its arguments, traceback handler below both
  lua_insert(L_, -(nargs + 1));
  // Example: with nargs 2 and a stack of [a1 a2 f], base points at f. After the insert the stack
  // is [h f a1 a2], and h is the handler index pcall uses.
  int base = lua_gettop(L_) - nargs;
  lua_pushcfunction(L_, Traceback);
  lua_insert(L_, base);
  rc = lua_pcall(L_, nargs, nresults, base);
  // Removing the handler leaves only the results above the caller's stack.
  lua_remove(L_, base);
  if (rc != LUA_OK) {
    error_ = wxString::FromUTF8(lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?");
    lua_pop(L_, 1);
  }
  return rc;
}

}  // namespace WoxaCore
