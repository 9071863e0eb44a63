// The file of agent events kept for a later try: "wox_agent.events.kept"
// beside the agent database. It holds the events that the database could
// not take, so that they outlive the process that wrote them. Callers hold
// an flock of the directory across a load, a store and a save or removal.
#pragma once

#include "woxa_core/agent_event.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WoxaCore {
namespace KeptEvents {

constexpr char kFileName[] = "wox_agent.events.kept";
// What one file may hold: at most this many events (as many as one process
// keeps in memory) and this many bytes.
constexpr size_t kMaxBytes = 8u << 20;

// The events of the file in dirFd, oldest first; none when there is no
// file. Reads at most kMaxBytes. `unreadable` counts the lines that do not
// hold an event (and a cut last line).
std::vector<AgentDb::EventRow> Load(int dirFd, uint64_t& unreadable);

// How many of the oldest rows must go for the rest to fit one file of at
// most maxCount events and kMaxBytes.
size_t Excess(const std::vector<AgentDb::EventRow>& rows, size_t maxCount);

// Replaces the file with the rows (which must fit), through a temporary
// file that is synced and renamed over it; mode 0600. False with error set
// when it cannot (the old file then stays as it was).
bool Save(int dirFd, const std::vector<AgentDb::EventRow>& rows, std::string& error);

// Removes the file (delivered). False with error set when it stays.
bool Remove(int dirFd, std::string& error);

}  // namespace KeptEvents
}  // namespace WoxaCore
