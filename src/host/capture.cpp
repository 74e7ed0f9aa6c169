#include "host/capture.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/config.h"
#include "host/encoder.h"
#include "picture/h264.h"

namespace ze {

// ---------------------------------------------------------------- displays

bool is_main_display(const PlatformDisplays& ids, std::size_t index) {
  auto primary = std::find_if(ids.begin(), ids.end(), [](const x11::Monitor& m) { return m.primary; });
  std::size_t main = primary == ids.end() ? 0 : static_cast<std::size_t>(primary - ids.begin());
  return index == main;
}

DisplaySortKey display_sort_key(const PlatformDisplays& ids, std::size_t index) {
  return {!is_main_display(ids, index), ids[index].x, ids[index].y};
}

std::vector<std::size_t> argsort_displays(const PlatformDisplays& ids) {
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return display_sort_key(ids, a) < display_sort_key(ids, b);
  });
  return order;
}

DisplayInfo display_info(const PlatformDisplays& ids, std::size_t index) {
  const x11::Monitor& m = ids[index];
  return {fmt::format("Display #{}", m.model), m.width, m.height, m.x, m.y, is_main_display(ids, index)};
}

std::vector<DisplayInfo> list_displays() {
  auto monitors = x11::read_monitors();
  std::vector<DisplayInfo> out;
  if (!monitors) return out;
  for (std::size_t i : argsort_displays(*monitors)) out.push_back(display_info(*monitors, i));
  return out;
}

std::vector<DisplayEntry> list_display_entries() {
  std::vector<DisplayEntry> out;
  for (const DisplayInfo& d : list_displays()) out.push_back({d.name, d.width, d.height, d.is_main});
  return out;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True for an empty text or one of white space only; malformed UTF-8 is
// treated as a name.
bool is_blank(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > text.size()) return false;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_unicode_space(c)) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

}  // namespace

std::vector<DisplayEntry> name_display_entries(const std::vector<DisplayInfo>& displays) {
  std::vector<DisplayEntry> out;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const DisplayInfo& d = displays[i];
    std::string name = is_blank(d.name) ? fmt::format("Bildschirm {}", i + 1) : d.name;
    out.push_back({std::move(name), d.width, d.height, d.is_main});
  }
  return out;
}

std::vector<DisplayEntry> list_display_names() {
  return name_display_entries(list_displays());
}

std::string monitors_listing(const std::vector<DisplayEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const DisplayEntry& e = entries[i];
    out += fmt::format("{}: {} {}x{}{}\n", i, e.name, e.width, e.height, e.is_main ? "  (primaer)" : "");
  }
  return out;
}

