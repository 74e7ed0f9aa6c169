#include "rtc/twcc.h"

#include <algorithm>
#include <limits>

namespace ze::rtc {
namespace {

constexpr std::uint8_t kRtpfb = 205, kFmt = 15;
constexpr std::size_t kMaxPerMessage = 400;  // keeps a message well inside one datagram
constexpr std::int64_t kMaxGap = 1000;       // a longer hole starts afresh instead of reporting it lost

// Status symbols of the format.
constexpr std::uint8_t kNotReceived = 0, kSmallDelta = 1, kLargeDelta = 2, kReserved = 3;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

std::int32_t sign_extend24(std::uint32_t v) {
  return (v & 0x800000) ? static_cast<std::int32_t>(v | 0xff000000u) : static_cast<std::int32_t>(v);
}

// Status chunks for the symbols: runs of 14 or more as run-length chunks,
// the rest as vectors of 14 one-bit or 7 two-bit symbols.
void write_chunks(const std::vector<std::uint8_t>& sym, Bytes& out) {
  std::size_t i = 0;
  while (i < sym.size()) {
    std::size_t run = 1;
    while (i + run < sym.size() && sym[i + run] == sym[i] && run < 0x1fff) ++run;
    if (run >= 14) {
      push16(out, static_cast<std::uint16_t>(sym[i] << 13 | run));
      i += run;
      continue;
    }
    auto end14 = sym.begin() + static_cast<std::ptrdiff_t>(std::min(sym.size(), i + 14));
    bool one_bit = std::find(sym.begin() + static_cast<std::ptrdiff_t>(i), end14, kLargeDelta) == end14;
    std::uint16_t chunk = one_bit ? 0x8000 : 0xc000;
    std::size_t n = one_bit ? 14 : 7, width = one_bit ? 1 : 2;
    for (std::size_t k = 0; k < n; ++k) {
      std::uint16_t s = i + k < sym.size() ? sym[i + k] : kNotReceived;
      chunk |= static_cast<std::uint16_t>(s << (14 - width * (k + 1)));
    }
    push16(out, chunk);
    i += n;
  }
}

}  // namespace

std::optional<TransportFeedback> parse_transport_feedback(std::uint32_t sender, std::uint32_t media,
                                                          ByteView fci) {
  if (fci.size() < 8) return std::nullopt;
  TransportFeedback f{.sender = sender,
                      .media = media,
                      .base_seq = get16(&fci[0]),
                      .reference_time = sign_extend24(get24(&fci[4])),
                      .feedback_count = fci[7]};
  std::size_t count = get16(&fci[2]);
  std::vector<std::uint8_t> sym;
  sym.reserve(count);
  std::size_t i = 8;
  while (sym.size() < count) {
    if (fci.size() - i < 2) return std::nullopt;
    std::uint16_t c = get16(&fci[i]);
    i += 2;
    std::size_t room = count - sym.size();
    if (!(c & 0x8000)) {
      sym.insert(sym.end(), std::min<std::size_t>(c & 0x1fff, room), static_cast<std::uint8_t>(c >> 13 & 3));
    } else if (!(c & 0x4000)) {
      for (int b = 13; b >= 0 && sym.size() < count; --b) sym.push_back(c >> b & 1);
    } else {
      for (int b = 12; b >= 0 && sym.size() < count; b -= 2) sym.push_back(c >> b & 3);
    }
  }
  f.arrivals.reserve(count);
  std::int64_t ticks = 0;
  for (auto s : sym) {
    if (s == kReserved) return std::nullopt;
    if (s == kNotReceived) {
      f.arrivals.emplace_back();
      continue;
    }
    std::size_t len = s == kSmallDelta ? 1 : 2;
    if (fci.size() - i < len) return std::nullopt;
    ticks += s == kSmallDelta ? fci[i] : static_cast<std::int16_t>(get16(&fci[i]));
    i += len;
    f.arrivals.emplace_back(ticks * kTwccDeltaUs);
  }
  return f;
}

void write_transport_feedback(const TransportFeedback& f, Bytes& out) {
  std::size_t count = std::min<std::size_t>(f.arrivals.size(), 0xffff);
  std::vector<std::uint8_t> sym;
  Bytes deltas;
  std::int64_t prev = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const auto& a = f.arrivals[k];
    if (!a) {
      sym.push_back(kNotReceived);
      continue;
    }
    std::int64_t d = floor_div(*a, kTwccDeltaUs) - prev;
    if (d >= 0 && d <= 255) {
      sym.push_back(kSmallDelta);
      deltas.push_back(static_cast<std::uint8_t>(d));
    } else {
      d = std::clamp<std::int64_t>(d, std::numeric_limits<std::int16_t>::min(),
                                   std::numeric_limits<std::int16_t>::max());
      sym.push_back(kLargeDelta);
      push16(deltas, static_cast<std::uint16_t>(static_cast<std::int16_t>(d)));
    }
    prev += d;
  }
  std::size_t start = out.size();
  out.push_back(0x80 | kFmt);
  out.push_back(kRtpfb);
  push16(out, 0);
  push32(out, f.sender);
  push32(out, f.media);
  push16(out, f.base_seq);
  push16(out, static_cast<std::uint16_t>(count));
  push24(out, static_cast<std::uint32_t>(f.reference_time) & 0xffffff);
  out.push_back(f.feedback_count);
  write_chunks(sym, out);
  append(out, deltas);
  while ((out.size() - start) % 4) out.push_back(0);
  put16(&out[start + 2], static_cast<std::uint16_t>((out.size() - start) / 4 - 1));
}

