#include "core/shared.h"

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

void set_host_status(SharedState& state, std::string text) {
  state.host_status.set(std::move(text));
}

void set_host_status_text(SharedState& state, std::string_view text) {
  state.host_status.set(std::string(text));
}

void set_update_status(SharedState& state, std::string text) {
  state.update_status.set(std::move(text));
}

void set_viewer_status(SharedState& state, std::string text) {
  state.viewer_status.set(std::move(text));
}

void set_viewer_status_text(SharedState& state, std::string_view text) {
  state.viewer_status.set(std::string(text));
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
