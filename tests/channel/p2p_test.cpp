// Direct path: datagram layouts, reassembly, STUN parsing, candidates.
#include "channel/p2p.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ze {
namespace {

using namespace std::chrono_literals;

// Takes int so that literals such as 0xAB or 'a' need no cast. Each value is cut to its low eight
// bits, so 256 would become 0.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(P2pDatagrams, ControlValues) {
  // One kind byte, 0 for ping and 1 for pong, then the value in eight bytes with the highest
  // first.
  EXPECT_EQ(control_plaintext(DatagramKind::ping, 0x0102030405060708ull),
            bytes_of({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(control_plaintext(DatagramKind::pong, 5), bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 5}));
  struct Case {
    Bytes plain;
    std::uint64_t value;
  } cases[] = {
      {bytes_of({0}), 0},                                      // only the kind byte: pong of 0
      {bytes_of({0, 0xAB}), 0xAB00000000000000ull},            // high-order part, zeros below
      {bytes_of({1, 0, 0, 0, 0, 0, 0, 1, 0}), 256},            // full value
      {bytes_of({1, 0, 0, 0, 0, 0, 0, 0, 7, 0xFF, 0xFF}), 7},  // bytes after the ninth ignored
      {{}, 0},
  };
  // The reader ignores the kind byte and treats missing low bytes as zero: {0, 0xAB} puts 0xAB
  // into the top byte. An empty datagram reads as 0 instead of failing.
  for (const auto& c : cases) EXPECT_EQ(read_control_value(c.plain), c.value);
}

TEST(P2pDatagrams, FragmentCountsAndLayout) {
  struct Case {
    std::size_t length;
    std::optional<std::uint16_t> count;
  } cases[] = {
      {0, 1}, {1, 1}, {1200, 1}, {1201, 2}, {2400, 2}, {65535u * 1200, 65535}, {65535u * 1200 + 1, {}}};
  // The length is divided by 1200 and rounded up, but an empty message still takes one fragment.
  // The count travels in 16 bits, so 65535 * 1200 = 78642000 bytes is the limit and one byte more
  // gives no count.
  for (const auto& c : cases) EXPECT_EQ(fragment_count(c.length), c.count) << c.length;
  // The header has nine bytes: kind 2, four for the id, two for the index, two for the count, each
  // with the high byte first. The data follows without a length field.
  EXPECT_EQ(fragment_plaintext(0x01020304, 5, 0x0102, bytes_of({9})),
            bytes_of({2, 1, 2, 3, 4, 0, 5, 1, 2, 9}));
}

TEST(P2pDatagrams, MessageIdOrderWrapsAround) {
  struct Case {
    std::uint32_t a, b;
    bool not_older, newer;
  } cases[] = {
      {5, 5, true, false},           {6, 5, true, true},
      {5, 6, false, false},          {0, 0xFFFFFFFF, true, true},
      {0xFFFFFFFF, 0, false, false}, {0x7FFFFFFE, 0, true, true},
      {0x7FFFFFFF, 0, false, false}, {0x80000000, 0, false, false},
  };
  for (const auto& c : cases) {
    // The order depends on a - b in 32-bit arithmetic. 0 - 0xFFFFFFFF is 1, so 0 is newer; 5 - 6
    // is 0xFFFFFFFF, so 5 is older. The largest distance that still counts as newer is 0x7FFFFFFE.
    // The two functions differ only for equal ids.
    EXPECT_EQ(id_not_older(c.a, c.b), c.not_older) << c.a << " " << c.b;
    EXPECT_EQ(id_newer(c.a, c.b), c.newer) << c.a << " " << c.b;
  }
}

// ------------------------------------------------------------ reassembly

// The fragments a sender would produce for `message` under `id`.
std::vector<Bytes> fragments(std::uint32_t id, const Bytes& message) {
  // Dereferenced without a check, so the message must not exceed 65535 * 1200 bytes. The tests
  // stay far below that.
  auto count = *fragment_count(message.size());
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t begin = i * max_fragment_data;
    // The last fragment takes what is left: 5000 bytes give five fragments, the last from 4800 to
    // 5000 with 200 bytes. An empty message gives one fragment without data.
    std::size_t end = std::min(message.size(), begin + max_fragment_data);
    out.push_back(fragment_plaintext(id, static_cast<std::uint16_t>(i), count,
                                     ByteView(message.data() + begin, end - begin)));
  }
  return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The step of 7 makes neighbouring fragments differ: 1200 * 7 is 208 modulo 256, so the second
  // fragment starts at seed + 208. Data joined in the wrong order would show in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(P2pReassembly, OrdersAndDuplicates) {
  // The table gets the time as an argument. Passing the same t0 throughout keeps expiry out of
  // these cases, however slowly the test runs.
  const auto t0 = P2pClock::now();
  struct Case {
    const char* name;
    std::size_t length;
    std::vector<std::size_t> order;  // fragment indices as they arrive
  } cases[] = {
      {"one byte, one fragment", 1, {0}},
      {"exactly 1200 bytes", 1200, {0}},
      {"1201 bytes", 1201, {0, 1}},
      {"reverse order", 5000, {4, 3, 2, 1, 0}},
      {"shuffled with duplicates", 5000, {2, 2, 0, 4, 0, 1, 3}},
  };
  for (const auto& c : cases) {
    ReassemblyTable table;
    Bytes message = pattern(c.length, 3);
    auto frags = fragments(77, message);
    std::optional<Bytes> done;
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      auto out = accept_fragment(table, frags[c.order[i]], t0);
      // A duplicate is also reported as taken. It completes nothing and drops nothing.
      EXPECT_TRUE(out.taken) << c.name;
      EXPECT_EQ(out.dropped, 0u) << c.name;
      if (out.message) {
        EXPECT_FALSE(done) << c.name << ": completed twice";
        done = out.message;
        // The message has to appear with the last arrival listed. In the shuffled case that is the
        // seventh, index 3, the only one still missing after 2, 2, 0, 4, 0, 1. Counting arrivals
        // instead of distinct indices would finish too early.
        EXPECT_EQ(i + 1, c.order.size()) << c.name << ": completed early";
      }
    }
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(*done, message) << c.name;
    // A completed message leaves nothing behind: its entry is gone and its bytes are no longer
    // counted as held.
    EXPECT_TRUE(table.partial.empty()) << c.name;
    EXPECT_EQ(table.held_bytes, 0u) << c.name;
  }
}

