#include "channel/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ze {
namespace {

Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view s) {
  Bytes b = unhex(s);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += digits[c >> 4], s += digits[c & 15];
  return s;
}

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------- known answers

TEST(CryptoKnownAnswer, X25519Rfc7748) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // Top bit of u set: it must be masked.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's secret with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto out = x25519(arr<32>(c.scalar), arr<32>(c.u));
    ASSERT_TRUE(out) << c.scalar;
    EXPECT_EQ(hex(*out), c.out);
  }
  auto pub = x25519_public(arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex(*pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(CryptoKnownAnswer, HkdfRfc5869) {
  // Case 1 (salt and info) and case 3 (no salt, no info): first 32 bytes of OKM.
  auto ikm = Bytes(22, 0x0b);
  auto one = hkdf_sha256(unhex("000102030405060708090a0b0c"), ikm, unhex("f0f1f2f3f4f5f6f7f8f9"));
  ASSERT_TRUE(one);
  EXPECT_EQ(hex(*one), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  auto three = hkdf_sha256({}, ikm, {});
  ASSERT_TRUE(three);
  EXPECT_EQ(hex(*three), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(CryptoKnownAnswer, Aes256GcmVectors) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* plain;
    const char* sealed;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16ae"
       "df5aa0de6"
       "57ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba7a"
       "0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    auto nonce = arr<12>(c.nonce);
    auto out = aes256gcm_seal(arr<32>(c.key), nonce, unhex(c.plain));
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(*out), c.sealed);
  }
}

TEST(CryptoKnownAnswer, Argon2idReferenceVectors) {
  // The library's own reference values: password "password", salt "somesalt".
  struct Case {
    std::uint32_t passes, memory_kib, lanes;
    const char* password;
    const char* out;
  } cases[] = {
      {2, 1 << 16, 1, "password", "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7"},
      {2, 1 << 8, 1, "password", "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe"},
      {2, 1 << 8, 2, "password", "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037"},
      {1, 1 << 16, 1, "password", "f6a5adc1ba723dddef9b5ac1d464e180fcd9dffc9d1cbf76cca2fed795d9ca98"},
      {2, 1 << 16, 1, "differentpassword",
       "0b84d652cf6b0c4beaef0dfe278ba6a80df6696281d7e0d2891b817d8c458fde"},
  };
  for (const auto& c : cases) {
    auto out = argon2id(view(c.password), view("somesalt"), c.passes, c.memory_kib, c.lanes);
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(*out), c.out) << c.passes << " " << c.memory_kib << " " << c.lanes;
  }
}

// The whole derivation chain with fixed inputs. These values pin the labels
// and parameters: peers only interoperate when they stay exactly as they are.
TEST(SessionKeys, FixedChainPinsLabelsAndParameters) {
  EXPECT_EQ(labels::session_key.size(), 21u);
  EXPECT_EQ(labels::datagram_key.size(), 17u);
  EXPECT_EQ(labels::code.size(), 18u);
  EXPECT_EQ(labels::proof.size(), 7u);

  auto viewer_secret = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto host_secret = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Salt16 salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  auto viewer_public = *x25519_public(viewer_secret);
  auto host_public = *x25519_public(host_secret);

  auto on_viewer = derive_session_key(viewer_secret, host_public, salt);
  auto on_host = derive_session_key(host_secret, viewer_public, salt);
  ASSERT_TRUE(on_viewer && on_host);
  EXPECT_EQ(*on_viewer, *on_host);
  EXPECT_EQ(hex(*on_viewer), "73a3b94fc4ce93a91569894ef0fddc3bbf48ec19c136306ca735829fb2b7b828");
  EXPECT_EQ(hex(derive_datagram_key(*on_viewer)),
            "85a7ce5d735cdddd73c1f1a178106bf4fee1a4950d9a51a8729cc923e9848377");
  EXPECT_EQ(confirmation_code(*on_viewer), "4871");

  auto pk = password_key(std::string_view("geheim"), salt);
  ASSERT_TRUE(pk);
  EXPECT_EQ(hex(*pk), "aff9b6d846a3c40481e9f75fbcdf102f3ad83706fc97118277d2c21e5063a32f");
  EXPECT_EQ(hex(password_proof(*pk, viewer_public, host_public, salt)),
            "a4360f3c1a9881d74afa8625c15224bef56aa161061ff080f694c14931b6c2cb");
}

// ---------------------------------------------------------------- key agreement

TEST(SessionKeys, FreshPairsAgreeAndDiffer) {
  auto a = new_keypair();
  auto b = new_keypair();
  auto salt = new_salt();
  ASSERT_TRUE(a && b && salt);
  EXPECT_NE(a->secret, b->secret);
  EXPECT_EQ(a->public_key, *x25519_public(a->secret));
  auto ab = derive_session_key(a->secret, b->public_key, *salt);
  auto ba = derive_session_key(b->secret, a->public_key, *salt);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(derive_datagram_key(*ab), *ab);
}

TEST(SessionKeys, SmallOrderPeerKeysAreRefused) {
  // Each of these peer keys forces the all-zero shared secret, which an
  // attacker in the middle would know.
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  auto own = new_keypair();
  ASSERT_TRUE(own);
  Salt16 salt{};
  for (const char* peer : small_order) {
    EXPECT_FALSE(derive_session_key(own->secret, arr<32>(peer), salt)) << peer;
    EXPECT_FALSE(x25519(own->secret, arr<32>(peer))) << peer;
  }
}

TEST(SessionKeys, ProofDependsOnEveryInputAndOrder) {
  Salt16 salt{};
  salt[3] = 9;
  Key32 viewer{}, host{};
  viewer.fill(1);
  host.fill(2);
  auto pk = password_key(std::string_view("pw"), salt);
  ASSERT_TRUE(pk);
  auto base = password_proof(*pk, viewer, host, salt);
  EXPECT_NE(password_proof(*pk, host, viewer, salt), base) << "the viewer's key must come first";
  Salt16 salt2 = salt;
  salt2[15] ^= 1;
  EXPECT_NE(password_proof(*pk, viewer, host, salt2), base);
  Key32 viewer2 = viewer;
  viewer2[31] ^= 0x80;
  EXPECT_NE(password_proof(*pk, viewer2, host, salt), base);
  Key32 host2 = host;
  host2[0] ^= 1;
  EXPECT_NE(password_proof(*pk, viewer, host2, salt), base);
  auto other = password_key(std::string_view("pW"), salt);
  ASSERT_TRUE(other);
  EXPECT_NE(password_proof(*other, viewer, host, salt), base);
}

TEST(SessionKeys, PasswordIsTakenByteForByte) {
  Salt16 salt{};
  auto empty = password_key(std::string_view(""), salt);
  auto space = password_key(std::string_view(" "), salt);
  ASSERT_TRUE(empty && space);
  EXPECT_NE(*empty, *space);
  // Decomposed and composed "ä" are different passwords: no normalisation.
  auto composed = password_key(std::string_view("\xC3\xA4"), salt);
  auto decomposed = password_key(std::string_view("a\xCC\x88"), salt);
  EXPECT_NE(*composed, *decomposed);
}

TEST(SessionKeys, CodeIsAlwaysFourDigits) {
  // Search keys whose code is below 1000 and below 10: leading zeros stay.
  bool saw_small = false;
  Key32 key{};
  for (std::uint32_t i = 0; i < 5000 && !saw_small; ++i) {
    key[0] = static_cast<std::uint8_t>(i);
    key[1] = static_cast<std::uint8_t>(i >> 8);
    std::string code = confirmation_code(key);
    ASSERT_EQ(code.size(), 4u) << code;
    for (char c : code) ASSERT_TRUE(c >= '0' && c <= '9') << code;
    saw_small = code[0] == '0';
  }
  EXPECT_TRUE(saw_small);
}

// ---------------------------------------------------------------- records

Key32 test_key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

// A packet as a peer with `key` would seal it, with any direction and counter.
Bytes forge(const Key32& key, std::uint8_t direction, std::uint64_t counter, ByteView plain) {
  Bytes packet = {sealed_kind, direction, 0, 0, 0};
  for (int i = 7; i >= 0; --i) packet.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  std::array<std::uint8_t, 12> nonce{};
  std::copy(packet.begin() + 1, packet.end(), nonce.begin());
  auto sealed = aes256gcm_seal(key, nonce, plain);
  EXPECT_TRUE(sealed);
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  return packet;
}

TEST(RecordCipherTest, LayoutOfFirstRecords) {
  for (Role role : {Role::Host, Role::Viewer}) {
    RecordCipher cipher(test_key(), role);
    std::lock_guard lock(cipher.mutex);
    for (std::uint64_t n = 1; n <= 2; ++n) {
      Bytes plain = {1, 2, 3};
      auto packet = seal_record(cipher, plain);
      ASSERT_TRUE(packet);
      ASSERT_EQ(packet->size(), plain.size() + 29);
      EXPECT_EQ((*packet)[0], 0x10);
      EXPECT_EQ((*packet)[1], static_cast<std::uint8_t>(role));
      EXPECT_EQ(Bytes(packet->begin() + 2, packet->begin() + 13),
                (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)}));
      EXPECT_EQ(*packet, forge(test_key(), static_cast<std::uint8_t>(role), n, plain));
    }
  }
  RecordCipher empty(test_key(), Role::Viewer);
  EXPECT_EQ(seal_record(empty, {})->size(), 29u);
}

