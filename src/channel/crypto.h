#pragma once
// Key material of one remote session and the AES-256-GCM sealing of records
// (relay path, strictly ordered) and datagrams (direct path, replay window).
// Every primitive comes from OpenSSL or libargon2; nothing here is hand-made
// cryptography. No Asio in here: this module is also built by the fuzzers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ze {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Salt16 = std::array<std::uint8_t, 16>;

// Labels mixed into the derivations. Peers and stored data depend on these
// exact bytes: never change them.
namespace labels {
inline constexpr std::string_view session_key = "ze-channel-v1/session";  // 21 bytes
inline constexpr std::string_view datagram_key = "ze-channel-v1/udp";     // 17 bytes
inline constexpr std::string_view code = "ze-channel-v1/code";            // 18 bytes
inline constexpr std::string_view proof = "ze-auth";                      // 7 bytes
}  // namespace labels

// Which side of a session a cipher serves; the value is the direction byte it
// seals with.
enum class Role : std::uint8_t { Host = 1, Viewer = 2 };

// An X25519 key pair of one handshake attempt. The secret is stored as the raw
// random bytes (clamping happens where the scalar is used) and wiped when the
// pair is destroyed or overwritten by a move.
struct KeyPair {
  Key32 secret{};
  Key32 public_key{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { wipe(); }
  void wipe();
};

// Overwrites the bytes so the compiler cannot drop the store.
void secure_wipe(std::span<std::uint8_t> bytes);

Result<KeyPair> new_keypair();
Result<Salt16> new_salt();

// X25519 of `secret` with the base point: the public key of a raw secret.
Result<Key32> x25519_public(const Key32& secret);

// X25519 shared secret, then HKDF-SHA256(salt, shared, session label). An
// exchange that yields the all-zero shared secret (a small-order peer key) is
// refused: such a key would be known to anyone.
Result<Key32> derive_session_key(const Key32& own_secret, const Key32& peer_public, const Salt16& salt);

// HKDF-SHA256 without salt over the session key with the datagram label.
Key32 derive_datagram_key(const Key32& session_key);

// Argon2id v0x13, m=19456 KiB, t=2, p=1, 32-byte tag, the salt as given.
Result<Key32> password_key(ByteView password, const Salt16& salt);
Result<Key32> password_key(std::string_view password, const Salt16& salt);

// HMAC-SHA256(password key, proof label || viewer public || host public || salt).
Key32 password_proof(const Key32& password_key, const Key32& viewer_public, const Key32& host_public,
                     const Salt16& salt);

// Four decimal digits from SHA-256(code label || session key).
std::string confirmation_code(const Key32& session_key);

// Constant-time comparison of two equally long byte strings.
bool equal_secret(ByteView a, ByteView b);

// Building blocks of the above, exposed for known-answer checks.
// X25519(scalar, u) with clamping and masking; the all-zero result is refused.
Result<Key32> x25519(const Key32& scalar, const Key32& u);
// HKDF-SHA256, first 32 bytes of output; an empty salt means 32 zero bytes.
Result<Key32> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info);
// Argon2id v0x13 with a 32-byte tag.
Result<Key32> argon2id(ByteView password, ByteView salt, std::uint32_t passes, std::uint32_t memory_kib,
                       std::uint32_t lanes);
// AES-256-GCM without additional data: ciphertext followed by the 16-byte tag.
Result<Bytes> aes256gcm_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce, ByteView plaintext);

// Sealed packet layout: kind, direction, three zero bytes, 8-byte big-endian
// counter, ciphertext, 16-byte tag. The nonce is bytes 1..12.
inline constexpr std::uint8_t sealed_kind = 0x10;
inline constexpr std::size_t sealed_header_size = 13;
inline constexpr std::size_t sealed_tag_size = 16;
inline constexpr std::size_t sealed_overhead = sealed_header_size + sealed_tag_size;  // 29

namespace detail {
struct CipherCtxFree {
  void operator()(void* ctx) const;
};
using CipherCtx = std::unique_ptr<void, CipherCtxFree>;
}  // namespace detail

// AES-256-GCM records on the relay path. One per session side, shared by the
// session's tasks: lock `mutex` around every seal_record/open_record, and put
// a sealed record into the outgoing queue before releasing it, so records leave
// in counter order.
class RecordCipher {
 public:
  RecordCipher(const Key32& session_key, Role role);
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  std::mutex mutex;

  std::uint64_t send_counter() const { return send_counter_; }
  std::uint64_t last_accepted() const { return last_accepted_; }

 private:
  friend Result<Bytes> seal_record(RecordCipher&, ByteView);
  friend std::optional<Bytes> open_record(RecordCipher&, ByteView);

  detail::CipherCtx encrypt_;
  detail::CipherCtx decrypt_;
  std::uint64_t send_counter_ = 0;
  std::uint64_t last_accepted_ = 0;
  std::uint8_t send_direction_;
  std::uint8_t expected_direction_;
};

// Caller holds cipher.mutex. Fails only if the cipher itself refuses ("aes encrypt").
Result<Bytes> seal_record(RecordCipher& cipher, ByteView plaintext);
// Caller holds cipher.mutex. Empty when the record is refused; a refused
// record changes no state.
std::optional<Bytes> open_record(RecordCipher& cipher, ByteView packet);

// AES-256-GCM datagrams on the direct path, keyed with the datagram key
// (derived here from the session key). Any thread may seal or open; opening
// keeps a 64-counter replay window behind its own short-held mutex.
class DatagramCipher {
 public:
  DatagramCipher(const Key32& session_key, Role role);
  DatagramCipher(const DatagramCipher&) = delete;
  DatagramCipher& operator=(const DatagramCipher&) = delete;

  std::uint64_t send_counter() const { return send_counter_.load(); }

 private:
  friend Status seal_datagram(DatagramCipher&, ByteView, ByteView, Bytes&);
  friend std::optional<Bytes> open_datagram(DatagramCipher&, ByteView);

  // Sealing uses the keyed context itself under a short-held lock: no
  // per-packet context copy or allocation. Opening works on its own copy of
  // the decrypting template, so datagrams open in parallel.
  std::mutex seal_mutex_;
  detail::CipherCtx encrypt_;
  detail::CipherCtx decrypt_;
  std::atomic<std::uint64_t> send_counter_{0};
  std::mutex replay_mutex_;
  std::uint64_t highest_ = 0;
  std::uint64_t window_ = 0;
  std::uint8_t send_direction_;
  std::uint8_t expected_direction_;
};

// Seals into `packet`, replacing its content and keeping its allocation, so
// a sender that reuses one buffer seals without allocating. Counters are
// taken in sealing order, also across threads.
Status seal_datagram(DatagramCipher& cipher, ByteView plaintext, Bytes& packet);
// The same for the plaintext head followed by body, without joining them
// first: the packet is byte for byte that of their concatenation.
Status seal_datagram(DatagramCipher& cipher, ByteView head, ByteView body, Bytes& packet);
Result<Bytes> seal_datagram(DatagramCipher& cipher, ByteView plaintext);
std::optional<Bytes> open_datagram(DatagramCipher& cipher, ByteView packet);

// The replay decision of a datagram with counter c against highest h and
// window w, and the state after accepting it. Pure, for the cipher and tests.
bool replay_window_accepts(std::uint64_t highest, std::uint64_t window, std::uint64_t counter);
void replay_window_mark(std::uint64_t& highest, std::uint64_t& window, std::uint64_t counter);

}  // namespace ze
