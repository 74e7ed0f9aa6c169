// Our host beside two VNC servers of the distribution, on one private Xvfb
// with the same screen changes: idle CPU of each server and of the X server,
// and how long a change on the screen takes to show in the picture at the
// other end. The VNC servers are watched through our own RFB client, our
// host through the stand-in relay and the headless viewer. Everything runs
// on 127.0.0.1; run it as `scripts/sandbox build/bench/peer_bench`.
//
// Beside them: each server's resident memory in the session, the bytes it
// sends a second while the screen stands still, and its CPU while a square
// moves at 30 pictures a second; for our host also its memory before the
// first session and after --sessions more.
//
// Then a file of --file MB sent from our viewer to our host through the
// relay (direct path off, and allowed), beside its anchor: what the relay
// alone forwards of messages of the chunks' size between two clients on the
// same WebSocket stack, in the same run.
//
//   peer_bench [--rounds N] [--idle SECONDS] [--peers x11vnc,x0vncserver,jpeg,h264] [--relay-only]
//              [--sessions N] [--file MB] [--keep]

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "relay_rate.h"
#include "rfb_client.h"

// After our headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>

extern char** environ;

namespace ze::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSquare = 256;
constexpr int kProbeX = kWidth / 2;  // the centre of both changes
constexpr int kProbeY = kHeight / 2;
constexpr int kTolerance = 48;  // per channel: the JPEG and H.264 paths are lossy
constexpr auto kRoundLimit = 3s;
const Rgb kSquareColours[2] = {{255, 0, 0}, {0, 0, 255}};
const Rgb kScreenColours[2] = {{0, 255, 0}, {255, 0, 255}};

std::atomic<bool> interrupted{false};
void on_signal(int) {
  interrupted = true;
}

Result<void> stopped_by_signal() {
  if (interrupted) return fail("abgebrochen");
  return {};
}

// Sleeps in small steps so that Ctrl-C ends the run promptly.
Result<void> pause(SteadyClock::duration d) {
  const TimePoint end = SteadyClock::now() + d;
  while (SteadyClock::now() < end) {
    if (interrupted) return fail("abgebrochen");
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(end - SteadyClock::now(), 20ms));
  }
  return {};
}

// ---- options ---------------------------------------------------------------

struct Options {
  int rounds = 200;
  int idle_seconds = 10;
  std::vector<std::string> peers{"x11vnc", "x0vncserver", "jpeg", "h264"};
  int sessions = 0;   // further sessions of ours, for the host's memory after them
  int file_mb = 300;  // the file sent for the transfer rate; 0: none
  bool relay_only = false;
  bool keep = false;  // the work folder with every log, for a look afterwards
};

Result<int> count_arg(std::string_view name, const char* text, int low, int high) {
  int value = 0;
  const std::string_view s = text ? text : "";
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || value < low || value > high)
    return fail(fmt::format("{} erwartet eine Zahl von {} bis {}, nicht \"{}\"", name, low, high, s));
  return value;
}

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--rounds" || a == "--idle") {
      auto n = count_arg(a, value, 1, a == "--rounds" ? 100000 : 3600);
      if (!n) return fail(n.error());
      (a == "--rounds" ? o.rounds : o.idle_seconds) = *n;
      ++i;
    } else if (a == "--sessions" || a == "--file") {
      auto n = count_arg(a, value, 0, a == "--file" ? 10000 : 1000);
      if (!n) return fail(n.error());
      (a == "--file" ? o.file_mb : o.sessions) = *n;
      ++i;
    } else if (a == "--peers") {
      if (!value) return fail("--peers ohne Wert");
      o.peers.clear();
      std::stringstream list(value);
      for (std::string peer; std::getline(list, peer, ',');) {
        if (peer != "x11vnc" && peer != "x0vncserver" && peer != "jpeg" && peer != "h264")
          return fail(fmt::format("--peers: unbekannt \"{}\" (x11vnc, x0vncserver, jpeg, h264)", peer));
        o.peers.push_back(peer);
      }
      if (o.peers.empty()) return fail("--peers ohne Wert");
      ++i;
    } else if (a == "--relay-only") {
      o.relay_only = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return fail(fmt::format("unbekannte Option \"{}\"", a));
    }
  }
  return o;
}

// ---- processes ---------------------------------------------------------------

class TempDir {
 public:
  bool keep = false;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "peer_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty() && !keep) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct ChildSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE, replacing inherited ones
  fs::path log;                  // stdout and stderr; stderr only when stdout is piped
  bool pipe_stdout = false;
  int keep_fd = -1;  // handed on to the program (Xvfb's -displayfd)
};

// A started program in its own process group. The group is ended (TERM,
// then KILL) when the handle goes, so no exit path leaves a server behind;
// the kernel kills the program too should this process die first.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  int out() const { return out_.get(); }
  bool running() {
    if (pid_ < 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }
  void stop() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGTERM);
    const TimePoint end = SteadyClock::now() + 3s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (SteadyClock::now() > end) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);  // whatever the program itself started
    pid_ = -1;
  }

 private:
  friend Result<Child> spawn(const ChildSpec& spec);
  pid_t pid_ = -1;
  Fd out_;
};

