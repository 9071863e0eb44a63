/*
 * Holds the agent's version as one process-wide instance: the full text and its four numeric
 * parts, set either from a string or from the first word of the version file. Each setter parses
 * with TearDownVersionString before Store writes text and parts together under m_lock, so a
 * rejected text leaves the previous version in place. Readers copy under the same lock.
 */
#include <stdio.h>

#include <fstream>

#include "zorb_agent_version.h"
#include "zorb_log.h"
#include "zorb_prefix.h"

AgentVersion* AgentVersion::GetInstance() {
  static AgentVersion instance;
  return &instance;
}

AgentVersion::AgentVersion() = default;
AgentVersion::~AgentVersion() = default;

bool AgentVersion::TearDownVersionString(const char* text, unsigned& a, unsigned& b, unsigned& c,
                                         unsigned& d) {
  if (!text) {
    ZORB_LOG(3, "Invalid agent version string format: empty string");
    return false;
  }
  int n[4] = {0, 0, 0, 0};
  if (sscanf(text, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) == 4) {
    a = static_cast<unsigned>(n[0]);
    b = static_cast<unsigned>(n[1]);
    c = static_cast<unsigned>(n[2]);
    d = static_cast<unsigned>(n[3]);
    return true;
  }
  ZORB_LOG(3, "Inavlid agent version string format: %s", text);
  // A bad format zeroes the outputs, while a null text returns earlier and leaves them untouched.
  a = b = c = d = 0;
  return false;
}

void AgentVersion::Store(const std::string& text, unsigned a, unsigned b, unsigned c, unsigned d) {
  ScopeLock lock(&m_lock);
  m_fullVersion = text;
  m_major = a;
  m_minor = b;
  m_build = c;
  m_revision = d;
}

bool AgentVersion::SetAgentVersion(const char* text) {
  unsigned a, b, c, d;
  if (!TearDownVersionString(text, a, b, c, d)) return false;
  Store(text, a, b, c, d);
  return true;
}

bool AgentVersion::ReadAgentVersionFromFile() {
  std::ifstream in(ZORBPrefix::GetInstance()->GetAgentVersionFilePath());
  if (!in) return false;
  std::string word;
  in >> word;
  in.close();
  if (word.empty()) return false;
  return SetAgentVersion(word.c_str());
}

bool AgentVersion::GetAgentVersionIntegers(unsigned& a, unsigned& b, unsigned& c, unsigned& d) const {
  ScopeLock lock(&m_lock);
  a = m_major;
  b = m_minor;
  c = m_build;
  d = m_revision;
  return true;
}

bool AgentVersion::GetAgentFullVersionString(std::string& text) const {
  ScopeLock lock(&m_lock);
  text = m_fullVersion;
  return true;
}

void AgentVersion::DumpAgentVersion() const {
  std::string text;
  GetAgentFullVersionString(text);
  ZORB_LOG(5, "Agent Version is %s", text.c_str());
}
