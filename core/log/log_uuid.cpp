// Per-thread machine id attached to every message a thread creates.
#include <ctype.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "log_internal.h"
#include "zorb_log.h"

namespace {

constexpr size_t kUuidBuffer = 48;  // 47 characters and the NUL
pthread_key_t g_uuid_key;
pthread_once_t g_uuid_once = PTHREAD_ONCE_INIT;

// free is the key's destructor, so each thread's buffer is released when that thread exits.
void CreateKey() { pthread_key_create(&g_uuid_key, free); }

bool IsIdChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '-'; }

}  // namespace

// pthread_once creates the key only once, however many threads call this.
extern "C" void zorb_log_key_init(void) { pthread_once(&g_uuid_once, CreateKey); }

extern "C" void zorb_log_set_uuid(const char* uuid) {
  zorb_log_key_init();
  auto* buf = static_cast<char*>(pthread_getspecific(g_uuid_key));
  if (!buf) {
    // Zero-filled, so a new buffer reads as the empty id until it is copied into.
    buf = static_cast<char*>(calloc(1, kUuidBuffer));
    if (!buf) return;
    int rc = pthread_setspecific(g_uuid_key, buf);
    if (rc != 0) {
      free(buf);
      ZORB_LOG(2, "pthread_setspecific(): %s", strerror(rc));
      return;
    }
  }
  // A null id is stored as the empty string, which clears the thread's id.
  const char* next = uuid ? uuid : "";
  // A change is logged only when an id was already set and its first 47 characters differ from the
  // new one.
  if (buf[0] != '\0' && strncmp(buf, next, kUuidBuffer - 1) != 0)
    ZORB_LOG(5, "thread uuid change '%s' -> '%s'", buf, next);
  // strncpy leaves no terminator when it truncates, so the next line adds one; a 52-character id
  // keeps its first 47.
  strncpy(buf, next, kUuidBuffer - 1);
  buf[kUuidBuffer - 1] = '\0';
}

extern "C" const char* zorb_log_get_uuid(void) {
  zorb_log_key_init();
  auto* buf = static_cast<const char*>(pthread_getspecific(g_uuid_key));
  if (!buf) return nullptr;
  // Any character other than a letter, digit or '-' makes the whole id unusable, so it is not
  // attached to messages.
  for (const char* p = buf; *p; ++p)
    if (!IsIdChar(*p)) return nullptr;
  return buf;
}
