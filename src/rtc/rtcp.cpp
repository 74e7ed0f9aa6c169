#include "rtc/rtcp.h"

#include <algorithm>

namespace ze::rtc {
namespace {

constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpfb = 205, kPsfb = 206;

std::vector<ReportBlock> read_blocks(ByteView b, std::size_t count) {
  std::vector<ReportBlock> out;
  for (std::size_t i = 0; i < count && (i + 1) * 24 <= b.size(); ++i) {
    const std::uint8_t* p = b.data() + i * 24;
    ReportBlock r;
    r.ssrc = get32(p);
    r.fraction_lost = p[4];
    std::uint32_t lost = get24(p + 5);
    r.cumulative_lost =
        (lost & 0x800000) ? static_cast<std::int32_t>(lost | 0xff000000u) : static_cast<std::int32_t>(lost);
    r.highest_seq = get32(p + 8);
    r.jitter = get32(p + 12);
    r.lsr = get32(p + 16);
    r.dlsr = get32(p + 20);
    out.push_back(r);
  }
  return out;
}

void write_blocks(const std::vector<ReportBlock>& blocks, Bytes& out) {
  for (const auto& r : blocks) {
    push32(out, r.ssrc);
    out.push_back(r.fraction_lost);
    push24(out, static_cast<std::uint32_t>(r.cumulative_lost) & 0xffffff);
    push32(out, r.highest_seq);
    push32(out, r.jitter);
    push32(out, r.lsr);
    push32(out, r.dlsr);
  }
}

// Header with count/format field; the length is filled in by finish().
std::size_t begin(Bytes& out, std::uint8_t count, std::uint8_t type) {
  std::size_t start = out.size();
  out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1f)));
  out.push_back(type);
  push16(out, 0);
  return start;
}

void finish(Bytes& out, std::size_t start) {
  while ((out.size() - start) % 4) out.push_back(0);
  put16(&out[start + 2], static_cast<std::uint16_t>((out.size() - start) / 4 - 1));
}

void read_sdes(ByteView body, std::size_t count, std::vector<RtcpItem>& items) {
  std::size_t i = 0;
  for (std::size_t chunk = 0; chunk < count && i + 4 <= body.size(); ++chunk) {
    Sdes s{.ssrc = get32(&body[i])};
    i += 4;
    while (i < body.size() && body[i] != 0) {
      if (i + 2 > body.size()) return;
      std::uint8_t type = body[i], len = body[i + 1];
      if (i + 2 + len > body.size()) return;
      if (type == 1) s.cname.assign(body.begin() + i + 2, body.begin() + i + 2 + len);
      i += 2 + len;
    }
    i = (i + 4) & ~std::size_t{3};  // the null item and padding to 32 bits
    items.push_back(std::move(s));
  }
}

void read_feedback(std::uint8_t type, std::uint8_t fmt, ByteView body, std::vector<RtcpItem>& items) {
  if (body.size() < 8) return;
  std::uint32_t sender = get32(&body[0]), media = get32(&body[4]);
  ByteView fci = body.subspan(8);
  if (type == kRtpfb && fmt == 1) {
    Nack n{.sender = sender, .media = media};
    for (std::size_t i = 0; i + 4 <= fci.size(); i += 4) {
      std::uint16_t pid = get16(&fci[i]), blp = get16(&fci[i + 2]);
      n.seqs.push_back(pid);
      for (int b = 0; b < 16; ++b)
        if (blp & (1u << b)) n.seqs.push_back(static_cast<std::uint16_t>(pid + b + 1));
    }
    items.push_back(std::move(n));
  } else if (type == kRtpfb && fmt == 15) {
    if (auto f = parse_transport_feedback(sender, media, fci)) items.push_back(std::move(*f));
  } else if (type == kPsfb && fmt == 1) {
    items.push_back(Pli{sender, media});
  } else if (type == kPsfb && fmt == 15 && fci.size() >= 8 && fci[0] == 'R' && fci[1] == 'E' &&
             fci[2] == 'M' && fci[3] == 'B') {
    std::size_t n = fci[4];
    std::uint8_t exp = fci[5] >> 2;
    std::uint64_t mantissa = (static_cast<std::uint64_t>(fci[5] & 3) << 16) | get16(&fci[6]);
    Remb r{.sender = sender, .bitrate = exp > 45 ? UINT64_MAX : mantissa << exp};
    for (std::size_t i = 0; i < n && 8 + 4 * i + 4 <= fci.size(); ++i)
      r.ssrcs.push_back(get32(&fci[8 + 4 * i]));
    items.push_back(std::move(r));
  }
}

}  // namespace

