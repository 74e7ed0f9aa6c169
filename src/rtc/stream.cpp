#include "rtc/stream.h"

#include <algorithm>
#include <utility>

#include "rtc/h264pack.h"

namespace ze::rtc {
namespace {

using namespace std::chrono_literals;

constexpr auto kNackRetry = 100ms;  // spacing of repeated requests for one packet
constexpr int kNackTries = 10;
constexpr int kProbeTries = 3;
constexpr auto kNackWindow = 1000ms;     // a packet still missing after this is given up
constexpr auto kKeyframeRetry = 1000ms;  // spacing of repeated key-frame requests after a loss
constexpr std::size_t kMaxBuffered = 4000;
constexpr std::int64_t kSeenWindow = 4096;
static_assert(kSeenWindow < SeenWindow::kSpan, "a packet let in must be told from a duplicate");

std::uint64_t micros(Instant t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

}  // namespace

SendStream::SendStream(std::string mid, bool video, std::uint32_t ssrc, std::uint32_t rtx_ssrc,
                       std::uint32_t clock)
    : mid_(std::move(mid)),
      video_(video),
      ssrc_(ssrc),
      rtx_ssrc_(rtx_ssrc),
      clock_(clock),
      seq_(random_value<std::uint16_t>() & 0x7fff),
      rtx_seq_(random_value<std::uint16_t>() & 0x7fff),
      ts_offset_(random_value<std::uint32_t>()) {}

std::vector<Bytes> SendStream::write(std::uint8_t pt, Instant now, std::uint64_t media_time, ByteView data,
                                     const ExtensionIds& ext, std::size_t max_payload) {
  std::vector<Bytes> payloads;
  if (video_)
    payloads = packetize_h264(data, max_payload);
  else
    payloads.emplace_back(data.begin(), data.end());
  RtpPacket p{.pt = pt, .timestamp = ts_offset_ + static_cast<std::uint32_t>(media_time), .ssrc = ssrc_};
  if (ext.mid) p.extensions.push_back({ext.mid, Bytes(mid_.begin(), mid_.end())});
  if (ext.abs_send_time) {
    Bytes t;
    push24(t, abs_send_time(micros(now)));
    p.extensions.push_back({ext.abs_send_time, std::move(t)});
  }
  if (ext.transport_cc) p.extensions.push_back({ext.transport_cc, Bytes(2, 0)});
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    p.seq = seq_++;
    p.marker = video_ && i + 1 == payloads.size();
    p.payload = std::move(payloads[i]);
    Bytes packet;
    write_rtp(p, packet);
    ++packets_;
    octets_ += p.payload.size();
    if (video_) keep(p.seq, packet);
    out.push_back(std::move(packet));
  }
  last_ = std::pair{now, p.timestamp};
  return out;
}

Bytes SendStream::forward(std::uint8_t pt, Instant now, const RtpPacket& in, const ExtensionIds& ext) {
  RtpPacket p{.marker = in.marker,
              .pt = pt,
              .seq = static_cast<std::uint16_t>(seq_ + in.seq),
              .timestamp = ts_offset_ + in.timestamp,
              .ssrc = ssrc_};
  if (ext.mid) p.extensions.push_back({ext.mid, Bytes(mid_.begin(), mid_.end())});
  if (ext.abs_send_time) {
    Bytes t;
    push24(t, abs_send_time(micros(now)));
    p.extensions.push_back({ext.abs_send_time, std::move(t)});
  }
  // The receiver's transport-wide feedback is what tells the forwarder how
  // much its link to that receiver carries.
  if (ext.transport_cc) p.extensions.push_back({ext.transport_cc, Bytes(2, 0)});
  Bytes packet;
  write_rtp(p, packet);
  append(packet, in.payload);
  ++packets_;
  octets_ += in.payload.size();
  if (video_) keep(p.seq, packet);
  // A repaired packet comes late: the report's clock follows the newest only.
  if (!last_ || static_cast<std::int32_t>(p.timestamp - last_->second) >= 0)
    last_ = std::pair{now, p.timestamp};
  return packet;
}

void SendStream::keep(std::uint16_t seq, const Bytes& packet) {
  Kept& k = history_[seq % history_.size()];
  k.seq = seq;
  k.packet.assign(packet.begin(), packet.end());  // the slot's buffer is used again
}

std::vector<Bytes> SendStream::resend(const std::vector<std::uint16_t>& seqs) {
  std::vector<Bytes> out;
  for (auto seq : seqs) {
    const Kept& k = history_[seq % history_.size()];
    if (k.seq != seq) continue;  // too old: overwritten
    auto orig = parse_rtp(k.packet);
    if (!orig) continue;
    auto rtx = rtx_pt_.find(orig->pt);
    if (rtx == rtx_pt_.end()) continue;
    RtpPacket r = std::move(*orig);
    Bytes payload;
    push16(payload, seq);
    append(payload, r.payload);
    r.payload = std::move(payload);
    r.pt = rtx->second;
    r.ssrc = rtx_ssrc_;
    r.seq = rtx_seq_++;
    Bytes packet;
    write_rtp(r, packet);
    out.push_back(std::move(packet));
  }
  return out;
}

std::optional<SenderReport> SendStream::sender_report(Instant now, std::uint64_t ntp) const {
  if (!last_) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_->first).count();
  auto rtp = last_->second + static_cast<std::uint32_t>(elapsed * clock_ / 1000000);
  return SenderReport{.ssrc = ssrc_,
                      .ntp = ntp,
                      .rtp_time = rtp,
                      .packets = packets_,
                      .octets = static_cast<std::uint32_t>(octets_)};
}