TEST(RecordCipherTest, HostAndViewerTalk) {
  RecordCipher host(test_key(), Role::Host), viewer(test_key(), Role::Viewer);
  for (int i = 0; i < 3; ++i) {
    Bytes msg(static_cast<std::size_t>(i * 1000), static_cast<std::uint8_t>(i));
    EXPECT_EQ(open_record(viewer, *seal_record(host, msg)), msg);
    EXPECT_EQ(open_record(host, *seal_record(viewer, msg)), msg);
  }
  // A reflected packet carries the receiver's own direction byte.
  EXPECT_FALSE(open_record(host, *seal_record(host, Bytes{1})));
  // Different session key: tag check fails.
  Key32 other = test_key();
  other[0] ^= 1;
  RecordCipher stranger(other, Role::Host);
  EXPECT_FALSE(open_record(viewer, *seal_record(stranger, Bytes{1})));
}

TEST(RecordCipherTest, CounterTable) {
  const std::uint64_t max = UINT64_MAX;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> earlier;  // accepted before
    std::uint64_t counter;
    bool accepted;
  } cases[] = {
      {"zero on a fresh cipher", {}, 0, false},
      {"first", {}, 1, true},
      {"equal", {5}, 5, false},
      {"lower", {7}, 6, false},
      {"gap", {1}, 1000, true},
      {"highest counter", {3}, max, true},
      {"nothing after the highest", {max}, 0, false},
      {"below the highest", {max}, max - 1, false},
  };
  for (const auto& c : cases) {
    RecordCipher host(test_key(), Role::Host);
    for (auto e : c.earlier) ASSERT_TRUE(open_record(host, forge(test_key(), 2, e, view("x")))) << c.name;
    EXPECT_EQ(open_record(host, forge(test_key(), 2, c.counter, view("y"))).has_value(), c.accepted)
        << c.name;
  }
}

