#include "platform/xinput.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xcb/xtest.h>
#undef Status  // Xlib's macro would hide ze::Status

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/xquiet.h"

namespace ze {
namespace {

using Clock = std::chrono::steady_clock;

// A spare key stays mapped this long after its release, so that clients
// which look the symbol up lazily still find it.
constexpr auto kSpareKeep = std::chrono::seconds(2);
// One wheel message can ask for any i32; each line is one click here.
constexpr std::int32_t kMaxWheelLines = 100;

using x11::DisplayPtr;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

// XTEST is spoken through XCB: on a connection whose server just went away
// its requests simply fail, where the Xlib extension library's lookup of the
// connection's record can crash the process.
bool has_xtest(Display* dpy) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) return false;
  xcb_test_get_version_reply_t* version = xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr);
  const bool ok = version != nullptr;
  std::free(version);
  return ok;
}

// One synthetic event: a key or button (detail is its number), or a move
// (detail 1: by dx, dy; 0: to x, y on the root window).
void fake_input(Display* dpy, uint8_t type, uint8_t detail, int x = 0, int y = 0) {
  const bool absolute_move = type == XCB_MOTION_NOTIFY && detail == 0;
  xcb_test_fake_input(XGetXCBConnection(dpy), type, detail, XCB_CURRENT_TIME,
                      absolute_move ? static_cast<xcb_window_t>(DefaultRootWindow(dpy)) : XCB_NONE,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
}

unsigned x_button_number(PointerButton b) {
  switch (b) {
    case PointerButton::Left:
      return 1;
    case PointerButton::Middle:
      return 2;
    case PointerButton::Right:
      return 3;
    case PointerButton::Back:
      return 8;
    case PointerButton::Forward:
      return 9;
  }
  return 1;
}

// One key code that had no symbols at all and that we may borrow.
struct SpareKey {
  KeyCode code = 0;
  KeySym sym = NoSymbol;  // what it carries now; NoSymbol = as we found it
  bool held = false;
  Clock::time_point released_at{};
};

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(DisplayPtr dpy) : dpy_(std::move(dpy)) {
    if (x11::XCall call(dpy_.get()); call) find_spare_keys();
  }

  ~XTestInjector() override {
    // The connection closes after this, outside the call.
    x11::XCall call(dpy_.get());
    if (!call) return;  // a server gone holds no keys
    for (auto code : held_keys_) fake_input(dpy_.get(), XCB_KEY_RELEASE, code);
    for (auto b : held_buttons_) fake_input(dpy_.get(), XCB_BUTTON_RELEASE, static_cast<uint8_t>(b));
    XSync(dpy_.get(), False);
    for (auto& spare : spares_) unmap_spare(spare);
    XSync(dpy_.get(), False);
  }

  Status move_to(std::int32_t x, std::int32_t y) override {
    x11::XCall call(dpy_.get());
    if (!call) return lost();
    fake_input(dpy_.get(), XCB_MOTION_NOTIFY, 0, x, y);
    return flush();
  }

  Status move_by(std::int32_t dx, std::int32_t dy) override {
    x11::XCall call(dpy_.get());
    if (!call) return lost();
    fake_input(dpy_.get(), XCB_MOTION_NOTIFY, 1, dx, dy);
    return flush();
  }

  Status button(PointerButton b, bool pressed) override {
    x11::XCall call(dpy_.get());
    if (!call) return lost();
    unsigned number = x_button_number(b);
    fake_input(dpy_.get(), pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(number));
    if (pressed) {
      held_buttons_.insert(number);
    } else {
      held_buttons_.erase(number);
    }
    return flush();
  }

  Status wheel(std::int32_t lines) override {
    x11::XCall call(dpy_.get());
    if (!call) return lost();
    unsigned number = lines > 0 ? 4 : 5;
    std::int32_t clicks = std::min(lines > 0 ? lines : -static_cast<std::int64_t>(lines),
                                   static_cast<std::int64_t>(kMaxWheelLines));
    for (std::int32_t i = 0; i < clicks; ++i) {
      fake_input(dpy_.get(), XCB_BUTTON_PRESS, static_cast<uint8_t>(number));
      fake_input(dpy_.get(), XCB_BUTTON_RELEASE, static_cast<uint8_t>(number));
    }
    return flush();
  }

  Status named_key(NamedKey key, bool pressed) override {
    x11::XCall call(dpy_.get());
    if (!call) return lost();
    return pressed ? press_symbol(named_key_keysym(key)) : release_symbol(named_key_keysym(key));
  }

  Status char_key(char32_t ch, bool pressed) override {
    KeySym sym = char_keysym(ch);
    if (sym == NoSymbol) return fail("Zeichen hat keine Taste");
    x11::XCall call(dpy_.get());
    if (!call) return lost();
    return pressed ? press_symbol(sym) : release_symbol(sym);
  }

  void idle() override {
    x11::XCall call(dpy_.get());
    if (!call) return;
    auto now = Clock::now();
    bool changed = false;
    for (auto& spare : spares_) {
      if (spare.sym != NoSymbol && !spare.held && now - spare.released_at >= kSpareKeep) {
        unmap_spare(spare);
        changed = true;
      }
    }
    if (changed) XFlush(dpy_.get());
  }

 private:
  static Status lost() { return fail("X-Server nicht erreichbar"); }

  // Waits until the server has carried the events out, so the effect is
  // in place (for every other client) when the call returns.
  Status flush() {
    XSync(dpy_.get(), False);
    return {};
  }

  Status post_key(KeyCode code, bool pressed) {
    fake_input(dpy_.get(), pressed ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
    if (pressed) {
      held_keys_.insert(code);
    } else {
      held_keys_.erase(code);
    }
    return flush();
  }

  Status press_symbol(KeySym sym) {
    auto code = key_for_symbol(sym);
    if (!code) return fail("keine freie Taste fuer das Zeichen");
    held_symbols_[sym] = *code;
    return post_key(*code, true);
  }

  // Releases the key the symbol was pressed on, even if the layout changed since.
  Status release_symbol(KeySym sym) {
    KeyCode code = 0;
    if (auto it = held_symbols_.find(sym); it != held_symbols_.end()) {
      code = it->second;
      held_symbols_.erase(it);
    } else if (auto plain = plain_key_for(sym)) {
      code = *plain;
    } else {
      return {};  // never pressed, nothing to let go
    }
    auto status = post_key(code, false);
    for (auto& spare : spares_) {
      if (spare.code == code && spare.held) {
        spare.held = false;
        spare.released_at = Clock::now();
      }
    }
    return status;
  }

  // The key whose first level gives the symbol, else a spare key mapped to it.
  std::optional<KeyCode> key_for_symbol(KeySym sym) {
    for (auto& spare : spares_) {
      if (spare.sym == sym) {
        spare.held = true;
        return spare.code;
      }
    }
    if (auto plain = plain_key_for(sym)) return plain;
    return map_spare(sym);
  }

  std::optional<KeyCode> plain_key_for(KeySym sym) {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy_.get(), &min_code, &max_code);
    int per_code = 0;
    std::unique_ptr<KeySym, XFreeDeleter> map(
        XGetKeyboardMapping(dpy_.get(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code));
    if (!map || per_code < 1) return std::nullopt;
    for (int code = min_code; code <= max_code; ++code) {
      if (is_spare(static_cast<KeyCode>(code))) continue;
      if (map.get()[(code - min_code) * per_code] == sym) return static_cast<KeyCode>(code);
    }
    return std::nullopt;
  }

  bool is_spare(KeyCode code) const {
    return std::any_of(spares_.begin(), spares_.end(), [&](const SpareKey& s) { return s.code == code; });
  }

  std::optional<KeyCode> map_spare(KeySym sym) {
    SpareKey* pick = nullptr;
    for (auto& spare : spares_) {
      if (spare.held) continue;
      if (spare.sym == NoSymbol) {
        pick = &spare;
        break;
      }
      if (!pick || spare.released_at < pick->released_at) pick = &spare;
    }
    if (!pick) return std::nullopt;
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_.get(), pick->code, 2, syms, 1);
    XSync(dpy_.get(), False);
    pick->sym = sym;
    pick->held = true;
    return pick->code;
  }

  void unmap_spare(SpareKey& spare) {
    if (spare.sym == NoSymbol) return;
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(dpy_.get(), spare.code, 1, none, 1);
    spare.sym = NoSymbol;
    spare.held = false;
  }

  void find_spare_keys() {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(dpy_.get(), &min_code, &max_code);
    int per_code = 0;
    std::unique_ptr<KeySym, XFreeDeleter> map(
        XGetKeyboardMapping(dpy_.get(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code));
    if (!map) return;
    // Borrow from the top, where layouts rarely put keys; a few are enough
    // for the characters held down at one time.
    for (int code = max_code; code >= min_code && spares_.size() < 8; --code) {
      const KeySym* syms = map.get() + (code - min_code) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
        spares_.push_back(SpareKey{static_cast<KeyCode>(code)});
    }
  }

  DisplayPtr dpy_;
  std::set<KeyCode> held_keys_;
  std::set<unsigned> held_buttons_;
  std::map<KeySym, KeyCode> held_symbols_;
  std::vector<SpareKey> spares_;
};

}  // namespace