Result<Child> spawn(const ChildSpec& spec) {
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(spec.env.begin(), spec.env.end(),
                                      [&](const std::string& mine) { return mine.starts_with(name); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd log(::open(spec.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.get() < 0) return fail(fmt::format("{}: {}", spec.log.string(), std::strerror(errno)));
  int pipe_fds[2] = {-1, -1};
  if (spec.pipe_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail("pipe: " + std::string(strerror(errno)));
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork: " + std::string(strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(spec.pipe_stdout ? write_end.get() : log.get(), 1);
    ::dup2(log.get(), 2);
    if (spec.keep_fd >= 0) ::fcntl(spec.keep_fd, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so a kill right away reaches the group
  Child child;
  child.pid_ = pid;
  child.out_ = std::move(read_end);
  return child;
}

std::string tail_of(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out;
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i)
    out += "\n  " + lines[i];
  return out;
}

// Waits for a line of the child's log that `match` accepts; returns it.
Result<std::string> wait_for_log_line(Child& child, const fs::path& log, std::string_view what,
                                      const std::function<bool(const std::string&)>& match,
                                      SteadyClock::duration limit = 20s) {
  const TimePoint end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (auto s = stopped_by_signal(); !s) return fail(s.error());
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (match(line)) return line;
    if (!child.running()) return fail(fmt::format("{} endete vorzeitig:{}", what, tail_of(log)));
    std::this_thread::sleep_for(50ms);
  }
  return fail(fmt::format("{} meldet sich nicht:{}", what, tail_of(log)));
}

// ---- loopback sockets --------------------------------------------------------

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that was free a moment ago, for servers that need one named.
Result<std::uint16_t> free_port() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail("kein freier Port auf 127.0.0.1");
  return ntohs(a.sin_port);
}

Result<Fd> connect_when_listening(Child& server, const fs::path& log, std::string_view what,
                                  std::uint16_t port) {
  const TimePoint end = SteadyClock::now() + 20s;
  while (SteadyClock::now() < end) {
    if (auto s = stopped_by_signal(); !s) return fail(s.error());
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      const int one = 1;
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    if (!server.running()) return fail(fmt::format("{} endete vorzeitig:{}", what, tail_of(log)));
    std::this_thread::sleep_for(50ms);
  }
  return fail(fmt::format("{} nimmt auf Port {} keine Verbindung an:{}", what, port, tail_of(log)));
}

// ---- pictures as they arrive ---------------------------------------------------

struct Sample {
  std::optional<Rgb> colour;  // at the probe point
  TimePoint at;               // when the picture was complete at the receiving end
  bool direct = false;        // our pictures: over the direct UDP path
};

// Every picture seen, in order; the measuring thread waits on it.
class SampleLog {
 public:
  void push(const Sample& s) {
    {
      std::lock_guard lock(mutex_);
      samples_.push_back(s);
    }
    changed_.notify_all();
  }
  void close(std::string why) {
    {
      std::lock_guard lock(mutex_);
      if (ended_.empty()) ended_ = why.empty() ? "Verbindung beendet" : std::move(why);
    }
    changed_.notify_all();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // The first sample from index `from` on that `match` accepts. Nothing when
  // the deadline passes; an error when the pictures ended or the run was
  // interrupted.
  Result<std::optional<Sample>> wait_for(std::size_t from, const std::function<bool(const Sample&)>& match,
                                         TimePoint deadline) {
    std::unique_lock lock(mutex_);
    for (std::size_t i = from;;) {
      for (; i < samples_.size(); ++i)
        if (match(samples_[i])) return std::optional<Sample>(samples_[i]);
      if (!ended_.empty()) return fail(ended_);
      if (interrupted) return fail("abgebrochen");
      if (SteadyClock::now() >= deadline) return std::optional<Sample>();
      changed_.wait_until(lock, std::min(deadline, SteadyClock::now() + 50ms));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sample> samples_;
  std::string ended_;
};

// Reads a VNC server's updates on its own thread into a SampleLog.
class RfbWatcher {
 public:
  RfbWatcher(Fd socket, SampleLog& log) : socket_(std::move(socket)), thread_([this, &log] { run(log); }) {}
  ~RfbWatcher() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
  }
  RfbWatcher(const RfbWatcher&) = delete;
  RfbWatcher& operator=(const RfbWatcher&) = delete;

 private:
  void run(SampleLog& log) {
    RfbClient client;
    std::vector<std::uint8_t> buffer(1 << 18);
    for (;;) {
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) return log.close("");
      auto updates = rfb_receive(client, std::span(buffer).first(static_cast<std::size_t>(n)));
      if (!updates) return log.close(updates.error());
      if (*updates > 0) {
        const TimePoint at = SteadyClock::now();
        Sample s{std::nullopt, at, false};
        if (client.width > kProbeX && client.height > kProbeY) s.colour = rfb_pixel(client, kProbeX, kProbeY);
        log.push(s);
      }
      if (!client.out.empty()) {
        if (!send_all(client.out)) return log.close("RFB: Senden fehlgeschlagen");
        client.out.clear();
      }
    }
  }
  bool send_all(const std::vector<std::uint8_t>& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Fd socket_;
  std::thread thread_;
};

// Reads the headless viewer's probe lines on its own thread into a SampleLog:
// `probe SEQUENCE R G B NANOSECONDS PATH`.
class ProbeReader {
 public:
  ProbeReader(int fd, SampleLog& log) : fd_(fd), thread_([this, &log] { run(log); }) {}
  ~ProbeReader() { thread_.join(); }  // ends when the viewer's output closes
  ProbeReader(const ProbeReader&) = delete;
  ProbeReader& operator=(const ProbeReader&) = delete;

 private:
  void run(SampleLog& log) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string line = pending.substr(0, nl);
        remember(line);
        if (line.starts_with("probe ")) {
          if (auto s = parse(line)) log.push(*s);
        }
      }
    }
    log.close(
        fmt::format("der Viewer endete: {}", last_.empty() ? std::string("ohne Ausgabe") : last_.back()));
  }
  void remember(const std::string& line) {
    std::lock_guard lock(mutex_);
    last_.push_back(line);
    if (last_.size() > 5) last_.erase(last_.begin());
  }
  // A line that does not parse is not a picture of ours: it is skipped.
  static std::optional<Sample> parse(const std::string& line) {
    std::istringstream in(line.substr(6));
    std::string seq, r, g, b, path;
    long long ns = 0;
    if (!(in >> seq >> r >> g >> b >> ns >> path)) return std::nullopt;
    Sample s{std::nullopt, TimePoint(std::chrono::nanoseconds(ns)), path == "direct"};
    if (r == "-") return s;
    const auto channel = [](const std::string& text) -> std::optional<std::uint8_t> {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size() || value > 255) return std::nullopt;
      return static_cast<std::uint8_t>(value);
    };
    const auto cr = channel(r), cg = channel(g), cb = channel(b);
    if (!cr || !cg || !cb) return std::nullopt;
    s.colour = Rgb{*cr, *cg, *cb};
    return s;
  }

  int fd_;
  mutable std::mutex mutex_;
  std::vector<std::string> last_;
  std::thread thread_;
};

