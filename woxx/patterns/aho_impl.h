// Working form of the Aho-Corasick builder, shared by its build and emit
// steps. One 40-byte record per state; children are a byte-sorted sibling
// list, so a state costs the same whatever its fan-out. Only full states
// get 256-entry rows, and those rows are handed on as the output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "woxc_aho.h"

namespace woxc {

constexpr uint32_t kNil = UINT32_MAX;

struct AcState {
  uint32_t parent = kNil;
  uint32_t fail = 0;
  uint32_t first_child = kNil;
  uint32_t next_sibling = kNil;
  uint32_t rules = kNil;      // head of the rule list (sorted by id)
  uint32_t accepting = 0;     // length of the rule list
  uint32_t number = kNil;     // output number, set when emitting
  uint32_t row = kNil;        // full states: index of the row
  uint32_t depth = 0;
  uint16_t children = 0;      // non-empty child slots
  uint8_t byte = 0;           // folded byte of the edge from the parent
  uint8_t fail_target : 1 = 0;
  uint8_t sparse : 1 = 0;
};

struct RuleNode {
  uint32_t rid;
  uint32_t next;
  const woxc_patrule* rule;
};

struct RowsDeleter {
  void operator()(uint32_t (*rows)[256]) const { free(rows); }
};

}  // namespace woxc

struct woxc_pset_impl {
  std::vector<woxc::AcState> states;   // index = creation id; 0 is the root
  std::vector<woxc::RuleNode> nodes;
  std::vector<uint32_t> depth_order;   // ids by depth, after add_faillinks
  uint32_t root_child[256];            // the root is asked for most often
  std::unique_ptr<uint32_t[][256], woxc::RowsDeleter> rows;  // full states' rows
  uint32_t nfull = 0;
  bool optimized = false;
  bool compiled = false;
  bool too_many_entries = false;       // add_faillinks stopped at WOXC_AC_MAX_ENTRIES
};