TEST(P2pReassembly, MalformedFragmentsAreIgnored) {
  const auto t0 = P2pClock::now();
  ReassemblyTable table;
  struct Case {
    const char* name;
    Bytes plain;
  } cases[] = {
      {"short header", bytes_of({2, 0, 0, 0, 1, 0, 0, 0})},
      {"index equals count", fragment_plaintext(1, 2, 2, {})},
      {"count above 4096", fragment_plaintext(1, 0, 4097, bytes_of({1}))},
      {"count zero", fragment_plaintext(1, 0, 0, {})},
  };
  // The cases share one table, so the check after the loop shows that none of them opened an
  // entry. The short header has eight bytes, one too few; with a count of 2 the valid indices are
  // 0 and 1.
  for (const auto& c : cases) {
    auto out = accept_fragment(table, c.plain, t0);
    EXPECT_FALSE(out.taken) << c.name;
    EXPECT_FALSE(out.message) << c.name;
  }
  EXPECT_TRUE(table.partial.empty());
  // A count of exactly 4096 with empty data is fine.
  EXPECT_TRUE(accept_fragment(table, fragment_plaintext(2, 4095, 4096, {}), t0).taken);

  // A fragment whose count differs from the entry's is ignored; the entry
  // keeps its slots and its creation time.
  ReassemblyTable t2;
  ASSERT_TRUE(accept_fragment(t2, fragment_plaintext(9, 0, 3, bytes_of({1})), t0).taken);
  // Sent 300 ms later so that a refreshed creation time would show. If a mismatched fragment could
  // renew it, a peer could keep an entry from ever expiring.
  auto other = accept_fragment(t2, fragment_plaintext(9, 1, 2, bytes_of({2})), t0 + 300ms);
  EXPECT_FALSE(other.taken);
  ASSERT_EQ(t2.partial.at(9).slots.size(), 3u);
  EXPECT_EQ(t2.partial.at(9).created, t0);
  EXPECT_EQ(t2.partial.at(9).received, 1u);
}

