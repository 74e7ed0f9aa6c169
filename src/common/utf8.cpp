#include "common/utf8.h"

namespace ze {
namespace {

// Length of the well-formed UTF-8 sequence at p (1..4), or 0 together with
// the length of its maximal invalid prefix in `bad`.
std::size_t utf8_sequence(const std::uint8_t* p, std::size_t left, std::size_t& bad) {
  std::uint8_t b = p[0];
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF)
    need = 1;
  else if (b == 0xE0)
    need = 2, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC)
    need = 2;
  else if (b == 0xED)
    need = 2, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF)
    need = 2;
  else if (b == 0xF0)
    need = 3, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3)
    need = 3;
  else if (b == 0xF4)
    need = 3, hi = 0x8F;
  else
    return 0;
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= left) return 0;
    std::uint8_t c = p[i];
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return 0;
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(p + i, text.size() - i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(bytes.data() + i, bytes.size() - i, bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (!continuation && seen++ == chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace ze