void print_monitors() {
  std::string text = monitors_listing(list_display_names());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- the X11 backend

namespace {

// Pictures of one monitor, taken from the X server through shared memory.
// The monitor is remembered by its position in the server's list; when the
// monitor at that position no longer has the bounds it was opened with, the
// grab reports Lost, so the caller rebuilds from a fresh list instead of
// capturing a display whose rectangle disagrees with what it published.
class ScreenshotBackend final : public CaptureBackend {
 public:
  ScreenshotBackend(std::unique_ptr<x11::ScreenGrabber> grabber, std::size_t position, const x11::Monitor& m)
      : grabber_(std::move(grabber)), position_(position), bounds_(m), width_(m.width), height_(m.height) {}

  // Without a change the screen is left alone; only the monitor list is
  // read now and then, so a display that moved or went away is still noticed.
  GrabOutcome grab(uint32_t timeout_ms) override {
    if (grabber_->watches_changes() && !grabber_->wait_for_change(timeout_ms)) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_bounds_check_ < std::chrono::seconds(1)) return GrabOutcome::Unchanged;
      last_bounds_check_ = now;
      return bounds_still_hold() ? GrabOutcome::Unchanged : GrabOutcome::Lost;
    }
    auto monitors = grabber_->monitors(false);
    if (!monitors || position_ >= monitors->size()) return GrabOutcome::Lost;
    const x11::Monitor& m = (*monitors)[position_];
    if (m.x != bounds_.x || m.y != bounds_.y || m.width != bounds_.width || m.height != bounds_.height)
      return GrabOutcome::Lost;
    // The rest of the picture arrives while the caller converts the top.
    if (!grabber_->begin_grab({m.x, m.y, m.width, m.height}) || !grabber_->pixels()) return GrabOutcome::Lost;
    width_ = grabber_->width();
    height_ = grabber_->height();
    has_picture_ = true;
    return GrabOutcome::Frame;
  }

  FrameView frame() const override {
    if (!has_picture_) return {};
    // A band that failed leaves rows of the picture before; the monitor
    // check of the next grab finds the cause (a screen that changed).
    grabber_->wait_rows(height_);
    return {grabber_->pixels(), width_, height_, true};
  }

  FrameView arriving_frame() override {
    if (!has_picture_) return {};
    return {grabber_->pixels(), width_, height_, true};
  }

  void wait_rows(uint32_t rows) override { grabber_->wait_rows(rows); }

  std::pair<uint32_t, uint32_t> size() const override { return {width_, height_}; }
  std::pair<int32_t, int32_t> origin() const override { return {bounds_.x, bounds_.y}; }
  std::pair<uint32_t, uint32_t> bounds_size() const override { return {bounds_.width, bounds_.height}; }

  // The grabbed picture carries no pointer, so the viewer is told where it is;
  // it counts as visible while it is on this display.
  // A resting pointer is not asked for: only after the server reported
  // motion, and now and then for a warp, which reports none.
  CursorInfo cursor() override {
    auto now = std::chrono::steady_clock::now();
    auto since = now - last_pointer_read_;
    bool due = since >= kPointerRecheck || (since >= kPointerMinGap && grabber_->pointer_moved());
    if (!due) return cursor_;
    last_pointer_read_ = now;
    auto p = grabber_->pointer();
    if (!p) return cursor_ = {};
    bool inside = p->x >= bounds_.x && p->y >= bounds_.y &&
                  int64_t{p->x} < int64_t{bounds_.x} + bounds_.width &&
                  int64_t{p->y} < int64_t{bounds_.y} + bounds_.height;
    return cursor_ = {p->x, p->y, inside};
  }

  std::string name() const override { return grabber_->uses_shm() ? "x11-shm" : "x11-getimage"; }

  bool waits_for_changes() const override { return grabber_->watches_changes(); }
  // The pointer is watched along with the screen: an idle session then asks
  // the server for neither.
  bool watch_changes() {
    if (!grabber_->watch_changes()) return false;
    grabber_->watch_pointer();
    return true;
  }

 private:
  bool bounds_still_hold() {
    auto monitors = grabber_->monitors(false);
    if (!monitors || position_ >= monitors->size()) return false;
    const x11::Monitor& m = (*monitors)[position_];
    return m.x == bounds_.x && m.y == bounds_.y && m.width == bounds_.width && m.height == bounds_.height;
  }

  std::unique_ptr<x11::ScreenGrabber> grabber_;
  std::size_t position_;
  x11::Monitor bounds_;
  uint32_t width_;
  uint32_t height_;
  bool has_picture_ = false;
  std::chrono::steady_clock::time_point last_bounds_check_{};
  // A moving pointer is read at most this often; a resting one this often.
  static constexpr auto kPointerMinGap = std::chrono::milliseconds(8);
  static constexpr auto kPointerRecheck = std::chrono::milliseconds(250);
  std::chrono::steady_clock::time_point last_pointer_read_{};
  CursorInfo cursor_{};
};

}  // namespace

std::unique_ptr<CaptureBackend> open_capturer(uint32_t index, const CaptureLogFn& log, CaptureWatch watch) {
  auto grabber = x11::ScreenGrabber::open();
  if (!grabber) return nullptr;
  auto monitors = (*grabber)->monitors(false);
  if (!monitors || monitors->empty()) return nullptr;
  std::vector<std::size_t> order = argsort_displays(*monitors);
  std::size_t position = order[std::min<std::size_t>(index, order.size() - 1)];
  auto backend = std::make_unique<ScreenshotBackend>(std::move(*grabber), position, (*monitors)[position]);
  if (backend->grab(0) != GrabOutcome::Frame || !backend->frame().data) {
    std::string line = "X11-Bildschirmaufnahme liefert keine Bilder - versuche als naechstes den GDI-Weg";
    if (log) {
      log(line);
    } else {
      capture_log(line);
    }
    return nullptr;
  }
  // Watching starts after the first picture and counts as a change, so the
  // caller's first grab still takes a fresh one.
  if (watch == CaptureWatch::Changes) backend->watch_changes();
  return backend;
}

