// Test helper: a scratch directory under /tmp that lives as long as its
// owner, and a scope that works inside a directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

// mkdtemp("<base>/<prefix>XXXXXX"), base /tmp unless given; removed with
// everything in it on destruction. The prefix carries its own separator
// ("zorb_x." or "zorb_x_").
// Throws std::system_error when the directory cannot be made: a fixture
// member's constructor cannot ASSERT, and gtest fails the test on the throw.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix, const std::string& base = "/tmp") {
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  // Makes the subdirectory name (and its parents); its path.
  std::filesystem::path dir(const std::string& name) const {
    std::filesystem::create_directories(path_ / name);
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Makes dir the working directory until the scope ends, then goes back.
// Declare it after the ScratchDir it enters, so it leaves before removal.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (ec) ADD_FAILURE() << "back to " << old_ << ": " << ec.message();
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};