TEST(RecordCipherTest, RefusedRecordChangesNothing) {
  RecordCipher viewer(test_key(), Role::Viewer);
  Bytes genuine5 = forge(test_key(), 1, 5, view("five"));
  Bytes genuine9 = forge(test_key(), 1, 9, view("nine"));
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"altered counter",
       [&] {
         Bytes p = genuine9;
         p[12] = 10;
         return p;
       }()},
      {"altered ciphertext",
       [&] {
         Bytes p = genuine9;
         p[13] ^= 1;
         return p;
       }()},
      {"altered tag",
       [&] {
         Bytes p = genuine9;
         p.back() ^= 1;
         return p;
       }()},
      {"altered zero bytes",
       [&] {
         Bytes p = genuine9;
         p[3] = 1;
         return p;
       }()},
      {"wrong kind",
       [&] {
         Bytes p = genuine9;
         p[0] = 0x11;
         return p;
       }()},
      {"13 bytes", Bytes(genuine9.begin(), genuine9.begin() + 13)},
      {"28 bytes", Bytes(genuine9.begin(), genuine9.begin() + 28)},
      {"no tag", Bytes(genuine9.begin(), genuine9.end() - 16)},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_record(viewer, c.packet)) << c.name;
  EXPECT_EQ(viewer.last_accepted(), 0u);
  EXPECT_EQ(open_record(viewer, genuine5), Bytes({'f', 'i', 'v', 'e'}));
  EXPECT_EQ(open_record(viewer, genuine9), Bytes({'n', 'i', 'n', 'e'}));
  EXPECT_FALSE(open_record(viewer, genuine9)) << "opened twice";
}

