#pragma once
// Blocking HTTP requests for the online services: every request has a
// connect and a total time limit, redirects never lead from https to http,
// and statuses of 400 and above come back as failures.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ze {

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
  // A body above this many bytes fails the request; 0 takes any size.
  std::size_t max_body = 0;
  // Requests that carry a credential in their URL or body set this to false,
  // so a redirect cannot hand the credential to another place.
  bool follow_redirects = true;
  // Fails when less than one byte per second arrived for this long; 0 waits
  // for the total limit alone.
  std::chrono::seconds stall{0};
};

// How the failure of a body over max_body begins.
inline constexpr std::string_view kHttpBodyTooLarge = "Antwort ueber ";

struct HttpReply {
  long status = 0;
  std::string body;
};

// A request that ended without a complete reply; `status` is the status
// that had arrived before the failure, 0 when none did. The text is the
// program's own German one, never the HTTP client's.
struct HttpFailure {
  long status = 0;
  std::string text;
};

// GET, or POST with `json_body` as "application/json", answered with any
// status. The body of a status from 400 to 599 is not kept.
std::expected<HttpReply, HttpFailure> http_exchange(const std::string& url,
                                                    const std::optional<std::string>& json_body,
                                                    const HttpLimits& limits);

// GET, or POST with `json_body` as "application/json". Failures: "http
// status: N" for N >= 400, else the failure's text.
Result<HttpReply> http_request(const std::string& url,
                               const std::optional<std::string>& json_body = std::nullopt,
                               HttpLimits limits = {});

// Percent-encoding of one path or query value: letters, digits and "-._~"
// stay, every other byte becomes "%XX" (upper-case hex).
std::string url_encode(std::string_view text);

}  // namespace ze
