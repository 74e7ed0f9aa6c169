#pragma once
// A fresh configuration folder and a hand-set time of day for address-book
// tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/clock.h"
#include "core/config.h"
#include "support/env_guard.h"
#include "support/support.h"

namespace ze::test {

class BookFolder : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'750'000'000;

  void SetUp() override { set_config_env(dir.str()); }
  fs::path file(const char* name) const { return dir.path() / name; }
  bool exists(const char* name) const { return fs::exists(file(name)); }
  // Names in the folder, so tests see that no temporary file stayed.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  EnvGuard env;
  TempDir dir;
  ManualWallClock clock{kNow};
};

}  // namespace ze::test