std::size_t SeenWindow::slot(std::int64_t seq) {
  return static_cast<std::size_t>(((seq % kSpan) + kSpan) % kSpan);
}

bool SeenWindow::insert(std::int64_t seq) {
  if (newest_ && seq > *newest_) {
    // The slots of the numbers passed over held numbers a span older: clear them.
    if (seq - *newest_ >= kSpan)
      bits_.fill(0);
    else
      for (std::int64_t s = *newest_ + 1; s <= seq; ++s)
        bits_[slot(s) / 64] &= ~(std::uint64_t{1} << (slot(s) % 64));
    newest_ = seq;
  } else if (!newest_) {
    newest_ = seq;
  } else if (!in_span(seq)) {
    return false;
  }
  std::uint64_t& word = bits_[slot(seq) / 64];
  std::uint64_t bit = std::uint64_t{1} << (slot(seq) % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

bool SeenWindow::contains(std::int64_t seq) const {
  return in_span(seq) && (bits_[slot(seq) / 64] >> (slot(seq) % 64) & 1);
}

ReceiveStream::ReceiveStream(std::string mid, bool video, std::uint32_t ssrc, std::uint32_t clock,
                             bool assemble)
    : mid_(std::move(mid)), video_(video), ssrc_(ssrc), clock_(clock), assemble_(assemble) {}

bool ReceiveStream::receive(Instant now, RtpPacket p, bool repaired) {
  last_heard_ = now;
  std::int64_t seq = unwrap_.unwrap(p.seq);
  if (highest_ && seq < *highest_ - kSeenWindow) return false;  // far too old
  if (!seen_.insert(seq)) return false;  // duplicate (a retransmission that came twice)
  if (!repaired) ++received_;
  missing_.erase(seq);
  if (!base_) base_ = seq;
  if (!highest_) {
    highest_ = seq;
  } else if (seq > *highest_) {
    // Everything skipped over is missing; ask for it (video only: audio is not repaired).
    if (video_ && seq - *highest_ <= 1000)
      for (std::int64_t s = *highest_ + 1; s < seq; ++s) missing_.emplace(s, Missing{.since = now});
    highest_ = seq;
  } else if (seq < *base_) {
    // Packets sent at once may arrive in any order: the ones between this
    // and the former first are missing too.
    if (video_ && *base_ - seq <= 1000)
      for (std::int64_t s = seq + 1; s < *base_; ++s)
        if (!seen_.contains(s)) missing_.try_emplace(s, Missing{.since = now});
    base_ = seq;
  }
  if (!assemble_) return true;
  if (!video_) {
    frames_.push_back({p.pt, p.timestamp, std::move(p.payload), false});
    return true;
  }
  if (next_ && seq < *next_) return true;  // its frame was given up already
  buffer_.emplace(seq, Packet{p.marker, p.pt, p.timestamp, std::move(p.payload)});
  assemble(now);
  return true;
}

void ReceiveStream::emit(Instant now, std::uint8_t pt, std::uint32_t ts,
                         const std::vector<ByteView>& payloads) {
  auto au = depacketize_h264(payloads);
  if (!au) {
    wish_keyframe(now);  // a broken frame: the decoder needs a fresh start
    return;
  }
  bool key =
      std::any_of(payloads.begin(), payloads.end(), [](ByteView b) { return h264_payload_is_keyframe(b); });
  if (key) {
    awaiting_keyframe_ = false;
  } else if (awaiting_keyframe_ && now - last_keyframe_wish_ >= kKeyframeRetry) {
    // The request or its answer may have been lost, or the sender is slow:
    // the pictures stay broken until a key frame comes, so ask again.
    wish_keyframe(now);
  }
  frames_.push_back({pt, ts, std::move(*au), key});
}

void ReceiveStream::wish_keyframe(Instant now) {
  keyframe_wish_ = true;
  awaiting_keyframe_ = true;
  last_keyframe_wish_ = now;
}

void ReceiveStream::assemble(Instant now) {
  while (!buffer_.empty()) {
    if (!next_) {
      // The stream's first packets may be the lost ones: unless the lowest
      // packet plainly begins an access unit, ask for the one before it
      // and wait until it comes or is given up.
      auto lowest = buffer_.begin();
      std::int64_t before = lowest->first - 1;
      if (!h264_payload_starts_au(lowest->second.payload) && !abandoned_.count(before)) {
        missing_.try_emplace(before, Missing{.since = now, .probe = true});
        return;
      }
      next_ = lowest->first;
    }
    auto it = buffer_.find(*next_);
    if (it == buffer_.end()) {
      bool lost = abandoned_.count(*next_) || buffer_.size() > kMaxBuffered ||
                  (!missing_.count(*next_) && buffer_.begin()->first > *next_);
      if (!lost) return;  // still hoping for a retransmission
      // The first packet of a frame is gone for good: unless the next
      // packet begins a frame itself, drop the rest of that frame.
      auto first = buffer_.begin();
      if (h264_payload_starts_au(first->second.payload)) {
        next_ = first->first;
      } else {
        drop_frame(first->second.ts);
      }
      wish_keyframe(now);
      continue;
    }
    std::uint32_t ts = it->second.ts;
    // An earlier pass may have found the frame's first packets already: look
    // on from where it stopped, so a frame of n packets costs n steps, not n²/2.
    std::int64_t s = scan_ && scan_->first == *next_ ? scan_->second : *next_;
    std::optional<std::int64_t> end;  // last sequence number of the frame
    for (auto j = buffer_.find(s); j != buffer_.end() && j->first == s; ++j, ++s) {
      if (j->second.ts != ts) {  // a new frame began: the old one had no marker
        end = s - 1;
        break;
      }
      if (j->second.marker) {
        end = s;
        break;
      }
    }
    if (!end) {  // a hole inside the frame
      scan_ = {*next_, s};
      if (!abandoned_.count(s) && buffer_.size() <= kMaxBuffered) return;
      drop_frame(ts);
      wish_keyframe(now);
      continue;
    }
    std::vector<ByteView> payloads;
    auto after = buffer_.upper_bound(*end);
    for (auto j = it; j != after; ++j) payloads.emplace_back(j->second.payload);
    emit(now, it->second.pt, ts, payloads);
    buffer_.erase(buffer_.begin(), after);
    next_ = *end + 1;
    scan_.reset();
  }
}

void ReceiveStream::drop_frame(std::uint32_t ts) {
  scan_.reset();
  std::int64_t last = *next_;
  for (auto j = buffer_.begin(); j != buffer_.end() && j->second.ts == ts;) {
    last = j->first;
    j = buffer_.erase(j);
  }
  next_ = buffer_.empty() ? last + 1 : buffer_.begin()->first;
}

std::optional<MediaFrame> ReceiveStream::poll_frame() {
  if (frames_.empty()) return std::nullopt;
  MediaFrame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::vector<std::uint16_t> ReceiveStream::due_nacks(Instant now) {
  std::vector<std::uint16_t> out;
  bool gave_up = false;
  for (auto it = missing_.begin(); it != missing_.end();) {
    auto& m = it->second;
    if (now - m.since > kNackWindow || m.tries >= (m.probe ? kProbeTries : kNackTries)) {
      abandoned_.insert(it->first);
      it = missing_.erase(it);
      gave_up = true;
      continue;
    }
    if (m.tries == 0 || now - m.last_nack >= kNackRetry) {
      out.push_back(static_cast<std::uint16_t>(it->first));
      m.last_nack = now;
      ++m.tries;
    }
    ++it;
  }
  if (gave_up) assemble(now);
  if (highest_)
    while (!abandoned_.empty() && *abandoned_.begin() < *highest_ - kSeenWindow)
      abandoned_.erase(abandoned_.begin());
  return out;
}

bool ReceiveStream::take_keyframe_wish() {
  return std::exchange(keyframe_wish_, false);
}

std::optional<Instant> ReceiveStream::next_timeout() const {
  std::optional<Instant> t;
  for (const auto& [seq, m] : missing_) {
    Instant due = m.tries == 0 ? m.since : std::min(m.last_nack + kNackRetry, m.since + kNackWindow);
    if (!t || due < *t) t = due;
  }
  return t;
}

ReportBlock ReceiveStream::report_block(Instant now) {
  ReportBlock r{.ssrc = ssrc_};
  if (!base_ || !highest_) return r;
  std::uint64_t expected = static_cast<std::uint64_t>(*highest_ - *base_ + 1);
  std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(received_);
  r.cumulative_lost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7fffff));
  std::uint64_t exp_int = expected - expected_prior_;
  std::int64_t lost_int =
      static_cast<std::int64_t>(exp_int) - static_cast<std::int64_t>(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  r.fraction_lost = exp_int == 0 || lost_int <= 0
                        ? 0
                        : static_cast<std::uint8_t>(std::min<std::int64_t>(
                              (lost_int << 8) / static_cast<std::int64_t>(exp_int), 255));
  r.highest_seq = static_cast<std::uint32_t>(*highest_);
  if (last_sr_at_) {
    r.lsr = last_sr_;
    r.dlsr = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - *last_sr_at_).count() * 65536 / 1000000);
  }
  return r;
}

