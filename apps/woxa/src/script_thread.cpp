/*
 * Runs the agent's Lua application on the script thread. PrepareScript delivers kept agent events,
 * optionally applies plug-in packages, builds app.lua.zippath and installs signal handling. It
 * then creates the interpreter, runs SetupLua under lua_pcall to set paths and the dom, dom0 and
 * arg globals, and requires the module named after the application into woxaAppModule before
 * calling its init. OnRunScript next calls main or the unit-test script, then shutdown; in
 * background mode it waits for SIGTERM between main and shutdown. work either ends the process
 * itself or returns the status to the main thread.
 */
#include "script_thread.h"

#include "agent_app.h"
#include "agent_settings.h"
#include "plugins.h"

#include <woxa_core/log.h>
#include <woxa_core/lua_interpreter.h>

#include <dirent.h>
#include <fnmatch.h>
#include <lua.hpp>
#include <pthread.h>
#include <signal.h>
#include <slb3/slb3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace woxa {
namespace {

using WoxaCore::Log;
using WoxaCore::LogLevel;
namespace fs = std::filesystem;

// Time limit for a unit-test run: alarm raises SIGALRM after this many seconds. The handler takes
// no action for SIGALRM, and without SA_RESTART a system call it interrupts returns EINTR instead
// of resuming.
constexpr unsigned kUnitTestSeconds = 600;

void ScriptSignalHandler(int sig) {
  // _exit skips destructors and atexit handlers and may be called from a signal handler. SIGUSR1
  // and SIGUSR2 also arrive here and are ignored.
  if (sig == SIGINT || sig == SIGTERM) _exit(0);
}

void InstallSignals() {
  struct sigaction sa {};
  sa.sa_handler = ScriptSignalHandler;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by these four signals resume. The thread-delete
  // signal and SIGALRM below get no flags, so they interrupt blocking calls.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(sig, &sa, nullptr);
  sa.sa_flags = 0;
  for (int sig : {WoxaCore::CRunnable::SigThreadDelete(), int(SIGALRM)}) sigaction(sig, &sa, nullptr);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // SIGINT and SIGTERM are blocked in the calling thread, and threads created afterwards inherit
  // this mask. Background mode relies on the block to collect SIGTERM with sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string Resolve(const std::string& path, const std::string& bin) {
  fs::path p(path);
  // A leading "~" is replaced by HOME through plain concatenation, so "~/x" with HOME "/h" gives
  // "/h/x". A relative result is then placed below bin.
  if (!path.empty() && path[0] == '~') {
    const char* home = std::getenv("HOME");
    if (home) p = fs::path(home + path.substr(1));
  }
  if (p.is_relative()) p = fs::path(bin) / p;
  return p.lexically_normal().string();
}

}  // namespace

// Adds the readable matches of one zippath piece to list, sorted by name within the piece. Returns
// true when something matched or the piece contains a wildcard, so a wildcard matching nothing is
// not reported but a missing plain file is.
bool MatchArchives(const std::string& piece, const std::string& bin, std::vector<std::string>& list) {
  std::string path = Resolve(ExpandEnvVars(piece), bin);
  const size_t slash = path.rfind('/');
  // A match directly under the root keeps "/" as its directory.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string pattern = path.substr(slash + 1);
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      // FNM_PERIOD stops "*" and "?" from matching a leading dot, so hidden files are not picked
      // up.
      if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
      std::error_code ec;
      if (fs::is_regular_file(dir + "/" + e->d_name, ec)) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string file = dir + "/" + name;
    if (access(file.c_str(), R_OK) == 0) {
      WOXA_TRACE("Appl", "Adding extension file '%s' to the search path.", file.c_str());
      list.push_back(file);
    } else {
      Log(LogLevel::Warning, "Extension file '%s' isn't readable", file.c_str());
    }
  }
  const bool wildcard = pattern.find_first_of("*?") != std::string::npos;
  return !names.empty() || wildcard;
}

