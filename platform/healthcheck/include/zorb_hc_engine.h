// Service health checks and fail-open monitors of libzorb_healthcheck.
//
// HCEngine keeps the service records that engines register and, on its own
// thread, asks each one periodically whether it should be checked and then
// runs its check callback, which writes the record's result and message.
// HCMonitorThread counts an engine's failed requests; after a threshold of
// failures within one period it declares the service failed open and then
// re-probes it through the engine's recovery callback, on every signal and
// once per period, until the callback succeeds.
//
// Periods, retry count and threshold are process-wide settings of this
// library (setters below), read at the next wait.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct hc_srv_data_t;
typedef void* (*hc_check_fn)(hc_srv_data_t* data);
typedef bool (*hc_should_run_fn)(void);

// A service record, owned by the engine that registers it.
struct hc_srv_data_t {
  int32_t id;
  int32_t type;
  int32_t result;  // 1 healthy, 0 failed, -1 never checked; written by the check
  char* message;   // malloc'ed text of the last failure or NULL; written by the check
  hc_check_fn check;
  hc_should_run_fn should_run;
};

// A copy of a registered record, for callers that want to read it.
struct HCServiceState {
  int32_t id;
  int32_t result;
  std::string message;
  uint64_t checks;  // check callbacks run on this record
};

class HCEngine {
 public:
  static HCEngine* GetInstance();

  // Fills a record: result -1, no message.
  static void InitHCSrvData(int32_t id, int32_t type, hc_srv_data_t* data, hc_check_fn check,
                            hc_should_run_fn should_run);
  // Keeps the record until UnregisterSrv; the first record starts the check
  // thread, the last one leaving stops it. Registering twice is a no-op.
  // False, and the record not kept, when the check thread cannot be had.
  bool RegisterSrv(hc_srv_data_t* data);
  // After it returns no check runs on the record any more.
  void UnregisterSrv(hc_srv_data_t* data);

  // Probes a check callback makes before it reports a failure.
  static int MaxRetryCount();
  static void SetMaxRetryCount(int count);
  // Milliseconds between two check rounds (default 60000).
  static void SetCheckPeriodMs(int64_t ms);

  // Records whether a service (by number) is failed open; false until set.
  void UpdateServiceFailOpenState(int32_t service, bool fail_open);
  bool ServiceFailOpenState(int32_t service);

  // One check round now, in the calling thread; returns the records run.
  int RunChecks();
  // Copies of the registered records, in registration order.
  std::vector<HCServiceState> Services();

 private:
  HCEngine() = default;
  void Loop(uint64_t generation);

  std::mutex run_mutex_;  // held while a check runs and while records leave
  std::mutex mutex_;      // guards the fields below
  std::condition_variable wake_;
  struct Entry {
    hc_srv_data_t* data;
    uint64_t checks;
  };
  std::vector<Entry> services_;
  std::vector<std::pair<int32_t, bool>> fail_open_;  // service number, state
  std::thread thread_;
  uint64_t generation_ = 0;  // raised when the last record leaves: ends that thread
};

class HCMonitorThread {
 public:
  typedef bool (*FailOpenCallback)(void);

  HCMonitorThread();
  ~HCMonitorThread();
  HCMonitorThread(const HCMonitorThread&) = delete;
  HCMonitorThread& operator=(const HCMonitorThread&) = delete;

  void SetThreadName(const char* name);  // at most 15 characters are kept
  void SetCounter(int32_t failures);     // the failure count
  void SetFailOpenCallback(FailOpenCallback callback);

  // Starts the thread; false when it is running or cannot start. Start and
  // stop may come from any threads.
  bool ThreadStart();
  // Stops and joins the thread; the state is kept (fail-open stays).
  void ThreadStop();

  void IncreaseFailureCount();
  int32_t GetFailureCount();
  bool IsFailOpened();
  bool IsRunning();
  // Wakes the thread; while failed open it re-probes at once.
  void SendSignal();

  // Failures within one period that make the service fail open (default 3).
  static void SetFailOpenThreshold(int32_t failures);
  // Milliseconds of one period (default 60000).
  static void SetPeriodMs(int64_t ms);

  struct State {
    std::string name;
    bool running;
    bool fail_opened;
    int32_t failures;
    uint64_t probes;  // recovery callbacks run
  };
  // The state of the running or stopped monitor of that name, for callers
  // outside the engine that owns it (the last one made with the name).
  static bool Find(const std::string& name, State& out);

 private:
  void Loop();
  State Snapshot();

  std::mutex lifecycle_;  // serialises start and stop
  std::mutex mutex_;      // guards the fields below
  std::condition_variable wake_;
  std::thread thread_;
  std::string name_ = "HCMonitor";
  FailOpenCallback callback_ = nullptr;
  int32_t failures_ = 0;
  bool fail_opened_ = false;
  bool running_ = false;
  bool stopping_ = false;
  bool signaled_ = false;
  uint64_t probes_ = 0;
};
