#pragma once
// Blocking HTTP requests for the online services: every request has a
// connect and a total time limit, redirects never lead from https to http,
// and statuses of 400 and above come back as failures.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ze {

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

struct HttpReply {
  long status = 0;
  std::string body;
};

// GET, or POST with `json_body` as "application/json". Failures: "http
// status: N" for N >= 400, else the HTTP client's description.
Result<HttpReply> http_request(const std::string& url,
                               const std::optional<std::string>& json_body = std::nullopt,
                               HttpLimits limits = {});

// Percent-encoding of one path or query value: letters, digits and "-._~"
// stay, every other byte becomes "%XX" (upper-case hex).
std::string url_encode(std::string_view text);

}  // namespace ze
