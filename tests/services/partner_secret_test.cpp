#include "services/partner_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "book_fixture.h"
#include "common/hex.h"

namespace ze {
namespace {

using test::read_file;
using test::write_file;

using StoredPasswords = test::BookFolder;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The stored form with one hexadecimal digit changed at `pos`.
std::string flip(std::string stored, std::size_t pos) {
  stored[pos] = stored[pos] == '0' ? '1' : '0';
  return stored;
}

TEST_F(StoredPasswords, RoundTripThroughTheBook) {
  const std::string passwords[] = {"abc123", "",
                                   "Gr\xc3\xbc\xc3\x9f"
                                   "e \xe2\x82\xac",
                                   std::string(300, 'x')};
  Book book;
  for (const auto& password : passwords) {
    set_partner_secret(book, "123456789", password, clock);
    const std::string stored = *book.entries.at(0).secret;
    EXPECT_EQ(stored.size(), 2 * (28 + password.size()));
    EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(partner_password(book, "123456789"), password);
    // Neither the file nor the entry holds the text in clear.
    if (password.size() > 3) {
      EXPECT_EQ(read_file(file("partners.json")).find(password), std::string::npos);
      EXPECT_EQ(stored.find(hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), 4))),
                std::string::npos);
    }
    // Sealed once: opening did not rewrite it.
    EXPECT_EQ(book.entries.at(0).secret, stored);
  }
}

TEST_F(StoredPasswords, EveryAlteredFormGivesNothing) {
  auto key = partner_key();
  ASSERT_TRUE(key);
  const std::string stored = *seal_partner_secret(*key, "geheim");
  const std::string again = *seal_partner_secret(*key, "geheim");
  EXPECT_NE(stored, again);  // fresh nonce each time
  EXPECT_EQ(open_partner_secret(*key, again), "geheim");

  std::string upper = stored;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(open_partner_secret(*key, upper), "geheim");

  // One changed digit anywhere: nonce, ciphertext or tag.
  for (std::size_t pos = 0; pos < stored.size(); ++pos)
    EXPECT_FALSE(open_partner_secret(*key, flip(stored, pos))) << pos;
  const std::string bad[] = {
      stored.substr(0, stored.size() - 1),  // odd length
      stored.substr(0, 54),                 // too short for nonce and tag
      std::string(26, '0'),                 // 13 bytes
      "",
      stored.substr(0, stored.size() - 2) + "zz",
      " " + stored,
  };
  for (const auto& text : bad) EXPECT_FALSE(open_partner_secret(*key, text)) << text;

  Key32 other = *key;
  other[0] ^= 1;
  EXPECT_FALSE(open_partner_secret(other, stored));
  // Bytes that open but are not UTF-8 are no password.
  const std::string latin1 = "Gr\xfc\xdf";
  EXPECT_FALSE(open_partner_secret(*key, *seal_partner_secret(*key, latin1)));

  // Through the book: a broken stored form is the same as none.
  Book book{.entries = {Partner{.id = "1", .secret = flip(stored, 30)}}};
  EXPECT_FALSE(partner_password(book, "1"));
  EXPECT_EQ(book.entries[0].secret, flip(stored, 30));  // left as it was
}

TEST_F(StoredPasswords, OnlyLiveEntriesWithTheExactIdOpen) {
  Book book;
  set_partner_secret(book, "123456789", std::string("pw"), clock);
  EXPECT_FALSE(partner_password(book, "123 456 789"));
  EXPECT_FALSE(partner_password(book, "999999999"));
  book.entries[0].deleted = true;  // a tombstone that kept its sealed text
  EXPECT_FALSE(partner_password(book, "123456789"));
  book.entries[0].deleted = false;
  book.entries[0].secret.reset();
  EXPECT_FALSE(partner_password(book, "123456789"));
}

TEST_F(StoredPasswords, TheLocalKeyIsOwnerOnlyAndNotFromTheIdentity) {
  EXPECT_FALSE(exists("partners.key"));
  auto key = partner_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(mode_of(file("partners.key")), 0600u);
  EXPECT_EQ(read_file(file("partners.key")), hex_lower(*key));
  EXPECT_EQ(partner_key(), key);  // made once, then read
  EXPECT_NE(identity_partner_key(), key);

  // A wider mode is narrowed again.
  fs::permissions(file("partners.key"), fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(partner_key(), key);
  EXPECT_EQ(mode_of(file("partners.key")), 0600u);

  // A replaced identity no longer loses the stored passwords.
  Book book;
  set_partner_secret(book, "1", std::string("pw"), clock);
  write_file(file("identity.txt"), std::string(64, 'a'));
  EXPECT_EQ(partner_password(book, "1"), "pw");
  // A lost key does: they stop opening, and a new key is made.
  fs::remove(file("partners.key"));
  EXPECT_FALSE(partner_password(book, "1"));
  EXPECT_TRUE(exists("partners.key"));
  EXPECT_NE(partner_key(), key);

  // A malformed key file is replaced; an unreadable one is left alone.
  write_file(file("partners.key"), "kurz");
  auto fresh = partner_key();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(read_file(file("partners.key")), hex_lower(*fresh));
  EXPECT_EQ(read_file(file("partners.bak.key")), "kurz");
  if (::geteuid() != 0) {
    fs::permissions(file("partners.key"), fs::perms::none);
    EXPECT_FALSE(partner_key());
    EXPECT_FALSE(encrypt_partner_secret("x"));
    fs::permissions(file("partners.key"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(partner_key(), fresh);
  }
}

TEST_F(StoredPasswords, EntriesSealedUnderTheIdentityKeyAreResealedOnce) {
  auto derived = identity_partner_key();
  ASSERT_TRUE(derived);
  const std::string old_form = *seal_partner_secret(*derived, "alt-Passwort");
  Book book{.entries = {Partner{.id = "123456789", .secret = old_form}}};
  save_partners(book);

  EXPECT_EQ(partner_password(book, "123456789"), "alt-Passwort");
  const std::string resealed = *book.entries[0].secret;
  EXPECT_NE(resealed, old_form);
  EXPECT_EQ(resealed.size(), old_form.size());
  EXPECT_EQ(open_partner_secret(*partner_key(), resealed), "alt-Passwort");
  EXPECT_FALSE(open_partner_secret(*derived, resealed));
  // The new form reached the file, the old one only the backup.
  EXPECT_EQ(read_partners_file()->entries[0].secret, resealed);
  EXPECT_NE(read_file(file("partners.bak.json")).find(old_form), std::string::npos);

  // Later openings use the local key and leave the entry alone.
  EXPECT_EQ(partner_password(book, "123456789"), "alt-Passwort");
  EXPECT_EQ(book.entries[0].secret, resealed);
}

TEST(PartnerKeyLabel, IsFixed) {
  EXPECT_EQ(kIdentityKeyLabel.size(), 22u);
}

}  // namespace
}  // namespace ze
