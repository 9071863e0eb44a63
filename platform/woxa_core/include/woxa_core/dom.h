// CDom: the agent's settings document, dotted keys to strings, bools and
// 64-bit integers. Thread-safe (one mutex per document).
#pragma once

#include <wx/string.h>

#include "woxa_core/agent_event.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <variant>

struct lua_State;

namespace WoxaCore {

class CDom {
 public:
  // The root document (all arguments as the agent host passes them:
  // nullptr, nullptr, nullptr, false). The caller owns it.
  static CDom* New(CDom* parent, const char* name, const char* type, bool shared);
  ~CDom();

  void Set(const std::string& key, const std::string& value);
  void Set(const std::string& key, const char* value) { Set(key, std::string(value)); }
  void Set(const std::string& key, bool value);
  void Set(const std::string& key, int64_t value);
  void Set(const std::string& key, int value) { Set(key, int64_t(value)); }
  void SetWx(const std::string& key, const wxString& value) { Set(key, value.utf8_string()); }

  // The stored value as text ("true"/"false" for bools); empty when absent.
  std::string Get(const std::string& key) const;
  wxString GetWxString(const std::string& key) const { return wxString::FromUTF8(Get(key)); }
  // A bool (or a non-zero integer, or the text "true"/"1"); false when absent.
  bool Get(const std::string& key, bool& out) const;
  bool Has(const std::string& key) const;
  bool Remove(const std::string& key);

  // "<app.path.work>/<plugin>", made (0700) when missing.
  wxString GetPluginWorkdirWx(const wxString& plugin) const;
  wxString GetPluginFile(const wxString& plugin, const wxString& file) const;
  // A setting of the agent database (GetPluginFile("woxa_core", "wox_agent.db")).
  bool SettingRetrieve(const std::string& name, std::string& out) const;
  // Appends the event to the agent database, after the events kept from
  // earlier calls that could not be stored (a full, locked or damaged
  // database), in their order, all in one transaction. True when the event
  // is stored; false when it is kept for a later try instead. Kept events
  // go to a file beside the database (KeptEvents, "wox_agent.events.kept")
  // so that they outlive the process, and to memory only while that file
  // cannot be written. At most kMaxUndeliveredEvents are kept in each:
  // beyond that the oldest is dropped, counted and logged.
  bool AgentEventWrite(const CAgentEvent& event) const;
  static constexpr size_t kMaxUndeliveredEvents = 1000;
  // Stores the events kept by earlier runs (or earlier calls) in the
  // database, then removes their file. A program calls it when it starts.
  // True when nothing is left waiting.
  bool DeliverKeptAgentEvents() const;
  // Called when the program ends: events kept in memory only are stored or
  // written to the file once more; those that still cannot be are dropped,
  // counted and logged. Also run by the destructor.
  void KeepAgentEventsAtExit() const;
  // Events waiting, in the file and in memory.
  size_t UndeliveredAgentEvents() const;
  uint64_t DroppedAgentEvents() const;

  // Adds a searcher to package.searchers (after the preload one) that loads
  // "a.b" from "a/b.lua" or "a/b/init.lua" of the archives listed in
  // "app.lua.zippath" (";"-separated), in list order. The document must
  // outlive the Lua state.
  void RegisterLoader(lua_State* L);

  // Lua class "SLB.Dom" (see README.md); PushLua lends this document.
  static void RegisterLuaClass(lua_State* L);
  void PushLua(lua_State* L);

 private:
  using Value = std::variant<std::string, bool, int64_t>;
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
  // Stores the kept events and added (when not null) in the database, or
  // else keeps them; eventMutex_ held. True when all are stored.
  bool StoreOrKeepLocked(const AgentDb::EventRow* added) const;
  void DropLocked(int eventNumber, const char* why) const;

  // Serialises event writes and guards the kept events (never taken with
  // mutex_ held).
  mutable std::mutex eventMutex_;
  // Kept events that the file could not take, oldest first.
  mutable std::deque<AgentDb::EventRow> undelivered_;
  mutable uint64_t dropped_ = 0;
};

}  // namespace WoxaCore
