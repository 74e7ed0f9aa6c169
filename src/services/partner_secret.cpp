/*
 * Seals and opens partner passwords and looks after the keys for it. partner_password finds the
 * entry, tries the local key from partner_key first and the one from identity_partner_key second,
 * and moves an entry that needed the second under the local key. encrypt_partner_secret seals new
 * passwords under the local key only. Sealing and opening share one layout, nonce then ciphertext
 * then tag, so seal_partner_secret and open_partner_secret must change together. Keys fetched for
 * a password operation sit in a HeldKey, which wipes them on every way out.
 */
#include "services/partner_secret.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/hex.h"
#include "common/random.h"
#include "common/utf8.h"
#include "core/config.h"

namespace ze {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Wipes the key when it goes out of scope.
struct HeldKey {
  std::optional<Key32> key;
  ~HeldKey() {
    if (key) secure_wipe(*key);
  }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM open of ciphertext followed by its tag, without associated data.
std::optional<Bytes> gcm_open(const Key32& key, ByteView nonce, ByteView sealed) {
  // Without the lower bound the ciphertext length below would wrap around for input shorter than a
  // tag; the upper bound is there because OpenSSL takes the length as an int.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize ||
      sealed.size() > static_cast<std::size_t>(INT_MAX))
    return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  const std::size_t n = sealed.size() - kTagSize;
  Bytes plain(n);
  std::uint8_t tag[kTagSize];
  std::copy_n(sealed.data() + n, kTagSize, tag);
  int len = 0;
  int tail = 0;
  // The order matters: the tag must be set before EVP_DecryptFinal_ex, which is the call that
  // checks it. What EVP_DecryptUpdate has written until then is unverified, so a failure at any
  // step wipes the buffer and returns nothing. No nonce length is set because 12 bytes is the
  // default for GCM.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    secure_wipe(plain);
    return std::nullopt;
  }
  return plain;
}

std::optional<Key32> key_from_text(std::string_view text) {
  // A key is 64 hexadecimal digits; white space around them, such as a final line break, is
  // accepted.
  auto bytes = hex_decode(trim_white_space(text));
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  secure_wipe(*bytes);
  return key;
}

std::optional<Key32> new_key_file(const fs::path& path, bool replace) {
  Key32 key{};
  if (!random_bytes(key)) return std::nullopt;
  std::string text = hex_lower(key);
  bool placed = false;
  // With replace the file is overwritten. Without it an existing file stays untouched and *written
  // is false, so the caller gets nothing and has to read the key that is already there.
  if (replace) {
    placed = write_file_whole(path, text, true).has_value();
  } else if (auto written = write_file_if_absent(path, text, true)) {
    placed = *written;
  }
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  // A key that did not reach the file must not be used, since the next start could not open what
  // it sealed.
  if (!placed) {
    secure_wipe(key);
    return std::nullopt;
  }
  return key;
}

}  // namespace

std::optional<Key32> partner_key() {
  fs::path dir = config_dir();
  fs::path path = dir / kPartnerKeyFile;
  // Two rounds: a first use in another process may create the file between
  // our read and our write, and then its key is the one to take.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileRead read = read_config_file(path);
    std::string& content = read.content;
    auto wipe_content = [&] {
      secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    };
    if (read.state == ReadState::ok) {
      auto key = key_from_text(content);
      if (key) {
        wipe_content();
        restrict_to_owner(path);
        return key;
      }
      // Malformed: nothing it sealed opens any more; it is kept beside the
      // new key rather than dropped without a trace.
      (void)write_file_whole(dir / kPartnerKeyBackup, content, true);
      wipe_content();
      return new_key_file(path, true);
    }
    if (read.state != ReadState::missing) return std::nullopt;  // maybe a good key we cannot see just now
    // The error is ignored here because a folder that could not be made shows as a failed write in
    // new_key_file.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (auto key = new_key_file(path, false)) return key;
  }
  return std::nullopt;
}

std::optional<Key32> identity_partner_key() {
  auto loaded = load_identity();
  if (!loaded) return std::nullopt;
  std::string& identity = loaded->secret;
  auto key = hkdf_sha256(
      {}, ByteView(reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()),
      ByteView(reinterpret_cast<const std::uint8_t*>(kIdentityKeyLabel.data()), kIdentityKeyLabel.size()));
  // The wipe comes before the result is checked, so the identity text is cleared also when the
  // derivation fails.
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(identity.data()), identity.size()));
  if (!key) return std::nullopt;
  return *key;
}

std::optional<std::string> seal_partner_secret(const Key32& key, std::string_view password) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  if (!random_bytes(nonce)) return std::nullopt;
  auto sealed = aes256gcm_seal(
      key, nonce, ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  if (!sealed) return std::nullopt;
  // A password of 10 bytes gives 12 + 10 + 16 = 38 bytes, stored as 76 digits. The nonce is no
  // secret, but opening needs it, so it goes in front.
  return hex_lower(nonce) + hex_lower(*sealed);
}

std::optional<std::string> open_partner_secret(const Key32& key, std::string_view stored) {
  auto bytes = hex_decode(stored);
  // At least 28 bytes, which is 56 digits; exactly that many stand for an empty password.
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  ByteView all(*bytes);
  auto plain = gcm_open(key, all.first(kNonceSize), all.subspan(kNonceSize));
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  secure_wipe(*plain);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> encrypt_partner_secret(std::string_view password) {
  HeldKey held{partner_key()};
  if (!held.key) return std::nullopt;
  return seal_partner_secret(*held.key, password);
}

std::optional<std::string> partner_password(Book& book, std::string_view id) {
  auto it = std::find_if(book.entries.begin(), book.entries.end(),
                         [&](const Partner& p) { return p.id == id && !p.deleted; });
  if (it == book.entries.end() || !it->secret) return std::nullopt;
  HeldKey local{partner_key()};
  if (local.key) {
    // Failing to open is no error yet: the entry may still be sealed under the derived key, which
    // is fetched only now.
    if (auto password = open_partner_secret(*local.key, *it->secret)) return password;
  }
  HeldKey derived{identity_partner_key()};
  if (!derived.key) return std::nullopt;
  auto password = open_partner_secret(*derived.key, *it->secret);
  if (!password) return std::nullopt;
  // Sealed the earlier way: move it under the local key, once.
  if (local.key) {
    // If sealing fails the entry keeps its old text and the password is still returned, so the
    // move is tried again at the next lookup.
    if (auto resealed = seal_partner_secret(*local.key, *password)) {
      it->secret = std::move(resealed);
      save_partners(book);
    }
  }
  return password;
}

}  // namespace ze
