// CScriptThread: runs the agent's Lua application in a thread of its own.
#pragma once

#include <woxa_core/runnable.h>

#include <string>
#include <vector>

struct lua_State;

namespace woxa {

class CAgentApp;

class CScriptThread : public WoxaCore::CRunnable {
 public:
  explicit CScriptThread(CAgentApp& app) : CRunnable(false, -1, false), app_(app) {}
  const char* GetThreadName() const override { return "CScriptThread"; }

  // Runs the application as the foreground or background run says and
  // returns its status.
  int OnRunScript();

 protected:
  int work() override;

 private:
  int PrepareScript();
  int RunUnitTest();
  int RunChunk(const std::string& code, const std::string& name);
  int RunString(const std::string& code);
  int RunAppMethod(const char* method);
  void ExpandZippath();

  CAgentApp& app_;
};

// The archive list rules, without process state: bin is "app.path.bin".
// Appends to list each readable file matching piece (ascending names);
// returns false when a piece without wildcards matched nothing.
bool MatchArchives(const std::string& piece, const std::string& bin, std::vector<std::string>& list);

// Sets up the Lua state (closure upvalue 1: the application object).
int SetupLua(lua_State* L);

}  // namespace woxa
