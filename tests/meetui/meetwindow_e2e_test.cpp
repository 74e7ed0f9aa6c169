// Two installations meet through the meeting page and the meeting window,
// as people would: each on a private X server and a private sound server,
// with the generated camera and the stand-in meeting server on loopback.
// A makes an encrypted meeting and joins it, B joins by the invitation's
// link; each window shows both cameras in tiles and each side plays the
// other's tone. A shares its screen and B sees it; B leaves and A is alone
// again. Closing the meeting window ends every thread of the meeting.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "meet/meet.h"
#include "support/meet_desk.h"
#include "support/pulse.h"
#include "support/xclip.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using namespace test;
namespace fs = std::filesystem;

// The meeting window goes right of the main window (1100 wide).
constexpr int kMeetingX = 1120;
constexpr int kRate = 48000;

// Names of the threads a meeting starts.
const char* const kMeetingThreads[] = {"meetrtc", "meetsig", "meetaudio", "kamera", "meetschirm"};

std::vector<std::string> meeting_threads(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string name;
    std::getline(f, name);
    for (const char* t : kMeetingThreads)
      if (name == t) found.push_back(name);
  }
  return found;
}

// The toolbar's buttons, left to right: the microphone, the camera and the
// screen come first, leaving comes last. Row 33 runs through their lower
// part below the icons, where each is one colour apart from the bar; the
// people count's wider pill ends the toolbar on the left.
std::vector<Box> toolbar(const Picture& p) {
  std::vector<Box> found;
  if (p.height < 40) return found;
  const int y = 33;
  const std::uint32_t ground = p.at(p.width - 1, 4);
  for (int x = p.width - 1; x >= 0;) {
    const std::uint32_t c = p.at(x, y);
    const int end = x;
    while (x >= 0 && p.at(x, y) == c) --x;
    if (c == ground || end - x < 18) continue;
    if (end - x > 30) break;
    found.insert(found.begin(), Box{x + 1, 8, end, 38});
  }
  return found;
}

// A WAV file of a sine tone, mono at 48 kHz, in bursts of half a second
// with a quarter second of silence between them: a steady tone is what the
// meeting's noise gate learns to hold back, as it would a fan.
void write_tone(const fs::path& path, double frequency, int seconds) {
  const std::uint32_t samples = kRate * seconds, bytes = samples * 2;
  std::string wav = "RIFF";
  auto put32 = [&](std::uint32_t v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](std::uint16_t v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
  put32(36 + bytes);
  wav += "WAVEfmt ";
  put32(16), put16(1), put16(1), put32(kRate), put32(kRate * 2), put16(2), put16(16);
  wav += "data";
  put32(bytes);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const bool on = i % (kRate * 3 / 4) < kRate / 2;
    const double v = on ? 9000 * std::sin(2 * M_PI * frequency * i / kRate) : 0;
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  write_file(path, wav);
}

// The share of the last second's sound energy that lies at the frequency
// (a tenth of a second at a time, so that gaps between bursts and the
// playback's own small gaps do not spread it), and that second's loudness.
struct Heard {
  double share = 0, rms = 0;
};
Heard heard_at(const fs::path& raw, double frequency) {
  const std::string bytes = read_file(raw);
  if (bytes.size() < 2 * kRate * 2) return {};
  std::vector<std::int16_t> s(kRate);
  std::memcpy(s.data(), bytes.data() + (bytes.size() / 2 - kRate) * 2, s.size() * 2);
  constexpr std::size_t kBlock = kRate / 10;
  double at_frequency = 0, all = 0;
  for (std::size_t start = 0; start + kBlock <= s.size(); start += kBlock) {
    double re = 0, im = 0, energy = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double v = s[start + i], phase = 2 * M_PI * frequency * static_cast<double>(i) / kRate;
      re += v * std::cos(phase), im += v * std::sin(phase), energy += v * v;
    }
    at_frequency += (re * re + im * im) / (kBlock / 2.0);
    all += energy;
  }
  return {all > 0 ? at_frequency / all : 0, std::sqrt(all / static_cast<double>(s.size()))};
}

class MeetWindowE2e : public ::testing::Test {
 protected:
  struct Person {
    Person() : screen("2080x1000x24"), x(screen.display()), desk(screen.display()) {}
    Xvfb screen;
    TempConfig config;
    XDisplay x;
    Desk desk;
    PulseServer pulse{PulseServer::Mic::separate};
    std::unique_ptr<Child> window, tone, recording;
    ::Window meeting = 0;

