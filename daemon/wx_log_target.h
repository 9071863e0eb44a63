// CZorbLog: the wx log target of the daemon. wx log records (from modules and
// libraries that log through wx) reach the daemon log through it.
#pragma once

#include <time.h>
#include <wx/log.h>

class CZorbLog : public wxLog {
 public:
  CZorbLog();
  ~CZorbLog() override;

  // Converts the text to UTF-8 and, when level 2 is enabled, logs it at
  // level 2 of the daemon log.
  void DoLogString(const wchar_t* text, time_t when);

 protected:
  void DoLogText(const wxString& msg) override;

 private:
  wxLogFormatter m_formatter;
};

// Makes a CZorbLog the active wx target for its lifetime, with verbose
// logging at information level enabled for the calling thread; the previous
// target is put back (and left alone) afterwards.
class ScopedZorbWxLog {
 public:
  ScopedZorbWxLog();
  ~ScopedZorbWxLog();
  ScopedZorbWxLog(const ScopedZorbWxLog&) = delete;
  ScopedZorbWxLog& operator=(const ScopedZorbWxLog&) = delete;

 private:
  CZorbLog m_target;
  wxLog* m_previous;
};