void CScriptThread::ExpandZippath() {
  WoxaCore::CDom* dom = app_.Dom();
  const std::string bin = dom->Get("app.path.bin");
  const std::string name = app_.AppName();
  std::vector<std::string> list;
  const std::string core = bin + "/woxa_core/";
  // The generic core archive comes first and the application's own core archive second, both ahead
  // of every zippath match.
  if (access((core + "woxa.woxe").c_str(), F_OK) == 0) list.push_back(core + "woxa.woxe");
  if (name != "woxa" && access((core + name + ".woxe").c_str(), F_OK) == 0)
    list.push_back(core + name + ".woxe");

  std::string& zip = app_.ZipPath();
  if (!app_.ExtensionFolder().empty()) {
    const std::string folder = Resolve(app_.ExtensionFolder(), bin);
    // Both the extension folder and the same path with "p" appended are searched, each only if it
    // is a directory. Their "*.woxe" patterns are appended to the user's zippath.
    for (const std::string& f : {folder, folder + "p"}) {
      std::error_code ec;
      if (!fs::is_directory(f, ec)) continue;
      zip += std::string(zip.empty() ? "" : ";") + f + "/*.woxe";
    }
  }
  WOXA_TRACE("Appl", "zipFilespec: %s", zip.c_str());
  if (!zip.empty()) {
    std::string pieces = zip;
    // ZipPath is a reference into the application, so clearing it here leaves it empty after
    // expansion; the result exists only in app.lua.zippath.
    zip.clear();
    std::istringstream in(pieces);
    for (std::string piece; std::getline(in, piece, ';');) {
      if (piece.empty()) continue;
      if (!MatchArchives(piece, bin, list)) Log(LogLevel::Warning, "%s: no matches", piece.c_str());
    }
  }
  std::string joined;
  for (const auto& f : list) joined += (joined.empty() ? "" : ";") + f;
  // When nothing matched, app.lua.zippath is not set at all.
  if (!joined.empty()) {
    dom->Set("app.lua.zippath", joined);
    WOXA_TRACE("Appl", "app.lua.zippath '%s' ", joined.c_str());
  } else {
    WOXA_TRACE("Appl", "app.lua.zippath empty ");
  }
}

int SetupLua(lua_State* L) {
  auto* app = static_cast<CAgentApp*>(lua_touserdata(L, lua_upvalueindex(1)));
  // The userdata upvalue must point to the application whose interpreter owns this state.
  // Otherwise a Lua error is raised instead of configuring some other state.
  if (!app || !app->Interpreter() || app->Interpreter()->L() != L)
    return luaL_error(L, "SetupLua: not the application's interpreter");
  luaL_checkversion(L);
  WoxaCore::CDom* dom = app->Dom();
  app->Interpreter()->SetPackagePaths(dom->GetWxString("app.path.bin"), dom->GetWxString("app.lua.path"),
                                      dom->GetWxString("app.lua.cpath"));
  // dom and dom0 come from two separate pushes of the same document.
  dom->PushLua(L);
  lua_setglobal(L, "dom0");
  dom->PushLua(L);
  lua_setglobal(L, "dom");
  dom->RegisterLoader(L);

  const int argc = app->argc();
  char** argv = app->argv();
  // arg puts the "--" slot at index 0, holding the application name, with later arguments at 1, 2
  // and so on and earlier ones at negative indexes. For "prog -v -- x" (argc 4, e 2) this gives
  // arg[-2]="prog", arg[-1]="-v", arg[0]=name and arg[1]="x".
  int e = argc;
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      e = i;
      break;
    }
  // Stack space is checked first because the argument count has no bound. A failure raises an
  // error that the caller's lua_pcall catches.
  if (!lua_checkstack(L, argc + 3)) return luaL_error(L, "too many arguments to script");
  lua_createtable(L, argc, 1);
  for (int i = 0; i < argc; ++i) {
    if (i == e) SLB3::Value<wxString>::Push(L, wxString::FromUTF8(app->AppName()));
    else lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - e);
  }
  // Without "--", no argument lands at index 0, so the name is stored there separately and every
  // argument gets a negative index.
  if (e == argc) {
    SLB3::Value<wxString>::Push(L, wxString::FromUTF8(app->AppName()));
    lua_rawseti(L, -2, 0);
  }
  lua_setglobal(L, "arg");
  return 0;
}

int CScriptThread::RunChunk(const std::string& code, const std::string& name) {
  WOXA_TRACE("Appl", "Running chunk '%s'", name.c_str());
  WoxaCore::CLuaInterpreter* lua = app_.Interpreter();
  std::istringstream in(code);
  // RunScript is asked for one result. On success that value is read as an integer and popped, so
  // a non-number return gives 0, and the chunk's return value becomes the status.
  int rc = lua->RunScript(in, 0, 1, wxString::FromUTF8(name), std::cout);
  if (rc == 0) {
    rc = int(lua_tointeger(lua->L(), -1));
    lua_pop(lua->L(), 1);
  }
  WOXA_TRACE("Appl", "Chunk produced a return value of %d", rc);
  return rc;
}

