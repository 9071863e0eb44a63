// AgentVersion: the version of the agent this daemon belongs to, as its text
// and as four numbers (major, minor, build, revision).
//
// The daemon reads it from ZORBPrefix::GetAgentVersionFilePath() at start;
// the command handler stores the version the agent sends. Before any
// successful set or read the version is "0.0.0.0" with four zeros.
//
// Threads: every getter and setter takes the object's mutex; the text and the
// numbers always change together.
#pragma once

#include <string>

#include "zorb_lock.h"

class AgentVersion {
 public:
  // The process-wide instance, built on first use, destroyed at exit.
  static AgentVersion* GetInstance();

  virtual ~AgentVersion();
  AgentVersion(const AgentVersion&) = delete;
  AgentVersion& operator=(const AgentVersion&) = delete;

  // True when text is "%d.%d.%d.%d" (more parts may follow; the first four
  // count). NULL: logged, false, outputs untouched. Other failures: logged,
  // outputs set to 0, false.
  static bool TearDownVersionString(const char* text, unsigned& a, unsigned& b, unsigned& c, unsigned& d);

  // Stores the whole text and its four numbers when it parses; else false and
  // nothing changes.
  bool SetAgentVersion(const char* text);

  // Reads the first whitespace-delimited word of the version file and stores
  // it when it parses. False (nothing changes) when the file cannot be
  // opened, is empty or its word does not parse.
  bool ReadAgentVersionFromFile();

  bool GetAgentVersionIntegers(unsigned& a, unsigned& b, unsigned& c, unsigned& d) const;
  bool GetAgentFullVersionString(std::string& text) const;

  // "Agent Version is %s" at level 5.
  void DumpAgentVersion() const;

 private:
  AgentVersion();
  void Store(const std::string& text, unsigned a, unsigned b, unsigned c, unsigned d);

  std::string m_fullVersion = "0.0.0.0";
  unsigned m_major = 0;
  unsigned m_minor = 0;
  unsigned m_build = 0;
  unsigned m_revision = 0;
  mutable LockMutex m_lock;
};