// ---- the X server --------------------------------------------------------------

struct Xvfb {
  Child child;
  std::string display;
};

Result<Xvfb> start_xvfb(const fs::path& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + std::string(strerror(errno)));
  Fd read_end(fds[0]), write_end(fds[1]);
  const fs::path log = work / "xvfb.log";
  auto child = spawn({{"Xvfb", "-displayfd", std::to_string(write_end.get()), "-screen", "0",
                       fmt::format("{}x{}x24", kWidth, kHeight), "-nolisten", "tcp", "-noreset"},
                      {},
                      log,
                      false,
                      write_end.get()});
  if (!child) return fail(child.error());
  write_end.reset();
  std::string number;
  const TimePoint end = SteadyClock::now() + 20s;
  while (number.find('\n') == std::string::npos) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count());
    if (ms <= 0 || ::poll(&p, 1, std::min(ms, 100)) < 0 || interrupted) break;
    if (!p.revents) continue;
    char c[16];
    const ssize_t n = ::read(read_end.get(), c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<std::size_t>(n));
  }
  if (number.find('\n') == std::string::npos) return fail("Xvfb startet nicht:" + tail_of(log));
  return Xvfb{std::move(*child), ":" + number.substr(0, number.find('\n'))};
}

// Our own connection to the X server: the screen changes are drawn on the
// root window through it.
class Canvas {
 public:
  static Result<std::unique_ptr<Canvas>> open(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return fail("X-Server " + display + " nicht erreichbar");
    auto s = std::unique_ptr<Canvas>(new Canvas(d));
    if (DisplayWidth(d, DefaultScreen(d)) != kWidth || DisplayHeight(d, DefaultScreen(d)) != kHeight)
      return fail("X-Server hat nicht 1920x1080");
    return s;
  }
  ~Canvas() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Returns once the X server has drawn it.
  void fill(int x, int y, int w, int h, Rgb c) {
    XSetForeground(display_, gc_, static_cast<unsigned long>(c.r) << 16 | c.g << 8 | c.b);
    XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(display_, False);
  }
  // The root window's own background, as every peer first sees it, and
  // the pointer in a corner: servers that paint it into their picture
  // would otherwise cover the probe point with it.
  void clear() {
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, kWidth - 1, kHeight - 1);
    XClearWindow(display_, root_);
    XSync(display_, False);
  }

 private:
  explicit Canvas(Display* d)
      : display_(d), root_(DefaultRootWindow(d)), gc_(XCreateGC(d, root_, 0, nullptr)) {}
  Display* display_;
  Window root_;
  GC gc_;
};