TEST(P2pReassembly, SupersessionAndExpiry) {
  const auto t0 = P2pClock::now();
  ReassemblyTable table;
  // 3000 bytes make three fragments and 2000 make two. One fragment of 5 therefore stays
  // incomplete, while 6 is finished by its two, here arriving in reverse.
  auto five = fragments(5, pattern(3000, 1));
  auto six = fragments(6, pattern(2000, 2));
  accept_fragment(table, five[0], t0);
  accept_fragment(table, six[1], t0);
  auto done6 = accept_fragment(table, six[0], t0);
  ASSERT_TRUE(done6.message);
  EXPECT_EQ(done6.dropped, 1u) << "the incomplete 5 goes at once";
  EXPECT_TRUE(table.partial.empty());
  EXPECT_EQ(table.highest_completed, 6u);

  // A late fragment of 5 opens a new entry, which the next completion drops again.
  EXPECT_TRUE(accept_fragment(table, five[1], t0 + 10ms).taken);
  EXPECT_EQ(table.partial.size(), 1u);
  auto seven = fragments(7, pattern(10, 3));
  // Ten bytes fit into one fragment, so 7 completes on arrival and takes the reopened 5 with it as
  // lost.
  EXPECT_EQ(accept_fragment(table, seven[0], t0 + 20ms).dropped, 1u);

  // Expiry: 399 ms keeps, 400 ms drops.
  accept_fragment(table, five[0], t0);
  // The age counts from the first fragment of the entry, here t0, and the limit itself already
  // expires.
  EXPECT_EQ(expire_partial_messages(table, t0 + 399ms), 0u);
  EXPECT_EQ(expire_partial_messages(table, t0 + 400ms), 1u);
  EXPECT_TRUE(table.partial.empty());
  EXPECT_EQ(table.held_bytes, 0u);

  // An older message completing does not move highest_completed back, and
  // does not drop newer partials.
  ReassemblyTable t2;
  // 1500 bytes need two fragments and only the first is delivered, so 10 stays partial while 5
  // completes.
  auto ten = fragments(10, pattern(1500, 4));
  accept_fragment(t2, ten[0], t0);
  auto done5 = accept_fragment(t2, fragments(5, pattern(5, 5))[0], t0);
  ASSERT_TRUE(done5.message);
  EXPECT_EQ(done5.dropped, 0u);
  // 5 is the first message that t2 completes, so it sets the mark. A partial message with a higher
  // id does not.
  EXPECT_EQ(t2.highest_completed, 5u);
  EXPECT_EQ(t2.partial.count(10), 1u);
}

TEST(P2pReassembly, IdsWrapAround) {
  const auto t0 = P2pClock::now();
  ReassemblyTable table;
  auto before = fragments(0xFFFFFFFF, pattern(2000, 1));
  accept_fragment(table, before[0], t0);
  // Completes at once. The distance 0 - 0xFFFFFFFF is 1 in 32 bits, so the partial message before
  // the wrap counts as older and is dropped.
  auto zero = accept_fragment(table, fragments(0, pattern(10, 2))[0], t0);
  ASSERT_TRUE(zero.message);
  EXPECT_EQ(zero.dropped, 1u) << "0 counts as newer than 0xFFFFFFFF";
  EXPECT_EQ(table.highest_completed, 0u);
  // 0xFFFFFFFF completing afterwards does not move the mark back.
  accept_fragment(table, before[0], t0);
  // The older message needs both fragments again, because its first entry was dropped. It is still
  // handed out; only the mark stays at 0.
  ASSERT_TRUE(accept_fragment(table, before[1], t0).message);
  EXPECT_EQ(table.highest_completed, 0u);
}

