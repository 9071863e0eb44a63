// Test helper: what a killed replacement of a file leaves beside it
// (".<name>.tmp.<six characters>", zorb_file_replace.h), planted together
// with names that only look alike, to check that a writer clears the
// leftovers of its own file and nothing else.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class PlantedLeftovers {
 public:
  PlantedLeftovers(const std::filesystem::path& dir, const std::string& name) : dir_(dir) {
    leftovers_ = {"." + name + ".tmp.abc123", "." + name + ".tmp.Z9y8X7"};
    // Another file's temporaries, a name without the leading dot or with a
    // short suffix, and a plain neighbour: none is this file's leftover.
    bystanders_ = {"." + name + "x.tmp.abc123", ".other.tmp.abc123", name + ".tmp.abc123",
                   "." + name + ".tmp.abc12", "." + name + ".bak"};
    for (const auto& n : leftovers_) std::ofstream(dir_ / n) << "left by a kill";
    for (const auto& n : bystanders_) std::ofstream(dir_ / n) << "not ours";
  }

  // The planted leftovers still there (none once the writer swept).
  std::vector<std::string> LeftoversStill() const { return Which(leftovers_, true); }
  // The planted look-alikes that went (none: they are not the writer's).
  std::vector<std::string> BystandersGone() const { return Which(bystanders_, false); }

 private:
  std::vector<std::string> Which(const std::vector<std::string>& names, bool present) const {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (std::filesystem::exists(std::filesystem::symlink_status(dir_ / n)) == present) out.push_back(n);
    return out;
  }

  std::filesystem::path dir_;
  std::vector<std::string> leftovers_, bystanders_;
};
