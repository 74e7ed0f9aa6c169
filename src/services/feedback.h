#pragma once
// Feedback from the settings: a bug report or an idea, with an optional
// contact, posted as one JSON line to the maker's feedback endpoint. One
// status for the whole process, shared by the window and the sender.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/shared.h"

namespace ze {

enum class FeedbackState : std::uint8_t { Idle = 0, Sending = 1, Sent = 2, Failed = 3 };

struct FeedbackStatus {
  std::atomic<FeedbackState> state{FeedbackState::Idle};
  Cell<std::string> text;
};

FeedbackStatus& feedback_status();

struct FeedbackInput {
  bool bug = true;  // false: an idea
  std::string text;
  std::string contact;
};

// Quotation mark, backslash, tab and line feed escaped; carriage returns
// dropped; other control characters become a blank; the rest unchanged.
std::string json_escape(std::string_view text);

// {"kind","text","contact","version","id","device","os"} on one line; text
// and contact cut to 4000 and 200 characters, then trimmed.
std::string feedback_body(const FeedbackInput& input, std::string_view device_id,
                          std::string_view device_name);

// QX_FEEDBACK_URL when set, else "/qx-feedback" at the root of the relay's
// host (http for a ws:// relay, https otherwise).
std::string feedback_url(std::string_view relay_url);

// Nothing is retried and nothing else is sent; a reply must come within
// the limits (the text could otherwise stay "sending" for good).
HttpLimits feedback_limits();

// Body of the sender thread: posts and leaves the outcome in the status.
void send_feedback_thread(const std::string& url, const std::string& body,
                          const HttpLimits& limits = feedback_limits());

}  // namespace ze
