#pragma once
// The widget kit every window shares: buttons, labels, headings, check
// boxes, status dots and icons, coloured from the current Theme each time
// they are drawn. Plain functions over the current toolkit frame; none keeps
// state between frames.

#include <imgui.h>

#include <string>
#include <string_view>

#include "ui/theme.h"

namespace ze {

struct Response {
  bool clicked = false;
  bool hovered = false;
  bool changed = false;
};

ImU32 im(Colour c);

// An icon ready to be placed: the found row's name, its cache key, its
// texture at the size, the tint and the size in points.
struct IconImage {
  std::string_view name;
  std::string uri;
  void* texture = nullptr;
  Colour tint;
  float size = 0;
};

IconImage icon_image(std::string_view name, Colour tint, float size);
// Places the icon in the layout.
void show_icon(const IconImage& icon);
// Draws the icon with its top-left corner at pos.
void draw_icon(ImDrawList* list, const IconImage& icon, ImVec2 pos);

Response primary_button(std::string_view text, bool enabled);
// A button of at least w x h at the cursor (the caller sets the cursor).
Response padded_button(std::string_view text, float w, float h);
Response secondary_button(std::string_view text);
// The widths these buttons take for a text, to place them before drawing.
float primary_button_width(std::string_view text);
float secondary_button_width(std::string_view text);
Response icon_button(std::string_view icon, std::string_view tooltip);
Response icon_text_button(std::string_view icon, std::string_view text, bool active);
void caption_label(std::string_view text);
void section_heading(std::string_view text);
// `width` 0 takes the available width.
void info_row(std::string_view label, std::string_view value, float width = 0);
void status_dot(bool online);
// A turning arc, `size` points square, for work that runs.
void spinner(float size, Colour colour);
// The online/offline badge: a rounded frame around the text.
void status_pill(bool online, std::string_view text);
float status_pill_width(std::string_view text);
float status_pill_height();
Response check_box(bool& value, std::string_view label);
// The width check_box takes for a label.
float check_box_width(std::string_view label);

// A one-line text field on a string, `width` wide, inner margin 8 x 4,
// with a hint when empty and hidden characters for passwords. True when
// the text changed.
bool text_field(const char* id, std::string& value, std::string_view hint, float width, bool password = false,
                float font_size = 0);

// A text field of several rows on a string of any length, with a hint in
// `muted` while empty. True when the text changed.
bool text_area(const char* id, std::string& value, std::string_view hint, float width, int rows);
// Points of the look's text sizes multiplied by its scale.
float scaled(float points);
// text_at, broken into lines `width` wide.
void wrapped_text(std::string_view text, float size, Colour colour, float width);
// Text in the proportional family at a size, in a colour.
void text_at(std::string_view text, float size, Colour colour, bool head = false);
// Text drawn straight into a draw list; like every text the toolkit draws,
// it reaches the toolkit's text log (which tests read).
void draw_text(ImDrawList* list, ImVec2 pos, ImU32 colour, std::string_view text);
// The text cut at whole characters and ended with "…" so that it is at most
// `max_width` wide in the current font; unchanged when it fits.
std::string elided(std::string_view text, float max_width);
// text_at within `max_width`: a longer text is cut with "…" and shows
// whole as the tooltip.
void elided_text(std::string_view text, float size, Colour colour, float max_width);
// Puts the next item `gap` right of the last one when its `next_width`
// still ends left of `right` (a screen x); else it starts a new line.
void same_line_if_fits(float next_width, float gap, float right);
// Opens a dialog window in the middle of the screen, in front of everything,
// panel-coloured with an accent border, `lift` pixels above the middle.
// Returns whether its contents are shown; the caller ends it with
// ImGui::End either way.
bool begin_centred_dialog(const char* id, bool* open, float lift = 0);
// Opens a window that fills the OS window edge to edge, without padding,
// border, rounding or vertical item spacing. The caller ends it with
// ImGui::End.
void begin_full_window(const char* id, ImGuiWindowFlags flags);

}  // namespace ze
