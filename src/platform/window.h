#pragma once
// Native windows for the GUI: one GLFW window with its own OpenGL context and
// its own ImGui context each. All contexts share one font atlas and, through
// GL object sharing, every texture. Input is recorded per window in arrival
// order, because the GUI toolkit of this version has no event queue of its
// own and several windows would otherwise mix their input.
//
// Everything here runs on the one GUI thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

struct GLFWwindow;
struct ImGuiContext;
struct ImFontAtlas;

namespace ze::platform {

// 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// How the GL context of a window is made.
enum class GlPath : std::uint8_t {
  Default,      // the system's GLX driver, hardware preferred
  NoHardware,   // GLX with the driver's software rasteriser forced
  SoftwareEgl,  // EGL with the software rasteriser (last resort)
};

struct WindowOptions {
  std::string title = "Z-Elmora";
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool visible = true;
  // Drawn into an off-screen framebuffer of width x height; the native
  // window stays unmapped. Used for screenshots and UI self tests.
  bool offscreen = false;
  bool always_on_top = false;
  GlPath gl_path = GlPath::Default;
  std::optional<RgbaImage> icon{};
  ImFontAtlas* font_atlas = nullptr;  // shared by all windows; must outlive them
};

enum class InputKind : std::uint8_t {
  PointerMoved,   // x, y in window points
  PointerButton,  // button, pressed, mods
  Wheel,          // x, y in lines
  Key,            // key, scancode, pressed, repeat, mods, layout_char
  Text,           // codepoint
  Focus,          // pressed = focused
  PointerEnter,   // pressed = entered
  FilesDropped,   // paths
  CloseRequested,
};

struct InputEvent {
  InputKind kind{};
  double x = 0, y = 0;
  int button = 0;
  int key = 0;
  int scancode = 0;
  int mods = 0;
  bool pressed = false;
  bool repeat = false;
  unsigned codepoint = 0;
  // Key: the character the key gives without Shift on the active keyboard
  // layout, 0 when none.
  char32_t layout_char = 0;
  // Key: it is the layout's AltGr, or a dead key (see keylayout.h).
  bool level_shift = false;
  bool dead = false;
  std::vector<std::string> paths{};
};

// How many of the recorded events, from the front, one toolkit frame takes.
// The toolkit keeps one state per key and button and one pointer position
// per frame, so on a busy machine a frame could see a key's press and
// release together (and miss the key), a click and the typing after it
// (and give the text to the field that had the focus before the click), or
// two clicks as one. So a frame ends before a key's release whose press it
// holds, and after a button press before any further key, text, move or
// press; the frame after a press takes no move or press, so the release is
// seen where the press was. The rest goes to the next frame.
std::size_t events_for_one_frame(const std::vector<InputEvent>& events, bool pressed_in_last_frame);

// Text of the last error the windowing library reported ("" when none).
std::string last_window_error();

// Starts the windowing library for the given GL path (idempotent while the
// path stays the same). Fails with the library's description, e.g. without
// a display.
Status init_windowing(GlPath path);
// Ends the windowing library; only when no window is left.
void shutdown_windowing();

// Processes pending events of all windows; waits up to timeout_s when
// positive and nothing is pending.
void pump_events(double timeout_s = 0);
// Wakes a pump_events that is waiting.
void wake_event_loop();

class Texture;

class Window {
 public:
  static Result<std::unique_ptr<Window>> create(const WindowOptions& options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show();
  void hide();
  bool visible() const;
  void focus();
  bool focused() const;
  // Minimises the window to the task bar, and brings it back.
  void minimise();
  void restore();
  bool minimised() const;
  void set_title(const std::string& title);
  void set_min_size(int width, int height);
  void set_always_on_top(bool on);
  // Marks the window urgent for the window manager (its task bar entry
  // flashes) until the user turns to it.
  void request_attention();
  void set_full_screen(bool on);
  bool full_screen() const { return full_screen_; }
  void set_pointer_hidden(bool hidden);
  // Inner size in points.
  int width() const;
  int height() const;

  // A close request from the window manager never closes the window by
  // itself; it is recorded as an event and as this flag, and the owner
  // decides (veto by clearing it).
  bool close_requested() const { return close_requested_; }
  void clear_close_request() { close_requested_ = false; }

  // Events of this window since the last begin_frame, in arrival order.
  const std::vector<InputEvent>& frame_events() const { return frame_events_; }
  // Events recorded since then, handed to the next frame.
  const std::vector<InputEvent>& pending_events() const { return pending_; }

  // Makes this window's GL and ImGui contexts current, hands the recorded
  // input to the toolkit and starts a toolkit frame.
  void begin_frame();
  // Renders the toolkit frame and shows it (or keeps it off-screen).
  void end_frame(float clear_r = 0, float clear_g = 0, float clear_b = 0);
  // Ends the toolkit frame but renders it only when it would look different
  // from what the window shows: other draw lists, a new size, an exposure, or
  // invalidate() since. A hidden, minimised or wholly covered window renders
  // nothing. True when it rendered. Off-screen windows always render.
  bool end_frame_if_changed(float clear_r = 0, float clear_g = 0, float clear_b = 0);
  // The next end_frame_if_changed renders, e.g. after a texture it shows
  // changed in place.
  void invalidate() { stale_ = true; }
  // True when the window system asked for the picture again (an uncovered
  // part, a new size) since the last begin_frame: until the next frame that
  // part shows whatever covered it before.
  bool wants_picture() const { return wants_picture_; }
  // False while hidden, minimised or wholly covered by other windows.
  bool shows_anything();
  // The last rendered frame, read back from the GL framebuffer.
  Result<RgbaImage> read_pixels();

  ImGuiContext* imgui() const { return imgui_; }
  GLFWwindow* native() const { return window_; }
  // Makes this window's contexts current without starting a frame.
  void make_current();

 private:
  Window() = default;
  static void record(GLFWwindow* w, InputEvent event);
  void ask_for_picture();
  void replay_into_toolkit();
  bool ensure_framebuffer(int w, int h);
  // Draws the toolkit's rendered frame and shows it.
  void draw_rendered(float r, float g, float b);

  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  WindowOptions options_;
  bool full_screen_ = false;
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
  bool close_requested_ = false;
  std::vector<InputEvent> pending_;
  std::vector<InputEvent> frame_events_;
  bool pressed_in_last_frame_ = false;
  // Where this window's recorded moves left the pointer.
  std::optional<std::pair<double, double>> pointer_{};
  unsigned fbo_ = 0, fbo_color_ = 0;
  int fbo_w_ = 0, fbo_h_ = 0;
  // What the window shows, for end_frame_if_changed.
  std::uint64_t shown_hash_ = 0;
  bool stale_ = true;
  bool wants_picture_ = false;
  bool covered_ = false;
  unsigned long x11_window_ = 0;
};

// An RGBA texture shared by all windows. Upload once, update in place.
class Texture {
 public:
  static Result<Texture> upload(const RgbaImage& image, bool linear = true);
  // The same from tightly packed RGBA rows that the caller keeps.
  static Result<Texture> upload(const std::uint8_t* rgba, int width, int height, bool linear = true);
  Texture() = default;
  ~Texture();
  Texture(Texture&& other) noexcept;
  Texture& operator=(Texture&& other) noexcept;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  // Replaces the pixels; a new size re-allocates the storage.
  Status update(const RgbaImage& image);
  Status update(const std::uint8_t* rgba, int width, int height);
  // The toolkit's texture id.
  void* id() const;
  int width() const { return width_; }
  int height() const { return height_; }
  bool valid() const { return name_ != 0; }

 private:
  unsigned name_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace ze::platform
