#pragma once
// Clears the environment variables a test touches and puts them back at the
// end, so tests see only what they set themselves.

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ze::test {

class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names = {"QX_CONFIG", "ProgramData", "APPDATA", "HOME",
                                                                "USERPROFILE", "QX_NAME", "COMPUTERNAME",
                                                                "HOSTNAME", "QX_RELAY", "QX_PASSWORD"})
      : names_(names.begin(), names.end()) {
    for (const auto& name : names_) {
      if (const char* v = std::getenv(name.c_str())) saved_[name] = v;
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& name : names_) {
      auto it = saved_.find(name);
      if (it == saved_.end())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), it->second.c_str(), 1);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, std::string> saved_;
};

}  // namespace ze::test
