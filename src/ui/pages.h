#pragma once
// The pages of the main window's central column and the dialogs that
// belong to them. Drawing only edits MainApp; the actions chosen during a
// frame are carried out at its end.

#include <string_view>

#include "ui/theme.h"

namespace ze {

struct MainApp;

// Two columns: sharing this computer, controlling another one.
void start_page(MainApp& app, const Theme& t, float width);
// The password ask dialog while a device is asked about; carries out the
// choice after drawing.
void password_ask_window(MainApp& app);
// Folders, the grouped device list and the selected device's details.
void devices_page(MainApp& app, const Theme& t, float width);
// The add-device window while it is open.
void add_device_window(MainApp& app);

// A frame with fill `panel`, a 1-point outline in `border`, inner margin 10
// and corner radius 13 (unless told otherwise), as tall as its content and
// `width` wide.
class Card {
 public:
  Card(const Theme& t, float width, float margin_x = 10, float margin_y = 10, float radius = 13);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  // Width inside the margins.
  float inner() const { return inner_; }

 private:
  Theme theme_;
  float inner_ = 0;
  float x0_ = 0, y0_ = 0, width_ = 0;
  float margin_y_ = 10, radius_ = 13;
};

}  // namespace ze
