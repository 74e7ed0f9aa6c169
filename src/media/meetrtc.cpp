#include "media/meetrtc.h"

#include <charconv>
#include <cstring>
#include <deque>

namespace ze {

namespace {

RtcAnswerList process_answers;

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

void send_remote_answer(const MeetRtc& rtc, std::string_view sdp) {
  if (rtc.commands) rtc.commands->push(RemoteAnswer{std::string(sdp)});
}

void send_remote_offer(const MeetRtc& rtc, std::string_view sdp) {
  if (rtc.commands) rtc.commands->push(RemoteOffer{std::string(sdp)});
}

void register_track(TrackTable& tracks, std::string_view mid, std::uint64_t participant, bool screen) {
  std::lock_guard lock(tracks.mutex);
  tracks.entries.insert_or_assign(std::string(mid), TrackLabel{participant, screen});
}

RtcStats rtc_stats_snapshot(const SharedRtcStats& stats) {
  std::lock_guard lock(stats.mutex);
  return stats.stats;
}

void push_rtc_answer(RtcAnswerList& list, std::string sdp) {
  std::lock_guard lock(list.mutex);
  if (list.answers.size() >= kMaxRtcAnswers) list.answers.pop_front();
  list.answers.push_back(std::move(sdp));
}

std::optional<std::string> take_rtc_slot(RtcAnswerList& list) {
  std::lock_guard lock(list.mutex);
  if (list.answers.empty()) return std::nullopt;
  std::string s = std::move(list.answers.back());
  list.answers.pop_back();
  return s;
}

void push_rtc_answer(std::string sdp) {
  push_rtc_answer(process_answers, std::move(sdp));
}

std::optional<std::string> take_rtc_slot() {
  return take_rtc_slot(process_answers);
}

std::uint64_t participant_of_mid(const TrackTable& tracks, std::string_view mid) {
  auto t = track_of_mid(tracks, mid);
  return t ? t->participant : 0;
}

std::optional<TrackLabel> track_of_mid(const TrackTable& tracks, std::string_view mid) {
  std::lock_guard lock(tracks.mutex);
  auto it = tracks.entries.find(mid);
  if (it == tracks.entries.end()) return std::nullopt;
  return it->second;
}

// Every start code ends in a 01 byte after two zeros: memchr finds the
// candidates, so a long unit without key NAL units is scanned at memory
// speed. A start code counts only where the byte-wise scan would look at it:
// one of four bytes needs its header byte, one of three one byte beyond.
bool is_h264_keyframe(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 5) return false;
  const std::uint8_t* data = b.data();
  std::size_t p = 2;
  while (p + 1 < n) {
    const void* hit = std::memchr(data + p, 1, n - p - 1);
    if (!hit) return false;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (data[p - 1] == 0 && data[p - 2] == 0) {
      bool four = p >= 3 && data[p - 3] == 0;
      if ((four || p + 2 < n) && (data[p + 1] & 0x1d) == 5) return true;
    }
    ++p;
  }
  return false;
}

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::Opus:
      return "Opus";
    case Codec::Pcmu:
      return "PCMU";
    case Codec::Pcma:
      return "PCMA";
    case Codec::H264:
      return "H264";
    case Codec::H265:
      return "H265";
    case Codec::H266:
      return "H266";
    case Codec::Vp8:
      return "Vp8";
    case Codec::Vp9:
      return "Vp9";
    case Codec::Av1:
      return "Av1";
    case Codec::Rtx:
      return "Rtx";
    case Codec::Null:
      return "Null";
    case Codec::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view unknown_codec_name() {
  return "?";
}

Codec codec_of_encoding(std::string_view name) {
  static constexpr std::pair<std::string_view, Codec> table[] = {
      {"opus", Codec::Opus}, {"PCMU", Codec::Pcmu}, {"PCMA", Codec::Pcma},  {"H264", Codec::H264},
      {"H265", Codec::H265}, {"H266", Codec::H266}, {"VP8", Codec::Vp8},    {"VP9", Codec::Vp9},
      {"AV1", Codec::Av1},   {"rtx", Codec::Rtx},   {"ulpfec", Codec::Null}};
  for (const auto& [n, c] : table)
    if (same_letters(n, name)) return c;
  return Codec::Unknown;
}

std::uint64_t audio_queue_limit(const char* text) {
  constexpr std::uint64_t kDefault = 3;
  if (text == nullptr) return kDefault;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return kDefault;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return kDefault;
  return v;
}

}  // namespace ze