TEST(P2pReassembly, PeerCannotMakeUsHoldUnbounded) {
  const auto t0 = P2pClock::now();
  ReassemblyTable table;
  // Many partial messages: never more than the cap, the oldest go first.
  std::size_t dropped = 0;
  // Each id sends one of two fragments, so none completes. The arrival times rise by 1 ms per id,
  // which makes it certain which entry is the oldest.
  for (std::uint32_t id = 1; id <= 100; ++id)
    dropped += accept_fragment(table, fragment_plaintext(id, 0, 2, pattern(1200, 1)),
                               t0 + std::chrono::milliseconds(id))
                   .dropped;
  EXPECT_EQ(table.partial.size(), max_partial_messages);
  // Each new id above the cap pushes out exactly one entry, and each of these is reported as
  // dropped.
  EXPECT_EQ(dropped, 100 - max_partial_messages);
  EXPECT_EQ(table.partial.count(100), 1u);
  EXPECT_EQ(table.partial.count(1), 0u);

  // Held bytes stay below the byte cap even with huge messages in flight.
  ReassemblyTable big;
  // Offers 8 * 4000 * 1200 = 38400000 bytes. With a count of 4096 and only 4000 fragments sent, no
  // message completes and frees its memory that way.
  for (std::uint32_t id = 1; id <= 8; ++id)
    for (std::uint16_t i = 0; i < 4000; ++i)
      accept_fragment(big, fragment_plaintext(id, i, 4096, pattern(1200, 2)), t0);
  EXPECT_LE(big.held_bytes, max_partial_bytes);
  std::size_t counted = 0;
  for (const auto& [id, entry] : big.partial) counted += entry.bytes;
  // held_bytes is a running total beside the entries. If an insertion or a removal forgot to
  // adjust it, the byte cap would be checked against a wrong number.
  EXPECT_EQ(counted, big.held_bytes);
  // The largest message that may be reassembled still completes.
  ReassemblyTable full;
  // 4096 * 1200 = 4915200 bytes. The byte cap has to leave room for this, or the largest accepted
  // message could never be finished.
  Bytes largest = pattern(max_fragments_accepted * max_fragment_data, 9);
  std::optional<Bytes> done;
  for (auto& f : fragments(3, largest))
    if (auto out = accept_fragment(full, f, t0); out.message) done = out.message;
  ASSERT_TRUE(done);
  EXPECT_EQ(done->size(), largest.size());
  // One fragment more than the receiver takes: never completes, nothing counted lost.
  ReassemblyTable over;
  std::size_t lost = 0;
  // One byte more makes 4097 fragments, and each of them states that count. All are refused on
  // sight, so no entry opens and no loss can be counted.
  for (auto& f : fragments(4, pattern(max_fragments_accepted * max_fragment_data + 1, 1))) {
    auto out = accept_fragment(over, f, t0);
    EXPECT_FALSE(out.message);
    lost += out.dropped;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_TRUE(over.partial.empty());
}

// ------------------------------------------------------------ STUN

StunTransaction tx() {
  StunTransaction id{};
  // Gives the twelve bytes 0xA0 to 0xAB, all different, so a shifted or reordered id would be
  // noticed.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

// An answer header for tx() followed by the given attribute bytes.
Bytes stun_answer(Bytes attributes, int type = 0x0101) {
  // The header holds type, attribute length and the fixed STUN cookie 0x2112A442; the id follows.
  // The length is written into its low byte only, which is enough up to 255 bytes. The longest
  // list here has 36.
  Bytes b =
      bytes_of({type >> 8, type & 0xFF, 0, static_cast<int>(attributes.size()), 0x21, 0x12, 0xA4, 0x42});
  auto id = tx();
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), attributes.begin(), attributes.end());
  return b;
}

TEST(P2pStun, BindingRequestLayout) {
  auto r = stun_binding_request(tx());
  // Type 1 is a binding request. The length is 0 because the request carries no attributes.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), bytes_of({0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  auto id = tx();
  EXPECT_EQ(Bytes(r.begin() + 8, r.end()), Bytes(id.begin(), id.end()));
}