// ---- measuring -------------------------------------------------------------------

std::uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after it are plain.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) std::from_chars(field.data(), field.data() + field.size(), utime);
    if (i == 15) std::from_chars(field.data(), field.data() + field.size(), stime);
  }
  return utime + stime;
}

// A number field of a /proc file ("VmRSS:", "wchar:"), 0 when missing.
std::uint64_t proc_field(const std::string& file, std::string_view name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream rest(line.substr(name.size()));
    std::uint64_t value = 0;
    rest >> value;
    return value;
  }
  return 0;
}

double resident_mb(pid_t pid) {
  return static_cast<double>(proc_field(fmt::format("/proc/{}/status", pid), "VmRSS:")) / 1024.0;
}

// Bytes sent over loopback so far: everything between the servers and their
// viewers (the X connections are local sockets). Counting per process would
// miss sendmsg, which the kernel does not add to a process's written bytes.
std::uint64_t loopback_bytes() {
  std::ifstream in("/proc/self/net/dev");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t value = 0, transmitted = 0;
    for (int i = 0; i < 9 && fields >> value; ++i)
      if (i == 8) transmitted = value;
    return transmitted;
  }
  return 0;
}

struct Idle {
  double server = 0;  // percent of one core
  double x = 0;
  double bytes_per_s = 0;  // over loopback, while only this server and its viewer run
};

Result<Idle> measure_idle(pid_t server, pid_t x, int seconds) {
  const std::uint64_t s0 = cpu_ticks(server), x0 = cpu_ticks(x), w0 = loopback_bytes();
  const TimePoint t0 = SteadyClock::now();
  if (auto p = pause(std::chrono::seconds(seconds)); !p) return fail(p.error());
  const std::uint64_t s1 = cpu_ticks(server), x1 = cpu_ticks(x), w1 = loopback_bytes();
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return Idle{100.0 * static_cast<double>(s1 - s0) / hz / elapsed,
              100.0 * static_cast<double>(x1 - x0) / hz / elapsed, static_cast<double>(w1 - w0) / elapsed};
}

// A 200x200 square crossing a grey screen at 30 pictures a second; the
// server's CPU meanwhile, in percent of one core.
Result<double> measure_moving(Canvas& screen, pid_t server, int seconds) {
  constexpr int kSide = 200, kStep = 8;
  const Rgb ground{90, 90, 90}, square{250, 200, 0};
  screen.fill(0, 0, kWidth, kHeight, ground);
  const std::uint64_t s0 = cpu_ticks(server);
  const TimePoint t0 = SteadyClock::now();
  int x = 0;
  for (int frame = 0; SteadyClock::now() - t0 < std::chrono::seconds(seconds); ++frame) {
    if (interrupted) return fail("abgebrochen");
    const int next = (x + kStep) % (kWidth - kSide);
    screen.fill(x, kHeight / 3, kSide, kSide, ground);
    screen.fill(next, kHeight / 3, kSide, kSide, square);
    x = next;
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(33'333) * (frame + 1));
  }
  const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return 100.0 * static_cast<double>(cpu_ticks(server) - s0) / hz / elapsed;
}

struct Latency {
  std::vector<double> ms;
  int missed = 0;
  int direct = 0;  // pictures that came over the direct path
};

bool close_to(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance &&
         std::abs(a.b - b.b) <= kTolerance;
}

// Rounds of one change, alternating its two colours: draw, wait for the X
// server, stamp, then wait for the first picture that shows the new colour
// at the probe point. A random pause between rounds keeps them from falling
// into step with a server that polls.
Result<Latency> measure_latency(Canvas& screen, SampleLog& log, bool whole, int rounds,
                                std::mt19937& random) {
  Latency l;
  const Rgb* colours = whole ? kScreenColours : kSquareColours;
  std::uniform_int_distribution<int> gap_ms(20, 53);
  for (int i = 0; i < rounds; ++i) {
    const Rgb colour = colours[i % 2];
    const std::size_t from = log.size();
    if (whole)
      screen.fill(0, 0, kWidth, kHeight, colour);
    else
      screen.fill(kProbeX - kSquare / 2, kProbeY - kSquare / 2, kSquare, kSquare, colour);
    const TimePoint t0 = SteadyClock::now();
    auto seen = log.wait_for(
        from, [&](const Sample& s) { return s.colour && close_to(*s.colour, colour); }, t0 + kRoundLimit);
    if (!seen) return fail(seen.error());
    if (*seen) {
      l.ms.push_back(std::chrono::duration<double, std::milli>((*seen)->at - t0).count());
      l.direct += (*seen)->direct ? 1 : 0;
    } else {
      ++l.missed;
    }
    if (auto p = pause(std::chrono::milliseconds(gap_ms(random))); !p) return fail(p.error());
  }
  return l;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Row {
  std::string peer;
  Idle idle;
  Latency square, screen;
  double moving = 0;     // server CPU, percent of one core
  double memory_mb = 0;  // resident, in the session after the moving square
  std::string path;
  std::string memory;  // ours: before the first session and after the others
};

// After the first whole picture and a settling pause: idle, then both changes.
Result<Row> measure(std::string peer, Canvas& screen, SampleLog& log, pid_t server, pid_t x, const Options& o,
                    std::mt19937& random) {
  auto first = log.wait_for(
      0, [](const Sample&) { return true; }, SteadyClock::now() + 30s);
  if (!first) return fail(first.error());
  if (!*first) return fail("kein erstes Bild in 30 s");
  if (auto p = pause(2s); !p) return fail(p.error());
  Row row;
  row.peer = std::move(peer);
  auto idle = measure_idle(server, x, o.idle_seconds);
  if (!idle) return fail(idle.error());
  row.idle = *idle;
  auto square = measure_latency(screen, log, false, o.rounds, random);
  if (!square) return fail(square.error());
  row.square = *square;
  auto whole = measure_latency(screen, log, true, o.rounds, random);
  if (!whole) return fail(whole.error());
  row.screen = *whole;
  auto moving = measure_moving(screen, server, o.idle_seconds);
  if (!moving) return fail(moving.error());
  row.moving = *moving;
  row.memory_mb = resident_mb(server);
  return row;
}

struct Paths {
  fs::path build;  // the build folder this program was built in
};

// The distribution's x0vncserver is a script that starts the server in a
// session of its own and ends: its process would be measured instead of the
// server's (no CPU, no memory), and the server would outlive the run. The
// server program itself is started where it is installed.
std::string x0vnc_program() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path server = fs::path(dir) / "X0tigervnc";
    if (!dir.empty() && ::access(server.c_str(), X_OK) == 0) return server.string();
  }
  return "x0vncserver";
}

