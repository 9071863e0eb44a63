/*
 * Keeps a map from event code to a priority-sorted list of listeners, guarded by m_lock, and
 * routes every event it receives. Control codes register, unregister, dump, report metrics or
 * notify; any other code goes to DispatchEvent. DispatchEvent sends the event synchronously to
 * each listener whose mode matches how the event arrived, collecting verdicts into dispatch_flags
 * and stopping at verdict 3. Per-call and whole-dispatch times go into separate sync and async
 * counter sets, which GetMetrics copies into a metrics result. After each Ex registration change,
 * SendNotifyDataEvents broadcasts a snapshot of the delivery modes each code needs.
 */
#include "event_dispatcher.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dispatcher_namespace.h"
#include "zorb_log.h"
#include "zorb_time.h"

namespace {

// Verdict (first u32 of the result) -> dispatch_flags bit.
constexpr uint32_t kVerdictBits[] = {0, 0x1, 0x2, 0x4, 0x8};
constexpr uint32_t kVerdictStop = 3;

// BOTH always serves, SYNC only events that arrived synchronously, ASYNC only those that did not.
bool Serves(const EventListener& l, bool sent_sync) {
  return l.mode == ZORB_DISPATCH_MODE_BOTH || (l.mode == ZORB_DISPATCH_MODE_SYNC && sent_sync) ||
         (l.mode == ZORB_DISPATCH_MODE_ASYNC && !sent_sync);
}

// The listener's verdict, 0 when the result is missing or shorter than one.
uint32_t VerdictOf(const _zorb_event* event) {
  if (event->result == nullptr || event->result_size < sizeof(uint32_t)) return 0;
  uint32_t verdict;
  memcpy(&verdict, event->result, sizeof verdict);
  return verdict;
}

constexpr const char* kRegisterFailed = "[EVTDISPATCHER] Register failed: invalid event format";
constexpr const char* kUnregisterFailed = "[EVTDISPATCHER] Unregister failed: invalid event format";

// Copies a control payload of exactly size bytes into out; otherwise logs
// the refusal and returns false.
bool TakePayload(const _zorb_event* event, void* out, size_t size, const char* refusal) {
  // The size must match exactly; a payload that is shorter or longer is refused.
  if (event->data == nullptr || event->data_size != size) {
    ZORB_LOG(3, "%s", refusal);
    return false;
  }
  memcpy(out, event->data, size);
  return true;
}

}  // namespace

EventDispatcher::EventDispatcher() = default;

EventDispatcher::~EventDispatcher() {
  CleanEventListenerMap();
  m_state = kCreated;
}

int EventDispatcher::ReceiveEvent(_zorb_event* event) {
  ZORB_LOG(7, "[EVTDISPATCHER] Event type 0x%.08x, from=0x%.08x, to=0x%.08x", event->type,
           event->from, event->to);
  switch (event->type) {
    case ZORB_EVENT_DISPATCHER_REGISTER: return RegisterOne(event);
    case ZORB_EVENT_DISPATCHER_UNREGISTER: return UnregisterOne(event);
    case ZORB_EVENT_DISPATCHER_DUMP: DumpEventListenerMap(); return 0;
    case ZORB_EVENT_DISPATCHER_GET_METRICS: return GetMetrics(event);
    case ZORB_EVENT_DISPATCHER_SEND_NOTIFY: SendNotifyDataEvents(); return 0;
    case ZORB_EVENT_DISPATCHER_REGISTER_EX: return RegisterEx(event);
    case ZORB_EVENT_DISPATCHER_UNREGISTER_EX: return UnregisterEx(event);
    // Any code that is not a control code is dispatched to its listeners.
    default: return DispatchEvent(event);
  }
}

int EventDispatcher::RegisterOne(_zorb_event* event) {
  zorb_dispatch_register_one one;
  if (!TakePayload(event, &one, sizeof one, kRegisterFailed)) return -1;
  RegisterEventListener(static_cast<int32_t>(one.event_id),
                        EventListener{one.module_id, one.priority, one.mode, one.flag});
  return 0;
}

int EventDispatcher::UnregisterOne(_zorb_event* event) {
  uint32_t module;
  if (!TakePayload(event, &module, sizeof module, kUnregisterFailed)) return -1;
  // Code 0 removes the module from every code; unlike the Ex variants, no notify event follows.
  UnregisterEventListener(module, 0);
  return 0;
}

