#include "meetui/meetkit.h"

#include <fmt/format.h>
#include <imgui.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "common/utf8.h"
#include "meetui/meettexts.h"
#include "ui/fonts.h"
#include "ui/icons.h"

namespace ze {

LookBytes look_bytes(const AvatarLook& l) {
  return {l.glasses, l.beard, l.skin, l.hair_colour, l.hair_style, l.eye_colour, l.background};
}

AvatarLook look_from_bytes(const LookBytes& b) {
  AvatarLook l;
  l.glasses = b[0];
  l.beard = b[1];
  l.skin = b[2];
  l.hair_colour = b[3];
  l.hair_style = b[4];
  l.eye_colour = b[5];
  l.background = b[6];
  return l;
}

MeetPalette meet_palette(const Theme& theme) {
  MeetPalette p;
  p.theme = theme;
  if (theme.dark) {
    p.warn = rgb(0xfbbf24);
    p.red = rgb(0xf87171);
    auto dim = [](std::uint8_t v) { return static_cast<std::uint8_t>(v * 0.62f); };
    p.backdrop = Colour{dim(theme.bg.r), dim(theme.bg.g), dim(theme.bg.b), 255};
  } else {
    p.warn = rgb(0xb45309);
    p.red = rgb(0xdc2626);
    p.backdrop = rgb(0xe8ecf4);
  }
  return p;
}

namespace {

std::string flag(bool b) {
  return b ? "1" : "0";
}

struct Describe {
  std::string operator()(const action::MuteMic& a) { return "MuteMic muted=" + flag(a.muted); }
  std::string operator()(const action::Camera& a) { return "Camera on=" + flag(a.on); }
  std::string operator()(const action::ShareScreen& a) { return "ShareScreen on=" + flag(a.on); }
  std::string operator()(const action::RaiseHand& a) { return "RaiseHand up=" + flag(a.up); }
  std::string operator()(const action::AllowControl& a) { return "AllowControl on=" + flag(a.on); }
  std::string operator()(const action::Leave&) { return "Leave"; }
  std::string operator()(const action::EndForAll&) { return "EndForAll"; }
  std::string operator()(const action::MuteAll&) { return "MuteAll"; }
  std::string operator()(const action::Chat& a) { return "Chat text=" + a.text; }
  std::string operator()(const action::Typing& a) { return "Typing typing=" + flag(a.typing); }
  std::string operator()(const action::Admit& a) { return fmt::format("Admit peer={}", a.peer); }
  std::string operator()(const action::Deny& a) { return fmt::format("Deny peer={}", a.peer); }
  std::string operator()(const action::AdmitAll&) { return "AdmitAll"; }
  std::string operator()(const action::WaitingRoom& a) { return "WaitingRoom on=" + flag(a.on); }
  std::string operator()(const action::MuteOne& a) { return fmt::format("MuteOne peer={}", a.peer); }
  std::string operator()(const action::Kick& a) { return fmt::format("Kick peer={}", a.peer); }
  std::string operator()(const action::TakeControl& a) {
    return fmt::format("TakeControl number={} name={}", a.number, a.name);
  }
  std::string operator()(const action::CopyInvite&) { return "CopyInvite"; }
  std::string operator()(const action::PickCamera& a) { return fmt::format("PickCamera index={}", a.index); }
  std::string operator()(const action::PickMic& a) { return fmt::format("PickMic index={}", a.index); }
  std::string operator()(const action::PickSpeaker& a) {
    return fmt::format("PickSpeaker index={}", a.index);
  }
  std::string operator()(const action::RefreshDevices&) { return "RefreshDevices"; }
  std::string operator()(const action::ShareMonitor& a) {
    return fmt::format("ShareMonitor index={}", a.index);
  }
  std::string operator()(const action::ShareWindow& a) {
    return fmt::format("ShareWindow index={}", a.index);
  }
  std::string operator()(const action::RedFrame& a) { return "RedFrame on=" + flag(a.on); }
  std::string operator()(const action::NoiseGate& a) {
    return fmt::format("NoiseGate on={} strictness={}", flag(a.on), a.strictness);
  }
  std::string operator()(const action::Avatar& a) { return "Avatar on=" + flag(a.on); }
  std::string operator()(const action::AvatarLook& a) {
    return fmt::format("AvatarLook look={}", fmt::join(look_bytes(a.look), ","));
  }
  std::string operator()(const action::RequestControl&) { return "RequestControl"; }
  std::string operator()(const action::AnswerControl& a) {
    return fmt::format("AnswerControl peer={} allow={}", a.peer, flag(a.allow));
  }
  std::string operator()(const action::RevokeControl& a) {
    return a.peer ? fmt::format("RevokeControl peer={}", *a.peer) : std::string("RevokeControl peer=alle");
  }
};

std::uint8_t cap(float v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

std::string describe_action(const MeetingAction& action) {
  return std::visit(Describe{}, action);
}

Colour times(Colour c, float f) {
  auto m = [f](std::uint8_t v) { return cap(std::round(v * f)); };
  return Colour{m(c.r), m(c.g), m(c.b), m(c.a)};
}

Colour times_opaque(Colour c, float f) {
  auto m = [f](std::uint8_t v) { return cap(std::floor(v * f)); };
  return Colour{m(c.r), m(c.g), m(c.b), 255};
}

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t a = 0, b = text.size();
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

std::string initials(std::string_view name) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  icu::UnicodeString firsts;
  bool in_word = false;
  int words = 0;
  for (int32_t i = 0; i < text.length() && words < 2;) {
    const UChar32 c = text.char32At(i);
    const bool blank = u_isUWhiteSpace(c);
    if (!blank && !in_word) {
      firsts.append(c);
      ++words;
    }
    in_word = !blank;
    i += U16_LENGTH(c);
  }
  if (words == 0) return "?";
  firsts.toUpper(icu::Locale::getRoot());
  std::string out;
  firsts.toUTF8String(out);
  return out;
}

std::string shorten_text(std::string_view text, std::size_t max) {
  const std::string valid = utf8_lossy(text);
  if (utf8_length(valid) <= max) return valid;
  if (max == 0) return {};
  return std::string(utf8_prefix(valid, max - 1)) + "…";
}

VideoQuad video_quad(float x, float y, float w, float h, int tex_w, int tex_h, bool mirror, bool fit,
                     const std::optional<FracRect>& crop) {
  const float a = std::max(static_cast<float>(tex_w) / static_cast<float>(std::max(tex_h, 1)), 0.05f);
  const float b = std::max(w / std::max(h, 1.0f), 0.05f);
  VideoQuad q{x, y, x + w, y + h, 0, 0, 1, 1};
  if (fit) {
    float dw = w, dh = h;
    if (a > b)
      dh = w / a;
    else
      dw = h * a;
    q.x0 = x + (w - dw) / 2;
    q.y0 = y + (h - dh) / 2;
    q.x1 = q.x0 + dw;
    q.y1 = q.y0 + dh;
  } else if (a > b) {
    q.u0 = (1 - b / a) / 2;
    q.u1 = (1 + b / a) / 2;
  } else {
    q.v0 = (1 - a / b) / 2;
    q.v1 = (1 + a / b) / 2;
  }
  if (crop) {
    const float du = q.u1 - q.u0, dv = q.v1 - q.v0;
    const float u0 = q.u0, v0 = q.v0;
    q.u0 = u0 + crop->x * du;
    q.u1 = u0 + (crop->x + crop->w) * du;
    q.v0 = v0 + crop->y * dv;
    q.v1 = v0 + (crop->y + crop->h) * dv;
  }
  if (mirror) std::swap(q.u0, q.u1);
  return q;
}

void draw_video(ImDrawList* list, float x, float y, float w, float h, const MeetTexture& texture, bool mirror,
                bool fit, const std::optional<FracRect>& crop) {
  if (!texture.id) return;
  const VideoQuad q = video_quad(x, y, w, h, texture.width, texture.height, mirror, fit, crop);
  list->AddImage(texture.id, ImVec2(q.x0, q.y0), ImVec2(q.x1, q.y1), ImVec2(q.u0, q.v0), ImVec2(q.u1, q.v1),
                 IM_COL32_WHITE);
}

void meet_text(std::string_view text, float size, Colour colour, bool strong) {
  text_at(text, size, colour, strong);
}

ImVec2 meet_text_size(std::string_view text, float size, bool strong) {
  FontScope font(strong ? FontFamily::Head : FontFamily::Proportional, size);
  return ImGui::CalcTextSize(text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* list, ImVec2 pos, std::string_view text, float size, Colour colour, bool strong) {
  FontScope font(strong ? FontFamily::Head : FontFamily::Proportional, size);
  list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), pos, im(colour), text.data(),
                text.data() + text.size());
}

void tooltip(std::string_view text) {
  if (text.empty()) return;
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

bool meet_check(const char* id, std::string_view label, bool& value) {
  FontScope font(FontFamily::Proportional, 12.5f);
  const bool flipped = ImGui::Checkbox(id, &value);
  ImGui::SameLine();
  // The check box left the line's text offset at its frame padding, so the
  // label's first line already sits level with the box.
  ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x);
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopTextWrapPos();
  return flipped;
}

bool meet_button(const MeetPalette& pal, std::string_view text, bool primary) {
  const Theme& t = pal.theme;
  FontScope font(FontFamily::Proportional, 11.5f);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(im(primary ? t.on_accent : t.text)));
  const Colour fill = primary ? t.accent : t.card;
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(im(fill)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(im(times(fill, 1.15f))));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(im(times(fill, 1.3f))));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(im(t.border)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 9.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, primary ? 0.0f : 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(9, 4));
  const std::string label(text);
  const bool clicked = ImGui::Button(label.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  return clicked;
}

