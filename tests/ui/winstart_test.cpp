// Window start pieces that need no display: renderer choice, failure
// classification and report, grace period, screenshot steps and JPEG,
// demo switches.
#include "ui/winstart.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>

#include "audio/audio_choice.h"
#include "core/texts.h"
#include "support/support.h"
#include "ui/mainapp.h"
#include "ui/screenshot.h"

namespace ze {
namespace {

TEST(WindowStart, RendererChoice) {
  struct Case {
    const char* text;
    bool gpu_layer;
  };
  for (const Case c :
       {Case{"DirectX", true}, Case{"dx", true}, Case{"EGL", true}, Case{"egl", true}, Case{"opengl", false},
        Case{"", false}, Case{" dx", false}, Case{"directx11", false}}) {
    EXPECT_EQ(parse_renderer_choice(c.text), c.gpu_layer) << c.text;
  }
}

TEST(WindowStart, FailureTextDecidesTheHint) {
  struct Case {
    const char* text;
    bool graphics;
  };
  for (const Case c : {Case{"GLX: No GLXFBConfigs returned", true}, Case{"Surface lost", true},
                       Case{"EGL: Failed to initialize EGL", true}, Case{"no available adapter", true},
                       Case{"X11: The DISPLAY environment variable is missing", true},
                       Case{"Das Fenster kam auch nach 0 Sekunden nicht hoch (kein Bild gezeichnet)", false},
                       Case{"Zugriff verweigert", false}}) {
    EXPECT_EQ(is_graphics_failure(c.text), c.graphics) << c.text;
    const std::string report = gui_start_report(c.text, "/cfg/start.log");
    EXPECT_TRUE(report.starts_with("Z-Elmora konnte kein Fenster oeffnen.\n\n")) << report;
    EXPECT_EQ(report.find("Der Start wurde vom Betriebssystem abgewiesen.") != std::string::npos,
              !c.graphics);
    EXPECT_EQ(report.find("DISPLAY auf einen laufenden X-Server setzen") != std::string::npos, c.graphics);
    EXPECT_NE(report.find("DER RECHNER BLEIBT TROTZDEM ERREICHBAR: Z-Elmora laeuft im Hintergrund weiter"),
              std::string::npos);
    EXPECT_NE(report.find("z-elmora --headless"), std::string::npos);
    EXPECT_TRUE(report.ends_with(std::string("Technische Meldung:\n") + c.text +
                                 "\n\nAlle Einzelheiten stehen in:\n/cfg/start.log"));
    // Paragraphs start at the margin; only list items and the command line
    // are indented, by a few blanks.
    for (std::size_t at = 0; at < report.size(); at = report.find('\n', at) + 1) {
      const std::size_t blanks = std::min(report.find_first_not_of(' ', at), report.size()) - at;
      EXPECT_LE(blanks, 4u) << report.substr(at, report.find('\n', at) - at);
      if (report.find('\n', at) == std::string::npos) break;
    }
  }
}

TEST(WindowStart, AllTriesFailedNamesThisPlatformsGraphics) {
  const std::string text = all_tries_failed_text("GLX: eins", "GLX: zwei", "EGL: drei");
  EXPECT_EQ(text, "GLX: eins | ohne Hardwarebeschleunigung: GLX: zwei | EGL/llvmpipe: EGL: drei");
  EXPECT_TRUE(is_graphics_failure(text));
}

TEST(WindowStart, StartLogLineAndReport) {
  EXPECT_EQ(start_log_line(1700000000, "kaputt"),
            "[unix 1700000000] Start fehlgeschlagen (Z-Elmora 0.29.4): kaputt\n");
  EXPECT_EQ(start_log_line(-5, "x"), "[unix 0] Start fehlgeschlagen (Z-Elmora 0.29.4): x\n");
  test::TempConfig cfg;
  const auto dir = cfg.path() / "neu";
  setenv("QX_CONFIG", dir.c_str(), 1);
  report_gui_start_failure("eins");
  report_gui_start_failure("zwei");
  const std::string log = test::read_file(dir / "start.log");
  EXPECT_NE(log.find("Start fehlgeschlagen (Z-Elmora 0.29.4): eins\n["), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("Start fehlgeschlagen (Z-Elmora 0.29.4): zwei\n")) << log;
  unsetenv("QX_CONFIG");
}

TEST(WindowStart, GracePeriodFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::uint64_t seconds;
  };
  for (const Case c : {Case{nullptr, 25}, Case{"0", 0}, Case{"+30", 30}, Case{"-3", 25}, Case{"10s", 25},
                       Case{"", 25}, Case{"99999999999999999999999", 25}, Case{"7", 7}}) {
    if (c.value) {
      setenv("QX_FENSTER_FRIST_SEK", c.value, 1);
    } else {
      unsetenv("QX_FENSTER_FRIST_SEK");
    }
    EXPECT_EQ(window_grace_seconds(), c.seconds) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QX_FENSTER_FRIST_SEK");
}

TEST(WindowStart, HeadlessLineShowsIdAndHostStatus) {
  auto state = make_shared_state({});
  state->device_id.set("123456789");
  state->host_status.set("Bereit");
  EXPECT_EQ(headless_status_line(*state), "ohne Fenster: ID 123456789 | Bereit");
}

platform::RgbaImage picture(int w, int h) {
  platform::RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = static_cast<std::uint8_t>(i / 4 % 256);
    img.pixels[i + 1] = 40;
    img.pixels[i + 2] = 200;
    img.pixels[i + 3] = 255;
  }
  return img;
}

TEST(Screenshot, BaselineJpegWithThreeFullComponents) {
  auto jpeg = encode_shot_jpeg(picture(64, 48));
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_GT(jpeg->size(), 100u);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
  // Baseline frame header (SOF0), three components.
  const auto sof = jpeg->find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[sof + 9]), 3);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = -1, cs = -1;
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &w,
                                &h, &sub, &cs),
            0);
  tjDestroy(tj);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  EXPECT_EQ(sub, TJSAMP_444);
  EXPECT_FALSE(encode_shot_jpeg(platform::RgbaImage{65536, 1, {}}));
}