int EventDispatcher::RegisterEx(_zorb_event* event) {
  zorb_dispatch_register_data data;
  if (!TakePayload(event, &data, sizeof data, kRegisterFailed)) return -1;
  // A count of 0 registers nothing but still sends the notify event.
  if (data.count != 0 && data.rows == nullptr) {
    ZORB_LOG(3, "%s", kRegisterFailed);
    return -1;
  }
  for (uint32_t i = 0; i < data.count; ++i) {
    const zorb_dispatch_row& row = data.rows[i];
    RegisterEventListener(row.event_id,
                          EventListener{data.module_id, row.priority, row.mode, row.flag});
  }
  SendNotifyDataEvents();
  return 0;
}

int EventDispatcher::UnregisterEx(_zorb_event* event) {
  zorb_dispatch_unregister_data data;
  if (!TakePayload(event, &data, sizeof data, kUnregisterFailed)) return -1;
  if (data.count != 0 && data.event_ids == nullptr) {
    ZORB_LOG(3, "%s", kUnregisterFailed);
    return -1;
  }
  // A count of 0 removes the module from every code.
  if (data.count == 0) UnregisterEventListener(data.module_id, 0);
  for (uint32_t i = 0; i < data.count; ++i)
    UnregisterEventListener(data.module_id, static_cast<int32_t>(data.event_ids[i]));
  SendNotifyDataEvents();
  return 0;
}

void EventDispatcher::RegisterEventListener(int32_t code, const EventListener& listener) {
  ScopeLock guard(&m_lock);
  EventListenerList& list = m_listeners[code];
  // A module already listed is updated in place and keeps its position, even when its priority
  // changes.
  for (EventListener& entry : list) {
    if (entry.moduleID != listener.moduleID) continue;
    entry.priority = listener.priority;
    entry.mode = listener.mode;
    entry.flag = listener.flag;
    ZORB_LOG(7, "[EVTDISPATCHER] Event 0x%.08x has been overwriten by moduleID 0x%.08x", code,
             listener.moduleID);
    return;
  }
  auto pos = list.begin();
  while (pos != list.end() && pos->priority <= listener.priority) ++pos;
  list.insert(pos, listener);
  ZORB_LOG(5, "[EVTDISPATCHER] Register event 0x%.08x by moduleID 0x%.08x successfully", code,
           listener.moduleID);
}

void EventDispatcher::UnregisterEventListener(uint32_t moduleID, int32_t code) {
  ScopeLock guard(&m_lock);
  for (auto it = m_listeners.begin(); it != m_listeners.end();) {
    // Code 0 matches every code; in each list only the first entry of the module is removed.
    if (code != 0 && it->first != code) {
      ++it;
      continue;
    }
    EventListenerList& list = it->second;
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
      if (entry->moduleID != moduleID) continue;
      list.erase(entry);
      ZORB_LOG(5, "[EVTDISPATCHER] Unregister event 0x%.08x by moduleID 0x%.08x successfully",
               it->first, moduleID);
      break;
    }
    // Lists left empty are erased from the map.
    it = list.empty() ? m_listeners.erase(it) : std::next(it);
  }
}

bool EventDispatcher::GetEventListenerListByEventID(int32_t code, EventListenerList& out) {
  ScopeLock guard(&m_lock);
  auto it = m_listeners.find(code);
  if (it == m_listeners.end()) return false;
  // Returns a copy so that dispatch runs without the lock while registrations change the map.
  out = it->second;
  return true;
}

