// The file of agent events kept for a later try: "wox_agent.events.kept"
// beside the agent database. It holds the events that the database could
// not take, so that they outlive the process that wrote them. Callers hold
// an flock of the directory across a load, a store and the save, append or
// removal that follows.
#pragma once

#include "woxa_core/agent_event.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WoxaCore {
namespace KeptEvents {

constexpr char kFileName[] = "wox_agent.events.kept";
// What one file may hold: at most this many bytes, and as many events as
// one process keeps in memory (CDom::kMaxUndeliveredEvents).
constexpr size_t kMaxBytes = 8u << 20;

struct Loaded {
  std::vector<AgentDb::EventRow> rows;  // oldest first
  bool exists = false;                  // a regular file is there
  uint64_t unreadable = 0;              // lines that hold no event (a cut last line too)
};

// The events of the file in dirFd; reads at most kMaxBytes.
Loaded Load(int dirFd);

// How many of the oldest rows must go for the rest to fit one file of at
// most maxCount events and kMaxBytes.
size_t Excess(const std::vector<AgentDb::EventRow>& rows, size_t maxCount);

// Replaces the file with rows[first..] (which must fit), through a
// temporary file that is synced and renamed over it; mode 0600. False with
// error set when it cannot (the old file then stays as it was).
bool Save(int dirFd, const std::vector<AgentDb::EventRow>& rows, size_t first, std::string& error);

// Adds rows[first..] at the end of the file, which Load found whole and
// with which they still fit; synced. False with error set when it cannot
// (the file is then cut back to what it held).
bool Append(int dirFd, const std::vector<AgentDb::EventRow>& rows, size_t first, std::string& error);

// Removes the file (delivered). False with error set when it stays.
bool Remove(int dirFd, std::string& error);

}  // namespace KeptEvents
}  // namespace WoxaCore
