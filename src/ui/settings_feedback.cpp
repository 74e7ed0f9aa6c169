// The feedback section of the settings: a bug report or an idea, with an
// optional contact, sent by a worker thread; its outcome shows beside the
// button.
#include <imgui.h>

#include <algorithm>

#include "core/config.h"
#include "core/texts.h"
#include "services/feedback.h"
#include "ui/mainapp.h"
#include "ui/pages.h"
#include "ui/settings.h"
#include "ui/widgets.h"

namespace ze {

namespace {

void send_feedback(MainApp& app, const Theme& t) {
  FeedbackStatus& status = feedback_status();
  // A sent message empties the form once; the next one may be written then.
  if (status.state.load() == FeedbackState::Sent) {
    app.feedback.text.clear();
    status.state.store(FeedbackState::Idle);
  }
  const bool sending = status.state.load() == FeedbackState::Sending;
  const bool has_text = !trim_white_space(app.feedback.text).empty();
  // Disabled while sending or without text, so a click always sends.
  if (primary_button(tr("fb.send"), !sending && has_text).clicked) {
    std::string body =
        feedback_body(app.feedback, app.shared->device_id.get(), app.shared->device_name.get());
    status.state.store(FeedbackState::Sending);
    status.text.set("");
    auto started =
        app.workers.start("Rueckmeldung", [url = feedback_url(app.shared->relay_url),
                                           body = std::move(body)] { send_feedback_thread(url, body); });
    if (!started) {
      status.state.store(FeedbackState::Failed);
      status.text.set(started.error());
    }
  }
  const std::string text = status.text.get();
  if (!text.empty()) {
    ImGui::SameLine();
    text_at(text, scaled(11.5f), status.state.load() == FeedbackState::Failed ? t.muted : t.green);
  }
}

}  // namespace

void feedback_page(MainApp& app, const Theme& t, float width) {
  text_at(tr("fb.intro"), scaled(11.5f), t.muted);
  ImGui::Dummy(ImVec2(0, 6));
  if (icon_text_button("shield", tr("fb.bug"), app.feedback.bug).clicked) app.feedback.bug = true;
  ImGui::SameLine();
  if (icon_text_button("star", tr("fb.idea"), !app.feedback.bug).clicked) app.feedback.bug = false;
  ImGui::Dummy(ImVec2(0, 6));
  text_area("##fb_text", app.feedback.text, tr("fb.hint"), std::min(width, 430.0f), 4);
  ImGui::Dummy(ImVec2(0, 4));
  text_field("##fb_contact", app.feedback.contact, tr("fb.contact"), 260);
  ImGui::Dummy(ImVec2(0, 6));
  send_feedback(app, t);
}

void settings_feedback_section(MainApp& app, const Theme& t, float width) {
  Card card(t, width);
  feedback_page(app, t, card.inner());
}

}  // namespace ze
