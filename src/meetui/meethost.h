#pragma once
// The meeting window beside the main window: its own native window with
// the pre-join screen (camera preview, microphone level, device lists), the
// join, the meeting's frames, the toast, the look at who is already in the
// meeting every five seconds, and a clean close. Its state lives here, held
// by the main window's state; everything runs on the GUI thread, and the
// network and device work on worker threads that meet it in shared slots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "media/meetaudio.h"
#include "media/meetcam.h"
#include "meet/meet.h"
#include "meeting/meeting.h"
#include "meetui/meetkit.h"
#include "platform/window.h"
#include "services/account.h"  // ResultSlot

namespace ze {

struct MainApp;

using MeetInstant = std::chrono::steady_clock::time_point;

// Microphones, cameras and speakers as the device-list thread found them.
struct DeviceNames {
  std::vector<std::string> microphones, cameras, speakers;
};
struct DeviceListSlot {
  std::mutex mutex;
  std::optional<DeviceNames> names;
};

// The pre-join screen's own devices: the camera preview and the
// microphone test.
struct DevicePreview {
  std::unique_ptr<MeetingAudio> audio_test;
  std::string status;
  std::optional<CameraThread> camera;
  std::optional<std::string> mic_name;
  std::uint32_t width = 0, height = 0;
  std::optional<std::vector<std::uint8_t>> picture;  // RGBA
  MeetInstant next_frame_at{};
  std::uint64_t generation = 0;
  float level = 0;
  bool camera_applied = false, mic_applied = false;
};

// A toast: fully visible for 1.8 s, faded out by 2.4 s.
struct Toast {
  std::string text;
  MeetInstant at;
};
// Its opacity at that age; none once it is gone.
std::optional<float> toast_alpha(std::chrono::steady_clock::duration age);

// A participant's picture on the GPU with the picture count uploaded last.
struct PeerTexture {
  std::uint64_t seq = 0;
  std::optional<platform::Texture> texture;
};
using PeerTextures = std::map<std::uint64_t, PeerTexture>;

struct MeetingHost {
  MeetingHost();
  ~MeetingHost();
  MeetingHost(const MeetingHost&) = delete;
  MeetingHost& operator=(const MeetingHost&) = delete;

  // The joined meeting; none before the join and after leaving.
  std::unique_ptr<MeetingSession> meeting;
  std::optional<MeinMeeting> record;
  std::string own_name;
  std::vector<std::string> mic_list, camera_list, speaker_list;
  std::vector<ViewMonitor> monitor_list;
  std::vector<ViewWindow> window_list;
  MeetInstant window_list_at{};
  bool devices_loaded = false, devices_requested = false;
  std::shared_ptr<DeviceListSlot> device_slot = std::make_shared<DeviceListSlot>();
  std::size_t mic_index = 0, camera_index = 0, speaker_index = 0;
  std::optional<platform::Texture> own_camera_texture;
  std::uint64_t own_camera_seq = 0;
  std::optional<platform::Texture> own_screen_texture;
  std::uint64_t own_screen_seq = 0;
  PeerTextures peer_camera_textures, peer_screen_textures;
  std::optional<MeetInstant> camera_start_at;
  std::uint64_t chat_seen = 0;
  bool pip_applied = false, pip_auto = false, minimized_for_pip = false;
  std::optional<Toast> toast;
  bool join_requested = false, join_muted = false, join_camera_off = false;
  std::uint32_t join_frame = 0;  // screenshot mode: the frame that joined
  MeetInstant next_peek_at{};
  std::shared_ptr<PeekSlot> peek_slot = std::make_shared<PeekSlot>();
  std::shared_ptr<std::atomic<bool>> peek_busy = std::make_shared<std::atomic<bool>>(false);
  DevicePreview device_preview;
  MeetingWindowState win;
  // The meeting page's creation on its worker thread.
  std::shared_ptr<ResultSlot<Result<MeinMeeting>>> created =
      std::make_shared<ResultSlot<Result<MeinMeeting>>>();
  std::shared_ptr<std::atomic<bool>> create_busy = std::make_shared<std::atomic<bool>>(false);
  // The native window while the meeting window is open; the next frame is
  // due then.
  std::unique_ptr<platform::Window> window;
  std::unique_ptr<platform::Window> pip_window;
  MeetInstant redraw_at{};
};

// The host of the main window's state, made on first use.
MeetingHost& meeting_host(MainApp& app);

void open_meeting_window(MainApp& app, const MeinMeeting& meeting);
// Ends the pre-join preview, leaves a running meeting and joins its
// threads, and resets the window's state.
void close_meeting_window(MainApp& app);
void stop_device_preview(DevicePreview& preview);
// Empties the device lists and reads them anew on a worker thread.
void refresh_device_lists(MainApp& app, MeetingHost& host);
// The picture-in-picture window while it is open; its requests go to the
// list after the meeting window's.
void draw_pip_window(MainApp& app, MeetingHost& host, const MeetingView& view,
                     const MeetingTextures& textures, MeetingActions& actions);
// Once per main window frame: opens the native window when asked, draws
// its frame and closes it again; leaves the main window's context current.
void meeting_window_frame(MainApp& app, platform::Window& main_window);
bool meeting_frame_due(MainApp& app);

// Hands the page and the window to the main window.
void install_meeting_hooks();

}  // namespace ze