    Picture meeting_shot() { return x.grab(meeting); }
    // Clicks a button of the meeting window, then rests the pointer in the
    // window's empty bottom left corner, so that no tooltip covers the
    // toolbar afterwards.
    void press(const Box& b) {
      desk.click(kMeetingX + b.cx(), b.cy());
      desk.run({"/usr/bin/xdotool", "sleep", "0.1", "mousemove", std::to_string(kMeetingX + 3), "597"});
    }
    // Plays a tone into the microphone and records what the program plays.
    void sound(double frequency) {
      write_tone(config.path() / "ton.wav", frequency, 90);
      tone = std::make_unique<Child>(std::vector<std::string>{program_on_path("paplay"), "--device=ze_mic",
                                                              (config.path() / "ton.wav").string()},
                                     pulse.env());
      recording = std::make_unique<Child>(
          std::vector<std::string>{"/bin/sh", "-c",
                                   "exec parec --device=ze_null.monitor --raw --format=s16le --rate=48000 "
                                   "--channels=1 > '" +
                                       heard().string() + "'"},
          pulse.env());
    }
    fs::path heard() const { return config.path() / "gehoert.raw"; }
  };

  std::map<std::string, std::string> env(const Person& p) {
    auto e = p.pulse.env();
    e.insert({{"QX_TESTKAMERA", "1"},
              {"QX_CONFIG", p.config.str()},
              {"HOME", p.config.str()},
              {"DISPLAY", p.screen.display()},
              {"QX_RELAY", "ws://127.0.0.1:9/qx/ws"},
              {"QX_ALLOW_INSECURE_RELAY", "1"},
              {"QX_MEET", meet_url},
              {"QX_MEET_PROBE", "127.0.0.1:9"}});
    return e;
  }

  static std::vector<Box> page_buttons(const Picture& p) { return meet_page_buttons(p, kMeetingX - 20); }

  bool open_page(Person& p) {
    return start_main_window(p.window, p.config, env(p), p.x) && open_meet_page(p.x, p.desk, kMeetingX - 20);
  }

  // Waits for the meeting window, moves it beside the main window and
  // presses its join button.
  bool join_in_window(Person& p) {
    p.meeting = place_meeting_window(p.x, p.desk, kMeetingX);
    return p.meeting != 0 && press_join_now(p.x, p.desk, kMeetingX);
  }

  Child meet{{server_path("meet").string(), "--listen", "127.0.0.1:0"}};
  std::string meet_url = wait_for_listening_url(meet, 10s).value_or("");
};

