/*
 * Derives the session's keys and seals and opens its packets with OpenSSL and Argon2. An X25519
 * agreement and a salt give the session key through HKDF; that key drives the record cipher
 * directly, while datagrams use a second key derived from it. Both ciphers share one packet
 * layout: kind byte, 12-byte nonce of direction and counter, ciphertext, tag. Records must arrive
 * with rising counters, whereas datagrams may be reordered within a 64-entry replay window.
 * Opening checks the header and counter first, then the tag, and only then updates the receive
 * state.
 */
#include "channel/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

#include "common/random.h"

namespace ze {

namespace {

// Deleters that let unique_ptr own OpenSSL handles, so early returns release them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The handle is stored as void*, so each OpenSSL call needs this cast. A null context stays null
// and is caught by the function using it.
EVP_CIPHER_CTX* raw(const detail::CipherCtx& c) {
  return static_cast<EVP_CIPHER_CTX*>(c.get());
}

const std::uint8_t* u8(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Gives null when OpenSSL refuses the key; callers test for that.
Pkey private_x25519(const Key32& secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
}

// Sets the key once without a nonce, so later calls reuse the key schedule and supply only the
// nonce. Null on failure.
detail::CipherCtx keyed_gcm(const Key32& key, bool encrypt) {
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return ctx;
  int ok = encrypt ? EVP_EncryptInit_ex(raw(ctx), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                   : EVP_DecryptInit_ex(raw(ctx), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) ctx.reset();
  return ctx;
}

// Writes the lowest byte last: 258 ends in the bytes 1, 2. get_be64 must read the same order, or
// the receiver would compare wrong counters.
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// AES-256-GCM over head then body (one plaintext, the stream cipher does not
// care where it is cut) into `out` (ciphertext, then the tag) with a
// context that already holds the key.
bool gcm_encrypt(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, ByteView head, ByteView body,
                 std::uint8_t* out) {
  // The sum may wrap around, which the `total < head.size()` test detects. The INT_MAX limit is
  // needed because OpenSSL takes lengths as int.
  const std::size_t total = head.size() + body.size();
  if (ctx == nullptr || total > static_cast<std::size_t>(INT_MAX) || total < head.size()) return false;
  // Null cipher and key keep those already in the context; only the nonce changes.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return false;
  std::uint8_t* at = out;
  for (ByteView part : {head, body}) {
    // An empty view may have a null data pointer, so it is not handed to OpenSSL.
    if (part.empty()) continue;
    int len = 0;
    if (EVP_EncryptUpdate(ctx, at, &len, part.data(), static_cast<int>(part.size())) != 1) return false;
    at += len;
  }
  // GCM's final step adds no ciphertext, but the tag can be read only after it. The tag goes
  // directly behind the ciphertext, so `out` needs room for total plus the tag size.
  int tail = 0;
  return EVP_EncryptFinal_ex(ctx, at, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealed_tag_size), out + total) == 1;
}

bool gcm_encrypt(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, ByteView plaintext, std::uint8_t* out) {
  return gcm_encrypt(ctx, nonce, plaintext, {}, out);
}

// Seals head then body into `packet` with the given (already keyed)
// context, replacing its content and keeping its allocation when it is
// large enough.
bool seal_into(EVP_CIPHER_CTX* ctx, std::uint8_t direction, std::uint64_t counter, ByteView head,
               ByteView body, Bytes& packet) {
  // 100 bytes of content give a packet of 129: 13 header, 100 ciphertext, 16 tag. On failure the
  // packet holds partial output and must not be used.
  packet.resize(sealed_overhead + head.size() + body.size());
  std::uint8_t* p = packet.data();
  p[0] = sealed_kind;
  // Direction, three zero bytes and the counter form the nonce. With the direction in it, both
  // sides can count through the same numbers under one key. A counter must never repeat for a
  // direction and key, since GCM breaks down when a nonce is reused.
  p[1] = direction;
  p[2] = p[3] = p[4] = 0;
  put_be64(p + 5, counter);
  return gcm_encrypt(ctx, p + 1, head, body, p + sealed_header_size);
}

bool seal_into(EVP_CIPHER_CTX* ctx, std::uint8_t direction, std::uint64_t counter, ByteView plaintext,
               Bytes& packet) {
  return seal_into(ctx, direction, counter, plaintext, {}, packet);
}

Result<Bytes> seal_with(EVP_CIPHER_CTX* ctx, std::uint8_t direction, std::uint64_t counter,
                        ByteView plaintext) {
  Bytes packet;
  if (!seal_into(ctx, direction, counter, plaintext, packet)) return fail("aes encrypt");
  return packet;
}

// Opens bytes 13.. of a packet of at least 29 bytes; nonce is bytes 1..12.
std::optional<Bytes> open_with(EVP_CIPHER_CTX* ctx, ByteView packet) {
  if (ctx == nullptr || packet.size() < sealed_overhead || packet.size() > static_cast<std::size_t>(INT_MAX))
    return std::nullopt;
  // What remains after header and tag: a 50-byte packet holds 21 bytes of plaintext.
  const std::size_t n = packet.size() - sealed_overhead;
  Bytes plain(n);
  const std::uint8_t* p = packet.data();
  std::uint8_t tag[sealed_tag_size];
  std::memcpy(tag, p + sealed_header_size + n, sealed_tag_size);
  int len = 0;
  int tail = 0;
  // The tag must be set before the final call, which is the step that verifies it. Until that
  // succeeds the bytes in `plain` are unauthenticated.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, p + 1) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, p + sealed_header_size, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sealed_tag_size), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &tail) == 1;
  if (!ok) {
    // Decryption has already written output by the time the tag fails, so it is erased, not
    // returned.
    secure_wipe(plain);
    return std::nullopt;
  }
  return plain;
}

// The fixed checks every sealed packet passes before its counter is looked at.
bool header_acceptable(ByteView packet, std::uint8_t expected_direction) {
  // At least 14 bytes, so the callers can read the counter at bytes 5 to 12. The full minimum
  // length is checked later in open_with. Refusing the own direction keeps a side from accepting
  // its own packets sent back to it.
  return packet.size() >= sealed_header_size + 1 && packet[0] == sealed_kind &&
         packet[1] == expected_direction;
}

// The direction byte expected from the peer; the constructors pair it with the numeric role used
// for sending.
std::uint8_t other_direction(Role role) {
  return role == Role::Host ? 2 : 1;
}

}  // namespace

void detail::CipherCtxFree::operator()(void* ctx) const {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx));
}

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimized
// away.
void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void KeyPair::wipe() {
  secure_wipe(secret);
}