std::vector<uint8_t> grab_rgb(CaptureBackend& backend, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  grab_rgb(backend, width, height, out);
  return out;
}

void grab_rgb(CaptureBackend& backend, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  if (auto scaled = backend.scaled_frame(width, height, false)) {
    out = std::move(*scaled);
    return;
  }
  FrameView f = backend.arriving_frame();
  std::span<const uint8_t> src;
  if (f.data) src = {f.data, std::size_t{f.width} * f.height * 4};
  bgra_to_rgb_scaled(src, f.width, f.height, width, height, f.is_bgra, out,
                     [&backend](uint32_t rows) { backend.wait_rows(rows); });
}

bool grab_nv12(CaptureBackend& backend, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  if (auto scaled = backend.scaled_frame(width, height, true)) {
    out = std::move(*scaled);
    return true;
  }
  FrameView f = backend.arriving_frame();
  std::span<const uint8_t> src;
  if (f.data) src = {f.data, std::size_t{f.width} * f.height * 4};
  bgra_to_nv12_scaled(src, f.width, f.height, width, height, f.is_bgra, out,
                      [&backend](uint32_t rows) { backend.wait_rows(rows); });
  return false;
}

std::string probe_capture_backend(const CaptureLogFn& log) {
  auto backend = open_capturer(0, log);
  if (!backend) return "kein Capture-Backend verfuegbar\n";
  auto [w, h] = backend->size();
  std::string out = fmt::format("backend {} {}x{}\n", backend->name(), w, h);
  using std::chrono::steady_clock;
  auto begin = steady_clock::now();
  uint64_t frames = 0, unchanged = 0, sum_us = 0;
  for (int i = 0; i < 20; ++i) {
    auto t0 = steady_clock::now();
    GrabOutcome outcome = backend->grab(16);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - t0);
    if (outcome == GrabOutcome::Frame) {
      ++frames;
      sum_us += static_cast<uint64_t>(took.count());
    } else if (outcome == GrabOutcome::Unchanged) {
      ++unchanged;
    } else {
      out += "capture lost\n";
      break;
    }
  }
  double seconds = std::chrono::duration<double>(steady_clock::now() - begin).count();
  double per_frame_ms =
      static_cast<double>(sum_us) / static_cast<double>(std::max<uint64_t>(frames, 1)) / 1000.0;
  out += fmt::format("{} Frames, {} unveraendert in {:.2f}s | {:.2f} ms pro echtem Frame\n", frames,
                     unchanged, seconds, per_frame_ms);
  return out;
}

std::string camera_diagnosis(const std::optional<std::string>&) {
  return "Kamera-Diagnose gibt es nur unter Windows";
}

// ---------------------------------------------------------------- hand-over

bool FrameChannel::try_send(CapturedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || slot_) return false;
    slot_ = std::move(frame);
  }
  ready_.notify_one();
  return true;
}

std::optional<CapturedFrame> FrameChannel::recv_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; });
  return std::exchange(slot_, std::nullopt);
}

std::optional<CapturedFrame> FrameChannel::try_recv() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, std::nullopt);
}

bool FrameChannel::full() const {
  std::lock_guard lock(mutex_);
  return slot_.has_value() || closed_;
}

void FrameChannel::recycle(std::vector<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (!closed_) spare_ = std::move(buffer);
}

std::vector<uint8_t> FrameChannel::take_spare() {
  std::lock_guard lock(mutex_);
  return std::exchange(spare_, {});
}

void FrameChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool FrameChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::pair<uint32_t, uint32_t> handover_size(uint32_t width, uint32_t height, bool nv12, bool game_mode) {
  return fit_to_width(width, height, nv12 ? (game_mode ? 1920 : 2560) : (game_mode ? 1280 : 1920));
}

