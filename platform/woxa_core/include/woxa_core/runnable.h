// CRunnable: a thread whose work operation runs once.
#pragma once

#include <atomic>
#include <thread>

namespace WoxaCore {

class CDom;

class CRunnable {
 public:
  // (detached, stack size hint, unused): kept for the callers' sake; every
  // thread is joinable here.
  CRunnable(bool detached, int stackHint, bool);
  virtual ~CRunnable();
  CRunnable(const CRunnable&) = delete;
  CRunnable& operator=(const CRunnable&) = delete;

  void SetDom(CDom* dom) { dom_ = dom; }
  CDom* GetDom() const { return dom_; }
  // Starts the thread (priority and flags are hints). False when it runs
  // already or cannot be made.
  bool start(int priority, bool, unsigned);
  void requestExit() { exitRequested_ = true; }
  bool exitRequested() const { return exitRequested_; }
  // Waits for the work operation to return; returns its result.
  int join();

  virtual const char* GetThreadName() const { return "CRunnable"; }
  // The signal the framework uses to interrupt its threads' blocking calls.
  static int SigThreadDelete();

 protected:
  virtual int work() = 0;

 private:
  CDom* dom_ = nullptr;
  std::thread thread_;
  std::atomic<bool> exitRequested_{false};
  int result_ = 0;
};

}  // namespace WoxaCore
