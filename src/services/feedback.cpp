#include "services/feedback.h"

#include <fmt/format.h>

#include "common/utf8.h"
#include "core/config.h"
#include "core/process.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxTextChars = 4000;
constexpr std::size_t kMaxContactChars = 200;

void set_status(FeedbackState state, std::string text) {
  auto& status = feedback_status();
  status.state.store(state);
  status.text.set(std::move(text));
}

std::string cut_and_trim(std::string_view text, std::size_t chars) {
  return std::string(trim_white_space(utf8_prefix(text, chars)));
}

}  // namespace

FeedbackStatus& feedback_status() {
  static FeedbackStatus status;
  return status;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        break;
      default:
        out.push_back(static_cast<unsigned char>(c) < 32 ? ' ' : c);
    }
  }
  return out;
}

std::string feedback_body(const FeedbackInput& input, std::string_view device_id,
                          std::string_view device_name) {
  return fmt::format(
      R"({{"kind":"{}","text":"{}","contact":"{}","version":"{}","id":"{}","device":"{}","os":"andere"}})",
      input.bug ? "fehler" : "idee", json_escape(cut_and_trim(input.text, kMaxTextChars)),
      json_escape(cut_and_trim(input.contact, kMaxContactChars)), json_escape(kProgramVersion),
      json_escape(device_id), json_escape(device_name));
}

std::string feedback_url(std::string_view relay_url) {
  if (auto url = env_string("QX_FEEDBACK_URL")) return *url;
  const std::string_view scheme = relay_url.starts_with("ws://") ? "http" : "https";
  std::string_view host = relay_url;
  if (host.starts_with("wss://")) host.remove_prefix(6);
  if (host.starts_with("ws://")) host.remove_prefix(5);
  host = host.substr(0, host.find('/'));
  return fmt::format("{}://{}/qx-feedback", scheme, host);
}

HttpLimits feedback_limits() {
  return {.connect = 10s, .total = 30s, .max_body = 64 * 1024, .follow_redirects = false};
}

void send_feedback_thread(const std::string& url, const std::string& body, const HttpLimits& limits) {
  auto reply = http_request(url, body, limits);
  if (!reply) {
    set_status(FeedbackState::Failed, fmt::format("Nicht erreichbar: {}", reply.error()));
  } else if (reply->status == 200) {
    set_status(FeedbackState::Sent, "Danke - ist angekommen.");
  } else {
    set_status(FeedbackState::Failed, fmt::format("Server sagt {}", reply->status));
  }
}

}  // namespace ze