Result<Row> run_vnc(const std::string& peer, const Xvfb& xvfb, Canvas& screen, const fs::path& work,
                    const Options& o, std::mt19937& random) {
  auto port = free_port();
  if (!port) return fail(port.error());
  const std::string p = std::to_string(*port);
  std::vector<std::string> argv =
      peer == "x11vnc" ? std::vector<std::string>{"x11vnc",     "-display", xvfb.display,
                                                  "-localhost", "-nopw",    "-shared",
                                                  "-forever",   "-rfbport", p}
                       : std::vector<std::string>{x0vnc_program(),  "-display", xvfb.display, "-localhost",
                                                  "-SecurityTypes", "None",     "-rfbport",   p};
  const fs::path log_path = work / (peer + ".log");
  auto server = spawn({argv, {}, log_path, false, -1});
  if (!server) return fail(server.error());
  auto socket = connect_when_listening(*server, log_path, peer, *port);
  if (!socket) return fail(socket.error());
  SampleLog log;
  RfbWatcher watcher(std::move(*socket), log);
  auto row = measure(peer, screen, log, server->pid(), xvfb.child.pid(), o, random);
  if (row) row->path = "TCP, RFB Raw";
  return row;
}

std::string path_text(const Latency& a, const Latency& b, bool relay_only) {
  const std::size_t total = a.ms.size() + b.ms.size();
  const int direct = a.direct + b.direct;
  if (direct == 0) return relay_only ? "relay (direct path off)" : "relay";
  if (static_cast<std::size_t>(direct) == total) return "direct UDP";
  return fmt::format("direct UDP {} of {}, rest relay", direct, total);
}

