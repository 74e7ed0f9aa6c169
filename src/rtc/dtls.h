#pragma once
// DTLS 1.2 over memory buffers: the handshake in either role, the peer's
// certificate checked against the fingerprint from its session
// description, and the SRTP keys exported once it is done.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "rtc/bytes.h"

namespace ze::rtc {

using Instant = SteadyTime;

// A self-signed certificate and its key (EC P-256), shared by the DTLS
// connections of one session.
struct DtlsCertificate;
using DtlsCertificatePtr = std::shared_ptr<const DtlsCertificate>;
Result<DtlsCertificatePtr> make_dtls_certificate();
// "sha-256" fingerprint text: upper-case hex pairs joined by colons.
std::string certificate_fingerprint(const DtlsCertificate& c);

// Keying material for SRTP with AES-CM-128 and HMAC-SHA1-80: 16 bytes key
// and 14 bytes salt per direction.
struct SrtpKeys {
  std::array<std::uint8_t, 30> local{};
  std::array<std::uint8_t, 30> remote{};
};

class Dtls {
 public:
  // mtu bounds the datagrams the handshake produces.
  static Result<Dtls> create(const DtlsCertificate& cert, bool client, std::size_t mtu);
  Dtls(Dtls&&) noexcept;
  Dtls& operator=(Dtls&&) noexcept;
  ~Dtls();

  bool client() const;
  // The peer's certificate must hash to this (algorithm as in the description).
  void set_remote_fingerprint(std::string algorithm, std::string fingerprint);
  // Starts the handshake (the client sends its hello).
  Status start();
  // One datagram of DTLS records.
  Status handle_receive(ByteView d);
  void handle_timeout(Instant now);

  std::optional<Bytes> poll_datagram();
  std::optional<Instant> next_timeout(Instant now) const;
  bool connected() const;
  // Set once the handshake ended and the fingerprint matched.
  std::optional<SrtpKeys> keys() const;
  // The peer closed the connection or the handshake failed for good.
  bool failed() const;

 private:
  struct Impl;
  explicit Dtls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace ze::rtc