// OpenSSL computes the public half while importing the secret. `len` goes in as the buffer size
// and comes back as the bytes written, so a short key is refused.
Result<Key32> x25519_public(const Key32& secret) {
  Pkey key = private_x25519(secret);
  Key32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail("x25519: public key failed");
  return pub;
}

Result<KeyPair> new_keypair() {
  KeyPair pair;
  if (auto ok = random_bytes(pair.secret); !ok) return fail(ok.error());
  auto pub = x25519_public(pair.secret);
  if (!pub) return fail(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<Salt16> new_salt() {
  Salt16 salt{};
  if (auto ok = random_bytes(salt); !ok) return fail(ok.error());
  return salt;
}

// Both sides get the same secret from their own scalar and the other's public value. Certain
// low-order peer values would force an all-zero secret known to everyone, hence the final check.
// The result is raw key material and should go through a KDF, as derive_session_key does.
Result<Key32> x25519(const Key32& scalar, const Key32& u) {
  Pkey own = private_x25519(scalar);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!own || !peer) return fail("x25519: key agreement failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses an all-zero result here; the explicit check keeps that
  // guarantee whatever the library version does.
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  static constexpr Key32 zero{};
  if (!ok || equal_secret(shared, zero)) {
    secure_wipe(shared);
    return fail("x25519: key agreement failed");
  }
  return shared;
}

Result<Key32> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return fail("hkdf: derivation failed");
  // A mutable array, since the parameter constructor takes a non-const char pointer; size 0 makes
  // it use the string length.
  char digest[] = "SHA256";
  // Gives empty inputs a valid address with length 0, so no parameter carries a null pointer.
  std::uint8_t empty = 0;
  auto octets = [&empty](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(name, v.empty() ? &empty : const_cast<std::uint8_t*>(v.data()),
                                             v.size());
  };
  // Room for digest, key, info, optional salt and the end marker; another parameter needs a larger
  // array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  // An absent salt is left out; HKDF then defines it as a block of zeros.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  params[n] = OSSL_PARAM_construct_end();
  Key32 out{};
  // No mode is set, so OpenSSL runs its default of extract followed by expand.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return fail("hkdf: derivation failed");
  return out;
}

Result<Key32> argon2id(ByteView password, ByteView salt, std::uint32_t passes, std::uint32_t memory_kib,
                       std::uint32_t lanes) {
  // Argon2 encodes these lengths in 32 bits.
  if (password.size() > 0xFFFFFFFFull || salt.size() > 0xFFFFFFFFull)
    return fail("argon2id: password key derivation failed");
  Key32 key{};
  // A non-OK code also covers parameters out of range, such as a salt under 8 bytes, and failed
  // memory allocation.
  int rc = argon2id_hash_raw(passes, memory_kib, lanes, password.data(), password.size(), salt.data(),
                             salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return fail("argon2id: password key derivation failed");
  return key;
}

// Returns ciphertext and tag without a header, so the caller must convey the nonce itself and
// never repeat it under the same key. A failed context arrives as null and is refused by
// gcm_encrypt.
Result<Bytes> aes256gcm_seal(const Key32& key, std::span<const std::uint8_t, 12> nonce, ByteView plaintext) {
  detail::CipherCtx ctx = keyed_gcm(key, true);
  Bytes out(plaintext.size() + sealed_tag_size);
  if (!gcm_encrypt(raw(ctx), nonce.data(), plaintext, out.data())) return fail("aes encrypt");
  return out;
}

// Both ends must pass the same salt to reach the same key.
Result<Key32> derive_session_key(const Key32& own_secret, const Key32& peer_public, const Salt16& salt) {
  auto shared = x25519(own_secret, peer_public);
  if (!shared) return fail(shared.error());
  auto key = hkdf_sha256(salt, *shared, ByteView(u8(labels::session_key), labels::session_key.size()));
  // Wiped before the result is checked, so the raw secret is erased on both paths.
  secure_wipe(*shared);
  if (!key) return fail("hkdf: session key derivation failed");
  return *key;
}

// The separate label gives datagrams a key different from the records' key, so the two counters
// may overlap without repeating a nonce under one key.
Key32 derive_datagram_key(const Key32& session_key) {
  // HKDF over fixed-size input fails only without memory; an all-zero key
  // would then make every datagram fail to open, never leak anything.
  auto key = hkdf_sha256({}, session_key, ByteView(u8(labels::datagram_key), labels::datagram_key.size()));
  return key ? *key : Key32{};
}

Result<Key32> password_key(ByteView password, const Salt16& salt) {
  // Two passes over 19456 KiB (19 MiB) with one lane. Changing any of these changes the key, so
  // both ends must use the same numbers.
  return argon2id(password, salt, 2, 19456, 1);
}

Result<Key32> password_key(std::string_view password, const Salt16& salt) {
  return password_key(ByteView(u8(password), password.size()), salt);
}

// HMAC-SHA256 keyed with the password key over label, viewer key, host key and salt. This binds
// the proof to one exchange: with another public key or salt it no longer matches. The order is
// fixed as viewer then host, so both ends compute the same value.
Key32 password_proof(const Key32& pk, const Key32& viewer_public, const Key32& host_public,
                     const Salt16& salt) {
  // The two keys and the salt take 80 bytes, leaving 7 for the label. std::copy checks no bounds,
  // so a longer label requires a larger array.
  std::array<std::uint8_t, 87> message{};
  auto it = std::copy(labels::proof.begin(), labels::proof.end(), message.begin());
  it = std::copy(viewer_public.begin(), viewer_public.end(), it);
  it = std::copy(host_public.begin(), host_public.end(), it);
  std::copy(salt.begin(), salt.end(), it);
  Key32 mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), pk.data(), static_cast<int>(pk.size()), message.data(), message.size(), mac.data(),
       &len);
  return mac;
}

