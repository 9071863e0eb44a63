// Whether the work the calling thread does has been asked to end: the
// daemon stops, the watched call it runs was cancelled
// (zorb_watched_call.h), or the question its caller bound to it for the
// work answers yes (a scan of a task that was stopped). For long work that
// makes no call outside between its steps (an engine walking an archive in
// memory), which nothing else could reach: it asks between steps and
// leaves.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the work should end now, else 0. Cheap: a few atomic reads and the
// bound question.
int zorb_work_stop_asked(void);

#ifdef __cplusplus
}

// Binds `asked(arg)` to the calling thread for the binding's life; a binding
// made inside another answers for both while it lives. `asked` must be
// cheap, must not throw, and is called only on this thread.
class ZorbWorkStopBinding {
 public:
  ZorbWorkStopBinding(bool (*asked)(const void* arg), const void* arg) noexcept;
  ~ZorbWorkStopBinding();
  ZorbWorkStopBinding(const ZorbWorkStopBinding&) = delete;
  ZorbWorkStopBinding& operator=(const ZorbWorkStopBinding&) = delete;

 private:
  friend int zorb_work_stop_asked(void);
  bool (*asked_)(const void*);
  const void* arg_;
  const ZorbWorkStopBinding* outer_;
};
#endif
