#include "ui/mainapp.h"

#include <imgui.h>
#include <stdlib.h>

#include <filesystem>

#include "core/process.h"
#include "core/texts.h"
#include "ui/fonts.h"
#include "ui/friendspage.h"
#include "ui/settings.h"

namespace ze {
namespace fs = std::filesystem;

namespace {

// Every text the windows draw, so that the font atlas has its glyphs.
std::vector<std::string_view> all_ui_texts() {
  std::vector<std::string_view> texts;
  texts.reserve(UI_TEXTS.size() * 2);
  for (const auto& t : UI_TEXTS) {
    texts.push_back(t.de);
    texts.push_back(t.en);
  }
  return texts;
}

}  // namespace

void apply_look(const Appearance& appearance) {
  apply_appearance(appearance);
  use_body_font(current_text_sizes().body);
}

void setup_gui() {
  auto texts = all_ui_texts();
  if (meeting_hooks().texts) {
    const auto more = meeting_hooks().texts();
    texts.insert(texts.end(), more.begin(), more.end());
  }
  build_fonts(texts);
  const Appearance appearance = load_appearance();
  ui_language_english.store(language_byte_for(appearance.lang));
  apply_look(appearance);
}

void save_appearance(MainApp& app, Appearance appearance) {
  app.appearance = appearance;
  // Written at once unless the last write was moments ago (a moving
  // slider); then with a later frame.
  throttle_changed(app.appearance_write, app.clock->now());
  settings_writes(app);
  ui_language_english.store(language_byte_for(appearance.lang));
  apply_look(appearance);
}

std::unique_ptr<MainApp> create_main_app(SharedStateRef shared, bool start_hidden,
                                         std::optional<std::pair<std::string, std::string>> pending_setup) {
  auto app = std::make_unique<MainApp>();
  app->shared = std::move(shared);
  app->presence = start_presence(app->shared->relay_url);
  app->keep_password = load_password().has_value();
  app->partners = load_partners();
  app->device_sync.book_unreadable = unreadable_partners_file();
  app->device_sync.session = load_session();
  app->appearance = load_appearance();
  app->access_list = load_access_passwords();
  // Start-up drew random bytes already; a source that fails since leaves
  // the suggestion empty and says why in the log.
  if (auto rolled = random_password())
    app->setup_password = std::move(*rolled);
  else
    capture_log(rolled.error());
  const Instant now = std::chrono::steady_clock::now();
  app->update_notice_at = now - std::chrono::seconds(9);
  app->inbox_poll_at = now - std::chrono::seconds(2);
  app->flag_reset_at = now;
  app->last_frame_at = now;
  app->deploy_poll_at = now;
  app->page = Page::Start;
  app->section = 0;
  app->first_frame = true;
  app->start_hidden = start_hidden;
  app->pending_setup = std::move(pending_setup);
  app->shot_wait = 6;
  return app;
}

std::unique_ptr<MainApp> create_app(SharedStateRef shared, bool start_hidden,
                                    std::optional<std::pair<std::string, std::string>> pending_setup) {
  setup_gui();
  return create_main_app(std::move(shared), start_hidden, std::move(pending_setup));
}

Page page_from_view(std::optional<std::string> view) {
  if (!view) return Page::Start;
  if (*view == "meet") return Page::Meet;
  if (*view == "devices") return Page::Devices;
  if (*view == "freunde" || *view == "friends") return Page::Friends;
  if (*view == "settings" || *view == "settings2") return Page::Settings;
  return Page::Start;
}

std::uint8_t section_from_tab(std::optional<std::string> tab) {
  if (!tab) return 0;
  static constexpr std::pair<std::string_view, std::uint8_t> kTabs[] = {
      {"access", 1}, {"account", 2}, {"deploy", 3}, {"audio", 4}, {"look", 5}, {"feedback", 6}, {"about", 7}};
  for (auto [name, value] : kTabs) {
    if (*tab == name) return value;
  }
  return 0;
}

DemoOptions demo_options_from(const std::vector<std::string>& list) {
  Args args{list};
  DemoOptions o;
  o.shot_file = arg_after(args, "--shot").value_or("quorlantix-shot.jpg");
  o.view = arg_after(args, "--view");
  o.tab = arg_after(args, "--tab");
  o.demo = has_arg(args, "--demo");
  o.knock = has_arg(args, "--knock");
  if (has_arg(args, "--meetdemo")) {
    const auto n = arg_after(args, "--meetdemo");
    o.meet_demo = n ? parse_arg_number(*n).value_or(0) : 0;
  }
  if (has_arg(args, "--meetshot")) {
    o.meet_shot_present = true;
    const auto id = arg_at(args, "--meetshot", 1);
    const auto pw = arg_at(args, "--meetshot", 2);
    if (id && id->find('-') != std::string::npos && pw && !pw->empty())
      o.meet_shot = std::make_pair(*id, *pw);
  }
  if (const auto n = arg_after(args, "--shotwait")) o.shot_wait = parse_arg_u32(*n);
  return o;
}

namespace {

constexpr const char* kDemoMeetingId = "482-913-770";
constexpr const char* kDemoMeetingPassword = "fenster";

}  // namespace

std::unique_ptr<MainApp> create_demo_app(SharedStateRef shared, const DemoOptions& o) {
  std::string demo_config;
  if (o.demo) {
    if (auto folder = enter_demo_folder()) demo_config = folder->string();
  }
  setup_gui();
  auto app = create_main_app(shared, false, std::nullopt);
  app->demo_config = demo_config;
  if (o.demo) {
    // No sign-in and no relay: start-up found neither in the demo folder.
    app->device_sync.session.reset();
    shared->relay_state.store(1);
    set_host_status_text(*shared, tr("net.ready_wait"));
    // The demo folder is fresh, so these are the only entries.
    record_partner_connect(app->partners, "123456789", "tulpax", true);
    set_partner_name(app->partners, "123456789", "Buero-PC");
    record_partner_connect(app->partners, "987654321", "", false);
    app->access_list = {{"Handy", "Fuchs-Laterne-3"}, {"Werkstatt", "Kiesel-Pfad-88"}};
    app->connect_id = "123456789";
    app->selected_device = "123456789";
    shared->device_id.set("497628420");
    start_demo_friends(*app);
  }
  app->meet_demo = o.meet_demo;
  if (o.knock) {
    post_connection_request(*shared, "Buero-Laptop", "4711", steady_clock().now());
  }
  app->page = page_from_view(o.view);
  app->section = section_from_tab(o.tab);
  if (o.meet_shot_present) {
    // A meeting given on the command line is real: the window joins it by
    // itself and admits whoever knocks; the demo meeting only shows the
    // pre-join screen.
    MeinMeeting meeting{kDemoMeetingId, "Fenster-Test", kDemoMeetingPassword, "", ""};
    if (o.meet_shot) {
      meeting.id = o.meet_shot->first;
      meeting.passwort = o.meet_shot->second;
      app->auto_join = true;
      app->auto_meeting = true;
      app->viewports_off = true;
      app->shot_wait = 900;
    } else {
      app->shot_wait = 60;
    }
    app->join_id = meeting.id;
    app->join_password = meeting.passwort;
    app->open_meeting_request = meeting;
    app->meet_shot_file = o.shot_file;
  }
  app->shot_file = o.shot_file;
  if (o.shot_wait) app->shot_wait = *o.shot_wait;
  return app;
}

}  // namespace ze
