// Agent events and the agent database they are kept in.
#pragma once

#include "woxa_core/xml_object.h"

#include <string>
#include <vector>

namespace WoxaCore {

class CDom;

// One agent event, element "AgentEvent": "text", "eventNumber", "severity",
// "timeSeconds", "timeMillis". Fields become present when set
// (SetAttributeNull(&field, false)).
class CAgentEvent : public XMLObject {
 public:
  WOXA_XML_ELEMENT("AgentEvent")
  CAgentEvent();

  // Log level (0 fatal, 1 error, 2 error, 3 warning, 4 message, 5 and more
  // information) to severity (4 critical, 3 error, 2 warning, 1 notice,
  // 0 information).
  static int ToSeverity(int level);

  // Event text from bytes meant as UTF-8: text XML carries as it is;
  // otherwise (file names need not be UTF-8, a script's text may hold an
  // escape sequence or a NUL) the one escaped form of zorb_escaped_text.h:
  // each stray byte and each byte of a character XML cannot carry as
  // "\ooo", a backslash as "\\". The whole text is kept, and its XML form
  // holds the same text.
  static wxString TextFromBytes(const std::string& bytes);

  wxString text;
  int eventNumber = 0;
  int severity = 0;
  long long timeSeconds = 0;
  long long timeMillis = 0;
};

// SQLite of the process.
class CSqliteDatabase {
 public:
  // Initialises SQLite once; settings "sqlite.config.*" are only carried.
  static bool InitializeSQLite(CDom* dom);
  static void ShutdownSQLite();
};

// The agent database: the file "wox_agent.db" of the plug-in "woxa_core".
// Table "agent_events" (id, event_number, severity, text, time_seconds,
// time_millis, xml) and table "settings" (name primary key, value).
namespace AgentDb {
// One event as stored (its columns), kept while it waits for the database.
struct EventRow {
  int eventNumber;
  int severity;
  std::string text;
  int64_t timeSeconds;
  int64_t timeMillis;
  std::string xml;
  static EventRow Of(const CAgentEvent& event);
};
// Appends the rows in order, all in one transaction (all or none); makes
// the file and its tables when missing. Waits up to 10 s for a lock.
bool WriteEvents(const std::string& dbPath, const std::vector<EventRow>& rows,
                 std::string* error = nullptr);
// Appends one event.
bool WriteEvent(const std::string& dbPath, const CAgentEvent& event, std::string* error = nullptr);
// The setting's value; false when the file, the table or the row is missing.
bool ReadSetting(const std::string& dbPath, const std::string& name, std::string& value);
}  // namespace AgentDb

}  // namespace WoxaCore
