/*
 * Stores agent events and reads settings in an SQLite file. CAgentEvent declares its XML
 * attributes and maps log levels to severities; EventRow::Of flattens an event into column values
 * plus its full XML text; WriteEvents inserts a batch of such rows in one transaction, and
 * ReadSetting looks up one value by name. Each call opens and closes its own connection, and the
 * writer creates both tables when they are absent. InitializeSQLite and ShutdownSQLite wrap the
 * library's process-wide setup and teardown.
 */
#include "woxa_core/agent_event.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <vector>
#include <mutex>

#include "zorb_escaped_text.h"

namespace WoxaCore {
namespace {

// Milliseconds a connection waits for another connection's lock before a statement fails as busy.
constexpr int kBusyMillis = 10000;
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS agent_events("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, event_number INTEGER NOT NULL,"
    " severity INTEGER NOT NULL, text TEXT NOT NULL, time_seconds INTEGER NOT NULL,"
    " time_millis INTEGER NOT NULL, xml TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT);";

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

std::once_flag g_sqliteInit;

}  // namespace

CAgentEvent::CAgentEvent() : XMLObject(false, false) {
  WOXA_ATTR(text);
  WOXA_ATTR(eventNumber);
  WOXA_ATTR(severity);
  WOXA_ATTR(timeSeconds);
  WOXA_ATTR(timeMillis);
}

// Higher levels give lower severities: 0 or below gives 4, 1 and 2 give 3, 3 gives 2, 4 gives 1,
// and 5 or above gives 0.
int CAgentEvent::ToSeverity(int level) {
  if (level <= 0) return 4;
  if (level <= 2) return 3;
  if (level == 3) return 2;
  if (level == 4) return 1;
  return 0;
}

wxString CAgentEvent::TextFromBytes(const std::string& bytes) {
  if (zorb_text_is_carried(bytes)) return wxString::FromUTF8(bytes.data(), bytes.size());
  // Escaped here rather than by the XML writer, so that the text column and
  // the XML form hold the same text, and a NUL does not cut the column.
  std::string escaped;
  zorb_append_escaped_text(escaped, bytes);
  return wxString::FromUTF8(escaped.data(), escaped.size());
}

bool CSqliteDatabase::InitializeSQLite(CDom*) {
  bool ok = true;
  // call_once runs sqlite3_initialize at most once per process, however many callers arrive.
  std::call_once(g_sqliteInit, [&] { ok = sqlite3_initialize() == SQLITE_OK; });
  return ok;
}

void CSqliteDatabase::ShutdownSQLite() { sqlite3_shutdown(); }

namespace AgentDb {

EventRow EventRow::Of(const CAgentEvent& event) {
  return EventRow{event.eventNumber, event.severity, event.text.utf8_string(), event.timeSeconds,
                  event.timeMillis, event.toString().utf8_string()};
}

// An empty rows vector still begins and commits a transaction and returns true. On any failure the
// message goes to error when it is given, and the connection closes on return.
bool WriteEvents(const std::string& dbPath, const std::vector<EventRow>& rows, std::string* error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dbPath.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  Db db(raw);
  auto fail = [&](const char* what) {
    // When open fails before a handle exists, db is null, so there is no SQLite message to read.
    if (error) *error = std::string(what) + ": " + (db ? sqlite3_errmsg(db.get()) : "no memory");
    return false;
  };
  if (rc != SQLITE_OK) return fail("open");
  // Runs on every call, so the file stays readable only by its owner even when this call created
  // it.
  chmod(dbPath.c_str(), 0600);
  sqlite3_busy_timeout(db.get(), kBusyMillis);
  // The schema uses IF NOT EXISTS, so running it on every open is harmless.
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("schema");
  // One transaction: the rows go in together or not at all, so a retry
  // never stores an event twice. Closing without COMMIT rolls back.
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("begin");
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "INSERT INTO agent_events(event_number, severity, text, time_seconds,"
                         " time_millis, xml) VALUES(?,?,?,?,?,?)",
                         -1, &rawStmt, nullptr) != SQLITE_OK)
    return fail("prepare");
  Stmt stmt(rawStmt);
  for (const auto& row : rows) {
    // One prepared statement serves every row; reset clears the previous step before new values
    // are bound.
    sqlite3_reset(stmt.get());
    sqlite3_bind_int(stmt.get(), 1, row.eventNumber);
    sqlite3_bind_int(stmt.get(), 2, row.severity);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so nothing depends on row outliving the bind.
    sqlite3_bind_text(stmt.get(), 3, row.text.c_str(), int(row.text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt.get(), 4, row.timeSeconds);
    sqlite3_bind_int64(stmt.get(), 5, row.timeMillis);
    sqlite3_bind_text(stmt.get(), 6, row.xml.c_str(), int(row.xml.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail("insert");
  }
  // Finalized before COMMIT so that no statement of this connection is still open when the
  // transaction ends.
  stmt.reset();
  if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  return true;
}

bool WriteEvent(const std::string& dbPath, const CAgentEvent& event, std::string* error) {
  return WriteEvents(dbPath, {EventRow::Of(event)}, error);
}

bool ReadSetting(const std::string& dbPath, const std::string& name, std::string& value) {
  struct stat st {};
  // A missing file returns false without opening anything.
  if (stat(dbPath.c_str(), &st) != 0) return false;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(db.get(), kBusyMillis);
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT value FROM settings WHERE name = ?", -1, &rawStmt,
                         nullptr) != SQLITE_OK)
    return false;
  Stmt stmt(rawStmt);
  sqlite3_bind_text(stmt.get(), 1, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
  // No row for name returns false and leaves value unchanged; a NULL value gives an empty string.
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return false;
  const unsigned char* v = sqlite3_column_text(stmt.get(), 0);
  value = v ? reinterpret_cast<const char*>(v) : "";
  return true;
}

}  // namespace AgentDb
}  // namespace WoxaCore
