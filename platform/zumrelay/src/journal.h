// The duplicate's journal: the package names one copy may leave behind
// when it fails or is killed, so a later run removes exactly those.
#pragma once

#include "catalog.h"

#include <set>
#include <string>

namespace zumrelay {

// Beside catalog.ini; one plain package name per line.
inline constexpr const char kJournalFile[] = "duplicate.journal";

// The package names a catalogue entry points at.
std::set<std::string> PackageNames(const Catalog& catalog);

// Records the names a copy is about to write or delete, through a
// temporary file and a rename, before it touches components/.
bool WriteJournal(const std::string& repository, const std::set<std::string>& names);

// Removes what a copy left: each journal name's temporaries
// (zorb_file_replace.h), the name
// itself unless the catalogue names it, and the temporary files of the
// journal and of the catalogue. Only names the journal lists are touched,
// never anything else in components/. The journal goes once all of it is
// gone; false when something could not be removed.
bool SweepLeftovers(const std::string& repository, const Catalog& catalog);

}  // namespace zumrelay
