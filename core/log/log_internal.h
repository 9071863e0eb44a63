// Pieces of the logger shared between its files and its tests.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "zorb_logger.h"

// One queued message. Its strings live in the same allocation, after it.
struct _zorb_log_message {
  int32_t level;       // GLib level flags of the call (kept, not printed)
  struct timeval time; // creation time
  char* uuid;          // creating thread's machine id, at most 48 chars, or NULL
  char* domain;        // at most 48 chars, or NULL
  char* text;          // at most 2048 chars, or NULL
  uint32_t pid;
  uint32_t thread;     // kernel thread id of the creator
  int32_t seq;
  bool pooled;         // the block came from the spare-block pool
  _zorb_log_message* next;  // link in the logger's queue
};

// One log file: the main log (uuid NULL) or one guest log.
struct _zorb_log_info {
  std::string uuid;    // empty for the main log
  std::string name;    // file name without directory and ".log"
  int32_t rotate_count = 0;
  int32_t file_count = 0;
  int32_t file_MB = 0;
  FILE* fp = nullptr;
  bool written_since_check = false;  // a line went to it since its last rotation check
};

// Limits of a message's strings.
constexpr size_t kZorbLogIdMax = 48;
constexpr size_t kZorbLogTextMax = 2048;
// Large enough for any formatted line.
constexpr size_t kZorbLogLineMax = 64 + kZorbLogTextMax + 2 * kZorbLogIdMax + 40;

// Builds a message stamped now; NULL (and g_log_error_count raised) when it
// cannot be allocated.
_zorb_log_message* zorb_log_message_new(int32_t level, const char* domain, const char* text);
// Frees the record and counts it in g_log_delete_count. Accepts NULL.
void zorb_log_message_delete(_zorb_log_message* msg);
// The same for every record of a batch, in one pass.
void zorb_log_message_delete_all(const std::vector<_zorb_log_message*>& batch);
// Formats the line without its "\n" into buf; CR/LF become blanks. Returns
// the length written (cut to cap - 1).
size_t zorb_log_format_line(const _zorb_log_message* msg, char* buf, size_t cap);
// Writes line + "\n" to fp (ignored when NULL).
void zorb_log_write_line(FILE* fp, const char* line, size_t len);
// The same without the stream's lock, for the log files that only the logger
// thread writes.
void zorb_log_write_own_line(FILE* fp, const char* line, size_t len);

// The caller's pid and kernel thread id, read once per process (again in a
// fork child) and once per thread.
uint32_t zorb_log_self_pid(void);
uint32_t zorb_log_self_tid(void);

// Counter step shared by the counters that wrap at 2147483647.
int32_t zorb_log_counter_inc(gint* counter);

// Log directory in use ("." while zorb_log_path is NULL).
const char* zorb_log_dir(void);
std::string zorb_log_file_path(const std::string& name);               // "<dir>/<name>.log"
std::string zorb_log_rotated_path(const std::string& name, int n);      // "<dir>/<name>-NN.log"

// Makes a log record and opens its file for appending; the record is kept
// without a file when the open fails. uuid NULL for the main log.
_zorb_log_info* zorb_log_info_new(const char* uuid, const std::string& name);
// Opens the record's file when it has none; true when it has one afterwards.
bool zorb_log_info_open(_zorb_log_info* info);
void zorb_log_info_free(_zorb_log_info* info);
// Rotation check of one record (see zorb_logger.h).
void zorb_log_rotate(_zorb_log_info* info);
// The logger thread checks every open log written to since its last check,
// once per 1000 messages and at the latest this many seconds after the last
// check (10).
extern int32_t zorb_log_rotate_check_seconds;
// Checks of every open log the logger thread has completed, their notices
// flushed; a test that waits for two more knows one whole check ran since.
uint64_t zorb_log_rotation_checks(void);

// True while the handler zorb_log_init installed as GLib's default runs the
// logger: ZORB_LOG then queues its text directly, without GLib's dispatch.
bool zorb_log_direct(void);
// The handler's work for one text: a message queued, or dropped and counted.
void zorb_log_enqueue(int32_t level, const char* domain, const char* text);

// A notice of the logger itself, written directly (no queue).
#define ZORB_LOG_NOTE(stream, fmt, ...) \
  zorb_log_log(stream, "[wox_am/5] | " fmt " | %s:%d:%s", ##__VA_ARGS__, __FILE_NAME__, __LINE__, __func__)
