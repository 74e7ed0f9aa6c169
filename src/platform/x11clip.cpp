#include "platform/x11clip.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro would hide ze::Status
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/xquiet.h"

namespace ze {
namespace {

using Clock = std::chrono::steady_clock;
using ReadResult = Result<std::optional<std::string>>;

// How long another program may take to hand over its text (per INCR chunk).
constexpr auto kReadTimeout = std::chrono::milliseconds(1000);
// Larger texts are read to the end but not kept; nobody sends them on.
constexpr std::size_t kMaxReadBytes = 16u << 20;

using x11::DisplayPtr;

class FdPair {
 public:
  FdPair() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~FdPair() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  FdPair(const FdPair&) = delete;
  FdPair& operator=(const FdPair&) = delete;
  int read_end() const { return fds_[0]; }
  void wake() const {
    char b = 1;
    [[maybe_unused]] auto n = write(fds_[1], &b, 1);
  }
  void drain() const {
    char buf[64];
    while (read(fds_[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  int fds_[2];
};

std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Everything touching the Display runs on the worker thread; callers hand
// it jobs and wait for their answers.
class X11Pasteboard final : public Pasteboard {
 public:
  explicit X11Pasteboard(std::string display_name) : display_name_(std::move(display_name)) {}

  ~X11Pasteboard() override {
    stop_ = true;
    wake_.wake();
    if (worker_.joinable()) worker_.join();
  }

  // The server went away; this owner can no longer do anything.
  bool gone() const { return broken_.load(); }

  Status start() {
    std::promise<Status> ready;
    auto started = ready.get_future();
    worker_ = std::thread([this, &ready] {
      // Its own name: it may outlive the thread that opened it (a lasting
      // owner stays after the session), which a debugger should not confuse.
      pthread_setname_np(pthread_self(), "ablage");
      run(ready);
    });
    return started.get();
  }

  ReadResult read_text() override {
    auto answer = std::make_shared<std::promise<ReadResult>>();
    auto result = answer->get_future();
    post([this, answer] { begin_read(answer); });
    if (result.wait_for(kReadTimeout * 5) != std::future_status::ready)
      return fail("Zwischenablage antwortet nicht");
    return result.get();
  }

  Status write_text(const std::string& text) override {
    auto answer = std::make_shared<std::promise<Status>>();
    auto result = answer->get_future();
    post([this, answer, text] { answer->set_value(take_ownership(text)); });
    if (result.wait_for(kReadTimeout * 5) != std::future_status::ready)
      return fail("Zwischenablage antwortet nicht");
    return result.get();
  }

 private:
  struct PendingRead {
    std::vector<std::shared_ptr<std::promise<ReadResult>>> answers;  // readers waiting for this read
    Atom target = None;
    bool incremental = false;
    bool too_large = false;
    std::string data;
    Clock::time_point deadline;
  };

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.wake();
  }

  void run(std::promise<Status>& ready) {
    dpy_ = x11::open_display(display_name_);
    if (!dpy_) {
      ready.set_value(fail("no pasteboard"));
      return;
    }
    {
      x11::XCall call(dpy_.get());
      if (!call) {
        ready.set_value(fail("no pasteboard"));
        return;
      }
      setup_window();
    }
    ready.set_value({});
    loop();
    if (pending_) finish_read(fail("Zwischenablage geschlossen"));
    {
      x11::XCall call(dpy_.get());
      if (call && !broken_) XDestroyWindow(dpy_.get(), window_);
    }
    dpy_.reset();
  }

  void setup_window() {
    Display* d = dpy_.get();
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    text_ = XInternAtom(d, "TEXT", False);
    mime_utf8_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "ZE_CLIPBOARD", False);
    long max_words = XExtendedMaxRequestSize(d);
    if (max_words == 0) max_words = XMaxRequestSize(d);
    max_serve_bytes_ = static_cast<std::size_t>(max_words) * 4 - 1024;
    XFlush(d);
  }

  void loop() {
    int x_fd = ConnectionNumber(dpy_.get());
    while (!stop_) {
      {
        // Every call of the jobs and the events is made inside this one.
        x11::XCall call(dpy_.get());
        if (!call && !broken_) lose_server();
        run_jobs();
        while (!broken_ && XPending(dpy_.get()) > 0) {
          XEvent ev;
          XNextEvent(dpy_.get(), &ev);
          handle_event(ev);
        }
        check_read_deadline();
      }
      pollfd fds[2] = {{broken_ ? -1 : x_fd, POLLIN, 0}, {wake_.read_end(), POLLIN, 0}};
      poll(fds, 2, poll_timeout_ms());
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) lose_server();
      if (fds[1].revents & POLLIN) wake_.drain();
    }
  }

  // The server went away: nothing can be read or served any more.
  void lose_server() {
    broken_ = true;
    if (pending_) finish_read(fail("Zwischenablage: X-Server nicht mehr erreichbar"));
  }

  void run_jobs() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

  bool own_selection() { return XGetSelectionOwner(dpy_.get(), clipboard_) == window_; }

  Status take_ownership(const std::string& text) {
    if (broken_) return fail("Zwischenablage: X-Server nicht mehr erreichbar");
    owned_text_ = text;
    XSetSelectionOwner(dpy_.get(), clipboard_, window_, CurrentTime);
    if (!own_selection()) return fail("Zwischenablage nicht uebernommen");
    XFlush(dpy_.get());
    return {};
  }

  void begin_read(std::shared_ptr<std::promise<ReadResult>> answer) {
    if (broken_) {
      answer->set_value(fail("Zwischenablage: X-Server nicht mehr erreichbar"));
      return;
    }
    if (pending_) {
      pending_->answers.push_back(std::move(answer));  // a second reader shares the running read
      return;
    }
    Window owner = XGetSelectionOwner(dpy_.get(), clipboard_);
    if (owner == window_) {
      answer->set_value(std::optional<std::string>(owned_text_));
      return;
    }
    if (owner == None) {
      answer->set_value(std::optional<std::string>());
      return;
    }
    pending_.emplace();
    pending_->answers.push_back(std::move(answer));
    request(utf8_);
  }

  void request(Atom target) {
    pending_->target = target;
    pending_->deadline = Clock::now() + kReadTimeout;
    XDeleteProperty(dpy_.get(), window_, property_);
    XConvertSelection(dpy_.get(), clipboard_, target, property_, window_, CurrentTime);
    XFlush(dpy_.get());
  }

  void finish_read(ReadResult result) {
    for (auto& answer : pending_->answers) answer->set_value(result);
    pending_.reset();
  }

  // Events and jobs wake the loop; only a pending read has a time limit.
  int poll_timeout_ms() const {
    if (!pending_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_->deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
  }

  void check_read_deadline() {
    if (pending_ && Clock::now() >= pending_->deadline)
      finish_read(fail("Zwischenablage: Zeitlimit beim Lesen"));
  }

  // Reads and deletes our property; false when it is missing.
  bool take_property(Atom& type, std::string& bytes) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy_.get(), window_, property_, 0, 0x1FFFFFFF, True, AnyPropertyType, &actual,
                                &format, &count, &after, &data);
    if (rc != Success || actual == None) {
      if (data) XFree(data);
      return false;
    }
    type = actual;
    bytes.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
    XFree(data);
    return true;
  }

