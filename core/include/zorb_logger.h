// The daemon's asynchronous logger: the receiving side of ZORB_LOG.
//
// zorb_log_init installs zorb_log_handler as GLib's default log handler and
// starts one logger thread. The handler only turns a call into a message and
// queues it; the logger thread writes each message as one line
//   "<%F %R:%S>.<usec, 6 digits>: <text> | <pid %X>:<thread %X>:<seq>:<machine id>:<domain>"
// to "<zorb_log_path>/wox_am.log", to standard output and, for machine ids
// listed in "wox_am-guest.ini" of the current directory, to
// "<zorb_log_path>/wox_am-guest-<id>.log". Log files rotate by size into
// "<name>-01.log" .. "<name>-NN.log" (oldest at the highest number).
// Messages beyond zorb_log_queue_size queued ones are dropped and counted.
//
// Threads: any thread may log; all file work happens in the logger thread.
#pragma once

#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Settings; set them before zorb_log_init.
// Log directory. Owned by the logger: a malloc'ed string (strdup/g_strdup),
// set to a copy of "." by zorb_log_init when NULL, freed by zorb_log_fini.
extern char* zorb_log_path;
extern int32_t zorb_log_queue_size;  // queue capacity in messages (10000)
extern int32_t zorb_log_file_count;  // files per log, current + rotated (5); < 2: no rotation
extern int32_t zorb_log_file_MB;     // size in MiB at which a log rotates (10)
extern gint zorb_log_stop;           // 1 tells the logger thread to finish
// Path of the watchdog's own log; set, used and freed by the daemon program.
extern char* zorb_watchdog_log_path;

// Counters, changed atomically (g_atomic_int_*). new/delete wrap from
// 2147483647 to 0; g_log_new_count is the sequence source of messages.
extern gint g_log_new_count;    // messages created
extern gint g_log_delete_count; // messages deleted (written or dropped)
extern gint g_log_error_count;  // message creations that failed
extern gint q_drop_len;         // messages dropped because the queue was full

// Kernel thread id of the logger thread while it runs, else 0. Written by
// the logger thread and read by any: access it with __atomic builtins.
extern uint32_t zorb_log_tid;

// Creates the thread-specific key of the per-thread machine id. Idempotent;
// call it before threads start.
void zorb_log_key_init(void);

// Starts the logger thread and installs the handler. Ends the process with
// status -1 when the thread cannot be created. Does nothing while running.
void zorb_log_init(void);

// GLib default handler: queues the message (never blocks on file I/O).
// Messages logged while the logger is not running are lost.
void zorb_log_handler(const gchar* domain, GLogLevelFlags level, const gchar* text,
                      gpointer user_data);

// Sets the calling thread's machine id (cut to 47 characters).
void zorb_log_set_uuid(const char* uuid);

// The calling thread's machine id when it holds only letters, digits and
// "-" (an empty id is returned as it is); NULL when none is set or it holds
// any other character. The pointer stays valid until the thread ends or
// sets another id.
const char* zorb_log_get_uuid(void);

// Formats at most 2047 characters and writes them at once as one line of the
// line format (level 5, domain "log") to stream (when not NULL) and to
// standard output, bypassing the queue.
void zorb_log_log(FILE* stream, const char* fmt, ...) G_GNUC_PRINTF(2, 3);

// Stops the logger: the thread drains the queue and ends; messages still
// queued afterwards are deleted; zorb_log_path is freed and set to NULL.
void zorb_log_fini(void);

#ifdef __cplusplus
}
#endif