TEST(P2pStun, AnswerMatchingAndAddresses) {
  // 192.0.2.1:32853 XORed: port 0x8055 ^ 0x2112, address ^ cookie.
  Bytes xor_attr =
      bytes_of({0, 0x20, 0, 8, 0, 1, 0x80 ^ 0x21, 0x55 ^ 0x12, 192 ^ 0x21, 0 ^ 0x12, 2 ^ 0xA4, 1 ^ 0x42});
  // The older attribute type 0x0001 carries port and address without XOR: 0x8055 is 32853.
  Bytes mapped_attr = bytes_of({0, 0x01, 0, 8, 0, 1, 0x80, 0x55, 198, 51, 100, 7});
  // A well-formed IPv6 address: length 20 is four bytes of family and port plus sixteen of
  // address. It has to be passed over for its family, not for a wrong length.
  Bytes ipv6_attr = bytes_of({0, 0x20, 0, 20, 0, 2, 0, 1});
  ipv6_attr.resize(ipv6_attr.size() + 16, 0x33);
  // The length field says 5, but the next attribute starts on a multiple of four. The walk must
  // advance by 4 + 5 + 3 = 12 bytes; after only 9 it would read padding as a type.
  Bytes odd_attr = bytes_of({0x80, 0x22, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0});  // padded to 8

  struct Case {
    const char* name;
    Bytes answer;
    std::optional<std::string> address;  // empty: "keine Adresse in der STUN-Antwort"
  } cases[] = {
      {"xor-mapped", stun_answer(xor_attr), "192.0.2.1:32853"},
      {"mapped only", stun_answer(mapped_attr), "198.51.100.7:32853"},
      {"ipv6 first, then mapped", stun_answer([&] {
         Bytes a = ipv6_attr;
         a.insert(a.end(), mapped_attr.begin(), mapped_attr.end());
         return a;
       }()),
       "198.51.100.7:32853"},
      {"padded attribute skipped", stun_answer([&] {
         Bytes a = odd_attr;
         a.insert(a.end(), xor_attr.begin(), xor_attr.end());
         return a;
       }()),
       "192.0.2.1:32853"},
      {"first wins", stun_answer([&] {
         // The plain address is expected although an XORed one follows: the order in the message
         // decides, not the attribute type.
         Bytes a = mapped_attr;
         a.insert(a.end(), xor_attr.begin(), xor_attr.end());
         return a;
       }()),
       "198.51.100.7:32853"},
      {"no attributes", stun_answer({}), {}},
      {"attribute longer than message",
       stun_answer([&] {
         // Claims 200 bytes where 16 are left. A valid address follows on purpose: the expected
         // error shows that the walk ends here and does not resume behind it.
         Bytes a = bytes_of({0x80, 0x22, 0, 200, 0, 0, 0, 0});
         a.insert(a.end(), xor_attr.begin(), xor_attr.end());
         return a;
       }()),
       {}},
      {"too short for an address", stun_answer(bytes_of({0, 0x20, 0, 4, 0, 1, 0, 0})), {}},
      // Its padding would run past the end: the walk must stop, not read on.
      {"last attribute without padding",
       stun_answer(bytes_of({0x80, 0x22, 0, 5, 'a', 'b', 'c', 'd', 'e'})),
       {}},
  };
  for (const auto& c : cases) {
    // Matching looks at the header and the id only, so answers with broken attributes pass this
    // step and fail in the next one.
    ASSERT_TRUE(stun_answer_matches(c.answer, tx())) << c.name;
    auto got = stun_mapped_address(c.answer);
    if (c.address) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(endpoint_text(*got), *c.address) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), "keine Adresse in der STUN-Antwort") << c.name;
    }
  }
  Bytes wrong_id = stun_answer(xor_attr);
  // Byte 19 is the last one of the id and of the 20-byte header, so a comparison that stops one
  // byte early would be caught.
  wrong_id[19] ^= 1;
  EXPECT_FALSE(stun_answer_matches(wrong_id, tx()));
  // 0x0111 is the error answer to a binding request. It is refused although its id is right and an
  // address is present.
  EXPECT_FALSE(stun_answer_matches(stun_answer(xor_attr, 0x0111), tx())) << "error response";
  Bytes short_answer = stun_answer({});
  // An answer without attributes is just the 20-byte header, so this one has 19 bytes.
  short_answer.pop_back();
  EXPECT_FALSE(stun_answer_matches(short_answer, tx()));
  EXPECT_EQ(no_ipv4_error("stun.example:3478"), "keine IPv4 fuer stun.example:3478");
}