TEST(Screenshot, StepsRequestWriteAndGiveUp) {
  test::TempDir dir;
  MainApp app;
  EXPECT_EQ(screenshot_step(app), ShotStep::None);  // no shot file: nothing counts
  EXPECT_EQ(app.shot_counter, 0u);

  app.shot_file = (dir.path() / "a.jpg").string();
  for (int i = 1; i < 6; ++i) EXPECT_EQ(screenshot_step(app), ShotStep::Wait);
  EXPECT_EQ(screenshot_step(app), ShotStep::Request);
  EXPECT_TRUE(app.shot_requested);
  app.shot_picture = picture(32, 16);
  EXPECT_EQ(screenshot_step(app), ShotStep::Done);
  EXPECT_EQ(app.shot_counter, 7u);
  EXPECT_GT(std::filesystem::file_size(*app.shot_file), 100u);

  MainApp lost;
  lost.shot_file = (dir.path() / "b.jpg").string();
  ShotStep last = ShotStep::Wait;
  while (last == ShotStep::Wait || last == ShotStep::Request) last = screenshot_step(lost);
  EXPECT_EQ(last, ShotStep::GaveUp);
  EXPECT_EQ(lost.shot_counter, 6u + 151u);

  MainApp blocked;
  blocked.shot_file = (dir.path() / "fehlt" / "c.jpg").string();
  blocked.shot_wait = 1;
  EXPECT_EQ(screenshot_step(blocked), ShotStep::Request);
  blocked.shot_picture = picture(8, 8);
  EXPECT_EQ(screenshot_step(blocked), ShotStep::Failed);
}

TEST(DemoApp, SwitchesOfTheScreenshotMode) {
  auto opts = [](std::vector<std::string> a) {
    a.insert(a.begin(), "z-elmora");
    return demo_options_from(a);
  };
  EXPECT_EQ(opts({"--shot"}).shot_file, "quorlantix-shot.jpg");
  EXPECT_EQ(opts({"--shot", "--demo"}).shot_file, "--demo");
  const DemoOptions full = opts({"--shot", "x.jpg", "--demo", "--knock", "--view", "settings2", "--tab",
                                 "look", "--meetdemo", "+7", "--shotwait", "12"});
  EXPECT_TRUE(full.demo && full.knock);
  EXPECT_EQ(page_from_view(full.view), Page::Settings);
  EXPECT_EQ(section_from_tab(full.tab), 5);
  EXPECT_EQ(full.meet_demo, 7u);
  EXPECT_EQ(full.shot_wait, 12u);
  EXPECT_EQ(opts({"--meetdemo", "x"}).meet_demo, 0u);
  EXPECT_EQ(opts({"--meetdemo"}).meet_demo, 0u);
  EXPECT_FALSE(opts({"--shotwait", "-1"}).shot_wait);
  EXPECT_FALSE(opts({"--meetshot", "12345", "abc"}).meet_shot);
  EXPECT_TRUE(opts({"--meetshot", "12345", "abc"}).meet_shot_present);
  EXPECT_EQ(opts({"--meetshot", "123-456", "abc"}).meet_shot,
            std::make_pair(std::string("123-456"), std::string("abc")));

  struct ViewCase {
    std::optional<std::string> view;
    Page page;
  };
  for (const auto& c :
       {ViewCase{"meet", Page::Meet}, ViewCase{"devices", Page::Devices}, ViewCase{"freunde", Page::Friends},
        ViewCase{"friends", Page::Friends}, ViewCase{"settings", Page::Settings},
        ViewCase{"Settings", Page::Start}, ViewCase{std::nullopt, Page::Start}}) {
    EXPECT_EQ(page_from_view(c.view), c.page) << c.view.value_or("(none)");
  }
  for (auto [tab, n] : {std::pair{"access", 1},
                        {"account", 2},
                        {"deploy", 3},
                        {"audio", 4},
                        {"look", 5},
                        {"feedback", 6},
                        {"about", 7},
                        {"general", 0}}) {
    EXPECT_EQ(section_from_tab(std::string(tab)), n) << tab;
  }
}

