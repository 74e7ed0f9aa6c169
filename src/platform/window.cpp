#include "platform/window.h"

#include "platform/keylayout.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
// After the native header: it brings Xlib, whose Status macro this undoes.
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

// Last: Xlib's macros must not reach the headers above.
#include "platform/xquiet.h"

namespace ze::platform {
namespace {

std::mutex error_mutex;
std::string last_error;
bool glfw_up = false;
std::optional<GlPath> glfw_path;
int live_windows = 0;
// A living window's GL context; later windows share its objects (textures,
// the font atlas texture) with it.
GLFWwindow* share_root = nullptr;
std::vector<GLFWwindow*> all_windows;

// A connection of our own that hears whether a window is wholly covered:
// the windowing library drops those notices. Opened with the first window.
x11::DisplayPtr visibility_display;

void watch_visibility(unsigned long x11_window) {
  if (!x11_window) return;
  if (!visibility_display) visibility_display = x11::open_display();
  if (!visibility_display) return;
  XSelectInput(visibility_display.get(), x11_window, VisibilityChangeMask);
  XFlush(visibility_display.get());
}

void close_visibility_watch() {
  visibility_display.reset();
}

// Hash of what a frame draws: vertices, indices and commands with their
// clip rectangles and textures.
std::uint64_t mix(std::uint64_t h, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    h = (h ^ word) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::uint64_t draw_data_hash(const ImDrawData& data, float r, float g, float b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  const float frame[] = {data.DisplaySize.x, data.DisplaySize.y, data.FramebufferScale.x, r, g, b};
  h = mix(h, frame, sizeof frame);
  for (int n = 0; n < data.CmdListsCount; ++n) {
    const ImDrawList& list = *data.CmdLists[n];
    h = mix(h, list.VtxBuffer.Data, std::size_t(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    h = mix(h, list.IdxBuffer.Data, std::size_t(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      const std::uintptr_t texture = reinterpret_cast<std::uintptr_t>(cmd.TextureId);
      const std::uintptr_t callback = reinterpret_cast<std::uintptr_t>(cmd.UserCallback);
      const std::uint64_t fields[] = {texture, callback, cmd.VtxOffset, cmd.IdxOffset, cmd.ElemCount};
      h = mix(h, &cmd.ClipRect, sizeof cmd.ClipRect);
      h = mix(h, fields, sizeof fields);
    }
  }
  return h;
}

void on_glfw_error(int code, const char* text) {
  std::lock_guard lock(error_mutex);
  last_error = text ? text : "";
  if (last_error.empty()) last_error = "Fehler " + std::to_string(code);
}

Window* owner_of(GLFWwindow* w) {
  return static_cast<Window*>(glfwGetWindowUserPointer(w));
}

// Mesa reads these when a display connection is opened, so they must be set
// before the windowing library starts.
// The default path keeps whatever the user set.
void set_gl_environment(GlPath path) {
  static const std::optional<std::string> user_choice = [] {
    const char* v = getenv("LIBGL_ALWAYS_SOFTWARE");
    return v ? std::optional<std::string>(v) : std::nullopt;
  }();
  if (path != GlPath::Default) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  } else if (user_choice) {
    setenv("LIBGL_ALWAYS_SOFTWARE", user_choice->c_str(), 1);
  } else {
    unsetenv("LIBGL_ALWAYS_SOFTWARE");
  }
}

}  // namespace

std::string last_window_error() {
  std::lock_guard lock(error_mutex);
  return last_error;
}

Status init_windowing(GlPath path) {
  if (glfw_up && glfw_path == path) return {};
  if (glfw_up) {
    if (live_windows > 0) return fail("Fensterbibliothek ist noch in Gebrauch");
    glfwTerminate();
    glfw_up = false;
    share_root = nullptr;
  }
  glfwSetErrorCallback(on_glfw_error);
  set_gl_environment(path);
  if (!glfwInit()) {
    std::string text = last_window_error();
    return fail(text.empty() ? "Fensterbibliothek startet nicht" : text);
  }
  glfw_up = true;
  glfw_path = path;
  x11::restore_error_handlers();
  return {};
}

void shutdown_windowing() {
  if (!glfw_up || live_windows > 0) return;
  glfwTerminate();
  glfw_up = false;
  glfw_path.reset();
  share_root = nullptr;
  close_visibility_watch();
}

void pump_events(double timeout_s) {
  if (!glfw_up) return;
  if (timeout_s > 0) {
    glfwWaitEventsTimeout(timeout_s);
  } else {
    glfwPollEvents();
  }
  x11::restore_error_handlers();
}

void wake_event_loop() {
  if (glfw_up) glfwPostEmptyEvent();
}

// ---------------------------------------------------------------------------

void Window::record(GLFWwindow* w, InputEvent event) {
  Window* self = owner_of(w);
  if (self) self->pending_.push_back(std::move(event));
}

Result<std::unique_ptr<Window>> Window::create(const WindowOptions& options) {
  if (auto ok = init_windowing(options.gl_path); !ok) return fail(ok.error());
  {
    std::lock_guard lock(error_mutex);
    last_error.clear();
  }
  glfwDefaultWindowHints();
  // Mapped only once icon and size limits are set, so the window manager
  // sees them from the start.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_FLOATING, options.always_on_top ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  if (options.gl_path == GlPath::SoftwareEgl) {
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  }
  GLFWwindow* w = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, share_root);
  x11::restore_error_handlers();
  if (!w) {
    std::string text = last_window_error();
    return fail(text.empty() ? "OpenGL-Kontext konnte nicht erzeugt werden" : text);
  }
  std::unique_ptr<Window> self(new Window());
  self->window_ = w;
  self->options_ = options;
  ++live_windows;
  all_windows.push_back(w);
  if (!share_root) share_root = w;
  glfwSetWindowUserPointer(w, self.get());
  if (options.min_width > 0 || options.min_height > 0)
    self->set_min_size(options.min_width, options.min_height);
  if (options.icon && options.icon->width > 0) {
    GLFWimage img{options.icon->width, options.icon->height,
                  const_cast<unsigned char*>(options.icon->pixels.data())};
    glfwSetWindowIcon(w, 1, &img);
  }

  if (!options.offscreen) {
    self->x11_window_ = glfwGetX11Window(w);
    watch_visibility(self->x11_window_);
  }
  if (options.visible && !options.offscreen) glfwShowWindow(w);

  // Uncovered parts and a new size need the picture again.
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) {
    if (Window* self = owner_of(win)) self->ask_for_picture();
  });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int, int) {
    if (Window* self = owner_of(win)) self->ask_for_picture();
  });

  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double x, double y) {
    InputEvent e{InputKind::PointerMoved};
    e.x = x;
    e.y = y;
    record(win, std::move(e));
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int mods) {
    InputEvent e{InputKind::PointerButton};
    glfwGetCursorPos(win, &e.x, &e.y);
    e.button = button;
    e.mods = mods;
    e.pressed = action == GLFW_PRESS;
    record(win, std::move(e));
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double dx, double dy) {
    InputEvent e{InputKind::Wheel};
    e.x = dx;
    e.y = dy;
    record(win, std::move(e));
  });
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int scancode, int action, int mods) {
    InputEvent e{InputKind::Key};
    e.key = key;
    e.scancode = scancode;
    e.mods = mods;
    e.pressed = action != GLFW_RELEASE;
    e.repeat = action == GLFW_REPEAT;
    e.layout_char = layout_char(scancode);
    const KeyRole role = key_role(scancode);
    e.level_shift = role.level_shift;
    e.dead = role.dead;
    record(win, std::move(e));
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned c) {
    InputEvent e{InputKind::Text};
    e.codepoint = c;
    record(win, std::move(e));
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    InputEvent e{InputKind::Focus};
    e.pressed = focused != 0;
    record(win, std::move(e));
  });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    InputEvent e{InputKind::PointerEnter};
    e.pressed = entered != 0;
    record(win, std::move(e));
  });
  glfwSetDropCallback(w, [](GLFWwindow* win, int count, const char** paths) {
    InputEvent e{InputKind::FilesDropped};
    for (int i = 0; i < count; ++i) e.paths.emplace_back(paths[i]);
    record(win, std::move(e));
  });
  glfwSetWindowCloseCallback(w, [](GLFWwindow* win) {
    glfwSetWindowShouldClose(win, GLFW_FALSE);
    if (Window* self = owner_of(win)) self->close_requested_ = true;
    record(win, InputEvent{InputKind::CloseRequested});
  });

  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);
  ImGuiContext* previous = ImGui::GetCurrentContext();
  self->imgui_ = ImGui::CreateContext(options.font_atlas);
  ImGui::SetCurrentContext(self->imgui_);
  ImGui::GetIO().IniFilename = nullptr;
  // Callbacks stay ours: the recorded events are replayed per window.
  ImGui_ImplGlfw_InitForOpenGL(w, false);
  if (!ImGui_ImplOpenGL3_Init("#version 130")) {
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(self->imgui_);
    self->imgui_ = nullptr;
    ImGui::SetCurrentContext(previous);
    return fail("OpenGL 3 ist in diesem Kontext nicht verfuegbar");
  }
  ImGui::SetCurrentContext(previous);
  return self;
}

