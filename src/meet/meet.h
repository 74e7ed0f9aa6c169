#pragma once
// The meeting server's HTTP API (create, check and peek into meetings) and
// the user's own meetings: meine-meetings.json, its refresh against the
// server and the invitation text. Every function blocks; callers run them on
// worker threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/strict_json.h"
#include "core/http.h"

namespace ze {

struct MeinMeeting {
  std::string id;
  std::string titel;
  std::string passwort;
  std::string termin_text;
  std::string e2e;  // room key text of an end-to-end encrypted meeting; empty = none
  bool operator==(const MeinMeeting&) const = default;
};

struct MeetingPeekEntry {
  std::string name;
  bool host = false;
  bool audio_muted = false;
  bool video_muted = false;
  bool hand = false;
  bool qx = false;
  bool operator==(const MeetingPeekEntry&) const = default;
};

// QX_MEET exactly as given when set and valid UTF-8, else the built-in address.
std::string meeting_server_url();

// GET and read the body as one JSON value.
Result<JsonValue> http_get_json(const std::string& url, HttpLimits limits = {});

MeinMeeting meeting_from_json(const JsonValue& value);
std::vector<MeetingPeekEntry> peek_entries_from_json(const JsonValue& value);

// The compact creation body: termin null, termin_text empty, titel.
std::string creation_body(std::string_view title);

// Creates a meeting on the server; with `e2e` a room key is made here (never
// sent to the server) and kept in the meeting's `e2e`.
Result<MeinMeeting> create_meeting(std::string_view title, bool e2e, HttpLimits limits = {});
// The server's view of a meeting; gone when the returned id is empty.
Result<MeinMeeting> check_meeting(std::string_view id, HttpLimits limits = {});
Result<std::vector<MeetingPeekEntry>> peek_meeting(std::string_view room, std::string_view password,
                                                   HttpLimits limits = {});

// ---- own meetings ----

inline constexpr std::size_t kMaxMyMeetings = 12;

std::vector<MeinMeeting> load_my_meetings();
// Owner-only, whole through a temporary file; false when it failed.
bool save_my_meetings(const std::vector<MeinMeeting>& list);
// Puts the meeting at the head of the list (once), keeping at most 12.
void remember_meeting(const MeinMeeting& meeting);
std::string invitation_text(const MeinMeeting& meeting);
// The meeting an invitation's link names, from the whole invitation or the
// link alone: room and password decoded, the room key after "#k=". Nothing
// when the text holds no link with a room.
std::optional<MeinMeeting> meeting_from_invitation(std::string_view text);

struct MeetingListSlot {
  std::mutex mutex;
  std::vector<MeinMeeting> list;
};
struct TextSlot {
  std::mutex mutex;
  std::string text;
};
struct PeekSlot {
  std::mutex mutex;
  std::vector<MeetingPeekEntry> entries;
};

// Thread bodies: the refresh lists the saved meetings that the server
// confirmed and drops from the file those it no longer knows (a failed check
// keeps a meeting in the file and out of the list); the peek fills its slot
// only on success. Both clear `busy` at the end.
void refresh_my_meetings_thread(std::shared_ptr<MeetingListSlot> list, std::shared_ptr<TextSlot> error,
                                std::shared_ptr<std::atomic<bool>> busy, HttpLimits limits = {});
void peek_meeting_thread(std::string room, std::string password, std::shared_ptr<PeekSlot> entries,
                         std::shared_ptr<std::atomic<bool>> busy, HttpLimits limits = {});

}  // namespace ze
