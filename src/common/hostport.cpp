#include "common/hostport.h"

namespace ze {
namespace {

Result<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty()) return fail("missing port");
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid port number");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return fail("invalid port number");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Result<HostPort> parse_host_port(std::string_view text, std::optional<std::uint16_t> default_port) {
  std::string_view host, rest;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = text.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return fail("brackets hold an IPv6 address only");
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return fail("unexpected text after ']'");
  } else {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
    if (rest.find(':', 1) != std::string_view::npos) return fail("IPv6 address needs brackets");
  }
  if (host.empty()) return fail("empty host");
  HostPort out{std::string(host), 0};
  if (rest.empty()) {
    if (!default_port) return fail("missing port");
    out.port = *default_port;
    return out;
  }
  auto port = parse_port(rest.substr(1));
  if (!port) return fail(port.error());
  out.port = *port;
  return out;
}

}  // namespace ze
