#pragma once
// One joined meeting on this computer: the handles of everything that runs
// for it (signalling client, media thread, audio engine, camera and screen
// threads, encoders and decoders) and what the meeting window shows (chat,
// notices, levels, previews, requests). It is made by a successful join,
// driven once per GUI frame by meeting_tick and ended by leave_meeting; it
// is touched only by the thread that owns it.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "media/meetaudio.h"
#include "media/meetcam.h"
#include "media/meetrtc.h"
#include "media/meetschirm.h"
#include "media/meetvideo.h"
#include "meet/meetsig.h"
#include "meeting/avatarbild.h"

namespace ze {

struct ChatLine {
  std::uint64_t sender = 0;  // participant id; 0 marks a line of this program
  std::string text;
  bool operator==(const ChatLine&) const = default;
};

// A crop of the own shared screen that another participant asked for, with
// the moment it arrived.
struct RegionWish {
  CropRect rect;
  SteadyTime at{};
};

// The last crop request of the window towards a sharer.
struct RegionRequest {
  std::uint64_t sharer = 0;
  CropRect rect;
};

// Where a shared monitor lies on the desktop, for the red frame around it.
struct ScreenRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// A participant who allowed this side to control their computer.
struct GrantedControl {
  std::uint64_t peer = 0;
  std::string number;
  bool operator==(const GrantedControl&) const = default;
};

// Chat lines kept at most: a server that floods the chat makes the oldest
// lines go instead of growing the meeting without bound. The same for the
// information lines, and for the per-participant tables (pointers, crops,
// levels, typing, requests) a server fills with ids of its choosing.
inline constexpr std::size_t kMaxChatLines = 2000;
inline constexpr std::size_t kMaxChatBytes = 4 << 20;
inline constexpr std::size_t kMaxLogLines = 500;
inline constexpr std::size_t kMaxPeerEntries = 1000;

struct MeetingSession {
  MeetingSession() = default;
  MeetingSession(const MeetingSession&) = delete;
  MeetingSession& operator=(const MeetingSession&) = delete;
  // A session dropped without leave_meeting still stops the threads it
  // started, so none of them outlives it.
  ~MeetingSession();

  // ---- handles (dropped last to first: capture threads, coders, audio,
  // media thread, signalling)
  SignalingClient client;
  MeetRtc rtc;
  std::shared_ptr<RtcAnswerList> answers;         // this session's answers to re-offers
  std::unique_ptr<MeetingAudio> audio;            // none when no audio device opened
  std::optional<MeetVideoEncoder> video_encoder;  // camera or avatar
  std::optional<MeetVideoEncoder> screen_encoder;
  VideoReceiver camera_rx;  // the others' camera and avatar video
  VideoReceiver screen_rx;  // the others' shared screens
  std::optional<CameraThread> camera;
  std::optional<ScreenThread> screen;

  Clock* clock = nullptr;  // the process's steady clock unless a test drives it
  // What the camera and screen switches pass to their threads.
  CameraThreadOptions camera_options;
  ScreenThreadOptions screen_options;
  AudioReport audio_report = report_to_stderr;
  std::function<Result<std::unique_ptr<MeetingAudio>>(const std::optional<std::string>&,
                                                      const std::optional<std::string>&)>
      open_audio;

  // ---- texts and lists
  std::string room;
  std::vector<ChatLine> chat;    // oldest first, only appended to (the oldest go past the limits)
  std::uint64_t chat_total = 0;  // lines ever appended, for counting unread ones
  std::string chat_draft;
  std::string notice;
  std::vector<std::string> log;
  std::string camera_note, screen_note;
  std::string device_number;
  std::string last_video_codec;
  std::optional<std::string> camera_name, mic_name, speaker_name;
  std::vector<std::pair<std::uint64_t, std::string>> control_requests;
  std::vector<std::uint64_t> control_granted;
  std::optional<GrantedControl> granted_control;
  AvatarCanvas avatar_canvas;
  std::vector<std::uint8_t> avatar_nv12;
  std::optional<DecodedPicture> preview;  // own camera or avatar picture, RGBA
  std::uint64_t preview_seq = 0;
  std::optional<DecodedPicture> screen_preview;
  std::uint64_t screen_preview_seq = 0;