void meet_icon(std::string_view name, Colour tint, float size) {
  show_icon(icon_image(name, tint, size));
}

void settings_heading(const MeetPalette& pal, std::string_view icon, std::string_view text) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, 2));
  if (!icon.empty()) {
    meet_icon(icon, pal.theme.muted);
    ImGui::SameLine();
  }
  meet_text(text, 11.5f, pal.theme.muted);
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 2));
}

std::string device_picker_text(const std::vector<std::string>& names, std::size_t position) {
  if (position == 0 || position > names.size()) return std::string(mt("Standardgerät"));
  return shorten_text(names[position - 1], 30);
}

bool device_picker(const char* id, const std::vector<std::string>& names, float width,
                   std::size_t& position) {
  FontScope font(FontFamily::Proportional, 12.5f);
  ImGui::PushID(id);
  ImGui::SetNextItemWidth(std::max(width - 8, 40.0f));
  const std::string shown = device_picker_text(names, position);
  bool picked = false;
  if (ImGui::BeginCombo("##pick", shown.c_str())) {
    const std::string def(mt("Standardgerät"));
    if (ImGui::Selectable(def.c_str(), position == 0 || position > names.size())) {
      position = 0;
      picked = true;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(names[i].c_str(), position == i + 1)) {
        position = i + 1;
        picked = true;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
  return picked;
}

Response round_icon_button(const MeetPalette& pal, std::string_view icon, bool off, bool active,
                           float diameter) {
  const Theme& t = pal.theme;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(icon.data(), icon.data() + icon.size());
  Response r;
  r.clicked = ImGui::InvisibleButton("##round", ImVec2(diameter, diameter));
  r.hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 c(pos.x + diameter / 2, pos.y + diameter / 2);
  Colour fill, tint;
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (active) {
    fill = t.accent;
    tint = t.on_accent;
  } else if (off) {
    fill = pal.red;
    tint = rgb(0x2b0505);
  } else {
    fill = r.hovered ? times(pal.backdrop, 1.5f) : pal.backdrop;
    tint = t.text;
  }
  list->AddCircleFilled(c, diameter / 2, im(fill), 32);
  if (!active && !off) list->AddCircle(c, diameter / 2 - 0.5f, im(times(t.border, 2)), 32, 1);
  const float s = diameter * 0.46f;
  draw_icon(list, icon_image(icon, tint, s), ImVec2(c.x - s / 2, c.y - s / 2));
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

namespace {

int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

bool meet_text_field(const char* id, std::string& value, std::string_view hint, float width, ImVec2 padding) {
  FontScope font(FontFamily::Proportional, 13);
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 9.0f);
  const std::string hint_text(hint);
  const bool enter = ImGui::InputTextWithHint(
      id, hint_text.c_str(), value.data(), value.capacity() + 1,
      ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_EnterReturnsTrue, grow_string, &value);
  ImGui::PopStyleVar(2);
  return enter;
}

platform::RgbaImage checker_picture(int width, int height, std::uint8_t v) {
  platform::RgbaImage img;
  img.width = std::max(width, 0);
  img.height = std::max(height, 0);
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  const std::uint8_t w = static_cast<std::uint8_t>(255 - v);
  std::size_t i = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x, i += 4) {
      const bool odd = ((x / 32) + (y / 32)) % 2 == 1;
      img.pixels[i] = odd ? w : v;
      img.pixels[i + 1] = v;
      img.pixels[i + 2] = odd ? v : w;
      img.pixels[i + 3] = 255;
    }
  }
  return img;
}

namespace {

std::map<std::string, platform::Texture>& texture_store() {
  static std::map<std::string, platform::Texture> store;
  return store;
}

}  // namespace

std::optional<MeetTexture> named_texture(const std::string& name, const platform::RgbaImage& image) {
  auto made = platform::Texture::upload(image);
  if (!made) return std::nullopt;
  auto& slot = texture_store()[name];
  slot = std::move(*made);
  return MeetTexture{slot.id(), slot.width(), slot.height()};
}

void clear_named_textures() {
  texture_store().clear();
}

void update_check_textures(MeetingTextures& textures) {
  const auto cam = named_texture("pruef_kam", checker_picture(640, 360, 90));
  const auto screen = named_texture("pruef_schirm", checker_picture(1920, 1080, 40));
  textures = MeetingTextures{};
  textures.own = cam;
  if (cam)
    for (std::uint64_t id = 1; id <= 6; ++id) textures.cameras[id] = *cam;
  if (screen) textures.screens[1] = *screen;
}

}  // namespace ze

