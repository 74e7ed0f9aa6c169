#include "rtc/h264pack.h"

#include <cstring>

namespace ze::rtc {
namespace {

constexpr std::uint8_t kStapA = 24, kFuA = 28;
constexpr std::uint8_t kStart[4] = {0, 0, 0, 1};

void add_nal(Bytes& out, ByteView nal) {
  out.insert(out.end(), std::begin(kStart), std::end(kStart));
  append(out, nal);
}

}  // namespace

std::vector<ByteView> split_annexb(ByteView au) {
  std::vector<ByteView> nals;
  std::size_t i = 0, n = au.size();
  std::optional<std::size_t> start;
  // A start code ends in the byte 1: memchr finds the candidates at memory
  // speed, so a large unit is not looked at byte by byte.
  while (i + 3 <= n) {
    const void* one = std::memchr(au.data() + i + 2, 1, n - i - 2);
    if (!one) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - au.data());
    if (au[at - 1] != 0 || au[at - 2] != 0) {
      i = at - 1;
      continue;
    }
    i = at - 2;
    if (start) {
      std::size_t end = i;
      while (end > *start && au[end - 1] == 0) --end;  // trailing zeros belong to the next start code
      if (end > *start) nals.push_back(au.subspan(*start, end - *start));
    }
    i += 3;
    start = i;
  }
  if (start) {
    std::size_t end = n;
    while (end > *start && au[end - 1] == 0) --end;  // trailing zero bytes of the stream
    if (end > *start) nals.push_back(au.subspan(*start, end - *start));
  }
  return nals;
}

std::vector<Bytes> packetize_h264(ByteView au, std::size_t max_payload) {
  std::vector<Bytes> out;
  auto nals = split_annexb(au);
  std::size_t i = 0;
  while (i < nals.size()) {
    ByteView nal = nals[i];
    if (nal.size() > max_payload) {
      // FU-A: indicator (F, NRI, type 28), header (S, E, type), fragment.
      std::uint8_t indicator = (nal[0] & 0xe0) | kFuA, type = nal[0] & 0x1f;
      std::size_t pos = 1, chunk = max_payload - 2;
      while (pos < nal.size()) {
        std::size_t len = std::min(chunk, nal.size() - pos);
        Bytes p{indicator, static_cast<std::uint8_t>((pos == 1 ? 0x80 : 0) |
                                                     (pos + len == nal.size() ? 0x40 : 0) | type)};
        p.insert(p.end(), nal.begin() + pos, nal.begin() + pos + len);
        out.push_back(std::move(p));
        pos += len;
      }
      ++i;
      continue;
    }
    // Gather following small NAL units into one STAP-A while they fit.
    std::size_t j = i, size = 1;
    std::uint8_t nri = 0;
    while (j < nals.size() && size + 2 + nals[j].size() <= max_payload) {
      size += 2 + nals[j].size();
      nri = std::max<std::uint8_t>(nri, nals[j][0] & 0x60);
      ++j;
    }
    if (j - i >= 2) {
      Bytes p{static_cast<std::uint8_t>(nri | kStapA)};
      for (std::size_t k = i; k < j; ++k) {
        push16(p, static_cast<std::uint16_t>(nals[k].size()));
        append(p, nals[k]);
      }
      out.push_back(std::move(p));
      i = j;
    } else {
      out.emplace_back(nal.begin(), nal.end());
      ++i;
    }
  }
  return out;
}

std::optional<Bytes> depacketize_h264(const std::vector<ByteView>& payloads) {
  // Sized once: growing a key frame of hundreds of packets by doubling copies it over and over.
  std::size_t size = 0;
  for (ByteView p : payloads) size += p.size() + 4;
  Bytes out;
  out.reserve(size);
  bool in_fu = false;
  std::uint8_t fu_type = 0;
  for (ByteView p : payloads) {
    if (p.empty()) return std::nullopt;
    std::uint8_t type = p[0] & 0x1f;
    if (type == kFuA) {
      if (p.size() < 3) return std::nullopt;
      bool s = p[1] & 0x80, e = p[1] & 0x40;
      std::uint8_t inner = p[1] & 0x1f;
      if (s == in_fu) return std::nullopt;  // a start inside a run, or a middle without a start
      if ((s && e) || inner == 0 || inner > 23)
        return std::nullopt;  // a single fragment, or a type no NAL unit has
      if (s) {
        fu_type = p[1] & 0x1f;
        out.insert(out.end(), std::begin(kStart), std::end(kStart));
        out.push_back(static_cast<std::uint8_t>((p[0] & 0xe0) | fu_type));
        in_fu = true;
      } else if ((p[1] & 0x1f) != fu_type) {
        return std::nullopt;
      }
      out.insert(out.end(), p.begin() + 2, p.end());
      if (e) in_fu = false;
      continue;
    }
    if (in_fu) return std::nullopt;
    if (type == kStapA) {
      std::size_t i = 1;
      if (p.size() < 4) return std::nullopt;
      while (i < p.size()) {
        if (i + 2 > p.size()) return std::nullopt;
        std::size_t len = get16(&p[i]);
        if (len == 0 || i + 2 + len > p.size()) return std::nullopt;
        std::uint8_t inner = p[i + 2] & 0x1f;
        if (inner == 0 || inner > 23) return std::nullopt;  // aggregates do not nest
        add_nal(out, p.subspan(i + 2, len));
        i += 2 + len;
      }
    } else if (type >= 1 && type <= 23) {
      add_nal(out, p);
    } else {
      return std::nullopt;  // STAP-B, MTAP, FU-B and reserved types are not sent in mode 1
    }
  }
  if (in_fu || out.empty()) return std::nullopt;
  return out;
}

bool h264_payload_starts_nal(ByteView payload) {
  if (payload.empty()) return false;
  if ((payload[0] & 0x1f) == kFuA) return payload.size() >= 2 && (payload[1] & 0x80);
  return true;
}

bool h264_payload_starts_au(ByteView payload) {
  if (payload.size() < 2) return false;
  std::uint8_t type = payload[0] & 0x1f;
  std::uint8_t first_type = type, first_slice_byte = payload[1];
  if (type == kStapA) {
    if (payload.size() < 5) return false;
    first_type = payload[3] & 0x1f;
    first_slice_byte = payload[4];
  } else if (type == kFuA) {
    if (payload.size() < 3 || !(payload[1] & 0x80)) return false;
    first_type = payload[1] & 0x1f;
    first_slice_byte = payload[2];
  }
  if (first_type == 6 || first_type == 7 || first_type == 9) return true;
  // first_mb_in_slice is ue(v): a leading 1 bit means 0.
  return first_type == 1 && (first_slice_byte & 0x80);
}

bool h264_payload_is_keyframe(ByteView payload) {
  if (payload.empty()) return false;
  std::uint8_t type = payload[0] & 0x1f;
  if (type == kFuA) return payload.size() >= 2 && ((payload[1] & 0x1f) == 5 || (payload[1] & 0x1f) == 7);
  if (type == kStapA) {
    for (std::size_t i = 1; i + 2 < payload.size();) {
      std::size_t len = get16(&payload[i]);
      std::uint8_t t = payload[i + 2] & 0x1f;
      if (t == 5 || t == 7) return true;
      i += 2 + len;
    }
    return false;
  }
  return type == 5 || type == 7;
}

}  // namespace ze::rtc