  // ---- by participant id
  std::map<std::uint64_t, float> levels;
  std::set<std::uint64_t> typing;
  std::map<std::uint64_t, std::pair<float, float>> pointers;
  std::map<std::uint64_t, RegionWish> region_wishes;
  std::map<std::uint64_t, CropRect> shared_regions;
  std::set<std::uint64_t> region_known;
  // Names as last seen, so a departure can still be named after the shared
  // state has dropped the participant.
  std::map<std::uint64_t, std::string> known_names;
  // Participants who left, newest last: media of theirs still on the way
  // must not bring back a decoder or a playback queue.
  std::deque<std::uint64_t> departed;

  // ---- timers
  SteadyTime rate_check_at{}, video_due{}, screen_due{}, region_check_at{}, screen_key_at{},
      rate_figures_at{}, region_request_at{};
  SteadyTime displays_checked_at{};  // next reading of the monitor list for the red frame

  // ---- numbers
  std::uint64_t video_units_in = 0, video_frames_sent = 0, screen_frames_sent = 0;
  AvatarMotion avatar_motion;  // picture count, next blink, mouth opening
  float mic_level = 0;
  std::uint32_t video_bitrate = 700'000, screen_bitrate = 1'800'000;
  std::uint32_t encoder_rebuilds = 0;
  std::pair<std::uint64_t, std::uint64_t> bytes_prev{0, 0};  // out, in
  std::uint32_t kbit_out = 0, kbit_in = 0;
  CropRect share_crop;
  std::optional<ScreenRect> red_frame_rect;

  // ---- flags
  bool offer_sent = false, hand_up = false, mic_muted = false, video_on = false, avatar_on = false,
       e2e = false, ended = false, published = false, sharing = false, red_frame = false, gate_on = true,
       red_frame_wish = true, control_offered = false, control_asked = false;
  std::uint8_t gate_strictness = 45;
  AvatarLook avatar_look;
  std::optional<std::uint64_t> speaker;
  std::optional<RegionRequest> region_request;
};

// What a join needs; the meeting page fills it from the meeting and the
// chosen devices.
struct MeetingJoin {
  std::string server;  // meeting server base address
  std::string room;
  std::string password;
  std::string name;           // display name
  std::string device_number;  // this computer's number ("" when none)
  bool offer_control = false;
  std::optional<std::string> mic_name, speaker_name;
  std::optional<std::string> room_key;  // of an end-to-end encrypted meeting
};

// What tests change about a session; the program uses the defaults.
struct SessionOptions {
  Clock* clock = nullptr;
  RtcOptions rtc{};
  SignalingOptions signaling{};
  CameraThreadOptions camera{};
  ScreenThreadOptions screen{};
  AudioReport audio_report = report_to_stderr;
  // Opens the audio engine; start_meeting_audio when empty.
  std::function<Result<std::unique_ptr<MeetingAudio>>(const std::optional<std::string>&,
                                                      const std::optional<std::string>&)>
      open_audio{};
};

// Starts signalling and media (and the audio engine when a device opens);
// the signalling client sends the join, and the offer goes out on the first
// welcome. Fails with the signalling client's or the media thread's text.
Result<std::unique_ptr<MeetingSession>> start_meeting_session(const MeetingJoin& join,
                                                              SessionOptions options = {});

// Ends the meeting for this side: stops the capture threads, withdraws a
// shared screen, sends the leave and stops the media thread. Waits for
// nothing; dropping the session afterwards joins what it started.
void leave_meeting(MeetingSession& session);

// The per-frame step: signalling events, answers to re-offers, then the
// media. Never blocks.
void meeting_tick(MeetingSession& session);

// ---- the parts of the step and their helpers

// Every queued signalling event, then at most one answer to a re-offer.
void meeting_signalling_phase(MeetingSession& session);
void handle_meeting_event(MeetingSession& session, const MeetingEvent& event);
// Audio, media events, bit rates, outgoing video, crops, levels, figures.
void meeting_media_phase(MeetingSession& session);

// Whether media of the participant are still taken (not after they left).
bool receives_from(const MeetingSession& session, std::uint64_t participant);

// "Du" for the own id, else the participant's name, else "#" and the id.
std::string participant_name(const SignalingClient& client, std::uint64_t id);
// A line of this program in the chat (sender 0).
void add_system_line(MeetingSession& session, std::string text);
void add_chat_line(MeetingSession& session, ChatLine line);
void add_log_line(MeetingSession& session, std::string text);
SteadyTime session_now(const MeetingSession& session);

}  // namespace ze