Result<Row> run_ours(const std::string& peer, const Xvfb& xvfb, Canvas& screen, const fs::path& work,
                     const fs::path& build, const Options& o, std::mt19937& random) {
  const fs::path dir = work / peer;
  for (const char* sub : {"host", "viewer", "home"}) fs::create_directories(dir / sub);
  for (const char* sub : {"host", "viewer"}) std::ofstream(dir / sub / "noupdate").put('\n');

  auto relay = spawn({{(build / "servers" / "z-elmora-relay").string(), "--listen", "127.0.0.1:0", "--ids",
                       (dir / "ids.txt").string()},
                      {},
                      dir / "relay.log"});
  if (!relay) return fail(relay.error());
  auto listening = wait_for_log_line(*relay, dir / "relay.log", "der Relay", [](const std::string& l) {
    return l.find("listening on ws://") != l.npos;
  });
  if (!listening) return fail(listening.error());
  const std::string relay_url = listening->substr(listening->find("ws://")) + "/qx/ws";

  std::vector<std::string> env{"QX_RELAY=" + relay_url, "QX_ALLOW_INSECURE_RELAY=1",
                               "DISPLAY=" + xvfb.display, "HOME=" + (dir / "home").string()};
  if (peer == "jpeg") env.push_back("QX_NOH264=1");
  std::optional<Child> stun;
  if (o.relay_only) {
    env.push_back("QX_NOP2P=1");
  } else {
    auto started = spawn({{(build / "servers" / "z-elmora-stun").string()}, {}, dir / "stun.log"});
    if (!started) return fail(started.error());
    stun.emplace(std::move(*started));
    auto ready = wait_for_log_line(*stun, dir / "stun.log", "der STUN-Dienst",
                                   [](const std::string& l) { return l.starts_with("STUN bereit "); });
    if (!ready) return fail(ready.error());
    const std::string address = ready->substr(std::string("STUN bereit ").size());
    for (const char* name : {"QX_STUN1=", "QX_STUN2=", "QX_STUN3="}) env.push_back(name + address);
    env.push_back("QX_P2P_PROBE=127.0.0.1:9");
  }

  auto host_env = env;
  host_env.push_back("QX_CONFIG=" + (dir / "host").string());
  host_env.push_back("QX_PASSWORD=vergleich8");
  const std::string program = (build / "z-elmora").string();
  auto host = spawn({{program, "--headless"}, host_env, dir / "host.log"});
  if (!host) return fail(host.error());
  auto id_line = wait_for_log_line(*host, dir / "host.log", "der Host", [](const std::string& l) {
    return l.starts_with("ID ") && l.size() > 3 && l[3] >= '0' && l[3] <= '9';
  });
  if (!id_line) return fail(id_line.error());
  std::string id = id_line->substr(3);
  id = id.substr(0, id.find_last_of("0123456789") + 1);
  id = id.substr(0, id.find(" |"));

  // Settled before anyone connects.
  if (auto p = pause(2s); !p) return fail(p.error());
  const double memory_before = resident_mb(host->pid());

  std::vector<std::string> viewer_args{program,   "--connect", id,       "vergleich8", "1000000000",
                                       "--probe", "0.5,0.5",   "--poll", "1"};
  if (peer == "h264") viewer_args.push_back("--h264");
  auto viewer_env = env;
  viewer_env.push_back("QX_CONFIG=" + (dir / "viewer").string());
  auto viewer = spawn({viewer_args, viewer_env, dir / "viewer.log", true});
  if (!viewer) return fail(viewer.error());
  SampleLog log;
  std::optional<Row> result;
  std::string error;
  {
    ProbeReader reader(viewer->out(), log);
    auto row = measure(peer == "jpeg" ? "ours, JPEG" : "ours, H.264", screen, log, host->pid(),
                       xvfb.child.pid(), o, random);
    if (row)
      result = std::move(*row);
    else
      error = row.error();
    viewer->stop();  // closes its output, which ends the reader
  }
  if (!result) return fail(interrupted ? error : error + tail_of(dir / "host.log"));
  // More sessions, each until its first picture with the square moving; the
  // host's memory after them is what it keeps for good.
  for (int i = 0; i < o.sessions && !interrupted; ++i) {
    auto again = spawn({viewer_args, viewer_env, dir / fmt::format("viewer{}.log", i), true});
    if (!again) return fail(again.error());
    SampleLog more;
    ProbeReader reader(again->out(), more);
    const TimePoint start = SteadyClock::now();
    std::optional<Sample> first;
    for (int step = 0; SteadyClock::now() - start < 30s && (!first || step < 30); ++step) {
      screen.fill((step * 37) % (kWidth - 200), kHeight / 3, 200, 200, kSquareColours[step % 2]);
      if (!first) {
        auto seen = more.wait_for(
            0, [](const Sample&) { return true; }, SteadyClock::now() + 33ms);
        if (!seen) break;
        first = *seen;
      } else if (auto p = pause(33ms); !p) {
        break;
      }
    }
    again->stop();
    if (!first) return fail(fmt::format("Sitzung {} ohne Bild", i + 2) + tail_of(dir / "host.log"));
  }
  if (auto p = pause(3s); !p) return fail(p.error());
  result->memory = fmt::format("host {:.1f} MB before the first session, {:.1f} MB after {}", memory_before,
                               resident_mb(host->pid()), o.sessions + 1);
  result->path = path_text(result->square, result->screen, o.relay_only);
  // The host names its coder in its status line once H.264 runs; without it
  // every picture was JPEG, whatever the row is called.
  bool h264 = false;
  std::ifstream host_log(dir / "host.log");
  for (std::string line; !h264 && std::getline(host_log, line);)
    h264 = line.find("Video: H.264") != line.npos;
  result->path += h264 ? ", H.264" : ", JPEG";
  return *result;
}

// ---- file transfer -------------------------------------------------------------

// The chunk size of our file transfer: the relay's anchor sends messages of it.
constexpr std::size_t kFileChunk = 65536;

struct FileRates {
  double relay_only = 0, direct_allowed = 0, relay_alone = 0;
};