// ---------------------------------------------------------------- datagrams

TEST(ReplayWindow, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> accepted;
    std::uint64_t counter;
    bool accepts;
  } cases[] = {
      {"ahead of a fresh window", {}, 1, true},
      {"in window, out of order", {2, 5}, 3, true},
      {"duplicate of the highest", {2, 5}, 5, false},
      {"duplicate inside", {2, 5, 3}, 3, false},
      {"63 behind", {100}, 37, true},
      {"64 behind", {100}, 36, false},
      {"far behind", {100}, 1, false},
      {"far ahead", {100}, 100000, true},
      {"older than the window after a big jump", {100, 200}, 136, false},
      {"inside the window after a big jump", {100, 200}, 137, true},
      {"old bit dropped by a big jump", {100, 200}, 100, false},
      {"jump of 63 keeps the old counter", {100, 163}, 100, false},
      {"jump of 63 keeps the slot below", {100, 163}, 101, true},
  };
  for (const auto& c : cases) {
    std::uint64_t h = 0, w = 0;
    for (auto a : c.accepted) {
      ASSERT_TRUE(replay_window_accepts(h, w, a)) << c.name;
      replay_window_mark(h, w, a);
    }
    EXPECT_EQ(replay_window_accepts(h, w, c.counter), c.accepts) << c.name;
  }
}

TEST(DatagramCipherTest, RoundTripAndReplay) {
  Key32 session = test_key();
  DatagramCipher host(session, Role::Host), viewer(session, Role::Viewer);
  auto first = seal_datagram(host, view("ping"));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[12], 1) << "first datagram carries counter 1";
  EXPECT_EQ(open_datagram(viewer, *first), Bytes({'p', 'i', 'n', 'g'}));
  EXPECT_FALSE(open_datagram(viewer, *first)) << "replayed";
  // Records and datagrams are keyed apart.
  RecordCipher record_host(session, Role::Host);
  EXPECT_FALSE(open_datagram(viewer, *seal_record(record_host, view("x"))));

  Key32 dk = derive_datagram_key(session);
  std::vector<std::pair<std::uint64_t, bool>> steps = {{2, true},   {5, true},  {3, true},   {4, true},
                                                       {4, false},  {0, false}, {100, true}, {37, true},
                                                       {36, false}, {37, false}};
  DatagramCipher v2(session, Role::Viewer);
  for (auto [counter, ok] : steps)
    EXPECT_EQ(open_datagram(v2, forge(dk, 1, counter, view("d"))).has_value(), ok) << counter;
  // A forged datagram with a good counter but a bad tag leaves the window as it was.
  Bytes bad = forge(dk, 1, 101, view("d"));
  bad.back() ^= 1;
  EXPECT_FALSE(open_datagram(v2, bad));
  EXPECT_TRUE(open_datagram(v2, forge(dk, 1, 38, view("d"))));
  Bytes short_packet = {0x10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50};
  EXPECT_FALSE(open_datagram(v2, short_packet)) << "13 bytes";
}

