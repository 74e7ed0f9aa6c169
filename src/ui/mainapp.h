#pragma once
// The whole state of the main window, touched only on the GUI thread. Other
// threads reach it through SharedState and the shared result slots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/shared.h"
#include "core/threads.h"
#include "meet/meet.h"
#include "platform/window.h"
#include "services/account.h"  // ResultSlot
#include "services/account_sync.h"
#include "services/feedback.h"
#include "services/partners.h"
#include "services/presence.h"
#include "ui/devices.h"
#include "ui/dialogs.h"
#include "ui/sessioninput.h"
#include "ui/theme.h"
#include "ui/transferlist.h"
#include "ui/writethrottle.h"
#include "viewer/control.h"

namespace ze {

struct FriendsState;
struct FriendMeetingJob;
struct MeetingHost;

enum class Page : std::uint8_t { Meet = 0, Start = 1, Devices = 2, Friends = 3, Settings = 4 };

using Instant = std::chrono::steady_clock::time_point;

// A started session's partner, recorded in the address book once the host
// accepted.
struct PendingRecord {
  std::string id;
  std::string password;
  bool remember = false;
};

struct MainApp {
  SharedStateRef shared;
  // The window's time; tests hand in a manual clock.
  Clock* clock = &steady_clock();
  Book partners;  // the address book, saved after every change
  // Shared with its own thread; absent only in states built by hand.
  std::shared_ptr<PresenceState> presence;
  // Made by the first frame (the rail counts its requests); owns its thread.
  std::shared_ptr<FriendsState> friends;
  std::string friends_status;  // the friends page's status line
  std::string friend_input;    // typed into the friends page's request form
  std::shared_ptr<FriendMeetingJob> friend_meeting;
  Appearance appearance;
  std::vector<AccessPassword> access_list;
  std::string setup_password;  // the new setup link's password
  bool keep_password = false;
  bool start_hidden = false;
  bool first_frame = true;
  Page page = Page::Start;
  std::uint8_t section = 0;

  std::string connect_id;
  std::string connect_password;
  bool remember_password = false;
  std::string notice;
  std::optional<Instant> notice_until;
  std::string search_text;
  std::optional<std::string> selected_device;
  std::optional<AddDeviceState> add_device;
  std::optional<EditDeviceState> edit_device;
  std::optional<std::string> ask_password_for;
  std::optional<std::pair<std::string, std::string>> pending_setup;
  // The setup form while it is open; done once its claim succeeded.
  std::optional<SetupDialogState> setup_dialog;
  bool setup_done = false;
  bool uninstall_open = false;
  bool update_notice = false;
  Instant update_notice_at;

  std::optional<std::pair<std::string, Instant>> session_target;
  SessionHandle session_task;
  std::optional<PendingRecord> pending_record;
  bool session_counted = false;  // the target's session connected
  // The session viewport, open while a session is connected.
  std::unique_ptr<platform::Window> session_window;
  std::string session_window_title;
  std::uint64_t shown_request = 0;   // the connection request last shown
  Instant request_shown_at;          // when it first showed
  std::uint64_t raised_request = 0;  // the one the window was raised for
  bool above_for_request = false;    // kept above other windows while one waits
  std::optional<platform::Texture> remote_texture;
  std::uint64_t last_frame_seq = 0;
  Instant last_frame_at;
  bool full_screen = false;
  // The full-screen bar: kept shown, last activity, left edge as a share
  // of the free width, width measured when last drawn.
  bool bar_pinned = false;
  Instant bar_activity;
  float bar_position = 0.5f;
  float bar_width = 700;
  SentModifiers sent_modifiers;
  TypedKeys typed_keys;
  // The session window's file dialog, running on a worker thread.
  std::shared_ptr<ResultSlot<PickedFiles>> picked_files = std::make_shared<ResultSlot<PickedFiles>>();
  bool picking_files = false;
  HostKeyPresses host_key;
  bool session_pointer_hidden = false;
  // The session window is drawn again by then at the latest.
  Instant session_redraw_at;
  std::string folder_filter;
  std::string account_status;

  // Paced writes of the files the settings change (ui/settings.h): the
  // look a few times a second while a slider moves, the name and the
  // passwords after a pause in typing or when their field is left.
  WriteThrottle appearance_write = write_pace(std::chrono::milliseconds(250), {});
  WriteThrottle name_write = write_pace({}, std::chrono::milliseconds(800));
  WriteThrottle access_write = write_pace({}, std::chrono::milliseconds(800));
  std::string name_to_save;  // as typed; empty removes name.txt
  // Computed once when the stored name is blank (it may run `hostname`).
  std::optional<std::string> default_name;
  // The access section: the row shown in clear and its password as typed
  // (checked when the field is left), the add form's buffers.
  std::optional<std::size_t> revealed_row;
  bool autostart = false, service = false;  // nothing changes them here
  std::string revealed_text;
  std::string new_label, new_password;

