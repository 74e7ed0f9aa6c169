#pragma once
// What every screen of the meeting window shares: the read-only picture of
// the meeting it draws from (MeetingView), the window's own state kept from
// frame to frame (MeetingWindowState), the textures of one frame, the
// palette, the requests the window hands back (MeetingAction) and the small
// widgets of its panels. Everything here runs on the GUI thread.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "meeting/avatarbild.h"
#include "platform/window.h"
#include "ui/theme.h"
#include "ui/widgets.h"

struct ImDrawList;

namespace ze {

// The avatar's choices as the look editor and the action carry them, one
// byte each: glasses, beard, skin, hair colour, hair style, eye colour,
// background.
using LookBytes = std::array<std::uint8_t, 7>;
LookBytes look_bytes(const AvatarLook& look);
AvatarLook look_from_bytes(const LookBytes& bytes);

struct ViewPerson {
  std::string name;
  std::string qxid;  // device number offered for remote control, "" when none
  std::uint64_t id = 0;
  bool muted = false, camera_off = false, hand = false, host = false, is_self = false, speaking = false;
};

struct ViewGuest {
  std::uint64_t id = 0;
  std::string name;
};

struct ViewChatLine {
  std::string name;  // "" for a system line
  std::string text;
  std::uint64_t sender = 0;  // 0 = system line
  bool own = false;
};

struct ViewMonitor {
  std::string name;
  std::uint32_t width = 0, height = 0;
};

struct ViewWindow {
  std::string title;
  std::uint64_t index = 0;
  std::string app;
};

struct ControlGrant {
  std::string name;
  std::string number;
};

struct FracPoint {
  float x = 0, y = 0;
};

struct FracRect {
  float x = 0, y = 0, w = 1, h = 1;
  bool operator==(const FracRect&) const = default;
};

struct MeetingView {
  std::string room_id, title, link_text, rate_text;
  std::vector<ViewPerson> people;  // the own entry first
  std::vector<ViewGuest> waiting;
  std::vector<ViewChatLine> chat;
  std::vector<std::string> info_lines;
  std::vector<ViewGuest> control_asks, control_granted, screens;
  std::vector<std::string> typing;
  std::string banner;
  std::vector<std::string> cameras, microphones, speakers;
  std::string camera_label, mic_label, speaker_label;
  std::vector<ViewMonitor> monitors;
  std::vector<ViewWindow> windows;
  std::optional<ControlGrant> control_grant;
  std::size_t camera_index = 0, mic_index = 0, speaker_index = 0;
  bool cursor_known = false;
  FracPoint cursor;
  bool region_on = false;
  FracRect region;
  std::uint32_t unread = 0;
  float noise_floor = 0, mic_level = 0;
  bool host = false, e2e = false, waiting_room_on = false, mic_muted = false, video_on = false,
       sharing = false, hand_up = false, control_offered = false, control_asked = false, other_screen = false,
       in_waiting_room = false, regions_supported = false, red_frame = false, gate_on = false,
       gate_open = true, avatar_on = false;
  AvatarLook avatar_look{};
  std::uint8_t link_state = 0;  // 1 direct path, 2 any other
  std::uint8_t gate_strictness = 0;
};

struct MeetingWindowState {
  std::string chat_input;
  FracPoint zoom_center{0.5f, 0.5f};
  FracRect zoom_visible;
  float zoom = 1;
  bool side_open = false, screen_only = false, pip_open = false, chat_typing = false, settings_open = false,
       share_open = false;
  // Bookkeeping of the picture-in-picture window (kept by the meeting frame).
  bool pip_show_self = true, pip_shown = false, pip_minimised_main = false;
  bool sharp_wanted = false;
  std::uint8_t side_tab = 0;     // 0 chat, 1 people, 2 info
  std::uint8_t strip_place = 0;  // 0 right, 1 bottom, else none
  std::uint8_t zoom_anchor = 0;  // 0 own pointer, 1 sharer's pointer, 2 fixed
};

// A texture handle of the frame with its pixel size.
struct MeetTexture {
  void* id = nullptr;
  int width = 0, height = 0;
};

struct MeetingTextures {
  std::optional<MeetTexture> own;
  std::map<std::uint64_t, MeetTexture> cameras;
  std::map<std::uint64_t, MeetTexture> screens;
};

struct MeetPalette {
  Colour warn, red, backdrop;
  Theme theme;
};

MeetPalette meet_palette(const Theme& theme);

namespace action {
struct MuteMic {
  bool muted;
};
struct Camera {
  bool on;
};
struct ShareScreen {
  bool on;
};
struct RaiseHand {
  bool up;
};
struct AllowControl {
  bool on;
};
struct Leave {};
struct EndForAll {};
struct MuteAll {};
struct Chat {
  std::string text;
};
struct Typing {
  bool typing;
};
struct Admit {
  std::uint64_t peer;
};
struct Deny {
  std::uint64_t peer;
};
struct AdmitAll {};
struct WaitingRoom {
  bool on;
};
struct MuteOne {
  std::uint64_t peer;
};
struct Kick {
  std::uint64_t peer;
};
struct TakeControl {
  std::string number, name;
};
struct CopyInvite {};
struct PickCamera {
  std::size_t index;
};
struct PickMic {
  std::size_t index;
};
struct PickSpeaker {
  std::size_t index;
};
struct RefreshDevices {};
struct ShareMonitor {
  std::size_t index;
};
struct ShareWindow {
  std::size_t index;
};
struct RedFrame {
  bool on;
};
struct NoiseGate {
  bool on;
  std::uint8_t strictness;
};
struct Avatar {
  bool on;
};
struct AvatarLook {
  ze::AvatarLook look;
};
struct RequestControl {};
struct AnswerControl {
  std::uint64_t peer;
  bool allow;
};
struct RevokeControl {
  std::optional<std::uint64_t> peer;
};
}  // namespace action

// One request of the window; the variant's index is its tag.
using MeetingAction =
    std::variant<action::MuteMic, action::Camera, action::ShareScreen, action::RaiseHand,
                 action::AllowControl, action::Leave, action::EndForAll, action::MuteAll, action::Chat,
                 action::Typing, action::Admit, action::Deny, action::AdmitAll, action::WaitingRoom,
                 action::MuteOne, action::Kick, action::TakeControl, action::CopyInvite, action::PickCamera,
                 action::PickMic, action::PickSpeaker, action::RefreshDevices, action::ShareMonitor,
                 action::ShareWindow, action::RedFrame, action::NoiseGate, action::Avatar, action::AvatarLook,
                 action::RequestControl, action::AnswerControl, action::RevokeControl>;
using MeetingActions = std::vector<MeetingAction>;

// The text without blanks at either end.
std::string trimmed(std::string_view text);

// One line naming the action and its fields ("Admit peer=90"), for logs.
std::string describe_action(const MeetingAction& action);

// ---- colours ----------------------------------------------------------------

// Every channel, alpha included, times f, rounded, capped at 255.
Colour times(Colour c, float f);
// Red, green and blue times f, rounded down and capped; alpha 255.
Colour times_opaque(Colour c, float f);

// ---- small widgets ------------------------------------------------------------

// First letters of the first two words, upper-cased; "?" for a blank name.
std::string initials(std::string_view name);
// At most `max` characters; longer texts end in "…" after max - 1.
std::string shorten_text(std::string_view text, std::size_t max);

struct VideoQuad {
  float x0, y0, x1, y1;  // destination
  float u0, v0, u1, v1;  // texture coordinates
};
// Where a picture of tex_w x tex_h goes in the rectangle and which part of
// it shows (fit: letterboxed; else filled and cropped to the middle).
VideoQuad video_quad(float x, float y, float w, float h, int tex_w, int tex_h, bool mirror, bool fit,
                     const std::optional<FracRect>& crop);
void draw_video(ImDrawList* list, float x, float y, float w, float h, const MeetTexture& texture, bool mirror,
                bool fit, const std::optional<FracRect>& crop = std::nullopt);

// A text button at 11.5 points: primary in accent, else card with border.
bool meet_button(const MeetPalette& pal, std::string_view text, bool primary);
void meet_icon(std::string_view name, Colour tint, float size = 15);
void settings_heading(const MeetPalette& pal, std::string_view icon, std::string_view text);
// Drop-down over the device names; position 0 is the default device. True
// when the user picked an entry this frame.
bool device_picker(const char* id, const std::vector<std::string>& names, float width, std::size_t& position);
// What the closed picker shows for a position.
std::string device_picker_text(const std::vector<std::string>& names, std::size_t position);
// A round button with an icon: active in accent, off in red, else plain.
Response round_icon_button(const MeetPalette& pal, std::string_view icon, bool off, bool active,
                           float diameter);
// Text at a size and colour (the meeting window's texts are unscaled).
void meet_text(std::string_view text, float size, Colour colour, bool strong = false);
ImVec2 meet_text_size(std::string_view text, float size, bool strong = false);
void draw_text(ImDrawList* list, ImVec2 pos, std::string_view text, float size, Colour colour,
               bool strong = false);
// A one-line text field on a string with its own inner margin; true when
// Enter was pressed in it.
bool meet_text_field(const char* id, std::string& value, std::string_view hint, float width, ImVec2 padding);
void tooltip(std::string_view text);
// A check box whose label wraps at the available width; true when flipped.
bool meet_check(const char* id, std::string_view label, bool& value);

// A framed box around the widgets drawn while it lives: fill, optional
// outline, corner radius, inner margins (left, right, top, bottom) and a
// fixed outer width (0: as wide as the contents). The cursor ends below it.
class FrameBox {
 public:
  FrameBox(Colour fill, std::optional<Colour> outline, float radius, ImVec4 margin, float width = 0);
  ~FrameBox();
  FrameBox(const FrameBox&) = delete;
  FrameBox& operator=(const FrameBox&) = delete;
  float inner_width() const { return inner_width_; }

 private:
  ImDrawListSplitter splitter_;
  ImDrawList* list_;
  ImVec2 start_;
  Colour fill_;
  std::optional<Colour> outline_;
  float radius_;
  ImVec4 margin_;
  float width_;
  float inner_width_;
};

// ---- test pictures -------------------------------------------------------------

// Squares of 32 pixels: (v, v, 255 - v) and (255 - v, v, v) alternating.
platform::RgbaImage checker_picture(int width, int height, std::uint8_t v);
// A texture kept under a name; a second upload under the name replaces it.
std::optional<MeetTexture> named_texture(const std::string& name, const platform::RgbaImage& image);
// Drops the named textures (before the GL context goes).
void clear_named_textures();
// The checker pictures for the own camera, participants 1 to 6 and the
// screen of participant 1.
void update_check_textures(MeetingTextures& textures);

}  // namespace ze