Window::~Window() {
  if (!window_) return;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  glfwMakeContextCurrent(window_);
  if (fbo_) glDeleteFramebuffers(1, &fbo_);
  if (fbo_color_) glDeleteTextures(1, &fbo_color_);
  if (imgui_) {
    ImGui::SetCurrentContext(imgui_);
    // The shared atlas texture belongs to whichever backend made it last; a
    // surviving window re-creates it in its next frame.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(imgui_);
  }
  ImGui::SetCurrentContext(previous == imgui_ ? nullptr : previous);
  glfwMakeContextCurrent(nullptr);
  std::erase(all_windows, window_);
  if (share_root == window_) share_root = all_windows.empty() ? nullptr : all_windows.front();
  glfwDestroyWindow(window_);
  x11::restore_error_handlers();
  --live_windows;
}

void Window::show() {
  if (!options_.offscreen) glfwShowWindow(window_);
}
void Window::hide() {
  glfwHideWindow(window_);
}
bool Window::visible() const {
  return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0;
}
void Window::focus() {
  glfwFocusWindow(window_);
}
bool Window::focused() const {
  return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
}
void Window::minimise() {
  glfwIconifyWindow(window_);
}
void Window::restore() {
  glfwRestoreWindow(window_);
}
bool Window::minimised() const {
  return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
}
void Window::set_title(const std::string& title) {
  glfwSetWindowTitle(window_, title.c_str());
}
void Window::set_min_size(int w, int h) {
  glfwSetWindowSizeLimits(window_, w > 0 ? w : GLFW_DONT_CARE, h > 0 ? h : GLFW_DONT_CARE, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
}
void Window::request_attention() {
  glfwRequestWindowAttention(window_);
}
void Window::set_always_on_top(bool on) {
  glfwSetWindowAttrib(window_, GLFW_FLOATING, on ? GLFW_TRUE : GLFW_FALSE);
}

void Window::set_full_screen(bool on) {
  if (on == full_screen_) return;
  if (on) {
    glfwGetWindowPos(window_, &saved_x_, &saved_y_);
    glfwGetWindowSize(window_, &saved_w_, &saved_h_);
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    if (!mode) return;
    glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
  } else {
    glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, saved_w_, saved_h_, GLFW_DONT_CARE);
  }
  full_screen_ = on;
}