// ------------------------------------------------------------ candidates

TEST(P2pCandidates, PeerCandidatesParsedAndCapped) {
  // The context is never run. Opening the socket and storing candidates happen in the calling
  // thread, so logged needs no lock.
  asio::io_context io;
  Key32 key{};
  auto link = open_p2p_socket(io.get_executor(), key, true, nullptr);
  ASSERT_TRUE(link) << link.error();
  std::vector<std::string> logged;
  (*link)->log = [&](const std::string& l) { logged.push_back(l); };

  add_peer_candidates(**link, {"kein Kandidat", "10.0.0.1:0", "192.168.1.5:40000", "[::1]:5000", "::1:5000",
                               "1.2.3.4:99999", "1.2.3.4:"});
  auto kept = (*link)->peer_candidates();
  // Two of seven survive. The others have no port, port 0, an IPv6 address without brackets, a
  // port above 65535 and an empty port. A bad entry does not spoil the rest of the list.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(endpoint_text(kept[0]), "192.168.1.5:40000");
  EXPECT_EQ(endpoint_text(kept[1]), "[::1]:5000");
  // One line for the whole list, naming the kept entries only; the refused ones are not logged.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "p2p Kandidaten der Gegenstelle: [192.168.1.5:40000, [::1]:5000]");

  // A new list replaces the old one; a peer cannot make us take more than a handful.
  std::vector<std::string> many;
  for (int i = 1; i <= 50; ++i) many.push_back("10.0.0." + std::to_string(i) + ":1000");
  add_peer_candidates(**link, many);
  kept = (*link)->peer_candidates();
  // The cap keeps the front of the list, so a peer's first entries are the ones that count.
  ASSERT_EQ(kept.size(), max_peer_candidates);
  EXPECT_EQ(endpoint_text(kept[0]), "10.0.0.1:1000");
}

TEST(P2pCandidates, NoP2pSettingTurnsThePathOff) {
  asio::io_context io;
  Key32 key{};
  ::setenv("QX_NOP2P", "", 1);
  auto off = open_p2p_socket(io.get_executor(), key, false, nullptr);
  ::unsetenv("QX_NOP2P");
  // Being set is enough: even an empty value turns the path off.
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "per QX_NOP2P abgeschaltet");
  // The variable is read when a link is opened, so the same call succeeds in the same process once
  // it is unset.
  auto on = open_p2p_socket(io.get_executor(), key, false, nullptr);
  ASSERT_TRUE(on) << on.error();
  ::setenv("QX_NOP2P", "\xC3", 1);
  // 0xC3 starts a two-byte UTF-8 sequence, and here the second byte is missing.
  EXPECT_FALSE(direct_path_disabled()) << "a value that is not valid text counts as unset";
  ::setenv("QX_NOP2P", "1", 1);
  EXPECT_TRUE(direct_path_disabled());
  ::unsetenv("QX_NOP2P");
  // Opening a link only binds its socket, which is why the port is already set. The link has no
  // peer address and is not up, since no path task was started.
  EXPECT_FALSE((*on)->up());
  EXPECT_FALSE((*on)->direct_addr());
  EXPECT_NE((*on)->socket.local_endpoint().port(), 0);
}

TEST(P2pCandidates, HostStatusTexts) {
  EXPECT_EQ(host_path_status_text(true, 12), "Verbunden - direkter Weg (12 ms)");
  EXPECT_EQ(host_path_status_text(false, 0), "Verbunden - ueber Relay");
}

}  // namespace
}  // namespace ze
