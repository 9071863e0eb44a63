// libzorb_healthcheck: the service health-check library the daemon starts
// once its modules run. This stand-in checks the daemon process itself and
// records what it did in a state file (format in README.md).
//
// Threads: every function may be called from any thread; one mutex inside.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Name of the state file, created in the current directory at InitHCEngine.
#define ZORB_HC_STATE_FILE "zorb_healthcheck.state"

// Starts the engine: remembers the current directory, writes the state file
// with state "running". 0 on success; -1 when already running or when the
// state file cannot be written (the engine then stays stopped).
int InitHCEngine(void);

// Stops the engine and writes state "stopped". Does nothing when stopped.
void FiniHCEngine(void);

// Runs one check now: the working directory is writable and fewer than 90% of
// the process's descriptors are in use. 0 when healthy, 1 when a check failed,
// -1 when the engine is not running. The result is written to the state file.
int DoHealthCheck(void);

#ifdef __cplusplus
}
#endif
