// Sources of exception patterns and the switches that govern them.
//
// ExceptionInfoProc (a process-wide singleton) owns the lists. The module
// reads them under its configuration lock for reading and rebuilds them under
// it for writing; nothing here locks.
#pragma once

#include <stdint.h>

#include <cstdio>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#define EXCEPT_TAG "[Except]"
#define EXCEPT_CONFIG_TAG "[ExceptConfig]"

// Longest pattern file line kept (line end excluded); longer lines are
// dropped whole so a fragment never becomes a pattern of its own.
constexpr size_t kExceptionLineMax = 4094;

class ExceptionInfoBase {
 public:
  virtual ~ExceptionInfoBase() = default;
  virtual bool IsFeatureOn() const = 0;
  virtual bool IsWildcardExceptEnabledAll() const = 0;
  virtual int32_t IsWildcardExceptEnabledIni() const = 0;
  virtual bool IsWildcardExceptEnabledPolicy() const = 0;
  virtual bool IsWildcardExceptEnabledGlobalPolicy() const = 0;
  virtual bool IsSapOn() const = 0;
  virtual void LoadExceptionIni() = 0;
  virtual void LoadKernelExceptionAll(const char* text) = 0;

  uint32_t cache_capacity = 1024;
  std::vector<std::string> policy_list;
  // The wildcard exceptions in force, built from the machine's lists by the
  // last configuration that changed them or the switches; never the
  // built-in server entries, which are matched on their own.
  std::vector<std::string> match_list;
  std::unordered_set<std::string> match_index;  // the texts of match_list, for AddMatch

  // Appends text to the match list unless present; true when appended. A
  // set beside the list keeps a machine list of many thousand pieces linear.
  bool AddMatch(const std::string& text);
  void ClearMatchList();
  std::vector<std::string> ini_list;

  // Bit 31 and bit 29: exception feature; bit 30: SAP.
  static uint32_t enabled_features;
  // [0] global policy flag, [1] the machine policy's wildcard switch.
  static int32_t wildcard_exception_policy_enabled[2];
  // Module argument: 1 on, 0 off, -1 follow the policy.
  static int32_t wildcard_exception_ini_enabled;
};

constexpr uint32_t kExceptFeatureBit = 1u << 31;
constexpr uint32_t kExceptSapBit = 1u << 30;
constexpr uint32_t kExceptFeatureBit2 = 1u << 29;

class ExceptionInfoProc : public ExceptionInfoBase {
 public:
  static ExceptionInfoProc* GetInstance();

  bool IsFeatureOn() const override;
  bool IsWildcardExceptEnabledAll() const override;
  int32_t IsWildcardExceptEnabledIni() const override;
  bool IsWildcardExceptEnabledPolicy() const override;
  bool IsWildcardExceptEnabledGlobalPolicy() const override;
  bool IsSapOn() const override;
  // Reloads the ini list from both pattern files of the working directory.
  void LoadExceptionIni() override;
  // Appends the wildcard lines of one file to the ini list.
  void LoadExceptionIni(const std::string& path);
  // The same over an open stream; name only for the log.
  void LoadExceptionLines(FILE* file, const std::string& name);
  // "a|b|c": each piece joins the match list unless already there.
  void LoadKernelExceptionAll(const char* text) override;

  // Back to the state of a fresh process (lists, switches, capacity).
  void Reset();

 private:
  ExceptionInfoProc() = default;
};

// The built-in server entries, in order: in force while the server switch
// is on, whatever the wildcard switches say.
std::span<const std::string> SapDefaultExceptions();
