#pragma once
// A headless host and the viewers that meet it through a stand-in relay, as
// real processes: their environment and the host's start.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/support.h"

namespace ze::test {

// The environment of a host or viewer process on `display` that talks to
// the relay at `relay_url` without a direct path and without asking.
inline std::map<std::string, std::string> session_env(const TempConfig& dir, const std::string& relay_url,
                                                      const std::string& display,
                                                      const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> e{{"QX_CONFIG", dir.str()}, {"HOME", dir.str()},
                                       {"QX_RELAY", relay_url},  {"QX_ALLOW_INSECURE_RELAY", "1"},
                                       {"QX_NOP2P", "1"},        {"QX_AUTOCONFIRM", "\x01unset"},
                                       {"DISPLAY", display}};
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

// Starts `z-elmora --headless` with `env` and returns its ID ("ddd ddd ddd"),
// or an empty text when it never became ready.
inline std::string start_headless_host(std::unique_ptr<Child>& host,
                                       const std::map<std::string, std::string>& env) {
  host = std::make_unique<Child>(std::vector<std::string>{program_path().string(), "--headless"}, env);
  auto line = host->wait_for_line(
      [](const std::string& l) { return l.starts_with("ID ") && l.find("Bereit") != std::string::npos; },
      std::chrono::seconds(30));
  return line ? line->substr(3, 11) : "";
}

}  // namespace ze::test