namespace ze {

FrameBox::FrameBox(Colour fill, std::optional<Colour> outline, float radius, ImVec4 margin, float width)
    : list_(ImGui::GetWindowDrawList()),
      start_(ImGui::GetCursorScreenPos()),
      fill_(fill),
      outline_(outline),
      radius_(radius),
      margin_(margin),
      width_(width) {
  inner_width_ = width > 0 ? std::max(width - margin.x - margin.y, 1.0f)
                           : std::max(ImGui::GetContentRegionAvail().x - margin.x - margin.y, 1.0f);
  splitter_.Split(list_, 2);
  splitter_.SetCurrentChannel(list_, 1);
  ImGui::SetCursorScreenPos(ImVec2(start_.x + margin.x, start_.y + margin.z));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width_);
}

FrameBox::~FrameBox() {
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const ImVec2 inner_max = ImGui::GetItemRectMax();
  const float right = width_ > 0 ? start_.x + width_ : inner_max.x + margin_.y;
  const ImVec2 max(right, inner_max.y + margin_.w);
  splitter_.SetCurrentChannel(list_, 0);
  list_->AddRectFilled(start_, max, im(fill_), radius_);
  if (outline_) list_->AddRect(start_, max, im(*outline_), radius_, 0, 1);
  splitter_.Merge(list_);
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(max.x - start_.x, max.y - start_.y));
}

}  // namespace ze