void Window::set_pointer_hidden(bool hidden) {
  glfwSetInputMode(window_, GLFW_CURSOR, hidden ? GLFW_CURSOR_HIDDEN : GLFW_CURSOR_NORMAL);
}

int Window::width() const {
  int w = 0, h = 0;
  glfwGetWindowSize(window_, &w, &h);
  return w;
}
int Window::height() const {
  int w = 0, h = 0;
  glfwGetWindowSize(window_, &w, &h);
  return h;
}

void Window::make_current() {
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(imgui_);
}

void Window::replay_into_toolkit() {
  for (const InputEvent& e : frame_events_) {
    switch (e.kind) {
      case InputKind::PointerButton:
        if (e.pressed) ImGui_ImplGlfw_MouseButtonCallback(window_, e.button, GLFW_PRESS, e.mods);
        break;
      case InputKind::Wheel:
        ImGui_ImplGlfw_ScrollCallback(window_, e.x, e.y);
        break;
      case InputKind::Key:
        ImGui_ImplGlfw_KeyCallback(window_, e.key, e.scancode,
                                   e.pressed ? (e.repeat ? GLFW_REPEAT : GLFW_PRESS) : GLFW_RELEASE, e.mods);
        break;
      case InputKind::Text:
        ImGui_ImplGlfw_CharCallback(window_, e.codepoint);
        break;
      case InputKind::Focus:
        ImGui_ImplGlfw_WindowFocusCallback(window_, e.pressed ? 1 : 0);
        break;
      case InputKind::PointerEnter:
        ImGui_ImplGlfw_CursorEnterCallback(window_, e.pressed ? 1 : 0);
        break;
      default:
        break;
    }
  }
}

