// Process helpers of the framework: pid files, running commands, owner-only
// permissions, wall-clock milliseconds and the crash handler.
#pragma once

#include <wx/string.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace WoxaCore {

// The pid stored in the file (decimal, one line), or 0 when the file is
// missing, unreadable or holds no positive number.
pid_t ReadPidFile(const wxString& path);
// Stores getpid() (temporary file, then rename), first removing the
// temporaries an earlier owner killed while writing it left. The caller is
// the file's one writer. False on failure.
bool WritePidFile(const wxString& path);

// Runs command (no shell) with arguments, collecting standard output and
// standard error (at most 1 MiB) in output, up to the command's end (not
// that of processes it left behind holding the output). True when it ran and exited with
// 0; otherwise error says why ("... exited with status N", "... killed by
// signal N", or the exec error).
bool Execute(const wxString& command, const std::vector<wxString>& arguments, wxString& output,
             int& exitCode, wxString& error);

// Owner-only access: directories 0700, files 0600; with recursive, the
// same for everything below (symbolic links are left alone).
bool SecureFileOrDirectory(const wxString& path, bool recursive);

int64_t TimeNowMillis();

// Writes a short report (signal, program name, backtrace; with full the
// memory map too) to dumpPath when the process gets SIGSEGV, SIGBUS, SIGILL,
// SIGFPE or SIGABRT, then lets the signal end the process as usual.
bool InitCrashHandler(const wxString& dumpPath, const wxString& name, bool full);

}  // namespace WoxaCore
