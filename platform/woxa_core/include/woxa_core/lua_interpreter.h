// CLuaInterpreter: one Lua 5.2 state with the standard libraries.
#pragma once

#include <wx/string.h>

#include <iosfwd>
#include <string>

struct lua_State;

namespace WoxaCore {

class CLuaInterpreter {
 public:
  // (unused flag, name used for messages, unused flag)
  CLuaInterpreter(bool, const wxString& name, bool);
  ~CLuaInterpreter();
  CLuaInterpreter(const CLuaInterpreter&) = delete;
  CLuaInterpreter& operator=(const CLuaInterpreter&) = delete;

  lua_State* L() const { return L_; }

  // Puts path (";"-separated templates), then "<bin>/?.lua;<bin>/lua/?.lua"
  // at the front of package.path, and cpath, then
  // "<bin>/?.so;<bin>/lib/?.so" at the front of package.cpath. Empty
  // arguments add nothing.
  void SetPackagePaths(const wxString& bin, const wxString& path, const wxString& cpath);

  // Loads the whole input (at most 64 MiB) as a chunk named `name` and calls
  // it with nargs arguments from the stack, keeping nresults results.
  // Returns 0 on success with the results on the stack, else the Lua error
  // code (or -1 for unreadable input); GetErrorInfo then says what failed,
  // with a traceback. `out` receives nothing; it is where callers write.
  int RunScript(std::istream& in, int nargs, int nresults, const wxString& name, std::ostream& out);
  wxString GetErrorInfo() const { return error_; }
  void SetErrorInfo(const wxString& text) { error_ = text; }

 private:
  lua_State* L_;
  wxString name_;
  wxString error_;
};

}  // namespace WoxaCore
