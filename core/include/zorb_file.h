// Opening the daemon's own files safely. Its working and configuration
// directories may hold names planted by others (links, FIFOs, devices): every
// open here refuses to follow a final symbolic link, never blocks on a FIFO
// or device, and hands back only regular files.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <string>

// Mode of the log files the daemon creates.
constexpr mode_t kZorbLogFileMode = 0640;

// Opens path for reading. -1 with errno set when it cannot be opened, is a
// symbolic link (ELOOP) or is no regular file (EINVAL). The descriptor is
// blocking and close-on-exec.
int zorb_open_regular(const char* path);

// The same as a stream for "r"; NULL on the failures above.
FILE* zorb_fopen_regular(const char* path);

// Opens path for writing, creating it with mode perm (before the umask):
// append true appends, false truncates. Refuses what zorb_open_regular
// refuses; a non-regular file is neither truncated nor written.
FILE* zorb_fopen_write(const char* path, bool append, mode_t perm);

// Reads the next line of fp into line, without its newline, keeping at most
// max characters: the rest of a longer line is read and dropped, so a line
// without an end costs no memory. False at the end of the stream when
// nothing was read.
bool zorb_read_line(FILE* fp, std::string& line, size_t max);