  // Signed in when account.json held a session at the start. Its busy
  // flag guards every account request: sign-in, sync and setup links.
  DeviceSync device_sync;
  // The sign-in form and what its worker reports.
  std::string login_user;
  std::string login_password;
  std::shared_ptr<ResultSlot<Result<std::string>>> login_slot =
      std::make_shared<ResultSlot<Result<std::string>>>();
  // Setup links: the form, the lists of the last inbox reply and what the
  // workers report.
  std::string deploy_name_hint;
  std::uint32_t deploy_per_link = 1;  // 0 = no limit
  std::vector<SetupPending> deploy_pending;
  std::vector<SetupClaimed> deploy_claimed;
  std::shared_ptr<ResultSlot<Result<SetupCreateReply>>> deploy_created =
      std::make_shared<ResultSlot<Result<SetupCreateReply>>>();
  std::shared_ptr<ResultSlot<Result<SetupInboxReply>>> deploy_inbox =
      std::make_shared<ResultSlot<Result<SetupInboxReply>>>();
  Instant deploy_poll_at;
  std::string deploy_link;
  std::string deploy_status;
  std::set<std::string> deploy_known_ids;
  bool deploy_inbox_seen = false;
  bool install_with_service = false;
  // The feedback form: a bug report (else an idea), its text and contact.
  FeedbackInput feedback{};

  // The audio devices, read when the audio section is first shown and
  // again after "Geräte neu einlesen".
  bool audio_devices_read = false;
  std::vector<std::string> mic_names, speaker_names;
  std::string default_mic_name, default_speaker_name;

  // The meeting page: the new meeting's form and the meeting made last in
  // this run, the join form (also filled by a created meeting, a program
  // link and the running list) and the own meetings as the last refresh
  // left them; `meetings_fetched` cleared asks the page switch for a refresh.
  std::string new_title;
  bool new_e2e = false;
  std::optional<MeinMeeting> created_meeting;
  std::string join_id;
  std::string join_password;
  bool offer_control = true;
  std::shared_ptr<MeetingListSlot> my_meetings = std::make_shared<MeetingListSlot>();
  std::shared_ptr<TextSlot> my_meetings_error = std::make_shared<TextSlot>();
  std::shared_ptr<std::atomic<bool>> my_meetings_busy = std::make_shared<std::atomic<bool>>(false);
  bool meetings_fetched = false;
  // The meeting window and everything it runs; made by the first opening.
  std::shared_ptr<MeetingHost> meeting_host;
  bool meeting_window_open = false;
  // A meeting the window is to open with its next frame (screenshot mode).
  std::optional<MeinMeeting> open_meeting_request;
  // Screenshot mode with a real meeting: join by itself once the devices
  // are in, let every guest in, and keep the window's side windows shut.
  bool auto_join = false;
  bool auto_meeting = false;
  bool viewports_off = false;

  Instant inbox_poll_at;
  Instant flag_reset_at;

  // Screenshot mode.
  std::optional<std::string> shot_file;
  std::optional<std::string> meet_shot_file;
  std::uint32_t shot_wait = 6;
  std::optional<std::uint64_t> meet_demo;
  std::uint32_t shot_counter = 0;
  bool shot_requested = false;                      // read back after this frame
  bool meet_shot_requested = false;                 // the meeting window's picture instead
  std::optional<platform::RgbaImage> shot_picture;  // the picture of a request

  // The temporary configuration folder of the demo, removed at the end.
  std::string demo_config;
  // Set by the frame when it wants the next frame at once.
  bool repaint_now = false;
  // Textures of the main window (logo).
  std::optional<platform::Texture> logo;
  // Request threads of the settings; declared last, so they are joined
  // before the slots they fill go.
  WorkerThreads workers;
};

// Builds the state: loads the local files, starts nothing it need not.
std::unique_ptr<MainApp> create_main_app(SharedStateRef shared, bool start_hidden,
                                         std::optional<std::pair<std::string, std::string>> pending_setup);

// The creator of the normal start: set-up, then the state.
std::unique_ptr<MainApp> create_app(SharedStateRef shared, bool start_hidden,
                                    std::optional<std::pair<std::string, std::string>> pending_setup);

// One-time set-up of fonts, look and language for the current toolkit
// context.
void setup_gui();
// The look of the appearance for the current toolkit context (fonts sized
// by the scale), also after the style was lost.
void apply_look(const Appearance& appearance);
// Keeps the appearance, writes appearance.json, sets the language byte and
// applies the look.
void save_appearance(MainApp& app, Appearance appearance);

// Options of the screenshot mode read from the arguments.
struct DemoOptions {
  std::string shot_file;
  std::optional<std::string> view;
  std::optional<std::string> tab;
  bool demo = false;
  bool knock = false;
  std::optional<std::uint64_t> meet_demo;
  std::optional<std::pair<std::string, std::string>> meet_shot;  // id, password given on the command line
  bool meet_shot_present = false;
  std::optional<std::uint32_t> shot_wait;
};
DemoOptions demo_options_from(const std::vector<std::string>& args);
Page page_from_view(std::optional<std::string> view);
std::uint8_t section_from_tab(std::optional<std::string> tab);
std::unique_ptr<MainApp> create_demo_app(SharedStateRef shared, const DemoOptions& options);

// Draws one frame of the main window.
void update(MainApp& app, platform::Window& window);

// The meeting page and the meeting window stand on the meeting session,
// above this library; the program's entry hands them in. Unset, the page is
// an empty card and no meeting window opens.
struct MeetingHooks {
  std::function<void(MainApp&, const Theme&, float width)> page;
  // Opens, draws and closes the meeting window; once per main window frame.
  std::function<void(MainApp&, platform::Window& main_window)> window_frame;
  // Whether the meeting window wants a frame now.
  std::function<bool(MainApp&)> frame_due;
  // The meeting window's own texts, for the glyphs of the shared fonts.
  std::function<std::vector<std::string_view>()> texts;
};
void set_meeting_hooks(MeetingHooks hooks);
const MeetingHooks& meeting_hooks();

}  // namespace ze
