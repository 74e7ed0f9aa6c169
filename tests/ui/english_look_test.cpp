// The main window in English as a person sees it: every page, settings
// section, dialog and the session window drawn off-screen in the light and
// the dark look, at the default and the minimum window size. The toolkit's
// capture of the drawn text must hold no German text of the text table.
// With QX_TEST_BILDER set to a folder, each screen is also written there as
// a JPEG to be looked at.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cctype>
#include <cfloat>
#include <filesystem>
#include <functional>

#include "core/config.h"
#include "core/texts.h"
#include "meetui/meethost.h"
#include "platform/window.h"
#include "support/env_guard.h"
#include "support/support.h"
#include "ui/devices.h"
#include "ui/dialogs.h"
#include "ui/fonts.h"
#include "ui/friendspage.h"
#include "ui/icons.h"
#include "ui/mainapp.h"
#include "ui/screenshot.h"
#include "ui/sessionwin.h"

namespace ze {
namespace {

namespace fs = std::filesystem;

struct Size {
  int w, h;
  const char* name;
};
// The window's first size and the least it can be made.
constexpr Size kSizes[] = {{1100, 720, "default"}, {700, 470, "minimum"}};

// The toolkit's text capture, hooked into a context's frames: each frame
// logs every text it draws, and at its end the log goes through the
// clipboard hook into `drawn` (the last frame's).
struct TextCapture {
  std::string drawn;
};

void keep_clipboard(void* capture, const char* text) {
  static_cast<TextCapture*>(capture)->drawn = text ? text : "";
}

void capture_texts(ImGuiContext* ctx, TextCapture& capture) {
  ImGuiContextHook start;
  start.Type = ImGuiContextHookType_NewFramePost;
  start.UserData = &capture;
  start.Callback = [](ImGuiContext*, ImGuiContextHook* hook) {
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = hook->UserData;
    io.SetClipboardTextFn = keep_clipboard;
    ImGui::LogToClipboard(8);
  };
  ImGui::AddContextHook(ctx, &start);
  ImGuiContextHook end;
  end.Type = ImGuiContextHookType_EndFramePre;
  end.Callback = [](ImGuiContext*, ImGuiContextHook*) { ImGui::LogFinish(); };
  ImGui::AddContextHook(ctx, &end);
}

bool letter_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[i]);
  return std::isalpha(c) || c >= 0x80;
}

// The German texts found in a capture, each once, as whole words.
std::vector<std::string> german_in(std::string_view drawn, const std::vector<std::string>& german) {
  std::vector<std::string> found;
  // Umlauts and sharp s are German whatever the text.
  for (std::string_view mark : {"ä", "ö", "ü", "Ä", "Ö", "Ü", "ß"}) {
    if (const std::size_t at = drawn.find(mark); at != std::string_view::npos) {
      std::size_t begin = at, end = at;
      while (begin > 0 && letter_at(drawn, begin - 1)) --begin;
      while (letter_at(drawn, end)) ++end;
      found.emplace_back(drawn.substr(begin, end - begin));
    }
  }
  for (const std::string& g : german) {
    for (std::size_t at = drawn.find(g); at != std::string_view::npos; at = drawn.find(g, at + 1)) {
      if (letter_at(drawn, at + g.size()) || (at > 0 && letter_at(drawn, at - 1))) continue;
      found.push_back(g);
      break;
    }
  }
  return found;
}

// The German texts of the table that English never shows: each text's
// longest piece between placeholders, when it is a word or more.
std::vector<std::string> german_only_texts() {
  std::vector<std::string> out;
  for (const UiText& t : UI_TEXTS) {
    if (t.de == t.en) continue;
    std::string_view de = t.de, longest;
    while (true) {
      const std::size_t hole = de.find("{}");
      const std::string_view piece = de.substr(0, hole);
      if (piece.size() > longest.size()) longest = piece;
      if (hole == std::string_view::npos) break;
      de.remove_prefix(hole + 2);
    }
    while (!longest.empty() && (longest.front() == ' ' || longest.front() == '(')) longest.remove_prefix(1);
    while (!longest.empty() && (longest.back() == ' ' || longest.back() == ':' || longest.back() == ')'))
      longest.remove_suffix(1);
    if (longest.size() < 4) continue;
    out.emplace_back(longest);
  }
  // Texts drawn outside the table show up by their common small words.
  for (const char* w : {"und", "nicht", "keine", "noch", "oder", "wird", "jetzt", "bitte", "Sie", "vor",
                        "von", "mit", "gerade", "gestern", "fertig", "offen"})
    out.emplace_back(w);
  // A German text that is also English ("Start", "Online") is no finding.
  std::string english;
  for (const UiText& t : UI_TEXTS) english.append(t.en).append("\n");
  std::erase_if(out, [&](const std::string& g) { return !german_in(english, {g}).empty(); });
  return out;
}

class EnglishLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_CONFIG", config.str().c_str(), 1);
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    test::write_file(config.path() / "noupdate", "1");
    ASSERT_TRUE(platform::init_windowing(platform::GlPath::Default));
    if (const char* dir = std::getenv("QX_TEST_BILDER")) pictures = dir;
    std::vector<std::string_view> glyphs;
    for (const UiText& t : UI_TEXTS) glyphs.insert(glyphs.end(), {t.de, t.en});
    build_fonts(glyphs);
  }
  void TearDown() override {
    app.reset();
    windows.clear();
    clear_named_textures();
    clear_icon_textures();
    platform::shutdown_windowing();
  }

  platform::Window& window(const Size& size) {
    auto& slot = windows[{size.w, size.h}];
    if (!slot) {
      auto made = platform::Window::create(
          {.width = size.w, .height = size.h, .offscreen = true, .font_atlas = &shared_font_atlas()});
      EXPECT_TRUE(made) << made.error();
      slot = std::move(*made);
      slot->make_current();
      capture_texts(slot->imgui(), capture);
      apply_look(look);
    }
    return *slot;
  }

  void use_look(const std::string& preset) {
    look.preset = preset;
    look.lang = "en";
    test::write_file(config.path() / "appearance.json", R"({"lang": "en", "preset": ")" + preset + R"("})");
    for (auto& [size, w] : windows) {
      w->make_current();
      apply_look(look);
    }
    if (app) app->appearance = look;
  }

  void make_app() {
    use_look("hell");
    install_meeting_hooks();
    window(kSizes[0]).make_current();
    setup_gui();
    app = create_main_app(make_shared_state({.relay_url = "wss://127.0.0.1:9/qx/ws"}), true, std::nullopt);
    record_partner_connect(app->partners, "123456789", "tulpax", true);
    set_partner_name(app->partners, "123456789", "Office PC");
    record_partner_connect(app->partners, "987654321", "", false);
    app->access_list = {{"Phone", "Fuchs-Laterne-3"}, {"Workshop", "Kiesel-Pfad-88"}};
    app->connect_id = "123456789";
    app->selected_device = "123456789";
    app->shared->device_id.set("497628420");
    app->shared->relay_state.store(1);
    set_host_status_text(*app->shared, tr("net.ready_wait"));
    start_demo_friends(*app);
  }

  // Draws the main window a few times (the first frames settle sizes) and
  // returns what the last frame drew as text.
  std::string draw(const Size& size, const std::string& name, int passes = 3) {
    platform::Window& w = window(size);
    for (int pass = 0; pass < passes; ++pass) {
      w.begin_frame();
      update(*app, w);
      w.end_frame();
    }
    keep_picture(w, name, size);
    return capture.drawn;
  }

  void keep_picture(platform::Window& w, const std::string& name, const Size& size) {
    if (pictures.empty()) return;
    auto picture = w.read_pixels();
    ASSERT_TRUE(picture) << picture.error();
    fs::create_directories(pictures);
    const fs::path file = fs::path(pictures) / (look.preset + "-" + size.name + "-" + name + ".jpg");
    EXPECT_TRUE(write_gui_screenshot(*picture, file.string()));
  }

  void expect_english(const std::string& drawn, const std::string& screen) {
    static const std::vector<std::string> german = german_only_texts();
    const auto found = german_in(drawn, german);
    std::string list;
    for (const auto& f : found) list += "\"" + f + "\" ";
    EXPECT_TRUE(found.empty()) << screen << " in " << look.preset << " shows German: " << list << "\n---\n"
                               << drawn;
    EXPECT_GT(drawn.size(), 20u) << screen << ": hardly any text captured";
  }

  test::EnvGuard env{{"QX_CONFIG", "HOME", "DISPLAY"}};
  test::Xvfb xvfb{"1920x1080x24"};
  test::TempConfig config;
  test::TempDir home;
  Appearance look;
  TextCapture capture;
  std::string pictures;
  std::map<std::pair<int, int>, std::unique_ptr<platform::Window>> windows;
  std::unique_ptr<MainApp> app;
};

struct Screen {
  std::string name;
  Page page;
  std::uint8_t section;
};

const std::vector<Screen>& pages_and_sections() {
  static const std::vector<Screen> list = {
      {"start", Page::Start, 0},
      {"devices", Page::Devices, 0},
      {"friends", Page::Friends, 0},
      {"meet", Page::Meet, 0},
      {"settings-general", Page::Settings, 0},
      {"settings-access", Page::Settings, 1},
      {"settings-account", Page::Settings, 2},
      {"settings-deploy", Page::Settings, 3},
      {"settings-audio", Page::Settings, 4},
      {"settings-look", Page::Settings, 5},
      {"settings-feedback", Page::Settings, 6},
      {"settings-about", Page::Settings, 7},
  };
  return list;
}

