#include "platform/x11capture.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/xquiet.h"

namespace ze::x11 {
namespace {

// A ZPixmap image in a shared memory segment attached to the server.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(Display* dpy, Visual* visual, int depth, uint32_t w, uint32_t h) {
    auto img = std::unique_ptr<ShmImage>(new ShmImage(dpy));
    // The image only describes the segment's layout; no request is made.
    img->image_ = XCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, w, h, 32, 0);
    if (!img->image_) return nullptr;
    std::size_t bytes = static_cast<std::size_t>(img->image_->bytes_per_line) * h;
    img->shmid_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (img->shmid_ < 0) return nullptr;
    void* addr = shmat(img->shmid_, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(img->shmid_, IPC_RMID, nullptr);
      return nullptr;
    }
    img->addr_ = img->image_->data = static_cast<char*>(addr);
    xcb_connection_t* c = XGetXCBConnection(dpy);
    img->segment_ = xcb_generate_id(c);
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_shm_attach_checked(c, img->segment_, static_cast<uint32_t>(img->shmid_), 0));
    const bool attached = !error && !xcb_connection_has_error(c);
    std::free(error);
    // Marked for removal now, so the segment goes away with the last detach
    // even when this process dies.
    shmctl(img->shmid_, IPC_RMID, nullptr);
    img->attached_ = attached;
    return attached ? std::move(img) : nullptr;
  }

  ~ShmImage() {
    // A server that went away detached the segment itself.
    if (XCall call(dpy_); call && attached_) {
      xcb_connection_t* c = XGetXCBConnection(dpy_);
      std::free(xcb_request_check(c, xcb_shm_detach_checked(c, segment_)));
    }
    if (image_) {
      image_->data = nullptr;  // the segment is not heap memory
      XDestroyImage(image_);
    }
    if (addr_) shmdt(addr_);
  }

  XImage* image() const { return image_; }
  xcb_shm_seg_t segment() const { return segment_; }

 private:
  explicit ShmImage(Display* dpy) : dpy_(dpy) {}
  Display* dpy_;
  XImage* image_ = nullptr;
  int shmid_ = -1;
  char* addr_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false;
};

bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

// A reply of XCB, freed with the C allocator as XCB asks.
template <typename T>
struct Reply {
  T* value = nullptr;
  explicit Reply(T* v) : value(v) {}
  ~Reply() { std::free(value); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
};

uint32_t edid_model(xcb_connection_t* c, xcb_randr_output_t output) {
  static constexpr char kName[] = "EDID";
  Reply atom(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof kName - 1, kName), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return 0;
  Reply property(xcb_randr_get_output_property_reply(
      c, xcb_randr_get_output_property(c, output, atom->atom, XCB_ATOM_ANY, 0, 32, 0, 0), nullptr));
  if (!property || property->format != 8 || xcb_randr_get_output_property_data_length(property.value) < 12)
    return 0;
  const uint8_t* data = xcb_randr_get_output_property_data(property.value);
  return static_cast<uint32_t>(data[10]) | (static_cast<uint32_t>(data[11]) << 8);
}

// The first event code of an extension, or -1 when the server lacks it.
int first_event_of(xcb_connection_t* c, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, extension);
  return ext && ext->present ? ext->first_event : -1;
}

// Bands of about this many bytes: small enough that the first lands soon and
// the reader works on rows still warm from the server's write, large enough
// that the round trips stay few (eight at 1920 x 1080).
constexpr std::size_t kBandBytes = std::size_t{1} << 20;

}  // namespace

struct ScreenGrabber::Impl {
  DisplayPtr dpy;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  bool shm = false;
  bool randr_monitors = false;
  std::unique_ptr<ShmImage> shm_image;
  std::vector<uint8_t> plain_pixels;  // when the server offers no shared memory
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t grabs = 0;
  xcb_damage_damage_t damage = 0;
  int damage_event = -1;
  bool changed = true;
  int xinput_opcode = -1;  // set while pointer motion is watched
  bool pointer_moved = true;
  // The banded grab in flight: the requests in order, each with the picture
  // row its band ends at; rows_ready counts the rows landed without a gap.
  struct Band {
    xcb_shm_get_image_cookie_t cookie;
    uint32_t end_row;
  };
  std::vector<Band> bands;
  std::size_t next_band = 0;
  uint32_t rows_ready = 0;
  bool band_failed = false;

