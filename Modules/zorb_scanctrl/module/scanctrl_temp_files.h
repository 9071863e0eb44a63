// Scan control's own temporary files in its temporary directory (./tolvi/tmp):
// the copies of detected files that the engine cleans. Such a copy holds
// the detected bytes, so it never has a name: a process killed while it
// exists leaves nothing behind that a scan would find or a user could open.
#pragma once

// A new file without a name in dir, open for reading and writing. Where the
// file system has no unnamed files (O_TMPFILE), a "clean_virus.XXXXXX" file
// is made and removed before anything is written to it (held by flock(2)
// meanwhile, so a sweep leaves it to its maker). -1 with errno on failure.
int sctrl_open_private_temp(const char* dir);

// Removes from dir what a process killed in the middle of a clean may have
// left under a name: "clean_virus.XXXXXX" files (scan control's) and
// ".brenx.XXXXXX" files (the engine's). Only regular files under exactly
// those names, never through a link, and none that a live process holds by
// flock(2). Called at the module's start.
void sctrl_sweep_temporaries(const char* dir);