std::string confirmation_code(const Key32& session_key) {
  // The first 18 bytes are for the label; the copy is unchecked, so both must change together.
  std::array<std::uint8_t, 18 + 32> input{};
  auto it = std::copy(labels::code.begin(), labels::code.end(), input.begin());
  std::copy(session_key.begin(), session_key.end(), it);
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha256(), nullptr);
  secure_wipe(input);
  // Reads the first four digest bytes as a big-endian number, giving the same code on every
  // platform.
  std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                    (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  std::string code(4, '0');
  std::uint32_t c = n % 10000;
  // Fills digits from the right and keeps leading zeros: 42 becomes "0042", and 66051 becomes
  // "6051".
  for (int i = 3; i >= 0; --i) {
    code[static_cast<std::size_t>(i)] = static_cast<char>('0' + c % 10);
    c /= 10;
  }
  return code;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
// matched. Only a length mismatch returns early.
bool equal_secret(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------- records

RecordCipher::RecordCipher(const Key32& session_key, Role role)
    : encrypt_(keyed_gcm(session_key, true)),
      decrypt_(keyed_gcm(session_key, false)),
      send_direction_(static_cast<std::uint8_t>(role)),
      expected_direction_(other_direction(role)) {}

// Uses the next counter and commits it only once a packet exists. No lock is taken, unlike for
// datagrams, so callers must not seal with one cipher from several threads at once.
Result<Bytes> seal_record(RecordCipher& cipher, ByteView plaintext) {
  auto packet = seal_with(raw(cipher.encrypt_), cipher.send_direction_, cipher.send_counter_ + 1, plaintext);
  if (packet) ++cipher.send_counter_;
  return packet;
}

std::optional<Bytes> open_record(RecordCipher& cipher, ByteView packet) {
  if (!header_acceptable(packet, cipher.expected_direction_)) return std::nullopt;
  std::uint64_t counter = get_be64(packet.data() + 5);
  // Counters must rise but may skip: after 5, 7 is accepted and then 6 is refused. Zero can never
  // pass.
  if (counter <= cipher.last_accepted_) return std::nullopt;
  auto plain = open_with(raw(cipher.decrypt_), packet);
  // Moves only after the tag was verified; otherwise a damaged packet with a huge counter would
  // block all later records.
  if (plain) cipher.last_accepted_ = counter;
  return plain;
}

// ---------------------------------------------------------------- datagrams

bool replay_window_accepts(std::uint64_t highest, std::uint64_t window, std::uint64_t counter) {
  // Bit i of `window` stands for counter highest - i. With highest 100, counter 37 is 63 behind
  // and can still be accepted once; 36 is 64 behind and is refused as too old. The range test must
  // come first, as shifting by 64 or more is undefined.
  if (counter > highest) return true;
  std::uint64_t behind = highest - counter;
  return behind < 64 && (window & (std::uint64_t{1} << behind)) == 0;
}

void replay_window_mark(std::uint64_t& highest, std::uint64_t& window, std::uint64_t counter) {
  if (counter > highest) {
    std::uint64_t shift = counter - highest;
    // Moves older marks up and sets bit 0 for the new highest: going from 10 to 13 turns binary 1
    // into 1001. A jump of 64 or more leaves no old mark in range, so the window restarts at 1.
    window = shift < 64 ? (window << shift) | 1 : 1;
    highest = counter;
  } else if (highest - counter < 64) {
    window |= std::uint64_t{1} << (highest - counter);
  }
}

// Cannot report failure; a context that could not be set up stays null and makes each later seal
// or open fail.
DatagramCipher::DatagramCipher(const Key32& session_key, Role role)
    : send_direction_(static_cast<std::uint8_t>(role)), expected_direction_(other_direction(role)) {
  Key32 key = derive_datagram_key(session_key);
  encrypt_ = keyed_gcm(key, true);
  decrypt_ = keyed_gcm(key, false);
  // The contexts hold the key from here on, so the local copy is erased.
  secure_wipe(key);
}

Status seal_datagram(DatagramCipher& cipher, ByteView head, ByteView body, Bytes& packet) {
  // The encryption context is shared and changes with each packet, so sealing is serialized.
  std::lock_guard lock(cipher.seal_mutex_);
  if (!cipher.encrypt_) return fail("aes encrypt");
  // Taken before sealing and not given back on failure, so a number is skipped, not used twice.
  std::uint64_t counter = cipher.send_counter_.fetch_add(1) + 1;
  if (!seal_into(raw(cipher.encrypt_), cipher.send_direction_, counter, head, body, packet))
    return fail("aes encrypt");
  return {};
}

Status seal_datagram(DatagramCipher& cipher, ByteView plaintext, Bytes& packet) {
  return seal_datagram(cipher, plaintext, {}, packet);
}

Result<Bytes> seal_datagram(DatagramCipher& cipher, ByteView plaintext) {
  Bytes packet;
  if (auto sealed = seal_datagram(cipher, plaintext, packet); !sealed) return fail(sealed.error());
  return packet;
}

// Can run on several threads: the lock covers only the window, not the decryption. The window is
// tested twice, first to drop duplicates and old packets cheaply, then again before marking.
std::optional<Bytes> open_datagram(DatagramCipher& cipher, ByteView packet) {
  if (!header_acceptable(packet, cipher.expected_direction_)) return std::nullopt;
  std::uint64_t counter = get_be64(packet.data() + 5);
  // The sender adds one before use, so its numbering starts above zero.
  if (counter == 0) return std::nullopt;
  {
    std::lock_guard lock(cipher.replay_mutex_);
    if (!replay_window_accepts(cipher.highest_, cipher.window_, counter)) return std::nullopt;
  }
  // Each call decrypts in its own copy of the keyed context, because setting a nonce changes the
  // context and would disturb a parallel open.
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher.decrypt_ || EVP_CIPHER_CTX_copy(raw(ctx), raw(cipher.decrypt_)) != 1)
    return std::nullopt;
  auto plain = open_with(raw(ctx), packet);
  if (!plain) return std::nullopt;
  std::lock_guard lock(cipher.replay_mutex_);
  // Another datagram with the same counter may have been accepted meanwhile.
  if (!replay_window_accepts(cipher.highest_, cipher.window_, counter)) return std::nullopt;
  // Runs only for verified packets and under the same lock as the test above, so of two copies
  // opened in parallel just one is returned.
  replay_window_mark(cipher.highest_, cipher.window_, counter);
  return plain;
}

}  // namespace ze
