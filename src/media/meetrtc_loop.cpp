#include "media/meetrtc_loop.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "media/meetrtc_seal.h"

namespace ze {

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kOpusBuffer = 2000;
constexpr std::size_t kReceiveBuffer = 4000;
constexpr int kFrameSamples = 960;
constexpr std::uint64_t kAudioStep = 960;
constexpr std::uint64_t kVideoStep = 3000;
constexpr auto kMaxWait = 10ms;
constexpr auto kMinWait = 1ms;

struct OpusEncoderFree {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};
struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    auto end = fmtp.find(';');
    auto part = fmtp.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (auto eq = part.find('='); eq != std::string_view::npos && same_letters(part.substr(0, eq), key))
      return std::string(part.substr(eq + 1));
    if (end == std::string_view::npos) break;
    fmtp.remove_prefix(end + 1);
  }
  return {};
}

// The same codec under any payload type: for H.264 also the same
// packetization mode and profile.
bool same_format(const rtc::CodecSpec& ours, const rtc::SdpCodec& theirs) {
  if (!same_letters(ours.name, theirs.name) || ours.clock != theirs.clock) return false;
  if (codec_of_encoding(ours.name) != Codec::H264) return true;
  auto mode = [](std::string_view f) {
    auto v = fmtp_value(f, "packetization-mode");
    return v.empty() ? std::string("0") : v;
  };
  auto profile = [](std::string_view f) { return fmtp_value(f, "profile-level-id").substr(0, 4); };
  return mode(ours.fmtp) == mode(theirs.fmtp) && same_letters(profile(ours.fmtp), profile(theirs.fmtp));
}

std::string system_text(int err) {
  return std::strerror(err);
}

// One outgoing line: its mid, the payload type once negotiated and the
// media time handed to the stack with every write.
struct OutLine {
  std::string mid{};
  std::optional<std::uint8_t> pt{};
  std::uint64_t media_time = 0;
};

struct Decoder {
  std::unique_ptr<OpusDecoder, OpusDecoderFree> opus;
  std::uint64_t last_use = 0;
};

}  // namespace

struct MeetRtcLoop::Impl {
  explicit Impl(RtcThreadParts& p)
      : p_(p), clock_(p.clock ? *p.clock : steady_clock()), seal_(std::move(p.keys)) {
    audio_.mid = p.audio_mid;
    camera_.mid = p.camera_mid;
    screen_.mid = p.screen_mid;
  }