std::optional<std::vector<RtcpItem>> parse_rtcp(ByteView d) {
  std::vector<RtcpItem> items;
  std::size_t i = 0;
  if (d.size() < 4) return std::nullopt;
  while (i < d.size()) {
    if (d.size() - i < 4 || (d[i] >> 6) != 2) return std::nullopt;
    std::uint8_t count = d[i] & 0x1f, type = d[i + 1];
    std::size_t len = (static_cast<std::size_t>(get16(&d[i + 2])) + 1) * 4;
    if (len > d.size() - i) return std::nullopt;
    ByteView body = d.subspan(i + 4, len - 4);
    if (d[i] & 0x20) {  // padding inside this packet
      std::size_t pad = d[i + len - 1];
      if (pad == 0 || pad > body.size()) return std::nullopt;
      body = body.first(body.size() - pad);
    }
    if (type == kSr && body.size() >= 24) {
      SenderReport sr{.ssrc = get32(&body[0]),
                      .ntp = static_cast<std::uint64_t>(get32(&body[4])) << 32 | get32(&body[8]),
                      .rtp_time = get32(&body[12]),
                      .packets = get32(&body[16]),
                      .octets = get32(&body[20])};
      sr.reports = read_blocks(body.subspan(24), count);
      items.push_back(std::move(sr));
    } else if (type == kRr && body.size() >= 4) {
      items.push_back(ReceiverReport{get32(&body[0]), read_blocks(body.subspan(4), count)});
    } else if (type == kSdes) {
      read_sdes(body, count, items);
    } else if (type == kBye) {
      Bye b;
      for (std::size_t k = 0; k < count && 4 * k + 4 <= body.size(); ++k)
        b.ssrcs.push_back(get32(&body[4 * k]));
      items.push_back(std::move(b));
    } else if (type == kRtpfb || type == kPsfb) {
      read_feedback(type, count, body, items);
    }
    i += len;
  }
  return items;
}

void write_sr(const SenderReport& sr, Bytes& out) {
  auto s = begin(out, static_cast<std::uint8_t>(std::min<std::size_t>(sr.reports.size(), 31)), kSr);
  push32(out, sr.ssrc);
  push32(out, static_cast<std::uint32_t>(sr.ntp >> 32));
  push32(out, static_cast<std::uint32_t>(sr.ntp));
  push32(out, sr.rtp_time);
  push32(out, sr.packets);
  push32(out, sr.octets);
  write_blocks(sr.reports, out);
  finish(out, s);
}

void write_rr(const ReceiverReport& rr, Bytes& out) {
  auto s = begin(out, static_cast<std::uint8_t>(std::min<std::size_t>(rr.reports.size(), 31)), kRr);
  push32(out, rr.ssrc);
  write_blocks(rr.reports, out);
  finish(out, s);
}

void write_sdes(const Sdes& sd, Bytes& out) {
  auto s = begin(out, 1, kSdes);
  push32(out, sd.ssrc);
  std::size_t len = std::min<std::size_t>(sd.cname.size(), 255);
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), sd.cname.begin(), sd.cname.begin() + static_cast<std::ptrdiff_t>(len));
  out.push_back(0);  // end of items; finish() pads to 32 bits
  finish(out, s);
}

void write_nack(const Nack& n, Bytes& out) {
  auto s = begin(out, 1, kRtpfb);
  push32(out, n.sender);
  push32(out, n.media);
  std::vector<std::uint16_t> seqs = n.seqs;
  std::sort(seqs.begin(), seqs.end());  // wrap-around only costs an extra item
  std::size_t i = 0;
  while (i < seqs.size()) {
    std::uint16_t pid = seqs[i], blp = 0;
    std::size_t j = i + 1;
    while (j < seqs.size() && static_cast<std::uint16_t>(seqs[j] - pid) <= 16) {
      if (seqs[j] != pid)
        blp |= static_cast<std::uint16_t>(1u << (static_cast<std::uint16_t>(seqs[j] - pid) - 1));
      ++j;
    }
    push16(out, pid);
    push16(out, blp);
    i = j;
  }
  finish(out, s);
}

void write_pli(const Pli& p, Bytes& out) {
  auto s = begin(out, 1, kPsfb);
  push32(out, p.sender);
  push32(out, p.media);
  finish(out, s);
}

void write_remb(const Remb& r, Bytes& out) {
  auto s = begin(out, 15, kPsfb);
  push32(out, r.sender);
  push32(out, 0);
  for (char c : {'R', 'E', 'M', 'B'}) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(r.ssrcs.size()));
  std::uint64_t mantissa = r.bitrate;
  std::uint8_t exp = 0;
  while (mantissa > 0x3ffff) {
    mantissa >>= 1;
    ++exp;
  }
  out.push_back(static_cast<std::uint8_t>(exp << 2 | (mantissa >> 16)));
  push16(out, static_cast<std::uint16_t>(mantissa));
  for (auto ssrc : r.ssrcs) push32(out, ssrc);
  finish(out, s);
}

}  // namespace ze::rtc
