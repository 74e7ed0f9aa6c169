#pragma once
// "host:port" as written in settings, URLs, candidates and command lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ze {

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port". A host containing ':' must come in
// brackets. The port is 0..65535 in decimal digits; 0 is returned as is, the
// caller decides whether it means anything. A text without a port takes
// `default_port` when one is given and is refused otherwise; "host:" with an
// empty port is refused either way.
Result<HostPort> parse_host_port(std::string_view text, std::optional<std::uint16_t> default_port = {});

}  // namespace ze