  Status start() {
    int err = 0;
    encoder_.reset(opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err));
    if (!encoder_) return fail(fmt::format("Opus-Kodierer: {}", opus_strerror(err)));
    opus_out_.resize(kOpusBuffer);
    receive_buf_.resize(kReceiveBuffer);
    pcm_.resize(kFrameSamples);
    mic_.emplace(audio_queue_limit(std::getenv("QX_TON_STAU")));
    deadline_ = clock_.now();
    return {};
  }

  Result<bool> turn() {
    if (auto st = serve(); !st) return fail(st.error());
    auto polled = poll_once();
    if (!polled) return fail(polled.error());
    if (*polled) return ended_ || p_.stop->load();
    if (auto st = wait_and_receive(timer_); !st) return fail(st.error());
    p_.session.handle_timeout(clock_.now());
    return !p_.session.is_alive() || p_.stop->load();
  }

  Status serve() {
    if (auto st = take_commands(); !st) return st;
    if (!audio_.pt) audio_.pt = find_pt(audio_.mid, Codec::Opus);
    if (p_.session.is_alive()) {
      if (clock_.now() >= deadline_)
        if (auto st = audio_tick(); !st) return st;
      send_unit(*p_.camera_units, camera_, &RtcStats::camera_sent, "Bild senden: {}");
      send_unit(*p_.screen_units, screen_, &RtcStats::screen_sent, "Bildschirm senden: {}");
    }
    return {};
  }

  Result<bool> poll_once() {
    rtc::Output out = p_.session.poll_output();
    if (auto* t = std::get_if<rtc::Transmit>(&out)) {
      send_datagram(*t);
      return true;
    }
    if (auto* e = std::get_if<rtc::Event>(&out)) {
      auto ended = handle_event(*e);
      if (!ended) return fail(ended.error());
      ended_ = ended_ || *ended;
      return true;
    }
    timer_ = std::get<rtc::Instant>(out);
    return false;
  }

  void take_datagram(const rtc::Endpoint& source, const rtc::Endpoint& local, rtc::ByteView data) {
    (void)p_.session.handle_receive(clock_.now(), source, local, data);
  }

  // --- commands -----------------------------------------------------------

  Status take_commands() {
    while (auto c = p_.commands->try_pop()) {
      if (auto* a = std::get_if<RemoteAnswer>(&*c)) {
        // An answer when none is awaited is the server's mistake, readable
        // or not: the media that run already go on.
        if (!p_.pending) continue;
        auto sdp = rtc::parse_sdp(a->sdp, rtc::SdpType::Answer);
        if (!sdp) return fail(fmt::format("Antwort unlesbar: {}", sdp.error()));
        auto st = p_.session.accept_answer(std::move(*p_.pending), *sdp);
        p_.pending.reset();
        if (!st) return fail(fmt::format("Antwort abgelehnt: {}", st.error()));
      } else {
        const auto& text = std::get<RemoteOffer>(*c).sdp;
        // An unreadable re-offer costs only itself: the connection that
        // carries the meeting goes on.
        auto sdp = rtc::parse_sdp(text, rtc::SdpType::Offer);
        if (!sdp) {
          emit(rtcevent::Warning{fmt::format("Angebot unlesbar: {}", sdp.error())});
          continue;
        }
        auto answer = p_.session.accept_offer(*sdp);
        if (!answer) {
          emit(rtcevent::Warning{fmt::format("Angebot: {}", answer.error())});
          continue;
        }
        if (p_.answers)
          push_rtc_answer(*p_.answers, rtc::write_sdp(*answer));
        else
          push_rtc_answer(rtc::write_sdp(*answer));
        audio_.pt.reset();
        camera_.pt.reset();
        screen_.pt.reset();
        forget_lines_gone();
      }
    }
    return {};
  }

  // The payload type to send with: the first entry of the codec table of
  // this kind that the negotiation kept for the line. A peer that numbers
  // its payload types itself (a re-offer) keeps the codec under its own
  // number, which is then the one to use.
  std::optional<std::uint8_t> find_pt(const std::string& mid, Codec codec) const {
    auto info = p_.session.media(mid);
    if (!info) return std::nullopt;
    for (const auto& c : p_.session.codecs()) {
      if (codec_of_encoding(c.name) != codec) continue;
      for (const auto& kept : info->codecs)
        if (kept.pt == c.pt && same_letters(kept.name, c.name)) return c.pt;
    }
    for (const auto& c : p_.session.codecs()) {
      if (codec_of_encoding(c.name) != codec) continue;
      for (const auto& kept : info->codecs)
        if (same_format(c, kept)) return kept.pt;
    }
    return std::nullopt;
  }

  // --- sending --------------------------------------------------------------

  Status audio_tick() {
    deadline_ = next_audio_deadline(deadline_, clock_.now());
    while (auto f = p_.audio_frames->try_pop()) mic_->push(std::move(*f));
    std::uint64_t dropped = mic_->trim();
    auto queued = static_cast<std::uint32_t>(mic_->size());
    update_stats([&](RtcStats& s) {
      s.audio_dropped += dropped;
      s.audio_queue = queued;
    });
    auto frame = mic_->take();
    if (!frame || !audio_.pt || p_.mic_muted->load()) return {};
    int n = opus_encode(encoder_.get(), frame->data(), static_cast<int>(frame->size()), opus_out_.data(),
                        static_cast<opus_int32>(opus_out_.size()));
    if (n < 0) return fail(fmt::format("Opus: {}", opus_strerror(n)));
    auto payload = seal_.seal_audio(FrameBytes(opus_out_.data(), static_cast<std::size_t>(n)), seal_out_);
    if (payload) write(audio_, *payload, &RtcStats::audio_sent, "senden: {}");
    audio_.media_time += kAudioStep;
    return {};
  }

  void send_unit(UnitQueue& queue, OutLine& line, std::uint64_t RtcStats::*counter, const char* warning) {
    auto unit = queue.try_pop();
    if (!unit) return;
    if (!line.pt) line.pt = find_pt(line.mid, Codec::H264);
    if (!line.pt || !p_.session.has_writer(line.mid)) return;
    if (auto payload = seal_.seal_video(*unit, seal_out_)) write(line, *payload, counter, warning);
    line.media_time += kVideoStep;
  }

  void write(const OutLine& line, FrameBytes payload, std::uint64_t RtcStats::*counter, const char* warning) {
    if (!p_.session.has_writer(line.mid)) return;
    auto st = p_.session.write(line.mid, *line.pt, clock_.now(), line.media_time, payload);
    if (!st) {
      emit(rtcevent::Warning{fmt::format(fmt::runtime(warning), st.error())});
      return;
    }
    update_stats([&](RtcStats& s) {
      ++(s.*counter);
      s.bytes_sent += payload.size();
    });
  }

  void send_datagram(const rtc::Transmit& t) {
    if (p_.transmit) return p_.transmit(t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(t.destination.ip);
    a.sin_port = htons(t.destination.port);
    (void)::sendto(p_.socket.get(), t.data.data(), t.data.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  // --- receiving ------------------------------------------------------------

  Status wait_and_receive(rtc::Instant timer) {
    auto wait = std::clamp<std::chrono::nanoseconds>(timer - clock_.now(), kMinWait, kMaxWait);
    pollfd pfd{p_.socket.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0) {
      if (errno == EINTR) return {};
      return fail(fmt::format("UDP: {}", system_text(errno)));
    }
    if (ready == 0) return {};
    sockaddr_in from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{receive_buf_.data(), receive_buf_.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(p_.socket.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) return {};
      return fail(fmt::format("UDP: {}", system_text(errno)));
    }
    // The address the datagram was sent to: the socket listens on all
    // interfaces, and ICE pairs it with the candidate it reached.
    rtc::Endpoint local{0, p_.port};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        local.ip = ntohl(info.ipi_addr.s_addr);
      }
    rtc::Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    take_datagram(source, local, rtc::ByteView(receive_buf_.data(), static_cast<std::size_t>(n)));
    return {};
  }

  // --- events of the stack ----------------------------------------------------

  // True when the loop ends normally.
  Result<bool> handle_event(rtc::Event& e) {
    if (std::holds_alternative<rtc::event::Connected>(e)) {
      update_stats([](RtcStats& s) { s.connected = true; });
      if (!connected_reported_) emit(rtcevent::Connected{});
      connected_reported_ = true;
    } else if (auto* s = std::get_if<rtc::event::IceStateChanged>(&e)) {
      return s->state == rtc::IceState::Disconnected;
    } else if (auto* m = std::get_if<rtc::event::MediaData>(&e)) {
      auto info = p_.session.media(m->mid);
      if (info && info->kind == rtc::MediaKind::Video) {
        incoming_video(*m, *info);
      } else if (auto st = incoming_audio(*m); !st) {
        return fail(st.error());
      }
    } else if (auto* b = std::get_if<rtc::event::BandwidthEstimate>(&e)) {
      update_stats([&](RtcStats& s) { s.bitrate_estimate = b->bps; });
    }
    return false;
  }

  Status incoming_audio(rtc::event::MediaData& m) {
    std::uint64_t participant = participant_of_mid(*p_.tracks, m.mid);
    OpusDecoder* dec = decoder_for(participant);
    if (!dec) return fail("Opus-Dekodierer");
    auto packet = seal_.open_audio(m.data, open_out_);
    if (!packet) {
      note_refusal();
      return {};
    }
    int k = opus_decode(dec, packet->data(), static_cast<opus_int32>(packet->size()), pcm_.data(),
                        kFrameSamples, 0);
    if (k < 0) return {};
    int peak = 0;
    for (int i = 0; i < k; ++i) peak = std::max(peak, std::abs(static_cast<int>(pcm_[i])));
    float level = static_cast<float>(peak) / 32768.0f;
    update_stats([&](RtcStats& s) {
      ++s.audio_received;
      s.bytes_received += m.data.size();
      s.audio_peak = level;
    });
    emit_media(rtcevent::Audio{std::vector<std::int16_t>(pcm_.begin(), pcm_.begin() + k), participant});
    return {};
  }

  void incoming_video(rtc::event::MediaData& m, const rtc::MediaInfo& info) {
    TrackLabel label = track_of_mid(*p_.tracks, m.mid).value_or(TrackLabel{});
    update_stats([&](RtcStats& s) {
      ++s.video_received;
      s.bytes_received += m.data.size();
    });
    bool keyframe = is_h264_keyframe(m.data);
    Bytes unit;
    if (seal_.keyed()) {
      auto opened = seal_.open_video(m.data, open_out_);
      if (!opened) {
        note_refusal();
        return;
      }
      unit.assign(opened->begin(), opened->end());
    } else {
      unit = std::move(m.data);
    }
    keyframe_bookkeeping(m.mid, keyframe);
    emit_media(rtcevent::Video{std::move(unit), std::string(codec_of_pt(info, m.pt)), label.participant,
                               label.screen, keyframe});
  }

  void note_refusal() {
    update_stats([&](RtcStats& s) {
      s.sealed_refused = seal_.refused();
      s.sealed_replayed = seal_.replayed();
    });
  }

  // A mid that has not yet sent a key frame is asked for one at most once
  // a second; once one came it is never asked again.
  void keyframe_bookkeeping(const std::string& mid, bool keyframe) {
    if (keyframe) {
      if (keyframe_seen_.size() < kMaxMidEntries || keyframe_seen_.count(mid)) keyframe_seen_.insert(mid);
      last_request_.erase(mid);
      return;
    }
    if (keyframe_seen_.count(mid)) return;
    auto now = clock_.now();
    if (auto it = last_request_.find(mid);
        it != last_request_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < 1s)
      return;
    if (last_request_.size() >= kMaxMidEntries && !last_request_.count(mid)) return;
    last_request_[mid] = now;
    (void)p_.session.request_keyframe(mid);
  }

  // The codec of a payload type: as the negotiation named it for the line,
  // else as the session's table does.
  std::string_view codec_of_pt(const rtc::MediaInfo& info, std::uint8_t pt) const {
    for (const auto& c : info.codecs)
      if (c.pt == pt) return codec_name(codec_of_encoding(c.name));
    for (const auto& c : p_.session.codecs())
      if (c.pt == pt) return codec_name(codec_of_encoding(c.name));
    return unknown_codec_name();
  }

  OpusDecoder* decoder_for(std::uint64_t participant) {
    ++uses_;
    if (auto it = decoders_.find(participant); it != decoders_.end()) {
      it->second.last_use = uses_;
      return it->second.opus.get();
    }
    if (decoders_.size() >= kMaxAudioDecoders) {
      auto oldest = std::min_element(decoders_.begin(), decoders_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      decoders_.erase(oldest);
    }
    int err = 0;
    std::unique_ptr<OpusDecoder, OpusDecoderFree> d(opus_decoder_create(48000, 1, &err));
    if (!d) return nullptr;
    OpusDecoder* raw = d.get();
    decoders_.emplace(participant, Decoder{std::move(d), uses_});
    return raw;
  }

  // After a re-negotiation: what was kept for lines that no longer receive,
  // and the decoders of participants none of the receiving lines names.
  void forget_lines_gone() {
    auto receives = [&](const std::string& mid) {
      auto info = p_.session.media(mid);
      return info &&
             (info->direction == rtc::Direction::SendRecv || info->direction == rtc::Direction::RecvOnly);
    };
    std::set<std::string> gone;
    for (const auto& mid : keyframe_seen_)
      if (!receives(mid)) gone.insert(mid);
    for (const auto& [mid, at] : last_request_)
      if (!receives(mid)) gone.insert(mid);
    for (const auto& mid : gone) {
      keyframe_seen_.erase(mid);
      last_request_.erase(mid);
    }
    std::set<std::uint64_t> present{0};
    {
      std::lock_guard lock(p_.tracks->mutex);
      for (const auto& [mid, label] : p_.tracks->entries)
        if (receives(mid)) present.insert(label.participant);
    }
    std::erase_if(decoders_, [&](const auto& d) { return !present.count(d.first); });
  }

  // --- shared values ----------------------------------------------------------

  template <class F>
  void update_stats(F&& f) {
    std::lock_guard lock(p_.stats->mutex);
    f(p_.stats->stats);
  }

  void emit(RtcEvent e) { p_.events->push(std::move(e)); }

  // Media events wait for a reader only up to a bound.
  void emit_media(RtcEvent e) {
    if (p_.events->size() < kMaxPendingEvents) p_.events->push(std::move(e));
  }

  RtcThreadParts& p_;
  Clock& clock_;
  FrameSeal seal_;
  std::unique_ptr<OpusEncoder, OpusEncoderFree> encoder_{};
  Bytes opus_out_{}, receive_buf_{}, seal_out_{}, open_out_{};
  std::vector<std::int16_t> pcm_{};
  std::optional<MicQueue> mic_{};
  SteadyTime deadline_{};
  OutLine audio_{}, camera_{}, screen_{};
  std::set<std::string> keyframe_seen_{};
  std::map<std::string, SteadyTime> last_request_{};
  std::map<std::uint64_t, Decoder> decoders_{};
  std::uint64_t uses_ = 0;
  bool connected_reported_ = false;
  bool ended_ = false;
  rtc::Instant timer_{};
};

MeetRtcLoop::MeetRtcLoop(RtcThreadParts& parts) : impl_(std::make_unique<Impl>(parts)) {}
MeetRtcLoop::MeetRtcLoop(MeetRtcLoop&&) noexcept = default;
MeetRtcLoop::~MeetRtcLoop() = default;
Status MeetRtcLoop::start() {
  return impl_->start();
}
Result<bool> MeetRtcLoop::turn() {
  return impl_->turn();
}
Status MeetRtcLoop::serve() {
  return impl_->serve();
}
Result<bool> MeetRtcLoop::poll_once() {
  return impl_->poll_once();
}
void MeetRtcLoop::take_datagram(const rtc::Endpoint& source, const rtc::Endpoint& local, rtc::ByteView data) {
  impl_->take_datagram(source, local, data);
}
bool MeetRtcLoop::ended() const {
  return impl_->ended_;
}
std::size_t MeetRtcLoop::audio_decoders() const {
  return impl_->decoders_.size();
}

UdpFd& UdpFd::operator=(UdpFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UdpFd::~UdpFd() {
  if (fd_ >= 0) ::close(fd_);
}

SteadyTime next_audio_deadline(SteadyTime deadline, SteadyTime now) {
  SteadyTime next = deadline + 20ms;
  return next + 100ms < now ? now : next;
}

std::uint64_t MicQueue::trim() {
  std::uint64_t dropped = 0;
  while (frames_.size() > limit_) {
    frames_.pop_front();
    ++dropped;
  }
  return dropped;
}

std::optional<std::vector<std::int16_t>> MicQueue::take() {
  if (frames_.empty()) return std::nullopt;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

Status run_meeting_rtc(RtcThreadParts& parts) {
  MeetRtcLoop loop(parts);
  if (auto st = loop.start(); !st) return st;
  if (parts.stop->load()) return {};
  for (;;) {
    auto end = loop.turn();
    if (!end) return fail(end.error());
    if (*end) return {};
  }
}

void rtc_thread_main(RtcThreadParts parts) {
  auto events = parts.events;
  auto finished = parts.finished;
  Status result;
  {
    RtcThreadParts owned = std::move(parts);
    result = run_meeting_rtc(owned);
  }
  if (finished) finished->store(true);
  events->push(rtcevent::Ended{result ? std::string() : result.error()});
}

}  // namespace ze
