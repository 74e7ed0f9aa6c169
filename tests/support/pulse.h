#pragma once
// A private PulseAudio server for one test: its own runtime folder and
// socket, one null sink whose monitor is the default source (the
// microphone), and nothing else. Programs reach it through env(). With a
// separate microphone, the default source is the monitor of a second null
// sink, "ze_mic": what a test plays there is what the program hears, and
// the monitor of "ze_null" holds only what the program plays.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/support.h"

namespace ze::test {

// The full path of a program found through PATH (the name when none).
inline std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return name;
}

class PulseServer {
 public:
  enum class Mic { speaker_monitor, separate };
  explicit PulseServer(Mic mic = Mic::speaker_monitor) {
    const fs::path socket = dir_.path() / "native";
    const bool separate = mic == Mic::separate;
    write_file(dir_.path() / "setup.pa",
               "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket.string() +
                   "\n"
                   "load-module module-null-sink sink_name=ze_null rate=48000\n" +
                   (separate ? "load-module module-null-sink sink_name=ze_mic rate=48000\n" : "") +
                   "set-default-sink ze_null\n"
                   "set-default-source " +
                   (separate ? "ze_mic" : "ze_null") + ".monitor\n");
    child_ = std::make_unique<Child>(
        std::vector<std::string>{program_on_path("pulseaudio"), "-n", "-F",
                                 (dir_.path() / "setup.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_.str()}, {"HOME", dir_.str()}});
    if (!wait_until([&] { return fs::exists(socket); }, std::chrono::seconds(15)))
      throw std::runtime_error("pulseaudio did not start: " + child_->output());
    server_ = "unix:" + socket.string();
  }

  // Settings that point a program at this server alone.
  std::map<std::string, std::string> env() const {
    return {{"PULSE_SERVER", server_}, {"ALSA_CONFIG_PATH", "\x01unset"}};
  }
  Child& child() { return *child_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string server_;
};

// Settings of a machine without any sound device: no server, and an ALSA
// configuration that names none.
inline std::map<std::string, std::string> no_sound_env() {
  return {{"PULSE_SERVER", "\x01unset"}, {"ALSA_CONFIG_PATH", "/nonexistent/asound.conf"}};
}

}  // namespace ze::test
