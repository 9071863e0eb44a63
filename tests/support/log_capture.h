// Test helper: collects the daemon's log lines (every GLib log message)
// while it lives, with the log levels of a mask enabled (all by default).
#pragma once

#include <glib.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "zorb_log.h"

// Collects every GLib log message while it lives; zorb_log_mask is mask
// meanwhile and restored afterwards.
class LogCapture {
 public:
  explicit LogCapture(uint32_t mask = 0xff) : saved_mask_(__atomic_load_n(&zorb_log_mask, __ATOMIC_RELAXED)) {
    __atomic_store_n(&zorb_log_mask, mask, __ATOMIC_RELAXED);
    {
      std::lock_guard<std::mutex> hold(CurrentLock());
      Current() = this;
    }
    previous_ = g_log_set_default_handler(Handle, nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    g_log_set_default_handler(previous_, nullptr);
    {
      // A line that another thread is adding right now is added before this
      // capture goes: the handler uses it only under this lock.
      std::lock_guard<std::mutex> hold(CurrentLock());
      Current() = nullptr;
    }
    __atomic_store_n(&zorb_log_mask, saved_mask_, __ATOMIC_RELAXED);
  }
  // Lines holding text, in order.
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> found;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  bool Contains(const std::string& text) { return !Matching(text).empty(); }
  // The message of every line so far, in order: the text between the
  // "[wox_am/<level>] | " prefix and the " | <file>:<line>:<function>" suffix.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) {
      const size_t begin = line.find(" | ");
      const size_t end = line.rfind(" | ");
      if (begin != std::string::npos && end > begin) out.push_back(line.substr(begin + 3, end - begin - 3));
    }
    return out;
  }
  // Every line so far, in order.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }

 private:
  static LogCapture*& Current() {
    static LogCapture* current = nullptr;
    return current;
  }
  static std::mutex& CurrentLock() {
    static std::mutex lock;
    return lock;
  }
  static void Handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    std::lock_guard<std::mutex> hold(CurrentLock());
    if (LogCapture* self = Current()) {
      std::lock_guard<std::mutex> lock(self->m_);
      self->lines_.emplace_back(message ? message : "");
    }
  }
  uint32_t saved_mask_;
  GLogFunc previous_;
  std::mutex m_;
  std::vector<std::string> lines_;
};