  // Collects the next band's answer.
  void take_band() {
    XCall call(dpy.get());
    if (!call) {
      band_failed = true;
      next_band = bands.size();
      return;
    }
    xcb_generic_error_t* error = nullptr;
    xcb_shm_get_image_reply_t* reply =
        xcb_shm_get_image_reply(XGetXCBConnection(dpy.get()), bands[next_band].cookie, &error);
    if (reply && !error && !band_failed) {
      rows_ready = bands[next_band].end_row;
    } else {
      band_failed = true;
    }
    std::free(reply);
    std::free(error);
    ++next_band;
  }

  bool wait_rows(uint32_t rows) {
    while (rows_ready < rows && next_band < bands.size()) take_band();
    return rows <= rows_ready || bands.empty();
  }

  // Before the picture buffer is replaced, read whole or detached.
  void finish_bands() {
    while (next_band < bands.size()) take_band();
    bands.clear();
    next_band = 0;
  }

  // Sends one request per band through the connection's XCB side (Xlib
  // would wait for each answer before sending the next) and waits for the
  // first. The Xlib requests before stay ahead of these on the wire.
  bool begin_bands(const GrabRect& r, ShmImage& target) {
    xcb_connection_t* c = XGetXCBConnection(dpy.get());
    const auto stride = static_cast<std::size_t>(target.image()->bytes_per_line);
    const auto rows_per_band = static_cast<uint32_t>(
        std::max<std::size_t>(2, (kBandBytes / std::max<std::size_t>(stride, 1)) & ~1u));
    bands.clear();
    next_band = 0;
    rows_ready = 0;
    band_failed = false;
    for (uint32_t y = 0; y < r.height; y += rows_per_band) {
      const uint32_t n = std::min(rows_per_band, r.height - y);
      auto cookie = xcb_shm_get_image(c, static_cast<xcb_window_t>(root), static_cast<int16_t>(r.x),
                                      static_cast<int16_t>(r.y + static_cast<int32_t>(y)),
                                      static_cast<uint16_t>(r.width), static_cast<uint16_t>(n), ~0u,
                                      XCB_IMAGE_FORMAT_Z_PIXMAP, target.segment(),
                                      static_cast<uint32_t>(stride * y));
      bands.push_back({cookie, y + n});
    }
    xcb_flush(c);
    take_band();
    return !band_failed;
  }

  // Takes every event already read or readable without waiting; notes a
  // damage report as a change and raw motion as a moved pointer.
  void drain_events() {
    Display* d = dpy.get();
    XCall call(d);
    if (!call) return;
    xcb_connection_t* c = XGetXCBConnection(d);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      const int type = event->response_type & 0x7f;
      if (damage_event >= 0 && type == damage_event + XCB_DAMAGE_NOTIFY) changed = true;
      if (type == XCB_GE_GENERIC && xinput_opcode >= 0 &&
          reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == xinput_opcode)
        pointer_moved = true;
      std::free(event);
    }
  }

  std::optional<GrabRect> clip_to_screen(const GrabRect& r) {
    Window ignored_root;
    int gx = 0, gy = 0;
    unsigned gw = 0, gh = 0, border = 0, gdepth = 0;
    if (!XGetGeometry(dpy.get(), root, &ignored_root, &gx, &gy, &gw, &gh, &border, &gdepth))
      return std::nullopt;
    int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    int64_t x1 = std::min<int64_t>(int64_t{r.x} + r.width, gw),
            y1 = std::min<int64_t>(int64_t{r.y} + r.height, gh);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return GrabRect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<uint32_t>(x1 - x0),
                    static_cast<uint32_t>(y1 - y0)};
  }

  bool grab_shm(const GrabRect& r, bool banded) {
    finish_bands();
    std::unique_ptr<ShmImage> fresh;
    ShmImage* target = shm_image.get();
    if (!target || static_cast<uint32_t>(target->image()->width) != r.width ||
        static_cast<uint32_t>(target->image()->height) != r.height) {
      fresh = ShmImage::create(dpy.get(), visual, depth, r.width, r.height);
      if (!fresh || !is_bgrx(fresh->image())) return false;
      target = fresh.get();
    }
    if (banded) {
      if (!begin_bands(r, *target)) {
        finish_bands();
        return false;
      }
    } else {
      xcb_connection_t* c = XGetXCBConnection(dpy.get());
      xcb_generic_error_t* error = nullptr;
      Reply reply(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, static_cast<xcb_window_t>(root), static_cast<int16_t>(r.x),
                            static_cast<int16_t>(r.y), static_cast<uint16_t>(r.width),
                            static_cast<uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, target->segment(), 0),
          &error));
      const bool failed = error != nullptr;
      std::free(error);
      if (!reply || failed) return false;
    }
    if (fresh) shm_image = std::move(fresh);
    return true;
  }

  bool grab(const GrabRect& rect, bool banded) {
    XCall call(dpy.get());
    if (!call) return false;
    finish_bands();
    auto clipped = clip_to_screen(rect);
    if (!clipped) return false;
    bool ok = shm ? grab_shm(*clipped, banded) : grab_plain(*clipped);
    if (ok) {
      width = clipped->width;
      height = clipped->height;
      ++grabs;
    }
    return ok;
  }

  bool grab_plain(const GrabRect& r) {
    take_error(dpy.get());
    XImage* img = XGetImage(dpy.get(), root, r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!img) return false;
    bool ok = take_error(dpy.get()) == 0 && is_bgrx(img);
    if (ok) {
      std::size_t row = std::size_t{r.width} * 4;
      plain_pixels.resize(row * r.height);
      for (uint32_t y = 0; y < r.height; ++y)
        std::memcpy(plain_pixels.data() + row * y,
                    img->data + static_cast<std::size_t>(img->bytes_per_line) * y, row);
    }
    XDestroyImage(img);
    return ok;
  }
};