unsigned long named_key_keysym(NamedKey key) {
  switch (key) {
    case NamedKey::Backspace:
      return XK_BackSpace;
    case NamedKey::Return:
      return XK_Return;
    case NamedKey::Tab:
      return XK_Tab;
    case NamedKey::Escape:
      return XK_Escape;
    case NamedKey::Left:
      return XK_Left;
    case NamedKey::Right:
      return XK_Right;
    case NamedKey::Up:
      return XK_Up;
    case NamedKey::Down:
      return XK_Down;
    case NamedKey::Delete:
      return XK_Delete;
    case NamedKey::Home:
      return XK_Home;
    case NamedKey::End:
      return XK_End;
    case NamedKey::PageUp:
      return XK_Prior;
    case NamedKey::PageDown:
      return XK_Next;
    case NamedKey::Insert:
      return XK_Insert;
    case NamedKey::Space:
      return XK_space;
    case NamedKey::Shift:
      return XK_Shift_L;
    case NamedKey::Control:
      return XK_Control_L;
    case NamedKey::Alt:
      return XK_Alt_L;
    case NamedKey::Super:
      return XK_Super_L;
    case NamedKey::F1:
      return XK_F1;
    case NamedKey::F2:
      return XK_F2;
    case NamedKey::F3:
      return XK_F3;
    case NamedKey::F4:
      return XK_F4;
    case NamedKey::F5:
      return XK_F5;
    case NamedKey::F6:
      return XK_F6;
    case NamedKey::F7:
      return XK_F7;
    case NamedKey::F8:
      return XK_F8;
    case NamedKey::F9:
      return XK_F9;
    case NamedKey::F10:
      return XK_F10;
    case NamedKey::F11:
      return XK_F11;
    case NamedKey::F12:
      return XK_F12;
  }
  return NoSymbol;
}

