/*
 * Formats error and note lines on standard error, each prefixed with a line number taken from the
 * caller's callback and with at most one of the filter and rule, apptype or context held in the
 * diag's erfu. errf counts every error, even when output is silenced, and once the count passes
 * WOXC_MAX_ERRORS it either calls the diag's limit callback or exits the process. xrealloc is
 * realloc that exits on failure.
 */
#include "woxc_diag.h"

#include <cstdarg>
#include <cstdlib>

extern "C" {
// Zero silences every diagnostic line and the error-limit message; errors are still counted.
int woxc_stdout = 1;
FILE* woxc_statsfp = nullptr;
}

namespace {

// One diagnostic line; notes have no context form.
void report(woxc_diag* d, const char* kind, bool context_form, const char* fmt, va_list ap) {
  char msg[1024];
  vsnprintf(msg, sizeof msg, fmt, ap);
  if (!woxc_stdout) return;
  const unsigned long line = d->line ? d->line(d->line_arg) : 0;
  const woxc_erfu& e = d->erfu;
  // The filter and rule win over apptype, which wins over context; context is printed only for
  // errors.
  if (e.filter)
    fprintf(stderr, "%lu: %s: filter=\"%s\" rule=%d: %s\n", line, kind, e.filter, e.rule, msg);
  else if (e.apptype)
    fprintf(stderr, "%lu: %s: apptype=\"%s\": %s\n", line, kind, e.apptype, msg);
  else if (e.context && context_form)
    fprintf(stderr, "%lu: %s: context=\"%s\": %s\n", line, kind, e.context, msg);
  else
    fprintf(stderr, "%lu: %s: %s\n", line, kind, msg);
}

}  // namespace

extern "C" void errf(woxc_diag* d, const char* fmt, ...) {
  d->errors++;
  va_list ap;
  va_start(ap, fmt);
  report(d, "error", true, fmt, ap);
  va_end(ap);
  // When a limit callback is set, errf calls it with line_arg and then returns to its caller
  // instead of exiting.
  if (d->errors > WOXC_MAX_ERRORS) {
    if (woxc_stdout) fprintf(stderr, "exit after %d errs\n", d->errors);
    if (d->limit) {
      d->limit(d->line_arg);
      return;
    }
    exit(1);
  }
}

extern "C" void notef(woxc_diag* d, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report(d, "note", false, fmt, ap);
  va_end(ap);
}

extern "C" void* xrealloc(void* p, size_t size) {
  // Size 0 frees and gives null, so the result never depends on how realloc treats a zero size.
  if (size == 0) {
    free(p);
    return nullptr;
  }
  void* q = realloc(p, size);
  if (!q) {
    fputs("memory allocation failur\n", stderr);
    exit(1);
  }
  return q;
}
