#include "ui/dialogs.h"

#include <imgui.h>

#include "common/utf8.h"
#include "core/config.h"
#include "core/process.h"
#include "core/texts.h"
#include "ui/mainapp.h"
#include "ui/widgets.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

void error_line(const std::string& error, float space, float width) {
  if (error.empty()) return;
  ImGui::Dummy(ImVec2(0, space));
  wrapped_text(error, scaled(12), current_theme().muted, width);
}

void setup_form(MainApp& app, SetupDialogState& dialog, float width) {
  const Theme t = current_theme();
  wrapped_text(tr("setup.lead"), scaled(12), t.muted, width);
  ImGui::Dummy(ImVec2(0, 8));
  caption_label(tr("setup.name"));
  text_field("##setup_name", dialog.name, "", 240);
  const bool enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGuiKey_Enter);
  error_line(dialog.error, 4, width);
  ImGui::Dummy(ImVec2(0, 10));
  const bool busy = dialog.busy->load();
  if ((primary_button(tr(busy ? "setup.working" : "setup.ok"), !busy).clicked || enter) && !busy)
    confirm_setup(app);
  ImGui::SameLine();
  if (secondary_button(tr("setup.cancel")).clicked) app.setup_dialog.reset();
}

void setup_done_view(MainApp& app, const SetupDialogState& dialog, float width) {
  wrapped_text(tr_fmt("setup.done", dialog.result), scaled(13.5f), current_theme().text, width);
  error_line(dialog.error, 4, width);
  ImGui::Dummy(ImVec2(0, 10));
  if (primary_button("OK", true).clicked) app.setup_dialog.reset();
}

}  // namespace

void open_setup_dialog(MainApp& app, std::string code, std::string name) {
  app.setup_dialog = SetupDialogState{.code = std::move(code), .name = std::move(name)};
  app.setup_done = false;
}

void open_pending_setup(MainApp& app) {
  if (!app.pending_setup || app.shared->device_id.get().empty()) return;
  auto [code, name] = std::exchange(app.pending_setup, std::nullopt).value();
  if (trim_white_space(name).empty()) name = default_device_name();
  open_setup_dialog(app, std::move(code), std::move(name));
}

void take_setup_claim(MainApp& app) {
  if (!app.setup_dialog) return;
  SetupDialogState& dialog = *app.setup_dialog;
  auto outcome = dialog.slot->take();
  if (!outcome) return;
  if (!*outcome) {
    dialog.error = outcome->error();
    return;
  }
  const std::string name = sanitize_device_name(dialog.name);
  app.shared->device_name.set(name);
  (void)save_device_name(name);
  const SetupClaimReply& reply = **outcome;
  if (!reply.password.empty()) {
    app.shared->password.set(reply.password);
    (void)save_password(reply.password);
    app.keep_password = true;
  }
  dialog.result = reply.owner.empty() ? reply.name_hint : reply.owner;
  dialog.error.clear();
  app.setup_done = true;
  // The installation itself is a job of another platform.
  if (!is_installed_copy()) dialog.error = std::string(kWindowsOnly);
}

void confirm_setup(MainApp& app) {
  if (!app.setup_dialog) return;
  SetupDialogState& dialog = *app.setup_dialog;
  if (trim_white_space(dialog.name).empty()) {
    dialog.error = std::string(tr("setup.noname"));
    return;
  }
  dialog.error.clear();
  // The relay shows the ID in groups; the account's device list keeps digits.
  if (dialog.busy->exchange(true)) return;
  auto started = app.workers.start(
      "Einrichtung",
      [relay = app.shared->relay_url, code = dialog.code, name = sanitize_device_name(dialog.name),
       id = digits_only(app.shared->device_id.get()), slot = dialog.slot,
       busy = dialog.busy] { claim_setup_code_thread(relay, code, id, name, slot, busy); });
  if (!started) {
    dialog.busy->store(false);
    dialog.error = started.error();
  }
}

void setup_dialog_window(MainApp& app) {
  open_pending_setup(app);
  take_setup_claim(app);
  if (!app.setup_dialog) return;
  bool open = true;
  const std::string title = std::string(tr("setup.title")) + "###setup";
  if (begin_centred_dialog(title.c_str(), &open)) {
    constexpr float kWidth = 360;
    ImGui::Dummy(ImVec2(kWidth, 0));
    if (app.setup_done)
      setup_done_view(app, *app.setup_dialog, kWidth);
    else
      setup_form(app, *app.setup_dialog, kWidth);
  }
  ImGui::End();
  // A claim still running finishes into a slot nobody reads.
  if (!open) app.setup_dialog.reset();
}

void uninstall_window(MainApp& app) {
  if (!app.uninstall_open) return;
  bool open = true;
  const std::string title = std::string(tr("set.uninstall_title")) + "###uninstall";
  if (begin_centred_dialog(title.c_str(), &open)) {
    constexpr float kWidth = 340;
    const Theme t = current_theme();
    ImGui::Dummy(ImVec2(kWidth, 0));
    wrapped_text(tr("set.uninstall_sure"), scaled(13), t.text, kWidth);
    ImGui::Dummy(ImVec2(0, 4));
    wrapped_text(tr("set.uninstall_keep"), scaled(11.5f), t.muted, kWidth);
    ImGui::Dummy(ImVec2(0, 10));
    if (primary_button(tr("set.uninstall_yes"), true).clicked) {
      open = false;
      app.notice = std::string(kWindowsOnly);
    }
    ImGui::SameLine();
    if (secondary_button(tr("setup.cancel")).clicked) open = false;
  }
  ImGui::End();
  if (!open) app.uninstall_open = false;
}

void update_notice_window(MainApp& app) {
  const Instant now = app.clock->now();
  // An installation about to restart the program keeps the notice up.
  if (app.shared->update_installing.load()) {
    app.update_notice = true;
    app.update_notice_at = now;
  }
  if (now - app.update_notice_at > 500ms) {
    app.update_notice_at = now;
    app.update_notice = false;
  }
  if (!app.update_notice) return;
  const std::string title = std::string(tr("upd.working")) + "###updnotice";
  if (begin_centred_dialog(title.c_str(), nullptr)) {
    ImGui::Dummy(ImVec2(300, 0));
    spinner(scaled(13), current_theme().accent);
    ImGui::SameLine(0, 6);
    text_at(tr("upd.restart_soon"), scaled(13), current_theme().text);
  }
  ImGui::End();
}

}  // namespace ze