unsigned long char_keysym(char32_t ch) {
  switch (ch) {
    case U'\b':
      return XK_BackSpace;
    case U'\t':
      return XK_Tab;
    case U'\n':
    case U'\r':
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  if (ch < 0x20 || (ch >= 0x80 && ch < 0xA0) || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))
    return NoSymbol;
  if (ch < 0x100) return ch;  // Latin-1 keysyms equal their code points
  return 0x01000000UL | ch;
}

bool input_injection_available(const std::string& display_name) {
  auto dpy = x11::open_display(display_name);
  x11::XCall call(dpy.get());
  return call && has_xtest(dpy.get());
}

Result<std::unique_ptr<InputInjector>> open_xtest_injector(const std::string& display_name) {
  auto dpy = x11::open_display(display_name);
  if (!dpy) return fail("kein X-Display fuer die Eingabe");
  x11::XCall call(dpy.get());
  if (!call) return fail("kein X-Display fuer die Eingabe");
  if (!has_xtest(dpy.get())) return fail("X-Server ohne XTEST: keine Eingabe moeglich");
  // Our events must not wait for another client's grab.
  xcb_test_grab_control(XGetXCBConnection(dpy.get()), 1);
  return std::unique_ptr<InputInjector>(std::make_unique<XTestInjector>(std::move(dpy)));
}

}  // namespace ze