TEST_F(MeetWindowE2e, TwoInstallationsSeeEachOtherAndClosingEndsEveryMeetingThread) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  Person a, b;
  ASSERT_TRUE(open_page(a)) << a.window->output();
  // An encrypted meeting: the switch between title field and button.
  const Picture page = a.x.grab();
  const Box start = page_buttons(page).front();
  const auto fields = fields_above(page, start.x0 + 4, start.y0 - 2, kFieldFill);
  ASSERT_FALSE(fields.empty());
  a.desk.click(start.x0 + 8, fields[0].y1 + 26);
  a.desk.click(start.cx(), start.cy());
  ASSERT_TRUE(join_in_window(a)) << a.window->output();

  // The invitation from A's page, its link typed into B's page.
  const std::string invitation = copy_new_meetings_invitation(a.screen, a.x, a.desk, start, kMeetingX - 20);
  ASSERT_NE(invitation.find("#k="), std::string::npos) << invitation;
  ASSERT_TRUE(open_page(b)) << b.window->output();
  const Picture page_b = b.x.grab();
  const Box join = page_buttons(page_b).back();
  const auto join_fields = fields_above(page_b, join.x0 + 4, join.y0 - 2, kFieldFill);
  ASSERT_GE(join_fields.size(), 2u);
  b.desk.click(join_fields[1].cx(), join_fields[1].cy());
  b.desk.type(invitation.substr(invitation.rfind('\n') + 1));
  b.desk.click(join.cx(), join.cy());
  ASSERT_TRUE(join_in_window(b)) << b.window->output();

  // Each window shows two cameras (its own and the other's), and each side
  // plays the other's tone.
  a.sound(440);
  b.sound(660);
  const bool both = wait_until(
      [&] { return camera_tiles(a.meeting_shot()) == 2 && camera_tiles(b.meeting_shot()) == 2; }, 120s);
  keep_shot(a.meeting_shot(), "meeting_a");
  keep_shot(b.meeting_shot(), "meeting_b");
  ASSERT_TRUE(both) << a.window->output() << b.window->output();
  EXPECT_FALSE(meeting_threads(a.window->pid()).empty());
  Heard a_hears, b_hears;
  EXPECT_TRUE(wait_until(
      [&] {
        a_hears = heard_at(a.heard(), 660);
        b_hears = heard_at(b.heard(), 440);
        return a_hears.share > 0.4 && a_hears.rms > 300 && b_hears.share > 0.4 && b_hears.rms > 300;
      },
      60s))
      << "A hears B's tone at a share of " << a_hears.share << " (loudness " << a_hears.rms
      << "), B hears A's at " << b_hears.share << " (loudness " << b_hears.rms << ")";
  EXPECT_LT(heard_at(a.heard(), 440).share, 0.1) << "A hears its own tone";

  // A shares its screen, whose free part is magenta and green; B sees it.
  a.x.paint_pattern();
  const std::vector<Box> a_tools = toolbar(a.meeting_shot());
  ASSERT_GE(a_tools.size(), 4u);
  a.press(a_tools[2]);
  EXPECT_TRUE(wait_until([&] { return pattern_in(b.meeting_shot()).magenta > 0.002; }, 60s));
  keep_shot(b.meeting_shot(), "meeting_b_sees_a");
  // A stops sharing once its own window shows the shared screen: its
  // toolbar has gained buttons on the right by then, the screen button is
  // still the third from the left.
  EXPECT_TRUE(wait_until([&] { return pattern_in(a.meeting_shot()).magenta > 0.002; }, 30s));
  a.press(toolbar(a.meeting_shot()).at(2));
  auto only_cameras = [](Person& p, int tiles) {
    const Picture shot = p.meeting_shot();
    return pattern_in(shot).magenta < 0.0002 && camera_tiles(shot) == tiles;
  };
  EXPECT_TRUE(wait_until([&] { return only_cameras(a, 2); }, 30s));

  // B leaves: A's window has its own tile alone again.
  const std::vector<Box> b_tools = toolbar(b.meeting_shot());
  ASSERT_GE(b_tools.size(), 4u);
  b.press(b_tools.back());
  EXPECT_TRUE(wait_until([&] { return only_cameras(a, 1); }, 30s));
  keep_shot(a.meeting_shot(), "meeting_a_alone");

  // A closes the meeting window the way a window manager asks.
  a.x.request_close(a.meeting);
  EXPECT_TRUE(wait_until([&] { return a.x.find("Z-Elmora Meet", true) == 0; }, 20s));
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until(
      [&] {
        left = meeting_threads(a.window->pid());
        return left.empty();
      },
      20s))
      << left.size() << " meeting threads left: " << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_TRUE(a.window->running()) << "the program goes on";
}

// The decoded pixels of a JPEG file; empty when it does not decode.
Picture jpeg_picture(const fs::path& file) {
  const std::string bytes = read_file(file);
  Picture p;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj, data, bytes.size(), &w, &h, &sub, &space) == 0) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    if (tjDecompress2(tj, data, bytes.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
      p.width = w, p.height = h;
      for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
        p.rgb.push_back(std::uint32_t(rgb[i]) << 16 | std::uint32_t(rgb[i + 1]) << 8 | rgb[i + 2]);
    }
  }
  tjDestroy(tj);
  return p;
}

// --meetshot with a meeting the server knows joins it by itself and takes
// the picture of the meeting window in the meeting: the own camera in the
// one tile.
TEST_F(MeetWindowE2e, AMeetingShotJoinsTheMeetingAndShowsTheOwnCamera) {
  ASSERT_FALSE(meet_url.empty()) << meet.output();
  Child made({"/usr/bin/curl", "-s", "-X", "POST", "-d", R"({"titel": "Bild", "e2e": false})",
              meet_url + "/api/meeting"});
  ASSERT_EQ(made.wait_exit(20s), 0) << made.output();
  const std::string reply = made.output();
  auto field = [&](const std::string& name) {
    const std::size_t at = reply.find("\"" + name + "\":\"");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size() + 4;
    return reply.substr(from, reply.find('"', from) - from);
  };
  const std::string id = field("id"), password = field("passwort");
  ASSERT_EQ(id.size(), 9u) << reply;
  Person p;
  const fs::path shot = p.config.path() / "meeting.jpg";
  Child window({program_path().string(), "--shot", shot.string(), "--meetshot",
                id.substr(0, 3) + "-" + id.substr(3, 3) + "-" + id.substr(6), password},
               env(p));
  ASSERT_EQ(window.wait_exit(120s), 0) << window.output();
  EXPECT_TRUE(meet.wait_for_output("joins " + id.substr(0, 3), 10s)) << meet.output();
  const Picture picture = jpeg_picture(shot);
  keep_shot(picture, "meetshot");
  ASSERT_EQ(picture.width, 920) << window.output();
  EXPECT_EQ(camera_tiles(picture), 1);
}

}  // namespace
}  // namespace ze
