#include "core/shared.h"

#include <cstdlib>

namespace ze {

SharedStateRef make_shared_state(SharedStateInit init) {
  auto state = std::make_shared<SharedState>(std::move(init.relay_url));
  state->password.set(std::move(init.password));
  state->device_name.set(std::move(init.device_name));
  state->download_folder.set(std::move(init.download_folder));
  state->auto_update.store(init.auto_update, std::memory_order_relaxed);
  state->clipboard_sync.store(init.clipboard_sync, std::memory_order_relaxed);
  return state;
}

namespace {

struct Wakeup {
  std::mutex mutex;
  std::function<void()> wake;
  std::atomic<std::uint64_t> status_changes{0};
};

Wakeup& window_wakeup() {
  static Wakeup w;
  return w;
}

}  // namespace

void set_window_wakeup(std::function<void()> wake) {
  Wakeup& w = window_wakeup();
  std::lock_guard lock(w.mutex);
  w.wake = std::move(wake);
}

void wake_windows_for_picture() {
  Wakeup& w = window_wakeup();
  std::lock_guard lock(w.mutex);
  if (w.wake) w.wake();
}

void wake_windows() {
  window_wakeup().status_changes.fetch_add(1);
  wake_windows_for_picture();
}

std::uint64_t status_changes() {
  return window_wakeup().status_changes.load();
}

void set_host_status(SharedState& state, std::string text) {
  state.host_status.set(std::move(text));
  wake_windows();
}

void set_host_status_text(SharedState& state, std::string_view text) {
  state.host_status.set(std::string(text));
  wake_windows();
}

void set_update_status(SharedState& state, std::string text) {
  state.update_status.set(std::move(text));
  wake_windows();
}

void set_viewer_status(SharedState& state, std::string text) {
  state.viewer_status.set(std::move(text));
  wake_windows();
}

void set_viewer_status_text(SharedState& state, std::string_view text) {
  state.viewer_status.set(std::string(text));
  wake_windows();
}

std::uint64_t post_connection_request(SharedState& state, std::string viewer_name, std::string code,
                                      SteadyTime arrived) {
  const std::uint64_t serial = state.request_serial.fetch_add(1) + 1;
  PendingRequest request{std::move(viewer_name), std::move(code), arrived, serial};
  state.pending_request.with([&](std::optional<PendingRequest>& slot) {
    state.request_answer.store(0);
    slot = std::move(request);
  });
  wake_windows();
  return serial;
}

void clear_connection_request(SharedState& state) {
  state.pending_request.with([&](std::optional<PendingRequest>& slot) {
    state.request_answer.store(0);
    slot.reset();
  });
}

bool answer_connection_request(SharedState& state, std::uint64_t serial, std::uint8_t answer) {
  return state.pending_request.with([&](const std::optional<PendingRequest>& slot) {
    if (!slot || slot->serial != serial) return false;
    state.request_answer.store(answer);
    return true;
  });
}

std::chrono::seconds request_wait_limit() {
  const char* text = std::getenv("QX_ANFRAGE_SEK");
  if (!text) return std::chrono::seconds(60);
  std::string_view v = text;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string_view::npos)
    return std::chrono::seconds(60);
  long n = std::stol(std::string(v));
  return std::chrono::seconds(n > 0 ? n : 60);
}

namespace {

struct GlobalSlot {
  std::mutex mutex;
  SharedStateRef state;
};

GlobalSlot& global_slot() {
  static GlobalSlot slot;
  return slot;
}

}  // namespace

void set_shared_state_global(SharedStateRef state) {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.state) slot.state = std::move(state);
}

SharedStateRef shared_state_global() {
  auto& slot = global_slot();
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

}  // namespace ze
