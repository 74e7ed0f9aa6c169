#pragma once
// The pages of the main window's central column and the dialogs that
// belong to them. Drawing only edits MainApp; the actions chosen during a
// frame are carried out at its end.

#include "ui/theme.h"

namespace ze {

struct MainApp;

// Two columns: sharing this computer, controlling another one.
void start_page(MainApp& app, const Theme& t, float width);
// The password ask dialog while a device is asked about; carries out the
// choice after drawing.
void password_ask_window(MainApp& app);

// A frame with fill `panel`, a 1-point outline in `border`, inner margin 10
// and corner radius 13, as tall as its content and `width` wide.
class Card {
 public:
  Card(const Theme& t, float width);
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  // Width inside the margins.
  float inner() const { return inner_; }

 private:
  Theme theme_;
  float inner_ = 0;
  float x0_ = 0, y0_ = 0, width_ = 0;
};

}  // namespace ze