  void handle_event(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) owned_text_.clear();
        break;
      case SelectionNotify:
        on_selection_notify(ev.xselection);
        break;
      case PropertyNotify:
        on_property_notify(ev.xproperty);
        break;
      default:
        break;
    }
  }

  void on_selection_notify(const XSelectionEvent& ev) {
    if (!pending_ || pending_->incremental || ev.selection != clipboard_) return;
    if (ev.property == None) {
      // Some owners offer only Latin-1 text.
      if (pending_->target == utf8_) {
        request(XA_STRING);
      } else {
        finish_read(std::optional<std::string>());
      }
      return;
    }
    Atom type = None;
    std::string bytes;
    if (!take_property(type, bytes)) {
      finish_read(fail("Zwischenablage: keine Daten erhalten"));
      return;
    }
    if (type == incr_) {
      // Deleting the property (done above) asks the owner for the first chunk.
      pending_->incremental = true;
      pending_->deadline = Clock::now() + kReadTimeout;
      XFlush(dpy_.get());
      return;
    }
    finish_read(std::optional<std::string>(convert(bytes)));
  }

  void on_property_notify(const XPropertyEvent& ev) {
    if (!pending_ || !pending_->incremental || ev.window != window_ || ev.atom != property_ ||
        ev.state != PropertyNewValue)
      return;
    Atom type = None;
    std::string chunk;
    if (!take_property(type, chunk)) return;
    XFlush(dpy_.get());
    pending_->deadline = Clock::now() + kReadTimeout;
    if (chunk.empty()) {
      if (pending_->too_large) {
        finish_read(fail("Zwischenablage: Text zu gross"));
      } else {
        finish_read(std::optional<std::string>(convert(pending_->data)));
      }
      return;
    }
    if (pending_->data.size() + chunk.size() > kMaxReadBytes) {
      pending_->too_large = true;
      pending_->data.clear();
    } else if (!pending_->too_large) {
      pending_->data += chunk;
    }
  }

