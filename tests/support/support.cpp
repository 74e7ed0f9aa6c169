#include "support/support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ze::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ze-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempConfig::TempConfig() {
  write_file(path() / "noupdate", "");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path build_dir() {
  const char* d = std::getenv("ZE_BUILD_DIR");
  return d ? fs::path(d) : fs::path(ZE_DEFAULT_BUILD_DIR);
}

fs::path source_dir() {
  const char* d = std::getenv("ZE_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(ZE_DEFAULT_SOURCE_DIR);
}

fs::path program_path() {
  return build_dir() / "z-elmora";
}

fs::path server_path(const std::string& name) {
  return build_dir() / "servers" / ("z-elmora-" + name);
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_overrides) {
    if (v == "\x01unset")
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  out_fd_ = fds[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!exit_code_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

void Child::pump(std::chrono::milliseconds timeout) {
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::output() const {
  return output_;
}

bool Child::running() {
  if (exit_code_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pump(std::chrono::milliseconds(0));
    return false;
  }
  return true;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(20));
    if (output_.find(text) != std::string::npos) return true;
    if (!running()) {
      pump(std::chrono::milliseconds(0));
      return output_.find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

std::optional<std::string> Child::wait_for_line(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump(std::chrono::milliseconds(20));
    std::istringstream in(output_);
    std::string line;
    while (std::getline(in, line))
      if (match(line)) return line;
    if (!running() || std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    pump(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
  pump(std::chrono::milliseconds(0));
  return exit_code_;
}

void Child::signal(int sig) {
  if (!exit_code_) kill(pid_, sig);
}

namespace {

// Starts Xvfb on exactly `display` (no search) and returns its pid, or -1
// when it did not come up (the number was taken, or no Xvfb).
pid_t start_xvfb(int display, const std::string& screen, const std::vector<std::string>& extra_args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 onto itself keeps close-on-exec; the server must inherit fd 5.
    if (fds[1] == 5) {
      fcntl(5, F_SETFD, 0);
    } else {
      dup2(fds[1], 5);
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<std::string> args{"Xvfb",       ":" + std::to_string(display),
                                  "-displayfd", "5",
                                  "-screen",    "0",
                                  screen,       "-nolisten",
                                  "tcp",        "-noreset"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char ch;
    if (read(fds[0], &ch, 1) != 1 || ch == '\n') break;
    num += ch;
  }
  close(fds[0]);
  if (num == std::to_string(display)) return pid;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  return -1;
}

}  // namespace

// Display numbers are drawn at random from a wide range, so a display that
// one test shut down is not taken over at once by another test's server
// while the first still expects it gone.
Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra_args) {
  std::random_device seed;
  std::mt19937 rng(seed());
  // (Tests name :9999 and :65000 as displays without a server.)
  std::uniform_int_distribution<int> pick(1100, 9900);
  for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
    const int display = pick(rng);
    pid_ = start_xvfb(display, screen, extra_args);
    if (pid_ > 0) display_ = ":" + std::to_string(display);
  }
  if (pid_ < 0) throw std::runtime_error("Xvfb did not start");
}

Xvfb::Xvfb(int display, const std::string& screen) {
  // A killed server's lock and socket may linger a moment.
  for (int attempt = 0; attempt < 50 && pid_ < 0; ++attempt) {
    pid_ = start_xvfb(display, screen, {});
    if (pid_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (pid_ < 0) throw std::runtime_error("Xvfb did not start on :" + std::to_string(display));
  display_ = ":" + std::to_string(display);
}

void Xvfb::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

static int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int free_tcp_port() {
  return free_port(SOCK_STREAM);
}
int free_udp_port() {
  return free_port(SOCK_DGRAM);
}

std::optional<long> rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return std::nullopt;
}

std::optional<std::size_t> open_fds(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::size_t threads_named(const std::set<std::string>& names) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name)) count += names.contains(name);
  }
  return count;
}

std::optional<std::string> wait_for_listening_url(Child& server, std::chrono::milliseconds timeout) {
  auto line = server.wait_for_line(
      [](const std::string& l) { return l.find("listening on") != std::string::npos; }, timeout);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex("http://[0-9.]+:[0-9]+"))) return std::nullopt;
  return m.str();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace ze::test