void ReceiveStream::on_sender_report(Instant now, const SenderReport& sr) {
  last_sr_ = static_cast<std::uint32_t>(sr.ntp >> 16);
  last_sr_at_ = now;
}

ReceiveStream* ReceiveStreams::find(std::uint32_t ssrc) {
  auto it = streams_.find(ssrc);
  return it == streams_.end() ? nullptr : &it->second;
}

ReceiveStream* ReceiveStreams::find_repaired(std::uint32_t rtx_ssrc) {
  auto it = rtx_of_.find(rtx_ssrc);
  return it == rtx_of_.end() ? nullptr : find(it->second);
}

bool ReceiveStreams::line_busy(const std::string& mid) const {
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) { return s.second.mid() == mid; });
}

ReceiveStream& ReceiveStreams::add(ReceiveStream stream) {
  std::uint32_t ssrc = stream.ssrc();
  if (auto* known = find(ssrc)) return *known;
  std::size_t on_line = 0;
  auto stalest = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->second.mid() != stream.mid()) continue;
    ++on_line;
    if (stalest == streams_.end() || it->second.last_heard() < stalest->second.last_heard()) stalest = it;
  }
  if (on_line >= kMaxPerLine) {
    unlink_rtx(stalest->first);
    streams_.erase(stalest);
  }
  return streams_.emplace(ssrc, std::move(stream)).first->second;
}

void ReceiveStreams::link_rtx(std::uint32_t rtx_ssrc, std::uint32_t media_ssrc) {
  unlink_rtx(media_ssrc);
  rtx_of_[rtx_ssrc] = media_ssrc;
}

void ReceiveStreams::unlink_rtx(std::uint32_t media_ssrc) {
  std::erase_if(rtx_of_, [&](const auto& e) { return e.second == media_ssrc; });
}

}  // namespace ze::rtc