// The stand-in relay for one measurement; its URL in `url`.
Result<Child> start_relay(const fs::path& build, const fs::path& dir, std::string& url) {
  auto relay = spawn({{(build / "servers" / "z-elmora-relay").string(), "--listen", "127.0.0.1:0", "--ids",
                       (dir / "ids.txt").string()},
                      {},
                      dir / "relay.log"});
  if (!relay) return fail(relay.error());
  auto listening = wait_for_log_line(*relay, dir / "relay.log", "der Relay", [](const std::string& l) {
    return l.find("listening on ws://") != l.npos;
  });
  if (!listening) return fail(listening.error());
  url = listening->substr(listening->find("ws://")) + "/qx/ws";
  return std::move(*relay);
}

Result<fs::path> make_file(const fs::path& dir, int mb) {
  const fs::path path = dir / "datei.bin";
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(mb);
  std::vector<std::uint64_t> block(std::size_t{1} << 17);  // 1 MiB
  for (int i = 0; i < mb; ++i) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  if (!out) return fail("Testdatei nicht geschrieben: " + path.string());
  return path;
}

// MB/s of one file from our viewer to our host, as the viewer prints it.
Result<double> our_file_rate(const Xvfb& xvfb, const fs::path& work, const fs::path& build,
                             const fs::path& file, bool direct) {
  const fs::path dir = work / (direct ? "file-direct" : "file-relay");
  for (const char* sub : {"host", "viewer", "home"}) fs::create_directories(dir / sub);
  for (const char* sub : {"host", "viewer"}) std::ofstream(dir / sub / "noupdate").put('\n');
  std::string url;
  auto relay = start_relay(build, dir, url);
  if (!relay) return fail(relay.error());
  std::vector<std::string> env{"QX_RELAY=" + url, "QX_ALLOW_INSECURE_RELAY=1", "DISPLAY=" + xvfb.display,
                               "HOME=" + (dir / "home").string()};
  std::optional<Child> stun;
  if (!direct) {
    env.push_back("QX_NOP2P=1");
  } else {
    auto started = spawn({{(build / "servers" / "z-elmora-stun").string()}, {}, dir / "stun.log"});
    if (!started) return fail(started.error());
    stun.emplace(std::move(*started));
    auto ready = wait_for_log_line(*stun, dir / "stun.log", "der STUN-Dienst",
                                   [](const std::string& l) { return l.starts_with("STUN bereit "); });
    if (!ready) return fail(ready.error());
    const std::string address = ready->substr(std::string("STUN bereit ").size());
    for (const char* name : {"QX_STUN1=", "QX_STUN2=", "QX_STUN3="}) env.push_back(name + address);
    env.push_back("QX_P2P_PROBE=127.0.0.1:9");
  }
  auto host_env = env;
  host_env.push_back("QX_CONFIG=" + (dir / "host").string());
  host_env.push_back("QX_PASSWORD=vergleich8");
  const std::string program = (build / "z-elmora").string();
  auto host = spawn({{program, "--headless"}, host_env, dir / "host.log"});
  if (!host) return fail(host.error());
  auto id_line = wait_for_log_line(*host, dir / "host.log", "der Host", [](const std::string& l) {
    return l.starts_with("ID ") && l.size() > 3 && l[3] >= '0' && l[3] <= '9';
  });
  if (!id_line) return fail(id_line.error());
  std::string id = id_line->substr(3);
  id = id.substr(0, id.find(" |"));
  auto viewer_env = env;
  viewer_env.push_back("QX_CONFIG=" + (dir / "viewer").string());
  auto viewer = spawn({{program, "--connect", id, "vergleich8", "--sendfile", file.string()},
                       viewer_env,
                       dir / "viewer.log"});
  if (!viewer) return fail(viewer.error());
  auto rate = wait_for_log_line(
      *viewer, dir / "viewer.log", "der Betrachter",
      [](const std::string& l) { return l.starts_with("FILE Tempo: ") || l.starts_with("FILE FAIL"); }, 300s);
  if (!rate) return fail(rate.error());
  if (rate->starts_with("FILE FAIL")) return fail(*rate);
  std::error_code ec;
  fs::remove_all(dir / "home", ec);  // the received copy
  return std::atof(rate->c_str() + std::string("FILE Tempo: ").size());
}

Result<FileRates> measure_file(const Xvfb& xvfb, const fs::path& work, const fs::path& build, int mb) {
  auto file = make_file(work, mb);
  if (!file) return fail(file.error());
  FileRates r;
  auto relay_only = our_file_rate(xvfb, work, build, *file, false);
  if (!relay_only) return fail(relay_only.error());
  r.relay_only = *relay_only;
  auto direct = our_file_rate(xvfb, work, build, *file, true);
  if (!direct) return fail(direct.error());
  r.direct_allowed = *direct;
  const fs::path dir = work / "relay-alone";
  fs::create_directories(dir);
  std::string url;
  auto relay = start_relay(build, dir, url);
  if (!relay) return fail(relay.error());
  // Our WebSocket stack takes a plain ws:// relay only when allowed: here
  // everything stays on loopback.
  ::setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  auto alone = relay_forward_rate(url, kFileChunk, std::uint64_t(mb) << 20);
  if (!alone) return fail(alone.error());
  r.relay_alone = *alone;
  std::error_code ec;
  fs::remove(*file, ec);
  return r;
}