std::size_t events_for_one_frame(const std::vector<InputEvent>& events, bool pressed_in_last_frame) {
  std::vector<int> keys_pressed;
  bool button_pressed = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const InputEvent& e = events[i];
    const bool pointer_press = e.kind == InputKind::PointerButton && e.pressed;
    const bool moves_pointer = pointer_press || e.kind == InputKind::PointerMoved;
    if (pressed_in_last_frame && moves_pointer) return i;
    if (button_pressed && (moves_pointer || e.kind == InputKind::Key || e.kind == InputKind::Text)) return i;
    if (e.kind == InputKind::Key && !e.pressed &&
        std::find(keys_pressed.begin(), keys_pressed.end(), e.key) != keys_pressed.end())
      return i;
    if (e.kind == InputKind::Key && e.pressed) keys_pressed.push_back(e.key);
    button_pressed = button_pressed || pointer_press;
  }
  return events.size();
}

void Window::ask_for_picture() {
  invalidate();
  wants_picture_ = true;
}

void Window::begin_frame() {
  make_current();
  wants_picture_ = false;
  frame_events_ = std::move(pending_);
  pending_.clear();
  const auto later = frame_events_.begin() +
                     static_cast<std::ptrdiff_t>(events_for_one_frame(frame_events_, pressed_in_last_frame_));
  pending_.assign(std::make_move_iterator(later), std::make_move_iterator(frame_events_.end()));
  frame_events_.erase(later, frame_events_.end());
  pressed_in_last_frame_ = false;
  for (const InputEvent& e : frame_events_) {
    if (e.kind == InputKind::PointerButton && e.pressed) pressed_in_last_frame_ = true;
    if (e.kind == InputKind::PointerMoved) pointer_ = std::make_pair(e.x, e.y);
  }
  replay_into_toolkit();
  ImGuiIO& io = ImGui::GetIO();
  // Another window may have released the shared atlas texture.
  if (!io.Fonts->TexID || !glIsTexture(static_cast<GLuint>(reinterpret_cast<intptr_t>(io.Fonts->TexID)))) {
    ImGui_ImplOpenGL3_NewFrame();  // creates the device objects on first use
    if (!glIsTexture(static_cast<GLuint>(reinterpret_cast<intptr_t>(io.Fonts->TexID))))
      ImGui_ImplOpenGL3_CreateFontsTexture();
  } else {
    ImGui_ImplOpenGL3_NewFrame();
  }
  ImGui_ImplGlfw_NewFrame();
  // The pointer where the events so far left it, not where it is by now.
  if (pointer_ && io.MousePos.x != -FLT_MAX)
    io.MousePos = ImVec2(static_cast<float>(pointer_->first), static_cast<float>(pointer_->second));
  if (options_.offscreen) {
    io.DisplaySize = ImVec2(static_cast<float>(options_.width), static_cast<float>(options_.height));
    io.DisplayFramebufferScale = ImVec2(1, 1);
  }
  ImGui::NewFrame();
}

