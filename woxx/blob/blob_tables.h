// What the reader checks inside the tables of a blob once their sizes are
// known: every copy of a count agrees, and every target and index a walker
// follows lies inside its table, so no walk can leave the blob.
#pragma once

#include "woxc_aho.h"
#include "woxc_blob.h"

namespace woxx_blob {

// The descriptor's counts (before its arrays are placed): nstates and its
// copy, the three full-row counts, the counter counts. True when they agree
// and fit the branch format.
bool MatcherCountsAgree(const woxc_matcher& m);

// A non-empty descriptor whose arrays point into the buffer: row, branch and
// failure targets are states (their sparse bit telling the truth), every
// sparse state's branch list ends inside the branch table, every failure
// chain reaches a full state, every match index starts a rule list that
// ends inside the rule table, every counter names a rule-table entry.
bool MatcherTablesSound(const woxc_matcher& m);

// The Horspool search records of the filter configuration: each names a
// length-prefixed pattern inside the string pool, of its own length, with
// shifts the scan can follow.
bool SearchRecordsSound(const woxc_fconf& f);

}  // namespace woxx_blob
