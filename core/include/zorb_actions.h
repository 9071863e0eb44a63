// Actions on an infected file and the outcome of a scan, as the modules
// exchange them: the agent's action values in its configuration, the engine
// action codes in zorb_am_config and zorb_scan_result, and the outcome word
// (virus_found) of a scan result.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Action values of the agent's configuration XML (scanCustomAction1 and the
// like); the command handler turns them into engine actions.
enum zorb_agent_action {
  ZORB_AGENT_ACT_PASS = 1,
  ZORB_AGENT_ACT_DELETE = 2,
  ZORB_AGENT_ACT_QUARANTINE = 3,
  ZORB_AGENT_ACT_CLEAN = 4,
  ZORB_AGENT_ACT_DENY = 5,
};

// Engine action codes (8-bit in the configuration and the scan result).
enum zorb_engine_action {
  SE_ACT_DENY = 0,        // deny access
  SE_ACT_CODE_1 = 1,      // written by no module here; a verdict counts it as keeping the file away
  SE_ACT_QUARANTINE = 2,
  SE_ACT_CLEAN = 3,
  SE_ACT_DELETE = 4,
  SE_ACT_BYPASS = 25,     // pass: let the file through
  SE_ACT_UNDEFINED = 255, // not set
};

// Outcome of one scan (zorb_scan_result's virus_found).
enum zorb_scan_outcome {
  ZORB_SCAN_OUTCOME_UNKNOWN = 0,
  ZORB_SCAN_OUTCOME_NOT_INFECTED = 1,
  ZORB_SCAN_OUTCOME_INFECTED = 2,
  ZORB_SCAN_OUTCOME_SCAN_ERROR = 3,
  ZORB_SCAN_OUTCOME_UNSCANNABLE = 4,
  ZORB_SCAN_OUTCOME_EXCLUDED_EXTENSION = 5,
  ZORB_SCAN_OUTCOME_EXCLUDED_DIRECTORY = 6,
  ZORB_SCAN_OUTCOME_EXCLUDED_FILE = 7,
  ZORB_SCAN_OUTCOME_NOT_SCANNED = 8,  // size or location, or only "PACP_" detections
  ZORB_SCAN_OUTCOME_BLOCKED_EXTENSION = 9,
  ZORB_SCAN_OUTCOME_EXCLUDED_MIME_TYPE = 10,
  ZORB_SCAN_OUTCOME_BLOCKED_MIME_TYPE = 11,
  ZORB_SCAN_OUTCOME_ACTIVE_CONTENT = 12,
  ZORB_SCAN_OUTCOME_UNSUITABLE_EXTENSION = 13,
  ZORB_SCAN_OUTCOME_EVENT_SKIPPED = 14,
  ZORB_SCAN_OUTCOME_EXCLUDED_PROCESS = 15,
};

// What the engine did with the file (zorb_scan_result's engine-scanned
// flag, and the engine-scanned word of a scan's dispatch result).
enum zorb_engine_scanned {
  ZORB_ENGINE_NOT_SCANNED = 0,  // never given to the engine (skipped, excluded)
  ZORB_ENGINE_SCANNED = 1,
  // Scanned, but bytes of it left unread for want of the engine's own
  // memory or disk (told unscannable where they lie): a walk counts the
  // file lost for want of a resource and never ends complete. Readers that
  // ask only whether the engine ran take it as scanned.
  ZORB_ENGINE_SCANNED_IN_PART = 2,
};

// A final action leaves nothing for a second action to do: the file is
// denied, quarantined or deleted.
static inline bool zorb_action_is_final(unsigned action) {
  return action == SE_ACT_DENY || action == SE_ACT_QUARANTINE || action == SE_ACT_DELETE;
}

// Whether the action taken on an unscannable file is reported to the agent:
// every action but pass (or none set) did, or tried to do, something to the
// file (deny, quarantine, clean, delete), and a file removed or moved without
// a word is lost to its owner.
static inline bool zorb_unscannable_action_reported(unsigned action) {
  return action != SE_ACT_BYPASS && action != SE_ACT_UNDEFINED;
}

// The second action that goes with a first one: none after a final action,
// quarantine after cleaning (a file that cannot be cleaned must not stay),
// otherwise the second action as configured.
static inline uint8_t zorb_second_action(unsigned first, uint8_t configured) {
  if (zorb_action_is_final(first)) return SE_ACT_UNDEFINED;
  if (first == SE_ACT_CLEAN) return SE_ACT_QUARANTINE;
  return configured;
}

#ifdef __cplusplus
}
#endif
