#pragma once
// Shared helpers for tests: fresh configuration folders, real child
// processes with captured output, loopback ports and polling waits.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ze::test {

namespace fs = std::filesystem;

// A fresh folder from mkdtemp, removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A temporary configuration folder with the "noupdate" marker, as every
// test that starts the program uses.
class TempConfig : public TempDir {
 public:
  TempConfig();
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// Paths of the built program and stand-ins (from ZE_BUILD_DIR).
fs::path build_dir();
fs::path source_dir();
fs::path program_path();                        // build/z-elmora
fs::path server_path(const std::string& name);  // build/servers/z-elmora-NAME

// A child process with its standard output and error collected in the
// background. The destructor kills and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Everything printed so far (stdout and stderr interleaved).
  std::string output() const;
  // Waits until output contains the text; returns false on timeout or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until a line matches; returns the line.
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
  // Waits for the exit and returns the exit code (or 128 + signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

// The "http://IP:PORT" of a stand-in server's "listening on" line; none when
// it did not come in time.
std::optional<std::string> wait_for_listening_url(Child& server, std::chrono::milliseconds timeout);

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();

// A private Xvfb server for tests that paint, capture or inject input and
// must not share the suite's display. display() is ":N".
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24", const std::vector<std::string>& extra_args = {});
  // A server on exactly this display number, for tests that replace a
  // server under a running program.
  Xvfb(int display, const std::string& screen);
  ~Xvfb();
  // Ends the server at once (SIGKILL), as a crash would.
  void kill_now();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A running process's resident memory in KiB and its open descriptors
// (from /proc); none when the process is gone.
std::optional<long> rss_kib(pid_t pid);
std::optional<std::size_t> open_fds(pid_t pid);
// How many threads of this process carry one of the names (as the system
// shows them, at most 15 characters).
std::size_t threads_named(const std::set<std::string>& names);

// Polls the condition until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

}  // namespace ze::test
