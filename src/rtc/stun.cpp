#include "rtc/stun.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

namespace ze::rtc {
namespace {

constexpr std::uint32_t kMagic = 0x2112A442;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::uint32_t crc32(ByteView d) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (auto b : d) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::array<std::uint8_t, 20> hmac_sha1(std::string_view key, ByteView data) {
  std::array<std::uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Offsets of each attribute header, with its type; empty on bad framing.
std::optional<std::vector<std::pair<std::uint16_t, std::size_t>>> attribute_offsets(ByteView d) {
  if (d.size() < 20 || (d[0] & 0xc0) != 0 || get32(&d[4]) != kMagic) return std::nullopt;
  std::size_t len = get16(&d[2]);
  if (len % 4 || 20 + len != d.size()) return std::nullopt;
  std::vector<std::pair<std::uint16_t, std::size_t>> out;
  std::size_t i = 20;
  while (i < d.size()) {
    if (i + 4 > d.size()) return std::nullopt;
    std::size_t alen = get16(&d[i + 2]);
    std::size_t padded = (alen + 3) & ~std::size_t{3};
    if (i + 4 + padded > d.size()) return std::nullopt;
    out.emplace_back(get16(&d[i]), i);
    i += 4 + padded;
  }
  return out;
}

}  // namespace

std::string to_string(const Endpoint& e) {
  return fmt::format("{}.{}.{}.{}:{}", e.ip >> 24, (e.ip >> 16) & 0xff, (e.ip >> 8) & 0xff, e.ip & 0xff,
                     e.port);
}

std::optional<Endpoint> parse_endpoint(std::string_view ip, std::uint16_t port) {
  std::uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(ip.data(), ip.data() + ip.size(), n);
    if (ec != std::errc{} || p == ip.data() || n > 255 || p - ip.data() > 3) return std::nullopt;
    v = v << 8 | n;
    ip.remove_prefix(static_cast<std::size_t>(p - ip.data()));
    if (part < 3) {
      if (ip.empty() || ip[0] != '.') return std::nullopt;
      ip.remove_prefix(1);
    }
  }
  if (!ip.empty()) return std::nullopt;
  return Endpoint{v, port};
}

const Bytes* StunMessage::attribute(std::uint16_t t) const {
  for (const auto& [k, v] : attributes)
    if (k == t) return &v;
  return nullptr;
}

void StunMessage::add_u32(std::uint16_t t, std::uint32_t v) {
  Bytes b;
  push32(b, v);
  add(t, std::move(b));
}

void StunMessage::add_u64(std::uint16_t t, std::uint64_t v) {
  Bytes b;
  push32(b, static_cast<std::uint32_t>(v >> 32));
  push32(b, static_cast<std::uint32_t>(v));
  add(t, std::move(b));
}

std::optional<std::string> StunMessage::username() const {
  const Bytes* b = attribute(stun::kUsername);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

std::optional<Endpoint> StunMessage::xor_mapped_address() const {
  const Bytes* b = attribute(stun::kXorMappedAddress);
  if (!b || b->size() != 8 || (*b)[1] != 0x01) return std::nullopt;
  return Endpoint{get32(&(*b)[4]) ^ kMagic, static_cast<std::uint16_t>(get16(&(*b)[2]) ^ (kMagic >> 16))};
}

void StunMessage::add_xor_mapped_address(const Endpoint& e) {
  Bytes b{0, 0x01};
  push16(b, static_cast<std::uint16_t>(e.port ^ (kMagic >> 16)));
  push32(b, e.ip ^ kMagic);
  add(stun::kXorMappedAddress, std::move(b));
}

std::optional<StunMessage> parse_stun(ByteView d) {
  auto offsets = attribute_offsets(d);
  if (!offsets) return std::nullopt;
  StunMessage m;
  m.type = get16(&d[0]);
  std::copy(d.begin() + 8, d.begin() + 20, m.txid.begin());
  for (auto [type, off] : *offsets) {
    std::size_t alen = get16(&d[off + 2]);
    m.attributes.emplace_back(type, Bytes(d.begin() + off + 4, d.begin() + off + 4 + alen));
  }
  return m;
}

bool stun_integrity_ok(ByteView d, std::string_view key) {
  auto offsets = attribute_offsets(d);
  if (!offsets) return false;
  for (auto [type, off] : *offsets) {
    if (type != stun::kMessageIntegrity) continue;
    if (get16(&d[off + 2]) != 20) return false;
    Bytes copy(d.begin(), d.begin() + off);
    put16(&copy[2], static_cast<std::uint16_t>(off + 24 - 20));
    auto mac = hmac_sha1(key, copy);
    return CRYPTO_memcmp(mac.data(), &d[off + 4], 20) == 0;
  }
  return false;
}

bool stun_fingerprint_ok(ByteView d) {
  auto offsets = attribute_offsets(d);
  if (!offsets || offsets->empty()) return false;
  auto [type, off] = offsets->back();
  if (type != stun::kFingerprint || get16(&d[off + 2]) != 4) return false;
  return (crc32(d.first(off)) ^ kFingerprintXor) == get32(&d[off + 4]);
}

Bytes encode_stun(const StunMessage& m, std::string_view key) {
  Bytes out;
  push16(out, m.type);
  push16(out, 0);
  push32(out, kMagic);
  out.insert(out.end(), m.txid.begin(), m.txid.end());
  for (const auto& [type, value] : m.attributes) {
    push16(out, type);
    push16(out, static_cast<std::uint16_t>(value.size()));
    append(out, value);
    while (out.size() % 4) out.push_back(0);
  }
  if (!key.empty()) {
    put16(&out[2], static_cast<std::uint16_t>(out.size() + 24 - 20));
    auto mac = hmac_sha1(key, out);
    push16(out, stun::kMessageIntegrity);
    push16(out, 20);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  put16(&out[2], static_cast<std::uint16_t>(out.size() + 8 - 20));
  std::uint32_t crc = crc32(out) ^ kFingerprintXor;
  push16(out, stun::kFingerprint);
  push16(out, 4);
  push32(out, crc);
  return out;
}

}  // namespace ze::rtc