std::pair<uint32_t, uint32_t> fit_to_width(uint32_t width, uint32_t height, uint32_t limit) {
  if (width > limit) {
    height = static_cast<uint32_t>(std::lround(static_cast<double>(height) * limit / width));
    width = limit;
  }
  auto even = [](uint32_t v) { return std::max<uint32_t>(v & ~1u, 2); };
  return {even(width), even(height)};
}

std::optional<msg::CursorPos> cursor_fraction(const CursorInfo& cursor, const DisplayRect& rect) {
  if (rect.width == 0 || rect.height == 0) return std::nullopt;
  auto part = [](int64_t pos, int64_t origin, int64_t extent) {
    int64_t v = (pos - origin) * 10000 / extent;
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  return msg::CursorPos{part(cursor.x, rect.x, rect.width), part(cursor.y, rect.y, rect.height),
                        cursor.visible};
}

uint8_t clamp_display_index(uint8_t index, std::size_t display_count) {
  if (display_count == 0) return 0;
  return static_cast<uint8_t>(std::min<std::size_t>(index, display_count - 1));
}

// ---------------------------------------------------------------- capture thread

namespace {

using namespace std::chrono_literals;

// A backend that waits for changes wakes on every change and pointer
// motion; this long an idle pass waits at most, which bounds how late a
// key-frame request, a display switch or the stop is seen.
constexpr uint32_t kIdleWaitMs = 200;

class CaptureLoop {
 public:
  explicit CaptureLoop(CaptureThreadArgs args)
      : a_(std::move(args)), clock_(a_.clock ? *a_.clock : steady_clock()) {
    if (!a_.open) {
      CaptureWatch watch = a_.watch_changes ? CaptureWatch::Changes : CaptureWatch::Poll;
      a_.open = [log = a_.log, watch](uint32_t i) { return open_capturer(i, log, watch); };
    }
    if (!a_.list_names) a_.list_names = list_display_names;
    if (!a_.log) a_.log = [](const std::string& line) { capture_log(line); };
    if (!a_.set_status && a_.shared) {
      a_.set_status = [shared = a_.shared](const std::string& text) { set_host_status(*shared, text); };
    }
  }

  void run() {
    if (start()) {
      while (!a_.stop.load()) pass();
    }
    backend_.reset();
    a_.frames.close();
  }

 private:
  void send(SessionMessage m) {
    if (a_.send) a_.send(m);
  }
  void status(const std::string& text) {
    if (a_.set_status) a_.set_status(text);
  }
  void log(const std::string& line) {
    if (a_.log) a_.log(line);
  }

  bool start() {
    idx_ = a_.display_index.load();
    backend_ = a_.open(idx_);
    if (!backend_) {
      status("Kein Bildschirm gefunden");
      return false;
    }
    std::vector<DisplayEntry> names = a_.list_names();
    // The backend opened the last display for a choice beyond it; the index
    // everyone else reads must name that same display.
    uint8_t clamped = clamp_display_index(idx_, names.size());
    if (clamped != idx_) {
      idx_ = clamped;
      a_.display_index.store(idx_);
    }
    publish_geometry();
    announce_status(names.size());
    send(msg::ScreenSize{pub_w_, pub_h_});
    send(display_list(names));
    send(msg::ResolutionList{});
    log(fmt::format("Sitzung startet: backend {} {}x{} bei {},{} (Bildschirm {})", backend_->name(), pub_w_,
                    pub_h_, pub_x_, pub_y_, idx_));
    last_handover_ = start_ = last_stats_ = last_sent_seen_ = clock_.now();
    return true;
  }

  msg::DisplayList display_list(const std::vector<DisplayEntry>& names) const {
    msg::DisplayList list{idx_, names};
    if (list.displays.size() > msg::max_displays) list.displays.resize(msg::max_displays);
    return list;
  }

  void announce_status(std::size_t display_count) {
    auto [w, h] = backend_->size();
    status(fmt::format("Aufnahme: {} {}x{} (Bildschirm {}/{})", backend_->name(), w, h, idx_ + 1,
                       std::max<std::size_t>(display_count, 1)));
  }

  // Writes the backend's geometry as published and its rectangle for input.
  void publish_geometry() {
    std::tie(pub_w_, pub_h_) = backend_->size();
    std::tie(pub_x_, pub_y_) = backend_->origin();
    publish_rect();
  }

  void publish_rect() {
    auto [bw, bh] = backend_->bounds_size();
    auto [x, y] = backend_->origin();
    a_.display_rect.set({x, y, bw, bh});
  }

  // A rebuilt or switched backend may sit on a display that moved or changed
  // its bounds; its rectangle is written at once so input never maps onto
  // the old one.
  void replace_backend(std::unique_ptr<CaptureBackend> b) {
    backend_ = std::move(b);
    new_picture();
    publish_rect();
  }

  void switch_display(uint8_t chosen) {
    std::vector<DisplayEntry> names = a_.list_names();
    uint8_t target = clamp_display_index(chosen, names.size());
    if (target == idx_) {
      a_.display_index.store(idx_);
      return;
    }
    auto b = a_.open(target);
    if (!b) {
      a_.display_index.store(idx_);
      return;
    }
    replace_backend(std::move(b));
    idx_ = target;
    if (target != chosen) a_.display_index.store(idx_);
    announce_status(names.size());
    send(display_list(names));
    send(msg::ResolutionList{});
  }

  void check_geometry() {
    auto [w, h] = backend_->size();
    auto [x, y] = backend_->origin();
    if (w == pub_w_ && h == pub_h_ && x == pub_x_ && y == pub_y_) return;
    publish_geometry();
    a_.key_frame.store(true);
    send(msg::ScreenSize{w, h});
  }

  void pass() {
    uint8_t chosen = a_.display_index.load();
    if (chosen != idx_) switch_display(chosen);
    check_geometry();
    // A backend that waits for changes grabs as soon as one comes, yet no
    // sooner than 16 ms after its previous picture.
    bool waits = backend_->waits_for_changes();
    if (waits) {
      auto since = clock_.now() - last_grab_;
      if (since < 16ms) clock_.sleep_for(16ms - since);
    }
    SteadyTime pass_start = clock_.now();
    GrabOutcome outcome = backend_->grab(waits ? kIdleWaitMs : 16);
    switch (outcome) {
      case GrabOutcome::Frame:
        last_grab_ = pass_start;
        failures_ = 0;
        ++grabbed_;
        last_handover_ = clock_.now();
        new_picture();
        if (viewer_starved(last_handover_)) a_.key_frame.store(true);
        hand_over(false);
        break;
      case GrabOutcome::Unchanged:
        on_unchanged();
        break;
      case GrabOutcome::Lost:
        on_lost();
        break;
    }
    send_cursor();
    write_statistics();
    if (waits) return;
    auto spent = clock_.now() - pass_start;
    if (spent < 16ms) clock_.sleep_for(16ms - spent);
  }

  // Something may repaint the screen with the very pixels it showed: the
  // coder then sends nothing for the new picture, and the viewer, starved
  // of pictures, takes the host for stuck. A full picture goes out once a
  // second, as for a screen that stands still.
  bool viewer_starved(SteadyTime now) {
    if (!a_.sent_pictures) return false;
    uint64_t sent = a_.sent_pictures->load();
    if (sent != seen_sent_) {
      seen_sent_ = sent;
      last_sent_seen_ = now;
      return false;
    }
    if (!handed_once_ || now - last_sent_seen_ < 1s) return false;
    last_sent_seen_ = now;
    return true;
  }

  void on_unchanged() {
    SteadyTime now = clock_.now();
    auto elapsed = now - last_handover_;
    if (!backend_->frame().data) {
      if (elapsed > 700ms) {
        if (!reopened_in_stall_) {
          log("keine Bilder von der Duplication - wechsle auf den Screenshot-Weg");
          if (auto b = a_.open(idx_)) {
            replace_backend(std::move(b));
            a_.key_frame.store(true);
          }
          reopened_in_stall_ = true;
        }
      } else {
        reopened_in_stall_ = false;
      }
      return;
    }
    // The coder decides what a repeat becomes (the whole picture, or one
    // that only says nothing changed); a repeat the channel had no room for
    // is tried again in the next pass.
    bool repeat = a_.key_frame.load() || repeat_waiting_ || (handed_once_ ? elapsed >= 1s : elapsed >= 300ms);
    if (!repeat) return;
    last_handover_ = now;
    repeat_waiting_ = !hand_over(channel_has_current_);
  }

  void on_lost() {
    ++failures_;
    if (failures_ == 5) status("Bildschirmaufnahme schlaegt fehl");
    clock_.sleep_for(250ms);
    if (failures_ % 8 == 0) {
      log(fmt::format("Aufnahme verloren ({}x) - baue neu auf (schnell={})", failures_,
                      (failures_ & 8) != 0));
      if (auto b = a_.open(idx_)) {
        replace_backend(std::move(b));
        a_.key_frame.store(true);
        last_handover_ = clock_.now() - 2s;
      }
    }
    if (failures_ == 40) status("Bildschirmaufnahme haengt - versuche es weiter");
  }

  void new_picture() {
    ++picture_;
    channel_has_current_ = false;
    repeat_waiting_ = false;
  }

  // A repeat whose key picture the coder still holds goes without pixels.
  // False when the channel had no room for it.
  bool hand_over(bool repeat) {
    handed_once_ = true;
    // A picture would only be dropped; skip the scaling and conversion.
    if (a_.frames.full()) return false;
    auto [w, h] = backend_->size();
    bool nv12 = a_.allow_h264.load();
    auto [tw, th] = handover_size(w, h, nv12, a_.mode.load() == kGameMode);
    CapturedFrame frame;
    frame.width = tw;
    frame.height = th;
    frame.nv12 = nv12;
    frame.repeat = repeat;
    frame.picture = picture_;
    if (repeat && a_.coded_repeat && a_.coded_repeat->load() == picture_) {
      // The coder sends its key picture of it again.
    } else if (nv12) {
      frame.data = a_.frames.take_spare();
      grab_nv12(*backend_, tw, th, frame.data);
    } else {
      frame.data = a_.frames.take_spare();
      grab_rgb(*backend_, tw, th, frame.data);
    }
    if (!a_.frames.try_send(std::move(frame))) return false;
    ++handed_;
    channel_has_current_ = true;
    return true;
  }

  void send_cursor() {
    CursorInfo c = backend_->cursor();
    if (c.x == last_cursor_.first && c.y == last_cursor_.second) return;
    auto pos = cursor_fraction(c, a_.display_rect.get());
    if (!pos) return;
    send(*pos);
    last_cursor_ = {c.x, c.y};
  }

  void write_statistics() {
    SteadyTime now = clock_.now();
    if (std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() >= 12) return;
    if (now - last_stats_ < 1s) return;
    log(fmt::format("grabber: {} Bilder geholt, {} an den Encoder, backend {}", grabbed_, handed_,
                    backend_->name()));
    last_stats_ = now;
  }

  CaptureThreadArgs a_;
  Clock& clock_;
  std::unique_ptr<CaptureBackend> backend_;
  uint8_t idx_ = 0;
  uint32_t pub_w_ = 0, pub_h_ = 0;
  int32_t pub_x_ = 0, pub_y_ = 0;
  uint32_t failures_ = 0;
  uint64_t grabbed_ = 0, handed_ = 0;
  SteadyTime last_handover_{}, start_{}, last_stats_{}, last_grab_{};
  bool handed_once_ = false;
  bool reopened_in_stall_ = false;
  bool repeat_waiting_ = false;
  // The coder's count of picture messages as last seen, and when it moved.
  uint64_t seen_sent_ = 0;
  SteadyTime last_sent_seen_{};
  // Counts the pictures the backend took; the channel took the current one.
  uint64_t picture_ = 0;
  bool channel_has_current_ = false;
  std::pair<int32_t, int32_t> last_cursor_{std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::min()};
};

}  // namespace

void run_capture_thread(CaptureThreadArgs args) {
  CaptureLoop(std::move(args)).run();
}

std::thread start_capture_thread(CaptureThreadArgs args) {
  return std::thread([args = std::move(args)]() mutable {
    // Named, so that a session's threads can be told apart in a debugger or a test.
    pthread_setname_np(pthread_self(), "aufnahme");
    run_capture_thread(std::move(args));
  });
}

}  // namespace ze
