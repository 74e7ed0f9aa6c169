#include "meetui/demolayouts.h"

#include <algorithm>
#include <array>
#include <string>

#include "meetui/meettexts.h"

namespace ze {

namespace {

constexpr std::array<std::string_view, 6> kNames = {"Mara", "Jonas", "Elif", "Tobias", "Ines", "Karl"};

std::string name_of(std::uint64_t id) {
  return std::string(kNames[static_cast<std::size_t>(id - 1)]);
}

ViewPerson demo_person(std::uint64_t id) {
  ViewPerson p;
  p.id = id;
  p.name = name_of(id);
  if (id == 1) {
    p.is_self = true;
    p.host = true;
  } else if (id == 2) {
    p.muted = true;
    p.speaking = true;
    p.qxid = "497628420";
  } else {
    p.muted = (id - 1) % 3 == 1;
    p.camera_off = id % 4 == 3;
    p.hand = (id - 1) % 5 == 3;
  }
  return p;
}

}  // namespace

MeetingView demo_meeting_view(std::size_t count, bool own_screen, bool waiting_guest) {
  count = std::clamp<std::size_t>(count, 1, kNames.size());
  MeetingView v;
  v.room_id = "482-913-770";
  v.title = mt("Wochenbesprechung");
  v.link_text = mt("direkt verbunden");
  v.rate_text = "742 kbit/s";
  for (std::uint64_t id = 1; id <= count; ++id) v.people.push_back(demo_person(id));
  if (waiting_guest) v.waiting.push_back(ViewGuest{90, std::string(mt("Gast am Handy"))});
  v.chat = {
      ViewChatLine{"", mt_fmt("{} ist dazugekommen", name_of(2)), 0, false},
      ViewChatLine{name_of(2), std::string(mt("Servus, ich sehe euch. Der Ton passt auch.")), 2, false},
      ViewChatLine{name_of(1), std::string(mt("Passt. Ich teile gleich den Bildschirm.")), 1, true},
  };
  for (std::string_view line :
       {"Im Raum 482-913-770 - Server 1.4.2", "Ton verbunden", "Kamera: Integrated Webcam",
        "Ton: 1204 raus / 3611 rein · Bild: 890 raus / 2670 rein"})
    v.info_lines.emplace_back(mt(line));
  if (own_screen) v.screens.push_back(ViewGuest{1, name_of(1)});
  v.typing = {name_of(3)};
  v.cameras = {"Integrated Webcam", "Logitech StreamCam"};
  v.microphones = {std::string(mt("Mikrofonarray")), "Yeti Nano"};
  v.speakers = {std::string(mt("Lautsprecher (Realtek)")), std::string(mt("Kopfhoerer"))};
  v.camera_label = "Integrated Webcam (1280x720 -> 640x360)";
  v.mic_label = mt("Mikrofonarray");
  v.speaker_label = mt("Lautsprecher (Realtek)");
  v.monitors = {ViewMonitor{"Surface Panel", 2496, 1664}, ViewMonitor{"Generic PnP Monitor", 2160, 1440}};
  v.camera_index = 1;
  v.cursor_known = own_screen;
  v.cursor = FracPoint{0.62f, 0.41f};
  v.unread = 3;
  v.noise_floor = 0.004f;
  v.mic_level = 0.2f;
  v.host = true;
  v.e2e = false;
  v.waiting_room_on = waiting_guest;
  v.video_on = true;
  v.sharing = own_screen;
  v.control_offered = true;
  v.regions_supported = own_screen;
  v.red_frame = v.gate_on = v.gate_open = true;
  v.avatar_look = look_from_bytes({0, 0, 1, 2, 0, 0, 0});
  v.link_state = 1;
  v.gate_strictness = 45;
  return v;
}

DemoLayout demo_meeting_layouts(std::size_t index) {
  if (index > 11) index = 7;
  MeetingWindowState w;
  w.sharp_wanted = true;
  struct Row {
    std::string_view name;
    std::size_t count;
    bool screen, guest;
  };
  static constexpr Row kRows[kDemoLayoutCount] = {
      {"allein", 1, false, false},
      {"zu zweit", 2, false, false},
      {"zu viert mit Chat", 4, false, false},
      {"sechs Leute, Liste offen", 6, false, true},
      {"Bildschirm geteilt, Kameras rechts", 4, true, false},
      {"Bildschirm geteilt, Kameras unten", 4, true, false},
      {"Bildschirm allein gross", 4, true, false},
      {"Info-Reiter, schmales Fenster", 5, false, false},
      {"Einstellungen offen", 3, false, false},
      {"Bildschirm hineingezoomt", 3, true, false},
      {"Bildschirm scharf gezoomt", 3, true, false},
      {"Bildschirmauswahl offen", 2, false, false},
  };
  const Row& row = kRows[index];
  DemoLayout d{demo_meeting_view(row.count, row.screen, row.guest), row.name, w};
  switch (index) {
    case 2:
      d.win.side_open = true;
      break;
    case 3:
      d.win.side_open = true;
      d.win.side_tab = 1;
      break;
    case 5:
      d.win.side_open = true;
      d.win.strip_place = 1;
      break;
    case 6:
      d.win.strip_place = 2;
      break;
    case 7:
      d.win.side_open = true;
      d.win.side_tab = 2;
      break;
    case 8:
      d.win.settings_open = true;
      break;
    case 9:
      d.win.zoom = 2.5f;
      d.win.zoom_center = FracPoint{0.62f, 0.41f};
      d.win.zoom_anchor = 1;
      break;
    case 10:
      d.view.region_on = true;
      d.view.region = FracRect{0.47f, 0.26f, 0.4f, 0.4f};
      d.win.zoom = 2.5f;
      d.win.zoom_center = FracPoint{0.67f, 0.46f};
      d.win.zoom_anchor = 2;
      break;
    case 11:
      d.win.share_open = true;
      break;
    default:
      break;
  }
  return d;
}

}  // namespace ze
