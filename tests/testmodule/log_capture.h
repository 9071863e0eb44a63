// Test helper: collects the daemon's log lines (every GLib log message)
// while it lives, with every level enabled.
#pragma once

#include <glib.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "zorb_log.h"

// Collects every GLib log message while it lives (all levels enabled).
class LogCapture {
 public:
  LogCapture() : saved_mask_(zorb_log_mask) {
    zorb_log_mask = 0xff;
    Current() = this;
    previous_ = g_log_set_default_handler(Handle, nullptr);
  }
  ~LogCapture() {
    g_log_set_default_handler(previous_, nullptr);
    Current() = nullptr;
    zorb_log_mask = saved_mask_;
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

 private:
  static LogCapture*& Current() {
    static LogCapture* current = nullptr;
    return current;
  }
  static void Handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (LogCapture* self = Current()) {
      std::lock_guard<std::mutex> lock(self->m_);
      self->lines_.emplace_back(message);
    }
  }
  uint32_t saved_mask_;
  GLogFunc previous_;
  std::mutex m_;
  std::vector<std::string> lines_;
};
