#pragma once
// SRTP and SRTCP with AES-CM-128 and HMAC-SHA1-80 through libsrtp2: one
// context seals what we send, one opens what arrives.

#include <array>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "rtc/bytes.h"

namespace ze::rtc {

// Room SRTP needs behind a packet for its authentication tag (and the SRTCP index).
constexpr std::size_t kSrtpTrailer = 16;

// Initialises libsrtp2 once per process, whoever comes first (another part of
// the process may have called srtp_init itself). A failure is returned every
// time it is asked, never remembered as success.
Status srtp_library_init();

class Srtp {
 public:
  // Keys are 16 bytes master key then 14 bytes master salt.
  static Result<Srtp> create(const std::array<std::uint8_t, 30>& local,
                             const std::array<std::uint8_t, 30>& remote);
  Srtp(Srtp&&) noexcept;
  Srtp& operator=(Srtp&&) noexcept;
  ~Srtp();

  // In place: packet grows by the tag (protect) or shrinks (unprotect).
  Status protect_rtp(Bytes& packet);
  Status protect_rtcp(Bytes& packet);
  Status unprotect_rtp(Bytes& packet);
  Status unprotect_rtcp(Bytes& packet);

 private:
  struct Impl;
  explicit Srtp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace ze::rtc
