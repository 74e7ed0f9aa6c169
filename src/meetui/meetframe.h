#pragma once
// One frame of the meeting window while this side is in a meeting: the
// meeting step, the pictures' textures, the view the window draws from, the
// window (or the waiting screen) with its picture-in-picture companion, the
// request for a sharp section of another's shared screen, and what the
// window asked for. GUI thread only; nothing here waits on the network.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "meet/meet.h"
#include "meeting/meeting.h"
#include "meetui/meetkit.h"

namespace ze {

struct MainApp;
struct MeetingHost;

// The view of the meeting as the window shows it this frame.
MeetingView build_meeting_view(MeetingHost& host, const MeetingSession& session, const Zustand& state,
                               const RtcStats& stats, const MeinMeeting& record);

// Carries out the window's requests in their order; the leave and the
// control take-over are done after the pass (see show_meeting).
struct ActionOutcome {
  std::optional<std::string> share_error;
  std::optional<action::TakeControl> take_control;
  bool leave = false;
};
ActionOutcome execute_meeting_actions(MainApp& app, MeetingHost& host, MeetingSession& session,
                                      const MeetingActions& actions, const MeinMeeting& record);

// Whether a new sharp-section request goes out now.
bool region_request_due(const std::optional<RegionRequest>& last, std::uint64_t sharer, const CropRect& want,
                        bool repeat_due);

void show_meeting(MainApp& app, MeetingHost& host, const MeinMeeting& record);

}  // namespace ze