void TwccRecorder::on_packet(std::uint16_t seq, std::int64_t arrival_us) {
  std::int64_t s = seq;
  if (last_) s = *last_ + static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *last_));
  if (!last_ || s > *last_) last_ = s;
  if (next_ && s < *next_) return;  // reported as lost already
  // Packets mostly come in order: the new one goes at the end.
  auto at = arrived_.empty() || arrived_.back().first < s ? arrived_.end() : first_at_or_after(s);
  if (at == arrived_.end() || at->first != s) arrived_.insert(at, {s, arrival_us});
  fresh_ = true;
  // Nobody asked for feedback for a long time: keep only the newest.
  if (arrived_.size() > 8 * kMaxPerMessage) arrived_.pop_front();
}

TwccRecorder::Arrivals::iterator TwccRecorder::first_at_or_after(std::int64_t seq) {
  return std::lower_bound(arrived_.begin(), arrived_.end(), seq,
                          [](const auto& a, std::int64_t s) { return a.first < s; });
}

std::vector<TransportFeedback> TwccRecorder::take(std::uint32_t sender, std::uint32_t media) {
  std::vector<TransportFeedback> out;
  if (!fresh_) return out;
  fresh_ = false;
  auto first_new = next_ ? first_at_or_after(*next_) : arrived_.begin();
  std::int64_t fresh = next_ && first_new->first - *next_ <= kMaxGap ? *next_ : first_new->first;
  auto it = arrived_.begin();
  std::int64_t seq = repeat_from_ && it->first - *repeat_from_ <= kMaxGap ? *repeat_from_ : it->first;
  while (it != arrived_.end()) {
    std::int64_t ref = floor_div(it->second, kTwccReferenceUs);
    TransportFeedback f{.sender = sender,
                        .media = media,
                        .base_seq = static_cast<std::uint16_t>(seq),
                        .reference_time = sign_extend24(static_cast<std::uint32_t>(ref) & 0xffffff),
                        .feedback_count = count_++};
    std::int64_t prev = 0;
    while (it != arrived_.end() && f.arrivals.size() < kMaxPerMessage && it->first - seq <= kMaxGap) {
      if (seq < it->first) {
        f.arrivals.emplace_back();
        ++seq;
        continue;
      }
      std::int64_t at = it->second - ref * kTwccReferenceUs;
      std::int64_t ticks = floor_div(at, kTwccDeltaUs);
      if (!f.arrivals.empty() && (ticks - prev < std::numeric_limits<std::int16_t>::min() ||
                                  ticks - prev > std::numeric_limits<std::int16_t>::max()))
        break;
      f.arrivals.emplace_back(at);
      prev = ticks;
      ++it;
      ++seq;
    }
    if (it != arrived_.end() && it->first - seq > kMaxGap) seq = it->first;
    out.push_back(std::move(f));
  }
  next_ = seq;
  repeat_from_ = fresh;
  arrived_.erase(arrived_.begin(), first_at_or_after(fresh));
  return out;
}

}  // namespace ze::rtc