int EventDispatcher::DispatchEvent(_zorb_event* event) {
  EventListenerList listeners;
  // On a miss the list stays empty and only the Total slot is counted.
  GetEventListenerListByEventID(static_cast<int32_t>(event->type), listeners);
  const bool other_ns = DispatcherIsOtherNamespace(event);
  // Every listener call is a synchronous send, which sets sync: keep how the
  // event arrived.
  const bool sent_sync = event->sync == 1;
  DispatcherMetricsSet& set = sent_sync ? m_syncMetrics : m_asyncMetrics;
  const int index = DispatcherMetricsIndex(event->type);
  // Null for codes that are not counted, which skips all metrics for this event.
  DispatcherMetricsEntry* entry = index >= 0 ? &set.entry[index] : nullptr;

  ZORB_LOG(7, "[EVTDISPATCHER] Dispatch event 0x%.08x to %d modules as below, syncEvent=%d",
           event->type, static_cast<int>(listeners.size()), event->sync);
  // Cleared first so that only this dispatch's verdicts show.
  event->dispatch_flags = 0;
  const uint64_t begin = ZORBTimeGetTimeStampNS();

  for (const EventListener& listener : listeners) {
    if (!Serves(listener, sent_sync)) continue;
    // to and from are rewritten for each listener, so after the loop the event names the last
    // listener called.
    event->to = listener.moduleID;
    event->from = ZORB_EVENT_DISPATCHER_ID;
    ZORB_LOG(7, "[EVTDISPATCHER] Dispatch event 0x%.08x to module: 0x%.08x", event->type,
             listener.moduleID);
    const uint64_t call_begin = ZORBTimeGetTimeStampNS();
    send_zorb_event_sync(event);
    const uint64_t call_us = ZORBTimeNsToUs(ZORBTimeGetTimeStampNS() - call_begin);
    const int slot = DispatcherConsumerSlot(listener.moduleID);
    // A call is counted only when both the code and the module have a place in the metrics.
    if (entry != nullptr && slot >= 0) DispatcherMetricsAdd(*entry, slot, call_us, other_ns);

    const uint32_t verdict = VerdictOf(event);
    // Verdicts 1 to 4 map to bits 0x1 to 0x8, so verdict 3 sets 0x4 before stopping the chain; any
    // other verdict sets nothing.
    if (verdict >= 1 && verdict <= 4) event->dispatch_flags |= kVerdictBits[verdict];
    if (verdict == kVerdictStop) {
      ZORB_LOG(7, "[EVTDISPATCHER] Dispatch event 0x%.08x stopped", event->type);
      break;
    }
  }

  // The Total time covers the whole loop, including logging and listeners that were skipped.
  if (entry != nullptr)
    DispatcherMetricsAdd(*entry, ZORB_PROVIDER_SLOT_TOTAL,
                         ZORBTimeNsToUs(ZORBTimeGetTimeStampNS() - begin), other_ns);
  return 0;
}

int EventDispatcher::GetMetrics(_zorb_event* event) {
  auto* result = static_cast<EventDispatchResult*>(event->result);
  // Without a result buffer the event is refused and not dispatched.
  if (result == nullptr) {
    ZORB_LOG(3, "[METAINV] Invalid result_data of ZORB_EVENT_DISPATCHER_GET_METRICS event");
    return -1;
  }
  // The counters go only into a whole type-6 record; a result of another
  // kind is still dispatched, the listeners check it themselves.
  if (event->result_size >= sizeof(EventDispatchResult) &&
      IsValidEventDispatchResult(result, ZORB_DISPATCH_RESULT_TYPE_METRICS)) {
    auto* metrics = static_cast<EventDispatchResultMetrics*>(result->payload);
    CopyFileMetrics(*metrics);
    CopyProcMetrics(*metrics);
    CopyNetMetrics(*metrics);
  }
  // Listeners receive the event after the counters are filled in.
  return DispatchEvent(event);
}

void EventDispatcher::CopyFileMetrics(EventDispatchResultMetrics& out) {
  DispatcherMetricsCopy(m_syncMetrics, ProviderSection::kFile, out.sync_provider);
  DispatcherMetricsCopy(m_asyncMetrics, ProviderSection::kFile, out.async_provider);
}

void EventDispatcher::CopyProcMetrics(EventDispatchResultMetrics& out) {
  DispatcherMetricsCopy(m_syncMetrics, ProviderSection::kProc, out.sync_provider);
  DispatcherMetricsCopy(m_asyncMetrics, ProviderSection::kProc, out.async_provider);
}

void EventDispatcher::CopyNetMetrics(EventDispatchResultMetrics& out) {
  DispatcherMetricsCopy(m_syncMetrics, ProviderSection::kNet, out.sync_provider);
  DispatcherMetricsCopy(m_asyncMetrics, ProviderSection::kNet, out.async_provider);
}

void EventDispatcher::DumpMetrics(const DispatcherMetricsSet& set) { DispatcherMetricsDump(set); }

