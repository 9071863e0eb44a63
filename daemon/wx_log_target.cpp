/*
 * Converts wx log text to UTF-8 for level 2 of the daemon log, and makes that target active only
 * for a scope's lifetime.
 */
#include "wx_log_target.h"

#include <wx/strconv.h>

#include "zorb_log.h"

CZorbLog::CZorbLog() = default;
CZorbLog::~CZorbLog() = default;

void CZorbLog::DoLogString(const wchar_t* text, time_t) {
  if (!text) return;
  wxMBConvUTF8 utf8;
  wxCharBuffer buffer = utf8.cWC2MB(text);
  // Text that cannot be converted leaves a null buffer and is dropped.
  if (ZORB_LOG_ENABLED(2) && buffer.data()) ZORB_LOG(2, "%s", buffer.data());
}

void CZorbLog::DoLogText(const wxString& msg) { DoLogString(msg.wc_str(), time(nullptr)); }

ScopedZorbWxLog::ScopedZorbWxLog() : m_previous(wxLog::SetActiveTarget(&m_target)) {
  wxLog::SetVerbose(true);
  // For a thread other than wx's main thread this enables thread logging.
  wxLog::EnableLogging(true);
  wxLog::SetLogLevel(wxLOG_Info);
  wxLogMessage("wxLogging has been initialized entering main loop");
}

ScopedZorbWxLog::~ScopedZorbWxLog() {
  // Flushing first sends buffered records through m_target while it is still the active target.
  wxLog::FlushActive();
  wxLog::SetActiveTarget(m_previous);
}
