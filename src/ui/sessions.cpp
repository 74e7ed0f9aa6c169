#include "ui/sessions.h"

#include "core/config.h"
#include "core/texts.h"
#include "ui/book.h"
#include "ui/mainapp.h"
#include "viewer/commands.h"
#include "viewer/start.h"

namespace ze {

std::atomic<bool> input_grabbed{false};

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kReleaseInput = 6;
// Special key codes of Shift, Ctrl and Alt.
constexpr std::uint32_t kModifierKeys[] = {20, 21, 22};

void start_session(MainApp& app, std::optional<std::string> password, bool remember) {
  const std::string typed = app.connect_id;
  if (is_own_id(*app.shared, typed)) {
    app.notice = std::string(tr("start.self"));
    return;
  }
  const std::string digits = digits_only(typed);
  if (digits.size() < 9 || digits.size() > 10) {
    set_viewer_status_text(*app.shared, tr("start.bad_id"));
    return;
  }
  // One session at a time: a running one ends before the next begins, so
  // its end can no longer reach the new session's state.
  if (app.session_task) end_remote_session(app);
  app.remote_texture.reset();
  app.last_frame_seq = 0;
  // The partner is recorded once the host has accepted: an attempt that
  // fails is no connection.
  app.pending_record = PendingRecord{digits, password.value_or(std::string()), remember};
  const Instant now = app.clock->now();
  app.session_target = std::make_pair(digits, now);
  app.notice_until = now + 8s;
  app.shared->session_mode.store(0);
  app.session_task = start_viewer_session(app.shared, digits, std::move(password));
}

}  // namespace

bool is_own_id(SharedState& state, std::string_view text) {
  const std::string digits = digits_only(text);
  return !digits.empty() && digits == state.device_id.get();
}

void start_session_with_password(MainApp& app) {
  start_session(app, app.connect_password, app.remember_password);
}

void connect_from_start_page(MainApp& app) {
  if (!trim_white_space(app.connect_password).empty()) return start_session_with_password(app);
  // Without a password the person is asked for one (or for sending a
  // request), once the ID is one to connect to.
  const std::string digits = digits_only(app.connect_id);
  if (is_own_id(*app.shared, digits) || digits.size() < 9 || digits.size() > 10)
    return start_session_with_password(app);  // says what is wrong with it
  app.ask_password_for = digits;
}

void start_session_ask(MainApp& app) {
  start_session(app, std::nullopt, false);
}

void connect_to_listed_device(MainApp& app, std::string_view id) {
  if (is_own_id(*app.shared, id)) {
    app.notice = std::string(tr("start.self"));
    return;
  }
  app.connect_id = std::string(id);
  app.connect_password = book_password(app, id).value_or(std::string());
  app.selected_device = std::string(id);
  if (!app.connect_password.empty()) {
    start_session_with_password(app);
  } else {
    app.ask_password_for = std::string(id);
  }
}

void end_remote_session(MainApp& app) {
  add_session_time(app);
  SharedState& st = *app.shared;
  // The release and the key-ups are queued before the cancel, which lets
  // the session send what is queued before it says goodbye.
  if (input_grabbed.exchange(false)) {
    if (auto global = shared_state_global()) send_session_command(*global, msg::SpecialKey{kReleaseInput});
  }
  for (std::uint32_t key : kModifierKeys) send_session_command(st, msg::Key{key, true, false});
  if (auto task = std::exchange(app.session_task, nullptr)) cancel_viewer_session(*task);
  st.connected.store(false);
  st.session_active.store(false);
  st.session_commands.take();
  st.latest_frame.take();
  set_viewer_status(st, "Getrennt");
  app.remote_texture.reset();
  app.last_frame_seq = 0;
  app.sent_modifiers = {};
}

void add_session_time(MainApp& app) {
  app.full_screen = false;
  const bool counted = app.session_counted;
  app.session_counted = false;
  app.pending_record.reset();
  if (auto target = std::exchange(app.session_target, std::nullopt); target && counted) {
    const Instant now = app.clock->now();
    const auto elapsed = now > target->second
                             ? std::chrono::duration_cast<std::chrono::seconds>(now - target->second).count()
                             : 0;
    book_add_seconds(app, target->first, static_cast<std::uint64_t>(elapsed));
  } else if (target) {
    // Not in the address book, so the log is where a failed attempt shows.
    capture_log("Verbindung zu " + target->first + " kam nicht zustande: " + app.shared->viewer_status.get());
  }
  app.notice_until.reset();
}

void note_session_progress(MainApp& app) {
  if (!app.pending_record || !app.shared->connected.load()) return;
  const PendingRecord record = std::move(*app.pending_record);
  app.pending_record.reset();
  app.session_counted = true;
  book_record_connection(app, record.id, record.password, record.remember);
}

}  // namespace ze
