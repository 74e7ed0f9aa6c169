// Untrusted sealed media: any bytes, as an audio frame or a video unit, open
// or are refused without touching memory outside them. Escaping is undone
// by unescaping and leaves no start code. The Annex B scan
// gives ordered, adjacent units that begin with start codes. Whatever seals
// splits into as many units, crosses the RTP packetiser and opens back to
// the input from its first start code.
#include <algorithm>
#include <cstdlib>

#include "media/meetseal.h"
#include "rtc/h264pack.h"

namespace {

const ze::MeetingKeys& keys() {
  static const ze::MeetingKeys k = [] {
    ze::RoomKey room{};
    for (std::size_t i = 0; i < room.size(); ++i) room[i] = static_cast<std::uint8_t>(i * 5 + 1);
    auto derived = ze::derive_meeting_keys(room);
    if (!derived) std::abort();
    return *derived;
  }();
  return k;
}

const ze::SenderKeys& sender() {
  static const ze::SenderKeys s = [] {
    ze::SenderId id{};
    id.fill(0x5C);
    auto derived = ze::derive_sender_keys(keys(), id);
    if (!derived) std::abort();
    return *derived;
  }();
  return s;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_split(ze::MediaView in, const std::vector<ze::NalSpan>& nals) {
  for (std::size_t i = 0; i < nals.size(); ++i) {
    const auto& n = nals[i];
    check(n.start < n.header && n.header < n.end && n.end <= in.size());
    check(n.header - n.start == 3 || n.header - n.start == 4);
    check(in[n.header - 1] == 1 && in[n.start] == 0 && in[n.start + 1] == 0);
    check(i + 1 < nals.size() ? n.end == nals[i + 1].start : n.end == in.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ze::MediaView in(data, size);
  auto nals = ze::split_nal_units(in);
  if (nals) check_split(in, *nals);

  // Any piece escapes to a body without start codes or a final zero, and
  // back to itself.
  ze::MediaBytes escaped, back;
  ze::escape_piece(escaped, in);
  ze::unescape_piece(back, escaped);
  check(std::equal(back.begin(), back.end(), in.begin(), in.end()));
  check(escaped.empty() == in.empty() && (escaped.empty() || escaped.back() != 0));
  for (std::size_t i = 0; i + 2 < escaped.size(); ++i)
    check(!(escaped[i] == 0 && escaped[i + 1] == 0 && escaped[i + 2] <= 2));

  (void)ze::open_audio_frame(keys(), in);
  (void)ze::open_video_frame(keys(), in);
  ze::MediaOpener opener(keys());
  (void)opener.open_audio(in);
  (void)opener.open_video(in);

  auto frame = ze::seal_audio_frame(sender(), false, 3, 0, in);
  check(frame.has_value());
  auto heard = ze::open_audio_frame(keys(), *frame);
  check(size == 0 ? !heard
                  : heard && std::equal(heard->bytes.begin(), heard->bytes.end(), in.begin(), in.end()));

  auto sealed = ze::seal_video_frame(sender(), 0x01000000u + static_cast<std::uint32_t>(size), in);
  if (!sealed) return 0;
  check(nals && !nals->empty());
  const ze::MediaView unit = in.subspan(nals->front().start);
  auto resplit = ze::split_nal_units(*sealed);
  check(resplit && resplit->size() == nals->size());
  auto opened = ze::open_video_frame(keys(), *sealed);
  check(opened && std::equal(opened->bytes.begin(), opened->bytes.end(), unit.begin(), unit.end()));
  // Over RTP every NAL unit loses its trailing zeros and comes back behind
  // a four-byte start code; with NAL types the payload format carries, the
  // sealed pieces must still open.
  const bool carried_types = std::all_of(nals->begin(), nals->end(), [&](const ze::NalSpan& n) {
    const int type = in[n.header] & 0x1F;
    return type >= 1 && type <= 23;
  });
  if (!carried_types) return 0;
  auto packets = ze::rtc::packetize_h264(*sealed, 200);
  std::vector<ze::rtc::ByteView> views(packets.begin(), packets.end());
  auto carried = ze::rtc::depacketize_h264(views);
  check(carried && ze::open_video_frame(keys(), *carried).has_value());
  return 0;
}