ScreenGrabber::ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenGrabber::~ScreenGrabber() {
  if (!impl_) return;
  // The connection closes after this block, outside the call.
  XCall call(impl_->dpy.get());
  impl_->finish_bands();
  impl_->shm_image.reset();  // detach before the connection closes
  if (call && impl_->damage) xcb_damage_destroy(XGetXCBConnection(impl_->dpy.get()), impl_->damage);
}

// Extensions are asked through XCB: its answers on a connection whose server
// just went away are empty, where the Xlib extension libraries read state
// that never came and crash the process.
Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::open(const std::string& display_name) {
  // X errors here are expected (a monitor that vanished between list and
  // grab, a server without shared memory access): they fail the one call.
  DisplayPtr dpy = open_display(display_name);
  if (!dpy) return fail("X-Server nicht erreichbar");
  auto impl = std::make_unique<Impl>();
  Display* d = dpy.get();
  {
    XCall call(d);
    if (!call) return fail("X-Server nicht erreichbar");
    // Damage and pointer events are read through XCB (drain_events).
    XSetEventQueueOwner(d, XCBOwnsEventQueue);
    int screen = DefaultScreen(d);
    impl->root = RootWindow(d, screen);
    impl->visual = DefaultVisual(d, screen);
    impl->depth = DefaultDepth(d, screen);
    xcb_connection_t* c = XGetXCBConnection(d);
    if (first_event_of(c, &xcb_shm_id) >= 0) {
      Reply shm(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      impl->shm = static_cast<bool>(shm);
    }
    if (first_event_of(c, &xcb_randr_id) >= 0) {
      Reply version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
      impl->randr_monitors =
          version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
    }
  }
  impl->dpy = std::move(dpy);
  return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(impl)));
}

Result<std::vector<Monitor>> ScreenGrabber::monitors(bool with_models) {
  Display* d = impl_->dpy.get();
  XCall call(d);
  if (!call) return fail("Bildschirmliste nicht lesbar");
  std::vector<Monitor> out;
  if (!impl_->randr_monitors) {
    // Without RandR monitors the whole screen is the one display.
    int screen = DefaultScreen(d);
    out.push_back({0, 0, 0, static_cast<uint32_t>(DisplayWidth(d, screen)),
                   static_cast<uint32_t>(DisplayHeight(d, screen)), true});
    return out;
  }
  xcb_connection_t* c = XGetXCBConnection(d);
  Reply list(xcb_randr_get_monitors_reply(
      c, xcb_randr_get_monitors(c, static_cast<xcb_window_t>(impl_->root), 1), nullptr));
  if (!list) return fail("Bildschirmliste nicht lesbar");
  for (auto it = xcb_randr_get_monitors_monitors_iterator(list.value); it.rem > 0 && out.size() < kMaxMonitors;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    Monitor mon;
    if (with_models && m->nOutput > 0) mon.model = edid_model(c, xcb_randr_monitor_info_outputs(m)[0]);
    mon.x = m->x;
    mon.y = m->y;
    mon.width = m->width;
    mon.height = m->height;
    mon.primary = m->primary != 0;
    out.push_back(mon);
  }
  return out;
}