TEST(DemoApp, MeetShotWaitsLongerAndDemoKeepsTheRealConfigUntouched) {
  test::TempConfig cfg;
  setenv("QX_CONFIG", cfg.str().c_str(), 1);
  test::write_file(cfg.path() / "appearance.json", R"({"preset": "hell"})");
  auto state = make_shared_state({});
  DemoOptions o;
  o.shot_file = "s.jpg";
  o.meet_shot_present = true;
  EXPECT_EQ(create_main_app(state, false, std::nullopt)->shot_wait, 6u);
  o.demo = true;
  o.knock = true;
  auto app = create_demo_app(state, o);
  EXPECT_EQ(app->shot_wait, 60u);
  EXPECT_EQ(app->join_id, "482-913-770");
  ASSERT_TRUE(app->open_meeting_request);
  EXPECT_EQ(app->open_meeting_request->titel, "Fenster-Test");
  EXPECT_FALSE(app->auto_join);  // the demo meeting is not joined
  EXPECT_EQ(state->device_id.get(), "497628420");
  EXPECT_TRUE(state->pending_request.get().has_value());
  EXPECT_EQ(app->connect_id, "123456789");
  // The demo reads and writes a folder of its own that carries the look.
  ASSERT_FALSE(app->demo_config.empty());
  EXPECT_EQ(config_dir(), std::filesystem::path(app->demo_config));
  EXPECT_EQ(app->appearance.preset, "hell");
  std::filesystem::remove_all(app->demo_config);
  unsetenv("QX_CONFIG");
}

class MainAppState : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QX_CONFIG", cfg_.str().c_str(), 1); }
  void TearDown() override {
    unsetenv("QX_CONFIG");
    unsetenv("QX_PASSWORD");
    ui_language_english.store(0);
    apply_appearance(default_appearance());
  }
  test::TempConfig cfg_;
};

TEST_F(MainAppState, KeepPasswordFollowsPasswordTxtOnly) {
  auto state = make_shared_state({});
  setenv("QX_PASSWORD", "vonaussen", 1);
  EXPECT_FALSE(create_main_app(state, false, std::nullopt)->keep_password);
  test::write_file(cfg_.path() / "password.txt", "gemerkt1");
  auto app = create_main_app(state, true, std::make_pair(std::string("CODE"), std::string("Buero")));
  EXPECT_TRUE(app->keep_password);
  EXPECT_TRUE(app->start_hidden);
  EXPECT_EQ(app->page, Page::Start);
  EXPECT_TRUE(app->first_frame);
  EXPECT_EQ(app->shot_wait, 6u);
  EXPECT_EQ(app->setup_password.size(), 8u);
  EXPECT_EQ(app->pending_setup->second, "Buero");
  // The inbox is polled in the first frame.
  EXPECT_LE(app->inbox_poll_at, std::chrono::steady_clock::now() - std::chrono::seconds(2));
}

TEST_F(MainAppState, StoredLanguageAndLookApplyAtSetup) {
  test::write_file(cfg_.path() / "appearance.json", R"({"lang": "en", "preset": "navy"})");
  setup_gui();
  EXPECT_EQ(ui_language_english.load(), 1);
  EXPECT_EQ(tr("nav.start"), "Home");
  EXPECT_TRUE(current_theme().glow);
  test::write_file(cfg_.path() / "appearance.json", R"({"lang": "english"})");
  setup_gui();
  EXPECT_EQ(ui_language_english.load(), 0);
  EXPECT_EQ(tr("nav.start"), "Start");
}

TEST_F(MainAppState, SavingWritesAppliesAndSurvivesAnUnwritableFolder) {
  auto state = make_shared_state({});
  auto app = create_main_app(state, false, std::nullopt);
  Appearance a;
  a.preset = "hell";
  a.lang = "en";
  a.snd_on = true;
  save_appearance(*app, a);
  EXPECT_EQ(app->appearance, a);
  EXPECT_EQ(load_appearance(), a);
  EXPECT_EQ(ui_language_english.load(), 1);
  EXPECT_FALSE(current_theme().dark);
  EXPECT_TRUE(session_sound_on());
  // A configuration "folder" that is a file: nothing written, still applied.
  test::write_file(cfg_.path() / "datei", "x");
  setenv("QX_CONFIG", (cfg_.path() / "datei").c_str(), 1);
  a.preset = "gruen";
  a.lang = "de";
  save_appearance(*app, a);
  EXPECT_EQ(current_theme(), THEME_PRESETS[3].theme);
  EXPECT_EQ(ui_language_english.load(), 0);
  EXPECT_EQ(test::read_file(cfg_.path() / "datei"), "x");
}

}  // namespace
}  // namespace ze