int CScriptThread::RunString(const std::string& code) {
  const int rc = RunChunk(code, app_.AppName());
  // The error information is printed for any nonzero status, which covers both a failed chunk and
  // a chunk that returned a nonzero number.
  if (rc != 0) std::cerr << app_.Interpreter()->GetErrorInfo().utf8_string() << std::endl;
  return rc;
}

int CScriptThread::RunAppMethod(const char* method) {
  WOXA_TRACE("Appl", "Running app's Lua method '%s'", method);
  const std::string m = method;
  // A missing method is not an error, because the chunk returns 0 when woxaAppModule has no such
  // function.
  return RunString("if type(woxaAppModule." + m + ") == 'function' then return woxaAppModule." + m +
                   "(); else return 0; end;");
}

int CScriptThread::PrepareScript() {
  // Events an earlier run could not store go in before this run's own.
  app_.Dom()->DeliverKeptAgentEvents();
  // Removal packages are applied before installation packages, and both before ExpandZippath
  // searches the directories.
  if (app_.InstallPlugins()) {
    UninstallOldPlugins(app_);
    InstallNewPlugins(app_);
  }
  ExpandZippath();
  InstallSignals();
  app_.SetInterpreter(std::make_unique<WoxaCore::CLuaInterpreter>(
      false, wxString::FromUTF8(app_.AppName() + ".lua"), true));
  lua_State* L = app_.Interpreter()->L();
  // The application pointer travels as an upvalue, and SetupLua runs under lua_pcall, so a Lua
  // error there comes back here as rc.
  lua_pushlightuserdata(L, &app_);
  lua_pushcclosure(L, SetupLua, 1);
  const int rc = lua_pcall(L, 0, 0, 0);
  if (rc != LUA_OK) {
    std::cerr << "Error setting up Lua:\n" << (lua_tostring(L, -1) ? lua_tostring(L, -1) : "") << std::endl;
    lua_pop(L, 1);
    return rc;
  }
  // Quoted: a name with "]]" or quotes must not become Lua code.
  const int required = RunString("woxaAppModule = require(" + LuaQuote(app_.AppName()) + ");");
  if (required != 0) return required;
  return RunAppMethod("init");
}

int CScriptThread::RunUnitTest() {
  if (app_.UnitTestScript().empty()) return 0;
  // The alarm is armed before woxaunit is loaded and is not cancelled in this method.
  alarm(kUnitTestSeconds);
  const std::string code =
      "woxaunit = require('woxaunit'); return woxaunit(" + LuaQuote(app_.UnitTestScript()) + ");";
  const int rc = RunChunk(code, "woxaunit");
  std::cout.flush();
  if (rc != 0) std::cerr << app_.Interpreter()->GetErrorInfo().utf8_string() << std::endl;
  return rc;
}

int CScriptThread::OnRunScript() {
  if (!app_.Background()) {
    int rc = PrepareScript();
    if (rc != 0) return rc;
    // In the foreground a given unit-test script replaces main. shutdown runs only after a zero
    // status.
    rc = app_.UnitTestScript().empty() ? RunAppMethod("main") : RunUnitTest();
    return rc == 0 ? RunAppMethod("shutdown") : rc;
  }
  int rc = PrepareScript();
  if (rc != 0) return rc;
  rc = RunAppMethod("main");
  if (rc != 0) return rc;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // SIGTERM was blocked in this thread by InstallSignals, so sigwait collects it instead of the
  // handler's _exit. SIGINT is blocked too but is not in the wait set, so it stays pending and
  // does not end the wait.
  if (sigwait(&set, &sig) != 0) {
    // sigwait returns its error rather than setting errno; errno is set to EINVAL before logging.
    errno = EINVAL;
    WoxaCore::LogSysError("sigwait");
  } else {
    Log(LogLevel::Warning, "sigwait(): caught signal %d", sig);
  }
  rc = RunAppMethod("shutdown");
  // After unblocking, a pending or later SIGTERM reaches the handler, which exits with status 0.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return rc;
}

int CScriptThread::work() {
  const int rc = OnRunScript();
  // Every way on ends the process without destroying the document.
  app_.Dom()->KeepAgentEventsAtExit();
  // Foreground runs outside default name mode shut the libraries down once, flush stdio because
  // _exit skips that, and end here with rc.
  if (!app_.DefaultNameMode() && !app_.Background()) {
    CAgentApp::ShutdownOnce();
    std::fflush(nullptr);
    _exit(rc);
  }
  // Back to the main thread, which ends the process with rc.
  return rc;
}

}  // namespace woxa
