#pragma once
// The one process-wide record through which the host task, the viewer
// session, the worker threads and the windows exchange status, pictures and
// commands. Every text or list cell has a mutex of its own; flags and
// counters are atomics (relaxed: each carries an independent fact). Code
// holds one cell at a time; the only place holding two (the headless status
// line) takes host_status before session_text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"

namespace ze {

// A value behind its own mutex. Readers copy out under the lock; writers
// replace whole values. The old value is destroyed after the unlock, so no
// destructor ever runs inside the critical section.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, value);
    }
  }

  // Takes the value out and leaves a default one behind.
  T take() { return exchange(T{}); }

  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // Runs f on the value with the cell locked; f must not block or take a
  // cell that comes earlier in the record.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The link between the session window's audio buttons and the session
// audio threads of whichever side runs a session.
struct AudioLink {
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint64_t> packets_received{0};
  Cell<std::vector<std::uint8_t>> buffer;
  std::atomic<std::uint64_t> packets_dropped{0};
  Cell<std::string> error;
  std::atomic<std::uint32_t> mic_level{0};     // 0..100
  std::atomic<std::uint32_t> remote_level{0};  // 0..100
  std::atomic<bool> mic_on{false};
  std::atomic<bool> sound_on{false};
};

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

struct PendingRequest {
  std::string viewer_name;
  std::string code;
  SteadyTime arrived{};
  // Tells requests apart, so an answer meets only the request it was given
  // for.
  std::uint64_t serial = 0;
};

// Newest remote picture of the viewer session.
struct RemoteFrame {
  std::vector<std::uint8_t> rgba;
  std::uint64_t sequence = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SteadyTime stored{};  // when the picture went into the slot, for latency probes
  bool direct = false;  // came over the direct UDP path, not through the relay
};

struct RemoteCursor {
  std::int32_t x = 0;  // ten-thousandths of the display
  std::int32_t y = 0;
  bool visible = false;
  bool operator==(const RemoteCursor&) const = default;
};

struct RemoteDisplay {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool main = false;
  bool operator==(const RemoteDisplay&) const = default;
};

// One row of the transfer list, one per file and direction.
struct TransferRow {
  std::string name{};
  std::string status{};     // empty while all is well; otherwise an error or end text
  std::uint64_t total = 0;  // file size, 0 when unknown
  std::uint64_t done = 0;   // bytes sent or written so far
  std::uint32_t id = 0;
  bool incoming = false;
  bool finished = false;
  bool operator==(const TransferRow&) const = default;
};

// The file-transfer state of one session side (viewer/xfer.h).
struct Transfers;

// The update manifest of a newer release.
struct ReleaseInfo {
  std::string version{};
  std::string notes{};
  std::string mac_url{};
  std::string mac_sha256{};    // 64 lower-case hexadecimal digits
  std::uint64_t mac_size = 0;  // 0: the download's size is not tested
};

struct SessionStats {
  float fps = 0;
  float kbit_per_s = 0;
  float rtt_ms = 0;
};

// The way into a running viewer session; the viewer defines it.
struct SessionCommandQueue;

