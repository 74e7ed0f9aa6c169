#pragma once
// Stored partner passwords: AES-256-GCM, kept in the entry's `secret` as the
// lower-case hexadecimal text of nonce (12 bytes), ciphertext and tag (16).
//
// The key is 32 random bytes of this installation in partners.key of the
// configuration folder (owner-only), made on first use. Earlier entries were
// sealed under a key derived from the identity secret; since that secret goes
// to the relay at every registration, such an entry is opened once with the
// derived key and sealed again under the local key.

#include <optional>
#include <string>
#include <string_view>

#include "channel/crypto.h"
#include "services/partners.h"

namespace ze {

inline constexpr std::string_view kPartnerKeyFile = "partners.key";
inline constexpr std::string_view kPartnerKeyBackup = "partners.bak.key";  // a malformed key file, kept
// HKDF info of the identity-derived key; fixed, or old entries stop opening.
inline constexpr std::string_view kIdentityKeyLabel = "Z-Elmora v1 Adressbuch";

// The local key, read from partners.key or made there when the file is
// missing or malformed. Nothing when the file can be neither read nor made:
// a key that cannot be kept would seal passwords that never open again.
std::optional<Key32> partner_key();
// HKDF-SHA256 without salt over the identity secret's text, with the label.
std::optional<Key32> identity_partner_key();

std::optional<std::string> seal_partner_secret(const Key32& key, std::string_view password);
// Nothing for bad hex, a short or altered text, a wrong key or bytes that
// are not UTF-8.
std::optional<std::string> open_partner_secret(const Key32& key, std::string_view stored);

// Seals under the local key; every call draws a fresh nonce.
std::optional<std::string> encrypt_partner_secret(std::string_view password);

// The stored password of the first live entry of the ID, in clear; nothing
// when there is none or it does not open. An entry sealed under the
// identity-derived key is sealed again under the local key and the book
// saved.
std::optional<std::string> partner_password(Book& book, std::string_view id);

}  // namespace ze
