#include "woxc_diag.h"

#include <cstdarg>
#include <cstdlib>

extern "C" {
int woxc_stdout = 1;
FILE* woxc_statsfp = nullptr;
}

namespace {

unsigned long current_line(const woxc_diag* d) {
  return d->line ? d->line(d->line_arg) : 0;
}

}  // namespace

extern "C" void errf(woxc_diag* d, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);

  d->errors++;
  if (woxc_stdout) {
    const unsigned long line = current_line(d);
    const woxc_erfu& e = d->erfu;
    if (e.filter)
      fprintf(stderr, "%lu: error: filter=\"%s\" rule=%d: %s\n", line, e.filter, e.rule, msg);
    else if (e.apptype)
      fprintf(stderr, "%lu: error: apptype=\"%s\": %s\n", line, e.apptype, msg);
    else if (e.context)
      fprintf(stderr, "%lu: error: context=\"%s\": %s\n", line, e.context, msg);
    else
      fprintf(stderr, "%lu: error: %s\n", line, msg);
  }
  if (d->errors > WOXC_MAX_ERRORS) {
    if (woxc_stdout) fprintf(stderr, "exit after %d errs\n", d->errors);
    exit(1);
  }
}

extern "C" void notef(woxc_diag* d, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (!woxc_stdout) return;
  const unsigned long line = current_line(d);
  const woxc_erfu& e = d->erfu;
  if (e.filter)
    fprintf(stderr, "%lu: note: filter=\"%s\" rule=%d: %s\n", line, e.filter, e.rule, msg);
  else if (e.apptype)
    fprintf(stderr, "%lu: note: apptype=\"%s\": %s\n", line, e.apptype, msg);
  else
    fprintf(stderr, "%lu: note: %s\n", line, msg);
}

extern "C" void* xrealloc(void* p, size_t size) {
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
