// EventDispatcher: the listener tables of module 0x119000 and the fan-out of
// dispatched events to them.
//
// Lock: one LockMutex guards the listener map only. Listeners are called on a
// private copy of their code's list without the lock, so a listener may
// register, unregister or dispatch further events; one removed meanwhile is
// still served for the event in hand. Metrics are atomic counters.
#pragma once

#include <stdint.h>

#include <list>
#include <map>

#include "dispatcher_metrics.h"
#include "zorb_dispatch.h"
#include "zorb_event.h"
#include "zorb_lock.h"

struct EventListener {
  uint32_t moduleID;
  int32_t priority;
  uint32_t mode;  // ZORB_DISPATCH_MODE_*
  uint32_t flag;
};

using EventListenerList = std::list<EventListener>;

class EventDispatcher {
 public:
  enum State { kCreated = 0, kStarted = 2, kStopped = 3 };

  EventDispatcher();
  virtual ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  void SetState(State state) { m_state = state; }

  // Acts on one event addressed to the dispatcher: the control codes, else
  // DispatchEvent. -1 for a refused control payload or metrics result.
  int ReceiveEvent(_zorb_event* event);

  // New code: new list. Module already listed for the code: its priority,
  // mode and flag are replaced in place. Else inserted before the first
  // entry of greater priority.
  void RegisterEventListener(int32_t code, const EventListener& listener);
  // Removes the module's first entry from code's list (every code when code
  // is 0); a list left empty is removed.
  void UnregisterEventListener(uint32_t moduleID, int32_t code);
  // A copy of code's list (empty when none); true when the code is known.
  bool GetEventListenerListByEventID(int32_t code, EventListenerList& out);
  // Serves each listener whose mode fits, in list order; folds verdicts into
  // dispatch_flags; verdict 3 ends the walk. Returns 0.
  int DispatchEvent(_zorb_event* event);
  // Sends ZORB_EVENT_DISPATCHER_NOTIFY_EVENT with one item per code.
  void SendNotifyDataEvents();
  // One item per code, ascending; malloc'ed (NULL with count 0 when the map
  // is empty or on allocation failure). Caller holds the lock.
  EventDispatchNotifyItem* PrepareNotifyIterms(uint32_t& count);
  void DumpEventListenerMap();
  void DumpEventListenerList(int32_t code, const EventListenerList& list);
  // Logs and removes every listener.
  void CleanEventListenerMap();
  void CopyFileMetrics(EventDispatchResultMetrics& out);
  void CopyProcMetrics(EventDispatchResultMetrics& out);
  void CopyNetMetrics(EventDispatchResultMetrics& out);
  void DumpMetrics(const DispatcherMetricsSet& set);

  const DispatcherMetricsSet& SyncMetrics() const { return m_syncMetrics; }
  const DispatcherMetricsSet& AsyncMetrics() const { return m_asyncMetrics; }

 private:
  int RegisterOne(_zorb_event* event);
  int UnregisterOne(_zorb_event* event);
  int RegisterEx(_zorb_event* event);
  int UnregisterEx(_zorb_event* event);
  int GetMetrics(_zorb_event* event);

  DispatcherMetricsSet m_syncMetrics{};
  DispatcherMetricsSet m_asyncMetrics{};
  std::map<int32_t, EventListenerList> m_listeners;
  int32_t m_state = kCreated;
  LockMutex m_lock;
};
