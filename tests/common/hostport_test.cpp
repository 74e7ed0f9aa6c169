#include "common/hostport.h"

#include <gtest/gtest.h>

#include <optional>

namespace ze {
namespace {

TEST(HostPort, Parsing) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> default_port;
    const char* host;  // nullptr: refused
    std::uint16_t port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:8787", {}, "127.0.0.1", 8787, ""},
      {"relay.example:443", {}, "relay.example", 443, ""},
      {"[::1]:443", {}, "::1", 443, ""},
      {"[fe80::1%eth0]:9", {}, "fe80::1%eth0", 9, ""},
      {"host:0", {}, "host", 0, ""},
      {"host:65535", {}, "host", 65535, ""},
      {"host:00080", {}, "host", 80, ""},
      {"host", 443, "host", 443, ""},
      {"[::1]", 80, "::1", 80, ""},
      {"host:8080", 443, "host", 8080, ""},
      {"host:65536", {}, nullptr, 0, "invalid port number"},
      {"host:99999999999999999999", {}, nullptr, 0, "invalid port number"},
      {"host:-1", {}, nullptr, 0, "invalid port number"},
      {"host:+80", {}, nullptr, 0, "invalid port number"},
      {"host:8o", {}, nullptr, 0, "invalid port number"},
      {"host: 80", {}, nullptr, 0, "invalid port number"},
      {"host", {}, nullptr, 0, "missing port"},
      {"host:", {}, nullptr, 0, "missing port"},
      {"host:", 443, nullptr, 0, "missing port"},
      {"[::1]", {}, nullptr, 0, "missing port"},
      {"[::1]:", 443, nullptr, 0, "missing port"},
      {":443", {}, nullptr, 0, "empty host"},
      {"", 443, nullptr, 0, "empty host"},
      {"[]:443", {}, nullptr, 0, "brackets hold an IPv6 address only"},
      {"[host]:443", {}, nullptr, 0, "brackets hold an IPv6 address only"},
      {"[::1:443", {}, nullptr, 0, "unterminated IPv6 address"},
      {"[::1]443", {}, nullptr, 0, "unexpected text after ']'"},
      {"::1:443", {}, nullptr, 0, "IPv6 address needs brackets"},
      {"a:1:2", {}, nullptr, 0, "IPv6 address needs brackets"},
  };
  for (const auto& c : cases) {
    auto got = parse_host_port(c.text, c.default_port);
    if (!c.host) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace ze
