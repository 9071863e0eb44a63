// One tag's automaton built from plain strings, for the matcher tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "woxc_acrun.h"
#include "woxc_aho.h"

namespace woxx_test {

using Hit = std::pair<size_t, int>;  // end offset, rule index

// Builds one tag's matcher from plain strings; rule index = position.
class Automaton {
 public:
  // Rule i gets rule_index i and the pattern's size as length, narrowed to 16 and 8 bits. Failure
  // links and optimisation come after all patterns are added, and the working size is read before
  // compiling.
  explicit Automaton(const std::vector<std::string>& patterns, bool compile = true) : rules_(patterns.size()) {
    initpattern(&set_);
    for (size_t i = 0; i < patterns.size(); i++) {
      rules_[i].rule_index = static_cast<uint16_t>(i);
      rules_[i].length = static_cast<uint8_t>(patterns[i].size());
      addpattern1(&set_, reinterpret_cast<const uint8_t*>(patterns[i].data()), static_cast<int>(patterns[i].size()),
                  &rules_[i]);
    }
    add_faillinks(&set_);
    optimizepattern(&set_);
    working_ = woxc_pset_working_bytes(&set_);
    // Without compiling, m_ stays zeroed and rc_ 0, which the dump test relies on;
    // compilepattern's output is captured so tests can compare it.
    if (compile) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      rc_ = compilepattern(&diag_, &set_, &m_);
      stdout_ = testing::internal::GetCapturedStdout();
      stderr_ = testing::internal::GetCapturedStderr();
    }
  }
  ~Automaton() {
    freepattern(&set_);
    woxc_matcher_free(&m_);
  }

  // Runs from state 0 over the whole input and records (end offset, rule index) in the order the
  // matcher reports them.
  std::vector<Hit> run(const std::string& input) const {
    std::vector<Hit> hits;
    woxc_ac_run(&m_, 0, reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                [](void* arg, size_t end, const woxc_patrule* r) {
                  static_cast<std::vector<Hit>*>(arg)->emplace_back(end, r->rule_index);
                },
                &hits);
    return hits;
  }

  // Number of the state reached from the root over `path`.
  uint32_t state_of(const std::string& path) const {
    // With no callback, the value woxc_ac_run returns is taken as the state reached.
    return woxc_ac_run(&m_, 0, reinterpret_cast<const uint8_t*>(path.data()), path.size(), nullptr, nullptr);
  }

  const woxc_matcher& m() const { return m_; }
  const woxc_pset& set() const { return set_; }
  int rc() const { return rc_; }
  size_t working() const { return working_; }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Sized once before the patterns are added and never resized, so the rule addresses handed to
  // addpattern1 stay valid as long as this object.
  std::vector<woxc_patrule> rules_;
  woxc_pset set_;
  woxc_matcher m_{};
  woxc_diag diag_{};
  int rc_ = 0;
  size_t working_ = 0;
  std::string stdout_, stderr_;
};

}  // namespace woxx_test