bool Window::ensure_framebuffer(int w, int h) {
  if (fbo_ && fbo_w_ == w && fbo_h_ == h) return true;
  if (!fbo_) glGenFramebuffers(1, &fbo_);
  if (!fbo_color_) glGenTextures(1, &fbo_color_);
  glBindTexture(GL_TEXTURE_2D, fbo_color_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, fbo_color_, 0);
  fbo_w_ = w;
  fbo_h_ = h;
  return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void Window::end_frame(float r, float g, float b) {
  make_current();
  ImGui::Render();
  draw_rendered(r, g, b);
}

void Window::draw_rendered(float r, float g, float b) {
  ImDrawData* data = ImGui::GetDrawData();
  int w = 0, h = 0;
  if (options_.offscreen) {
    w = options_.width;
    h = options_.height;
    ensure_framebuffer(w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  } else {
    glfwGetFramebufferSize(window_, &w, &h);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  glViewport(0, 0, w, h);
  glClearColor(r, g, b, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(data);
  glFinish();
  if (!options_.offscreen) glfwSwapBuffers(window_);
}

bool Window::shows_anything() {
  if (options_.offscreen) return true;
  if (visibility_display) {
    while (XPending(visibility_display.get()) > 0) {
      XEvent e;
      XNextEvent(visibility_display.get(), &e);
      if (e.type != VisibilityNotify) continue;
      const bool covered = e.xvisibility.state == VisibilityFullyObscured;
      for (GLFWwindow* w : all_windows) {
        Window* owner = owner_of(w);
        if (owner && owner->x11_window_ == e.xvisibility.window) owner->covered_ = covered;
      }
    }
  }
  return visible() && !glfwGetWindowAttrib(window_, GLFW_ICONIFIED) && !covered_;
}

bool Window::end_frame_if_changed(float r, float g, float b) {
  if (options_.offscreen) {
    end_frame(r, g, b);
    return true;
  }
  make_current();
  ImGui::Render();
  if (!shows_anything()) {
    stale_ = true;  // drawn afresh once it shows again
    return false;
  }
  const std::uint64_t hash = draw_data_hash(*ImGui::GetDrawData(), r, g, b);
  if (!stale_ && hash == shown_hash_) return false;
  draw_rendered(r, g, b);
  shown_hash_ = hash;
  stale_ = false;
  return true;
}

Result<RgbaImage> Window::read_pixels() {
  make_current();
  int w = 0, h = 0;
  if (options_.offscreen) {
    if (!fbo_) return fail("noch kein Bild gezeichnet");
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    w = fbo_w_;
    h = fbo_h_;
  } else {
    // After the swap the front buffer holds what the window shows.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glReadBuffer(GL_FRONT);
    glfwGetFramebufferSize(window_, &w, &h);
  }
  if (w <= 0 || h <= 0) return fail("Fenster hat keine Flaeche");
  RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
  if (glGetError() != GL_NO_ERROR) return fail("Bild konnte nicht gelesen werden");
  // GL rows run bottom to top.
  const size_t row = static_cast<size_t>(w) * 4;
  std::vector<std::uint8_t> tmp(row);
  for (int y = 0; y < h / 2; ++y) {
    std::uint8_t* a = image.pixels.data() + y * row;
    std::uint8_t* b = image.pixels.data() + (h - 1 - y) * row;
    std::copy(a, a + row, tmp.data());
    std::copy(b, b + row, a);
    std::copy(tmp.data(), tmp.data() + row, b);
  }
  return image;
}

// ---------------------------------------------------------------------------

Result<Texture> Texture::upload(const RgbaImage& image, bool linear) {
  if (image.pixels.size() < static_cast<size_t>(std::max(image.width, 0)) * std::max(image.height, 0) * 4)
    return fail("ungueltiges Bild");
  return upload(image.pixels.data(), image.width, image.height, linear);
}

Result<Texture> Texture::upload(const std::uint8_t* rgba, int width, int height, bool linear) {
  if (width <= 0 || height <= 0 || !rgba) return fail("ungueltiges Bild");
  if (!glfwGetCurrentContext()) return fail("kein OpenGL-Kontext");
  Texture t;
  glGenTextures(1, &t.name_);
  glBindTexture(GL_TEXTURE_2D, t.name_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  t.width_ = width;
  t.height_ = height;
  return t;
}

Status Texture::update(const RgbaImage& image) {
  if (image.pixels.size() < static_cast<size_t>(std::max(image.width, 0)) * std::max(image.height, 0) * 4)
    return fail("ungueltiges Bild");
  return update(image.pixels.data(), image.width, image.height);
}

Status Texture::update(const std::uint8_t* rgba, int width, int height) {
  if (!name_) return fail("Textur fehlt");
  if (width <= 0 || height <= 0 || !rgba) return fail("ungueltiges Bild");
  glBindTexture(GL_TEXTURE_2D, name_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Same size: the storage is kept and only the pixels are replaced.
  if (width == width_ && height == height_) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  } else {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    width_ = width;
    height_ = height;
  }
  return {};
}

void* Texture::id() const {
  return reinterpret_cast<void*>(static_cast<intptr_t>(name_));
}

Texture::~Texture() {
  if (name_ && glfwGetCurrentContext()) glDeleteTextures(1, &name_);
}

Texture::Texture(Texture&& other) noexcept
    : name_(std::exchange(other.name_, 0)), width_(other.width_), height_(other.height_) {}

Texture& Texture::operator=(Texture&& other) noexcept {
  if (this != &other) {
    if (name_ && glfwGetCurrentContext()) glDeleteTextures(1, &name_);
    name_ = std::exchange(other.name_, 0);
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

}  // namespace ze::platform
