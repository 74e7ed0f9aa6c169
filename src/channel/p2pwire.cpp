/*
 * Encodes and decodes the plaintext of the direct path's datagrams, rebuilds messages from
 * fragments and reads IPv4 addresses out of STUN answers. Integers are big-endian on the wire.
 * accept_fragment files data by message id in the caller's ReassemblyTable and hands the message
 * out once every slot is filled. Entries leave the table through drop_entry, which keeps
 * held_bytes equal to the data stored. The table has no lock, and age is checked only when the
 * caller runs expire_partial_messages.
 */
#include "channel/p2pwire.h"

#include <algorithm>
#include <cstring>

namespace ze {

namespace {

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no length check: the caller makes sure that `bytes` bytes are readable at p.
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Removes one entry and counts its bytes out of the table.
void drop_entry(ReassemblyTable& table, decltype(ReassemblyTable::partial)::iterator it) {
  // Must come before the erase, which destroys the entry that `it` points to.
  table.held_bytes -= it->second.bytes;
  table.partial.erase(it);
}

// Drops the oldest partial messages (never `keep`) until `fits` holds.
template <class Fits>
std::size_t drop_oldest_until(ReassemblyTable& table, std::uint32_t keep, Fits fits) {
  std::size_t dropped = 0;
  while (!fits()) {
    auto oldest = table.partial.end();
    // A linear search by creation time, since the map is ordered by id and ids say nothing about
    // arrival. Skipping `keep` leaves the caller's reference to that entry valid.
    for (auto i = table.partial.begin(); i != table.partial.end(); ++i)
      if (i->first != keep && (oldest == table.partial.end() || i->second.created < oldest->second.created))
        oldest = i;
    if (oldest == table.partial.end()) break;
    drop_entry(table, oldest);
    ++dropped;
  }
  return dropped;
}
}  // namespace

// ------------------------------------------------------------ datagrams

Bytes control_plaintext(DatagramKind kind, std::uint64_t value) {
  Bytes out{static_cast<std::uint8_t>(kind)};
  put_be(out, value, 8);
  return out;
}

std::uint64_t read_control_value(ByteView plaintext) {
  // Zeroed so that a short value is padded at its low end: 01 02 after the kind byte reads as
  // 0x0102000000000000.
  std::uint8_t buf[8] = {};
  if (plaintext.size() > 1)
    std::memcpy(buf, plaintext.data() + 1, std::min<std::size_t>(8, plaintext.size() - 1));
  return get_be(buf, 8);
}

std::array<std::uint8_t, fragment_header_size> fragment_header(std::uint32_t id, std::uint16_t index,
                                                               std::uint16_t count) {
  return {static_cast<std::uint8_t>(DatagramKind::fragment),
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(index >> 8),
          static_cast<std::uint8_t>(index),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(count)};
}

Bytes fragment_plaintext(std::uint32_t id, std::uint16_t index, std::uint16_t count, ByteView data) {
  const auto head = fragment_header(id, index, count);
  Bytes out(head.size() + data.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

std::optional<std::uint16_t> fragment_count(std::size_t length) {
  // Rounds up: 1200 bytes need one fragment, 1201 need two, and an empty message still gets one.
  std::size_t count = std::max<std::size_t>(1, (length + max_fragment_data - 1) / max_fragment_data);
  if (count > max_fragments_sent) return std::nullopt;
  return static_cast<std::uint16_t>(count);
}

bool id_not_older(std::uint32_t a, std::uint32_t b) {
  // The unsigned difference carries the order across the wrap: 2 against 0xFFFFFFFF differs by 3,
  // so 2 is not older. Equal ids count as not older too.
  return static_cast<std::uint32_t>(a - b) <= 0x7FFFFFFEu;
}
bool id_newer(std::uint32_t a, std::uint32_t b) {
  return a != b && id_not_older(a, b);
}

FragmentOutcome accept_fragment(ReassemblyTable& table, ByteView plaintext, P2pClock::time_point now) {
  FragmentOutcome out;
  if (plaintext.size() < fragment_header_size) return out;
  auto id = static_cast<std::uint32_t>(get_be(plaintext.data() + 1, 4));
  auto index = static_cast<std::size_t>(get_be(plaintext.data() + 5, 2));
  auto count = static_cast<std::size_t>(get_be(plaintext.data() + 7, 2));
  // Also refuses a count of 0, since no index is below it, and bounds the slots allocated further
  // down.
  if (index >= count || count > max_fragments_accepted) return out;
  ByteView data = plaintext.subspan(fragment_header_size);

  auto it = table.partial.find(id);
  if (it == table.partial.end()) {
    // Room is made before the insert, so the table stays within max_partial_messages.
    out.dropped += drop_oldest_until(table, id, [&] { return table.partial.size() < max_partial_messages; });
    PartialMessage fresh;
    fresh.slots.resize(count);
    fresh.created = now;
    it = table.partial.emplace(id, std::move(fresh)).first;
  }
  PartialMessage& entry = it->second;
  // The first fragment seen fixes the count; later ones that disagree are refused, which also
  // keeps index inside slots.
  if (entry.slots.size() != count) return out;
  out.taken = true;
  // A repeated fragment keeps the data already stored and isn't counted twice, but still reports
  // taken.
  if (!entry.slots[index]) {
    // Older partial messages make room for the newest data.
    out.dropped +=
        drop_oldest_until(table, id, [&] { return table.held_bytes + data.size() <= max_partial_bytes; });
    entry.slots[index] = Bytes(data.begin(), data.end());
    entry.bytes += data.size();
    table.held_bytes += data.size();
    ++entry.received;
  }
  // received grows only when an empty slot is filled, so past this line every slot holds data and
  // can be dereferenced.
  if (entry.received < entry.slots.size()) return out;

  Bytes message;
  message.reserve(entry.bytes);
  for (auto& slot : entry.slots) message.insert(message.end(), slot->begin(), slot->end());
  // Removed before the loop below, which would otherwise count the finished message as dropped.
  drop_entry(table, it);
  // Moves forward only; finishing an older id leaves it unchanged.
  if (id_not_older(id, table.highest_completed)) table.highest_completed = id;
  for (auto i = table.partial.begin(); i != table.partial.end();) {
    // Partial messages up to the highest finished id are superseded: with 5, 6 and 9 waiting,
    // finishing 7 drops 5 and 6 and keeps 9.
    if (id_not_older(table.highest_completed, i->first)) {
      auto next = std::next(i);
      drop_entry(table, i);
      i = next;
      ++out.dropped;
    } else {
      ++i;
    }
  }
  out.message = std::move(message);
  return out;
}

std::size_t expire_partial_messages(ReassemblyTable& table, P2pClock::time_point now,
                                    std::chrono::milliseconds max_age) {
  std::size_t dropped = 0;
  for (auto i = table.partial.begin(); i != table.partial.end();) {
    // Age runs from the first fragment, so a message still receiving data expires as well.
    if (now - i->second.created >= max_age) {
      auto next = std::next(i);
      drop_entry(table, i);
      i = next;
      ++dropped;
    } else {
      ++i;
    }
  }
  return dropped;
}

// ------------------------------------------------------------ STUN

std::array<std::uint8_t, 20> stun_binding_request(const StunTransaction& id) {
  // Message type 1 (Binding Request), length 0 as no attributes follow, then the magic cookie; the
  // transaction id fills bytes 8 to 19.
  std::array<std::uint8_t, 20> out{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

bool stun_answer_matches(ByteView answer, const StunTransaction& id) {
  return answer.size() >= 20 && answer[0] == 0x01 && answer[1] == 0x01 &&
         std::equal(id.begin(), id.end(), answer.begin() + 8);
}

Result<StunAddress> stun_mapped_ipv4(ByteView answer) {
  const std::string none = "keine Adresse in der STUN-Antwort";
  // The 20-byte header plus at least one 4-byte attribute header.
  if (answer.size() < 24) return fail(none);
  std::size_t pos = 20;
  while (pos + 4 <= answer.size()) {
    auto type = static_cast<std::uint16_t>(get_be(answer.data() + pos, 2));
    auto length = static_cast<std::size_t>(get_be(answer.data() + pos + 2, 2));
    // The loop condition guarantees pos + 4 fits, so this subtraction can't wrap.
    if (length > answer.size() - pos - 4) break;
    const std::uint8_t* value = answer.data() + pos + 4;
    // The value is a reserved byte, the family (1 for IPv4), two bytes of port and four of
    // address, hence the minimum of 8.
    if ((type == 0x0020 || type == 0x0001) && length >= 8 && value[1] == 0x01) {
      auto port = static_cast<std::uint16_t>(get_be(value + 2, 2));
      auto addr = static_cast<std::uint32_t>(get_be(value + 4, 4));
      if (type == 0x0020) {
        // The XOR form hides the port behind the cookie's upper half: 0xA147 ^ 0x2112 = 0x8055,
        // port 32853.
        port ^= static_cast<std::uint16_t>(stun_magic_cookie >> 16);
        addr ^= stun_magic_cookie;
      }
      return StunAddress{addr, port};
    }
    // Attributes are padded to four bytes, which length leaves out: a length of 5 advances by 12.
    pos += 4 + ((length + 3) / 4) * 4;
  }
  return fail(none);
}

}  // namespace ze
