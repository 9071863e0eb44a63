// Diagnostics of the rule compiler: errors and notes against the line of the
// rule document being read, naming the filter, rule, application type or
// context that is current.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where diagnostics are reported from; set by the element handlers as they
// enter and leave elements. The strings are borrowed, never freed here.
typedef struct woxc_erfu {
  const char* filter;   // current filter name, NULL when none
  int rule;             // current rule number (shown with the filter)
  const char* apptype;  // current application-type name, NULL when none
  const char* context;  // current context name, NULL when none
} woxc_erfu;

// The part of the parse state the diagnostics use.
typedef struct woxc_diag {
  int errors;      // errors reported so far
  woxc_erfu erfu;  // what is current
  // Current line of the document (the XML reader's line); NULL gives line 0.
  unsigned long (*line)(void* arg);
  void* line_arg;
  // Called with line_arg instead of ending the process when the error limit
  // is passed; the caller then stops on its own. NULL: exit(1).
  void (*limit)(void* arg);
} woxc_diag;

// Most errors a run reports; one more ends the process.
enum { WOXC_MAX_ERRORS = 10 };

// Process-wide switches of the compiler. Every diagnostic is written only
// while woxc_stdout is set (it always is). woxc_statsfp is the statistics
// sink (-s); NULL writes no statistics.
extern int woxc_stdout;
extern FILE* woxc_statsfp;

// Counts an error and writes "<line>: error: [where: ]<message>\n" to
// standard error (message formatted into 1024 bytes). When more than
// WOXC_MAX_ERRORS errors have been counted it writes "exit after N errs" and
// ends the process with status 1 (or calls d->limit when set).
void errf(woxc_diag* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes "<line>: note: [where: ]<message>\n" to standard error; not counted.
// A note has no context form: inside a context only the plain form is used.
void notef(woxc_diag* d, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes "memory allocation failur\n" and exits with status 1 when memory
// runs out; otherwise as realloc. size 0 frees and returns NULL.
void* xrealloc(void* p, size_t size);

#ifdef __cplusplus
}
#endif