void print_file_rates(int mb, const FileRates& r) {
  std::printf(
      "file %d MiB, viewer to host: ours %.1f MB/s (direct path off), %.1f MB/s (direct path allowed; files "
      "go through the relay); the relay alone forwards %.1f MB/s of %zu-byte messages: ours at %.0f %% / "
      "%.0f "
      "%% of it\n",
      mb, r.relay_only, r.direct_allowed, r.relay_alone, kFileChunk,
      r.relay_alone > 0 ? 100 * r.relay_only / r.relay_alone : 0,
      r.relay_alone > 0 ? 100 * r.direct_allowed / r.relay_alone : 0);
}

void print_table(const Options& o, const std::vector<Row>& rows, const std::vector<std::string>& failures) {
  std::printf("\npeer_bench: one Xvfb %dx%dx24, %d rounds per change, %d s idle, probe at (%d, %d)\n", kWidth,
              kHeight, o.rounds, o.idle_seconds, kProbeX, kProbeY);
  std::printf("%-13s %12s %9s %11s %19s %19s %7s %9s %7s  %s\n", "peer", "idle server%", "idle X%",
              "idle kB/s", "square p50/p90 ms", "screen p50/p90 ms", "missed", "moving%", "MB", "path");
  for (const auto& r : rows) {
    std::printf("%-13s %12.2f %9.2f %11.2f %8.1f / %-8.1f %8.1f / %-8.1f %7d %9.2f %7.1f  %s\n",
                r.peer.c_str(), r.idle.server, r.idle.x, r.idle.bytes_per_s / 1000.0,
                percentile(r.square.ms, 50), percentile(r.square.ms, 90), percentile(r.screen.ms, 50),
                percentile(r.screen.ms, 90), r.square.missed + r.screen.missed, r.moving, r.memory_mb,
                r.path.c_str());
  }
  for (const auto& r : rows)
    if (!r.memory.empty()) std::printf("%s: %s\n", r.peer.c_str(), r.memory.c_str());
  for (const auto& f : failures) std::printf("%s\n", f.c_str());
  std::printf(
      "square: %dx%d at the centre; screen: the whole screen; latency: drawn and synced on the X server "
      "until the first picture at the other end shows the new colour (per channel within %d)\n"
      "idle kB/s: bytes a second over loopback while the screen stands still (through the relay: twice); "
      "moving%%: server CPU while "
      "a 200x200 square crosses the screen at 30 pictures a second; MB: server resident memory in the "
      "session\n",
      kSquare, kSquare, kTolerance);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "peer_bench: %s\n", options.error().c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  const fs::path build = fs::canonical("/proc/self/exe", ec).parent_path().parent_path();
  TempDir work;
  if (work.path().empty()) {
    std::fprintf(stderr, "peer_bench: kein temporaerer Ordner\n");
    return 1;
  }
  work.keep = options->keep;
  if (work.keep) std::fprintf(stderr, "peer_bench: Protokolle in %s\n", work.path().c_str());
  auto xvfb = start_xvfb(work.path());
  if (!xvfb) {
    std::fprintf(stderr, "peer_bench: %s\n", xvfb.error().c_str());
    return 1;
  }
  auto screen = Canvas::open(xvfb->display);
  if (!screen) {
    std::fprintf(stderr, "peer_bench: %s\n", screen.error().c_str());
    return 1;
  }
  std::mt19937 random(20261217);
  std::vector<Row> rows;
  std::vector<std::string> failures;
  for (const auto& peer : options->peers) {
    if (interrupted) break;
    std::fprintf(stderr, "peer_bench: %s ...\n", peer.c_str());
    (*screen)->clear();
    auto row = peer == "x11vnc" || peer == "x0vncserver"
                   ? run_vnc(peer, *xvfb, **screen, work.path(), *options, random)
                   : run_ours(peer, *xvfb, **screen, work.path(), build, *options, random);
    if (row)
      rows.push_back(std::move(*row));
    else
      failures.push_back(fmt::format("{}: FEHLER {}", peer, row.error()));
  }
  std::optional<FileRates> file;
  if (options->file_mb > 0 && !interrupted) {
    std::fprintf(stderr, "peer_bench: Datei ...\n");
    auto rates = measure_file(*xvfb, work.path(), build, options->file_mb);
    if (rates)
      file = *rates;
    else
      failures.push_back(fmt::format("Datei: FEHLER {}", rates.error()));
  }
  print_table(*options, rows, failures);
  if (file) print_file_rates(options->file_mb, *file);
  if (interrupted) return 130;
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace ze::bench

int main(int argc, char** argv) {
  return ze::bench::run(argc, argv);
}
