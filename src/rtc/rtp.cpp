#include "rtc/rtp.h"

namespace ze::rtc {

DatagramKind classify(ByteView d) {
  if (d.empty()) return DatagramKind::Unknown;
  std::uint8_t b = d[0];
  if (b <= 3) return d.size() >= 20 ? DatagramKind::Stun : DatagramKind::Unknown;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191 && d.size() >= 2) {
    std::uint8_t pt = d[1];
    return pt >= 192 && pt <= 223 ? DatagramKind::Rtcp : DatagramKind::Rtp;
  }
  return DatagramKind::Unknown;
}

const RtpExtension* RtpPacket::extension(std::uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

namespace {

// Header length including CSRCs and the extension block; 0 when malformed.
std::size_t header_length(ByteView d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return 0;
  std::size_t len = 12 + 4 * static_cast<std::size_t>(d[0] & 0x0f);
  if (d[0] & 0x10) {
    if (d.size() < len + 4) return 0;
    len += 4 + 4 * static_cast<std::size_t>(get16(&d[len + 2]));
  }
  return len <= d.size() ? len : 0;
}

void read_one_byte_extensions(ByteView block, std::vector<RtpExtension>& out) {
  std::size_t i = 0;
  while (i < block.size()) {
    std::uint8_t b = block[i];
    if (b == 0) {  // padding between elements
      ++i;
      continue;
    }
    std::uint8_t id = b >> 4;
    std::size_t len = (b & 0x0f) + 1u;
    if (id == 15 || i + 1 + len > block.size()) return;  // 15 ends the block
    out.push_back({id, Bytes(block.begin() + i + 1, block.begin() + i + 1 + len)});
    i += 1 + len;
  }
}

// The header fields of a packet; hlen and end tell where its payload lies
// (padding removed). Nothing for a packet that is too short or inconsistent.
std::optional<RtpPacket> read_header(ByteView d, std::size_t& hlen, std::size_t& end) {
  hlen = header_length(d);
  if (hlen == 0) return std::nullopt;
  end = d.size();
  if (d[0] & 0x20) {  // padding: the last byte counts it
    std::size_t pad = d[end - 1];
    if (pad == 0 || pad > end - hlen) return std::nullopt;
    end -= pad;
  }
  RtpPacket p;
  p.marker = (d[1] & 0x80) != 0;
  p.pt = d[1] & 0x7f;
  p.seq = get16(&d[2]);
  p.timestamp = get32(&d[4]);
  p.ssrc = get32(&d[8]);
  if (d[0] & 0x10) {
    std::size_t ext = 12 + 4 * static_cast<std::size_t>(d[0] & 0x0f);
    if (get16(&d[ext]) == 0xBEDE) read_one_byte_extensions(d.subspan(ext + 4, hlen - ext - 4), p.extensions);
  }
  return p;
}

}  // namespace

std::optional<RtpPacket> parse_rtp(ByteView d) {
  std::size_t hlen = 0, end = 0;
  auto p = read_header(d, hlen, end);
  if (p) p->payload.assign(d.begin() + hlen, d.begin() + end);
  return p;
}

std::optional<RtpPacket> parse_rtp(Bytes&& d) {
  std::size_t hlen = 0, end = 0;
  auto p = read_header(d, hlen, end);
  if (!p) return p;
  d.resize(end);
  d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(hlen));
  p->payload = std::move(d);
  return p;
}

void write_rtp(const RtpPacket& p, Bytes& out) {
  out.clear();
  out.reserve(12 + 4 + 20 + p.payload.size() + 16);
  std::size_t ext_len = 0;
  for (const auto& e : p.extensions) ext_len += 1 + e.data.size();
  std::size_t ext_words = (ext_len + 3) / 4;
  out.push_back(static_cast<std::uint8_t>(0x80 | (ext_words ? 0x10 : 0)));
  out.push_back(static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | (p.pt & 0x7f)));
  push16(out, p.seq);
  push32(out, p.timestamp);
  push32(out, p.ssrc);
  if (ext_words) {
    push16(out, 0xBEDE);
    push16(out, static_cast<std::uint16_t>(ext_words));
    for (const auto& e : p.extensions) {
      out.push_back(static_cast<std::uint8_t>(e.id << 4 | ((e.data.size() - 1) & 0x0f)));
      append(out, e.data);
    }
    out.resize(out.size() + (ext_words * 4 - ext_len), 0);
  }
  append(out, p.payload);
}

bool set_extension16(Bytes& packet, std::uint8_t id, std::uint16_t value) {
  std::size_t hlen = header_length(packet);
  if (hlen == 0 || !(packet[0] & 0x10)) return false;
  std::size_t i = 12 + 4 * static_cast<std::size_t>(packet[0] & 0x0f);
  if (get16(&packet[i]) != 0xBEDE) return false;
  for (i += 4; i < hlen;) {
    std::uint8_t b = packet[i];
    if (b == 0) {
      ++i;
      continue;
    }
    std::size_t len = (b & 0x0f) + 1u;
    if ((b >> 4) == 15 || i + 1 + len > hlen) return false;
    if ((b >> 4) == id) {
      if (len != 2) return false;
      put16(&packet[i + 1], value);
      return true;
    }
    i += 1 + len;
  }
  return false;
}

std::int64_t SeqUnwrapper::unwrap(std::uint16_t seq) {
  if (!last_) {
    last_ = seq;
    return seq;
  }
  std::int64_t delta =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*last_)));
  std::int64_t v = *last_ + delta;
  if (v > *last_) last_ = v;
  return v;
}

std::uint32_t abs_send_time(std::uint64_t micros) {
  return static_cast<std::uint32_t>(((micros << 18) / 1000000) & 0x00ffffff);
}

}  // namespace ze::rtc