TEST_F(EnglishLook, EveryPageAndSectionInBothLooksAndSizesShowsNoGerman) {
  make_app();
  for (const char* preset : {"hell", "dunkel"}) {
    use_look(preset);
    for (const Size& size : kSizes) {
      for (const Screen& s : pages_and_sections()) {
        app->page = s.page;
        app->section = s.section;
        expect_english(draw(size, s.name), s.name + " at " + size.name);
      }
      // Signed in, the setup links list its links; a long name must stay
      // inside its card.
      // No sync starts: its error would be about the unreachable test relay.
      app->device_sync.busy->store(true);
      app->device_sync.session = Session{"mara@example.org", "token", 0};
      app->deploy_poll_at = app->clock->now() + std::chrono::hours(1);
      app->deploy_pending = {{.code = "K7Q2", .name_hint = "Reception desk in the north wing, second floor"},
                             {.code = "A1B2", .max_uses = 3, .uses = 1}};
      app->page = Page::Settings;
      for (std::uint8_t section : {2, 3}) {
        app->section = section;
        const std::string name = section == 2 ? "settings-account-signed-in" : "settings-deploy-signed-in";
        expect_english(draw(size, name), name + " at " + size.name);
      }
      app->device_sync.session.reset();
      app->device_sync.busy->store(false);
      app->account_status.clear();
      app->deploy_pending.clear();
    }
  }
}

TEST_F(EnglishLook, EveryDialogInBothLooksAndSizesShowsNoGerman) {
  make_app();
  struct Dialog {
    std::string name;
    std::function<void(MainApp&)> open, close;
  };
  const std::vector<Dialog> dialogs = {
      {"dialog-request",
       [](MainApp& a) {
         post_connection_request(*a.shared, "Reception Laptop", "4711", steady_clock().now());
       },
       [](MainApp& a) { clear_connection_request(*a.shared); }},
      {"dialog-password", [](MainApp& a) { a.ask_password_for = "123456789"; },
       [](MainApp& a) { a.ask_password_for.reset(); }},
      {"dialog-setup", [](MainApp& a) { open_setup_dialog(a, "K7Q2", "Reception"); },
       [](MainApp& a) { a.setup_dialog.reset(); }},
      {"dialog-uninstall", [](MainApp& a) { a.uninstall_open = true; },
       [](MainApp& a) { a.uninstall_open = false; }},
      {"dialog-update",
       [](MainApp& a) {
         a.update_notice = true;
         a.update_notice_at = a.clock->now();
       },
       [](MainApp& a) { a.update_notice = false; }},
      {"dialog-add-device", [](MainApp& a) { a.add_device = AddDeviceState{}; },
       [](MainApp& a) { a.add_device.reset(); }},
      {"dialog-edit-device",
       [](MainApp& a) {
         a.edit_device = EditDeviceState{"123456789", "Office PC", "", "", "Front desk"};
       },
       [](MainApp& a) { a.edit_device.reset(); }},
  };
  for (const char* preset : {"hell", "dunkel"}) {
    use_look(preset);
    for (const Size& size : kSizes) {
      for (const Dialog& d : dialogs) {
        app->page =
            d.name == "dialog-edit-device" || d.name == "dialog-add-device" ? Page::Devices : Page::Start;
        d.open(*app);
        expect_english(draw(size, d.name), d.name + " at " + size.name);
        d.close(*app);
      }
    }
  }
}

TEST_F(EnglishLook, SwitchingToEnglishChangesEveryTextWithTheNextFrame) {
  make_app();
  Appearance german = look;
  german.lang = "de";
  save_appearance(*app, german);
  // The host loop wrote its status while the window was German.
  set_host_status_text(*app->shared, tr("net.ready_wait"));
  for (const Screen& s : pages_and_sections()) {
    app->page = s.page;
    app->section = s.section;
    (void)draw(kSizes[0], "german-" + s.name);
  }
  app->page = Page::Start;
  (void)draw(kSizes[0], "german-start");
  Appearance english = german;
  english.lang = "en";
  save_appearance(*app, english);
  for (const Screen& s : pages_and_sections()) {
    app->page = s.page;
    app->section = s.section;
    expect_english(draw(kSizes[0], "switched-" + s.name, 1), s.name + " right after switching");
  }
}

TEST_F(EnglishLook, SessionWindowShowsNoGerman) {
  make_app();
  for (const char* preset : {"hell", "dunkel"}) {
    use_look(preset);
    app->shared->connected.store(true);
    app->shared->remote_size.set(Resolution{1920, 1080});
    for (bool full : {false, true}) {
      app->full_screen = full;
      app->bar_pinned = true;
      platform::Window& main = window(kSizes[0]);
      TextCapture session;
      ImGuiContext* hooked = nullptr;
      for (int pass = 0; pass < 3; ++pass) {
        main.begin_frame();
        update(*app, main);
        main.end_frame();
        if (app->session_window && hooked != app->session_window->imgui()) {
          hooked = app->session_window->imgui();
          capture_texts(hooked, session);
        }
        if (app->session_window) app->session_window->invalidate();
        draw_session_window(*app, main);
      }
      ASSERT_TRUE(app->session_window);
      // Full screen, the bar shows icons only.
      if (full) {
        EXPECT_TRUE(german_in(session.drawn, german_only_texts()).empty()) << session.drawn;
      } else {
        expect_english(session.drawn, "session");
      }
    }
    app->shared->connected.store(false);
    platform::Window& main = window(kSizes[0]);
    main.begin_frame();
    update(*app, main);
    main.end_frame();
    draw_session_window(*app, main);
  }
}

}  // namespace
}  // namespace ze
