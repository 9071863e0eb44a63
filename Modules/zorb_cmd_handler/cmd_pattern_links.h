// Links of the pattern files into the working directory.
#pragma once

namespace cmd {

// Removes every symbolic link of the working directory whose target begins
// with "../patterns", then links ./<name> to ../patterns/<name> for every
// entry of ../patterns. 0 when done (or when ../patterns cannot be opened);
// the failing errno-style status at the first link that cannot be made.
// Calls are serialised: one refresh runs at a time.
int build_pattern_softlinks();

}  // namespace cmd