  std::string convert(const std::string& bytes) const {
    return pending_->target == XA_STRING ? latin1_to_utf8(bytes) : bytes;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.display = req.display;
    answer.requestor = req.requestor;
    answer.selection = req.selection;
    answer.target = req.target;
    answer.time = req.time;
    answer.property = None;
    Atom property = req.property == None ? req.target : req.property;  // obsolete clients
    if (req.selection == clipboard_ && req.owner == window_) {
      if (req.target == targets_) {
        Atom offered[] = {targets_, utf8_, text_, mime_utf8_};
        XChangeProperty(dpy_.get(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 4);
        answer.property = property;
      } else if ((req.target == utf8_ || req.target == text_ || req.target == mime_utf8_) &&
                 owned_text_.size() <= max_serve_bytes_) {
        XChangeProperty(dpy_.get(), req.requestor, property, req.target == text_ ? utf8_ : req.target, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(owned_text_.data()),
                        static_cast<int>(owned_text_.size()));
        answer.property = property;
      }
    }
    XSendEvent(dpy_.get(), req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XFlush(dpy_.get());
  }

  std::string display_name_;
  DisplayPtr dpy_;
  Window window_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, text_ = None, mime_utf8_ = None, incr_ = None,
       property_ = None;
  std::size_t max_serve_bytes_ = 0;
  std::atomic<bool> broken_{false};
  std::string owned_text_;
  std::optional<PendingRead> pending_;

  FdPair wake_;
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

class LastingHandle final : public Pasteboard {
 public:
  explicit LastingHandle(std::shared_ptr<Pasteboard> board) : board_(std::move(board)) {}
  ReadResult read_text() override { return board_->read_text(); }
  Status write_text(const std::string& text) override { return board_->write_text(text); }

 private:
  std::shared_ptr<Pasteboard> board_;
};

}  // namespace

Result<std::unique_ptr<Pasteboard>> open_lasting_x11_pasteboard(const std::string& display_name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<X11Pasteboard>> boards;
  std::string key = display_name;
  if (key.empty()) {
    const char* env = std::getenv("DISPLAY");
    key = env ? env : "";
  }
  std::lock_guard lock(mutex);
  auto& board = boards[key];
  if (!board || board->gone()) {
    // A server restarted under the same name gets a new owner.
    auto fresh = std::make_shared<X11Pasteboard>(key);
    if (auto started = fresh->start(); !started) {
      boards.erase(key);
      return fail(started.error());
    }
    board = std::move(fresh);
  }
  return std::unique_ptr<Pasteboard>(std::make_unique<LastingHandle>(board));
}

Result<std::unique_ptr<Pasteboard>> open_x11_pasteboard(const std::string& display_name) {
  auto board = std::make_unique<X11Pasteboard>(display_name);
  if (auto started = board->start(); !started) return fail(started.error());
  return std::unique_ptr<Pasteboard>(std::move(board));
}

}  // namespace ze