// The caller must hold m_lock. delivery bit 0x1 means some listener takes sync, 0x2 some takes
// async, 0x4 every listener has flag bit 0x1. For example SYNC with flag 1 plus BOTH with flag 3
// gives 0x7 and all_flag2 0.
EventDispatchNotifyItem* EventDispatcher::PrepareNotifyIterms(uint32_t& count) {
  count = 0;
  // An empty map yields null items with count 0.
  if (m_listeners.empty()) return nullptr;
  // calloc zeroes delivery and all_flag2, so the bits can be ORed in.
  auto* items = static_cast<EventDispatchNotifyItem*>(
      calloc(m_listeners.size(), sizeof(EventDispatchNotifyItem)));
  if (items == nullptr) return nullptr;
  for (const auto& [code, list] : m_listeners) {
    EventDispatchNotifyItem& item = items[count++];
    item.event_id = static_cast<uint32_t>(code);
    if (list.empty()) continue;
    bool all_flag1 = true, all_flag2 = true;
    for (const EventListener& l : list) {
      if (l.mode == ZORB_DISPATCH_MODE_SYNC || l.mode == ZORB_DISPATCH_MODE_BOTH) item.delivery |= 0x1;
      if (l.mode == ZORB_DISPATCH_MODE_ASYNC || l.mode == ZORB_DISPATCH_MODE_BOTH) item.delivery |= 0x2;
      all_flag1 = all_flag1 && (l.flag & 0x1);
      all_flag2 = all_flag2 && (l.flag & 0x2);
    }
    if (all_flag1) item.delivery |= 0x4;
    item.all_flag2 = all_flag2 ? 1 : 0;
  }
  return items;
}

void EventDispatcher::SendNotifyDataEvents() {
  EventDispatchNotifyData* notify = EventDispatchNotifyDataAlloc();
  if (notify == nullptr) {
    ZORB_LOG(3, "[EVTDISPATCHER] memory allocation failed: unable to allocate send data");
    return;
  }
  {
    // Only the snapshot is built under the lock; allocation and the send happen outside it.
    ScopeLock guard(&m_lock);
    notify->items = PrepareNotifyIterms(notify->count);
  }
  _zorb_event* event = zorb_event_alloc(0);
  if (event == nullptr) {
    ZORB_LOG(3, "[EVTDISPATCHER] memory allocation failed: unable to allocate event");
    EventDispatchNotifyDataFree(notify);
    return;
  }
  event->to = ZORB_EVENT_DISPATCHER_ID;
  event->from = ZORB_EVENT_DISPATCHER_ID;
  event->type = ZORB_EVENT_DISPATCHER_NOTIFY_EVENT;
  // The notify data goes to the event with EventDispatchNotifyDataFree as its free function and is
  // not freed here after the send.
  event->data = notify;
  event->data_size = sizeof(EventDispatchNotifyData);
  event->data_free = EventDispatchNotifyDataFree;
  send_zorb_event_sync(event);
  zorb_event_release(event);
}

void EventDispatcher::DumpEventListenerList(int32_t code, const EventListenerList& list) {
  for (const EventListener& l : list)
    ZORB_LOG(5, "[EVTDISPATCHER] Event 0x%.08x: moduleID=0x%.08x, priority=%d, mode=%d, flag=%d",
             code, l.moduleID, l.priority, l.mode, l.flag);
}

void EventDispatcher::DumpEventListenerMap() {
  // The dump holds the lock so the map cannot change while it is being logged.
  ScopeLock guard(&m_lock);
  ZORB_LOG(7, "[EVTDISPATCHER] >>> %s()", "DumpEventListenerMap");
  for (const auto& [code, list] : m_listeners) DumpEventListenerList(code, list);
  ZORB_LOG(7, "[EVTDISPATCHER] <<< %s()", "DumpEventListenerMap");
}

// Called from the destructor; it logs each listener before the map is cleared.
void EventDispatcher::CleanEventListenerMap() {
  ScopeLock guard(&m_lock);
  for (const auto& [code, list] : m_listeners)
    for (const EventListener& l : list)
      ZORB_LOG(7, "[EVTDISPATCHER] Erase listener: eventID=0x%.08x, moduleID=0x%.08x, priority=%d, mode=%d",
               code, l.moduleID, l.priority, l.mode);
  m_listeners.clear();
}