struct SharedState {
  explicit SharedState(std::string relay) : relay_url(std::move(relay)) {}
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  const std::string relay_url;
  const std::shared_ptr<AudioLink> audio = std::make_shared<AudioLink>();
  Cell<std::vector<Resolution>> resolutions;
  Cell<std::string> device_id;
  Cell<std::string> password;
  Cell<std::string> host_status{"Starte..."};
  Cell<std::string> session_text{"Keine aktive Sitzung"};
  Cell<std::string> device_name;
  Cell<std::optional<PendingRequest>> pending_request;
  Cell<std::string> session_code;
  Cell<std::string> viewer_status;
  Cell<std::optional<RemoteFrame>> latest_frame;
  Cell<Resolution> remote_size{Resolution{1920, 1080}};
  Cell<RemoteCursor> remote_cursor;
  Cell<std::shared_ptr<SessionCommandQueue>> session_commands;
  Cell<std::optional<std::string>> clipboard_in;
  std::atomic<std::uint64_t> direct_bytes_in{0};
  // Picture messages received, by the way they came.
  std::atomic<std::uint64_t> direct_frames_in{0};
  std::atomic<std::uint64_t> relay_frames_in{0};
  std::atomic<std::uint64_t> frame_counter{0};
  Cell<std::vector<RemoteDisplay>> remote_displays;
  Cell<std::vector<TransferRow>> transfer_rows;
  Cell<std::shared_ptr<Transfers>> transfers;
  Cell<std::string> download_folder;
  Cell<std::optional<ReleaseInfo>> release;
  Cell<std::string> update_status;
  Cell<SessionStats> stats;
  std::atomic<std::uint32_t> clipboard_received{0};
  std::atomic<std::uint32_t> frames_decoded{0};
  std::atomic<std::uint8_t> relay_state{0};     // 0 connecting, 1 registered, 2 connection lost
  std::atomic<std::uint8_t> request_answer{0};  // 0 none yet, 1 accepted, 2 refused
  std::atomic<std::uint64_t> request_serial{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> session_active{false};
  std::atomic<std::uint8_t> session_mode{0};  // 0 remote support, 1 game mode
  std::atomic<std::uint8_t> current_display{0};
  std::atomic<bool> direct_path{false};
  std::atomic<bool> auto_update{true};
  // Set while this installation hosts a session; an automatic update waits
  // for its end as it waits for a viewer session's.
  std::atomic<bool> host_session{false};
  // Taken by whichever update installation runs, so two never overlap.
  std::atomic<bool> update_installing{false};
  std::atomic<bool> clipboard_sync{true};
  // Set by the session window's host key: 1 input released, 2 session
  // ended; the window swaps it back to 0.
  std::atomic<std::uint8_t> session_end{0};
};

using SharedStateRef = std::shared_ptr<SharedState>;

// What start-up fills in from the environment and the configuration folder.
struct SharedStateInit {
  std::string relay_url{};
  std::string password{};
  std::string device_name{};
  std::string download_folder{};
  bool auto_update = true;
  bool clipboard_sync = true;
};

SharedStateRef make_shared_state(SharedStateInit init);

// The window sleeps until input or a wake-up: the threads that hand it a new
// picture or status call wake_windows; the window installs what wakes it
// (and removes it, with an empty function, before it goes).
void set_window_wakeup(std::function<void()> wake);
// A status changed: the windows look again.
void wake_windows();
// Only a new remote picture came: the window that shows it looks again.
void wake_windows_for_picture();
// How many status changes there were, so the window knows whether one came.
std::uint64_t status_changes();

void set_host_status(SharedState& state, std::string text);
void set_host_status_text(SharedState& state, std::string_view text);
void set_update_status(SharedState& state, std::string text);
void set_viewer_status(SharedState& state, std::string text);
void set_viewer_status_text(SharedState& state, std::string_view text);

// The connection request a host shows its user. Posting resets the answer
// under the request's lock, and an answer is only taken while the request it
// names is still the pending one: a click meant for one viewer can never
// admit another who asked meanwhile.
std::uint64_t post_connection_request(SharedState& state, std::string viewer_name, std::string code,
                                      SteadyTime arrived);
void clear_connection_request(SharedState& state);
// 1 allow, 2 refuse; false when that request is no longer pending.
bool answer_connection_request(SharedState& state, std::uint64_t serial, std::uint8_t answer);
// How long a host waits for the answer: QX_ANFRAGE_SEK (whole seconds,
// at least 1), else 60.
std::chrono::seconds request_wait_limit();

// The process-wide slot: the first call stores the reference, later calls
// change nothing. Readers get null while it is empty.
void set_shared_state_global(SharedStateRef state);
SharedStateRef shared_state_global();

}  // namespace ze