bool ScreenGrabber::grab(const GrabRect& rect) {
  return impl_->grab(rect, false);
}

bool ScreenGrabber::begin_grab(const GrabRect& rect) {
  return impl_->grab(rect, true);
}

bool ScreenGrabber::wait_rows(uint32_t rows) {
  XCall call(impl_->dpy.get());
  return impl_->wait_rows(rows);
}

uint64_t ScreenGrabber::grab_count() const {
  return impl_->grabs;
}

bool ScreenGrabber::watch_changes() {
  if (impl_->damage) return true;
  Display* d = impl_->dpy.get();
  XCall call(d);
  if (!call) return false;
  xcb_connection_t* c = XGetXCBConnection(d);
  const int first_event = first_event_of(c, &xcb_damage_id);
  if (first_event < 0) return false;
  Reply version(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!version) return false;
  // One report whenever the screen turns from unchanged to changed; the wait
  // clears the region again, so an idle screen costs nothing.
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_damage_create_checked(c, damage, static_cast<xcb_drawable_t>(impl_->root),
                                   XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
  const bool failed = error != nullptr || xcb_connection_has_error(c);
  std::free(error);
  if (failed) return false;
  impl_->damage_event = first_event;
  impl_->damage = damage;
  impl_->changed = true;
  return true;
}

bool ScreenGrabber::watches_changes() const {
  return impl_->damage != 0;
}

bool ScreenGrabber::wait_for_change(uint32_t timeout_ms) {
  if (!impl_->damage) return true;
  Display* d = impl_->dpy.get();
  if (connection_lost(d)) return true;  // the grab that follows fails and says so
  impl_->drain_events();
  if (!impl_->changed && timeout_ms > 0) {
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout_ms)) > 0) {
      if (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
      impl_->drain_events();
    }
  }
  if (!impl_->changed) return false;
  XCall call(d);
  if (!call) return true;  // the grab that follows fails and says so
  // Cleared before the grab that follows on the same connection, so a change
  // made in between is either in that grab or reported anew.
  xcb_connection_t* c = XGetXCBConnection(d);
  xcb_damage_subtract(c, impl_->damage, XCB_NONE, XCB_NONE);
  xcb_flush(c);
  impl_->changed = false;
  return true;
}

const uint8_t* ScreenGrabber::pixels() const {
  if (impl_->shm) {
    return impl_->shm_image ? reinterpret_cast<const uint8_t*>(impl_->shm_image->image()->data) : nullptr;
  }
  return impl_->plain_pixels.empty() ? nullptr : impl_->plain_pixels.data();
}

uint32_t ScreenGrabber::width() const {
  return impl_->width;
}
uint32_t ScreenGrabber::height() const {
  return impl_->height;
}
bool ScreenGrabber::uses_shm() const {
  return impl_->shm;
}

std::optional<Pointer> ScreenGrabber::pointer() {
  Display* d = impl_->dpy.get();
  XCall call(d);
  if (!call) return std::nullopt;
  impl_->drain_events();
  impl_->pointer_moved = false;
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, impl_->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return Pointer{rx, ry};
}

bool ScreenGrabber::watch_pointer() {
  if (impl_->xinput_opcode >= 0) return true;
  Display* d = impl_->dpy.get();
  XCall call(d);
  if (!call) return false;
  xcb_connection_t* c = XGetXCBConnection(d);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (!ext || !ext->present) return false;
  // Raw events reach the root window whoever holds a grab from version 2.1 on.
  Reply version(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 1))
    return false;
  struct {
    xcb_input_event_mask_t head;
    uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_input_xi_select_events_checked(c, static_cast<xcb_window_t>(impl_->root), 1, &mask.head));
  const bool failed = error != nullptr || xcb_connection_has_error(c);
  std::free(error);
  if (failed) return false;
  impl_->xinput_opcode = ext->major_opcode;
  impl_->pointer_moved = true;
  return true;
}

bool ScreenGrabber::pointer_moved() {
  if (impl_->xinput_opcode < 0) return true;
  impl_->drain_events();
  return impl_->pointer_moved;
}

Result<std::vector<Monitor>> read_monitors(const std::string& display_name) {
  auto grabber = ScreenGrabber::open(display_name);
  if (!grabber) return fail(grabber.error());
  return (*grabber)->monitors();
}

}  // namespace ze::x11