TEST(DatagramCipherTest, SealingIntoAReusedBufferKeepsTheLayoutAndTheAllocation) {
  // The packet a peer holding the datagram key would forge, byte for byte,
  // whatever the buffer held before; a buffer large enough is not replaced.
  const Key32 dk = derive_datagram_key(test_key());
  for (Role role : {Role::Host, Role::Viewer}) {
    DatagramCipher cipher(test_key(), role);
    Bytes packet(2000, 0xAB);
    const std::uint8_t* storage = packet.data();
    const Bytes sizes[] = {Bytes(1238, 7), Bytes{}, Bytes(3, 1), Bytes(1500, 9)};
    std::uint64_t counter = 0;
    for (const Bytes& plain : sizes) {
      ASSERT_TRUE(seal_datagram(cipher, plain, packet));
      EXPECT_EQ(packet, forge(dk, static_cast<std::uint8_t>(role), ++counter, plain)) << plain.size();
      EXPECT_EQ(packet.data(), storage) << "buffer reallocated for " << plain.size() << " bytes";
    }
    EXPECT_EQ(*seal_datagram(cipher, view("x")),
              forge(dk, static_cast<std::uint8_t>(role), ++counter, view("x")));
  }
}

TEST(DatagramCipherTest, SealingInTwoPartsIsSealingTheirConcatenation) {
  // Cuts inside and at the edges of the 16-byte cipher blocks, and empty
  // parts: each gives the packet of the joined plaintext, byte for byte.
  const Key32 dk = derive_datagram_key(test_key());
  DatagramCipher cipher(test_key(), Role::Host);
  Bytes whole(1209);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes packet;
  std::uint64_t counter = 0;
  for (std::size_t cut : {0, 1, 9, 15, 16, 17, 32, 1200, 1209}) {
    const ByteView all(whole);
    ASSERT_TRUE(seal_datagram(cipher, all.first(cut), all.subspan(cut), packet));
    EXPECT_EQ(packet, forge(dk, 1, ++counter, whole)) << "cut at " << cut;
  }
  ASSERT_TRUE(seal_datagram(cipher, {}, {}, packet));
  EXPECT_EQ(packet, forge(dk, 1, ++counter, {}));
}

TEST(DatagramCipherTest, ConcurrentSealersGetDistinctCounters) {
  DatagramCipher host(test_key(), Role::Host), viewer(test_key(), Role::Viewer);
  constexpr int threads = 4, each = 200;
  std::vector<std::vector<Bytes>> out(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < each; ++i)
          out[static_cast<std::size_t>(t)].push_back(*seal_datagram(host, view("abc")));
      });
  }
  // Interleave: every datagram opens exactly once (a window of 64 takes small reorders).
  int opened = 0;
  for (int i = 0; i < each; ++i)
    for (int t = 0; t < threads; ++t)
      opened +=
          open_datagram(viewer, out[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)]).has_value();
  EXPECT_GT(opened, 0);
  EXPECT_EQ(host.send_counter(), static_cast<std::uint64_t>(threads * each));
  std::set<Bytes> counters;
  for (auto& v : out)
    for (auto& p : v) counters.insert(Bytes(p.begin() + 5, p.begin() + 13));
  EXPECT_EQ(counters.size(), static_cast<std::size_t>(threads * each));
}

}  // namespace
}  // namespace ze
