// CAgentApp: the agent host's application object (start-up, settings,
// OpenSSL set-up, foreground run or watchdog).
#pragma once

#include "command_line.h"

#include <woxa_core/dom.h>
#include <woxa_core/lua_interpreter.h>

#include <memory>
#include <string>

namespace woxa {

class CAgentApp {
 public:
  CAgentApp();
  ~CAgentApp();
  CAgentApp(const CAgentApp&) = delete;
  CAgentApp& operator=(const CAgentApp&) = delete;

  // The whole program: OnInit, OnRun, OnExit. Returns the exit status.
  int Main(int argc, char** argv);

  WoxaCore::CDom* Dom() const { return dom_.get(); }
  int argc() const { return argc_; }
  char** argv() const { return argv_; }
  bool InstallPlugins() const { return installPlugins_; }
  bool DefaultNameMode() const { return defaultNameMode_; }
  bool Background() const { return background_; }
  const std::string& ExtensionFolder() const { return extdir_; }
  const std::string& UnitTestScript() const { return unitTest_; }
  std::string& ZipPath() { return zipPath_; }
  std::string AppName() const { return dom_->Get("app.name"); }
  WoxaCore::CLuaInterpreter* Interpreter() const { return interpreter_.get(); }
  void SetInterpreter(std::unique_ptr<WoxaCore::CLuaInterpreter> i) { interpreter_ = std::move(i); }

  // OpenSSL and SQLite shutdown, at most once per process.
  static void ShutdownOnce();

 private:
  bool OnInit(int argc, char** argv);
  bool OnCmdLineParsed(const CommandLine& cl);
  int OnRun();
  int OnExit();
  void SetUpOpenSSL();
  int ScriptProcessRun();
  int BackgroundRun();

  int argc_ = 0;
  char** argv_ = nullptr;
  bool installPlugins_ = false;
  bool defaultNameMode_ = false;
  bool background_ = false;
  std::string extdir_;
  std::unique_ptr<WoxaCore::CDom> dom_;
  // Declared after the document: destroyed first.
  std::unique_ptr<WoxaCore::CLuaInterpreter> interpreter_;
  long long startMillis_ = 0;
  std::string unitTest_;
  std::string zipPath_;
  std::string pidFile_;
};

// Describes the exception being handled, as the crash report prints it.
std::string DescribeCurrentException();

}  // namespace woxa
