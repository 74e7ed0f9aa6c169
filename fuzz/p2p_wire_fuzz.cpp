// Direct-path datagrams from a peer: fragments in any order, with any ids,
// counts and sizes, and STUN answers. The reassembly table must stay within
// its bounds and account its bytes exactly; nothing may crash.
#include <cstdlib>
#include <cstring>

#include "channel/p2pwire.h"

namespace {

void check_table(const ze::ReassemblyTable& table) {
  std::size_t bytes = 0;
  for (const auto& [id, entry] : table.partial) {
    std::size_t filled = 0, entry_bytes = 0;
    for (const auto& slot : entry.slots)
      if (slot) ++filled, entry_bytes += slot->size();
    if (filled != entry.received || entry_bytes != entry.bytes || entry.received >= entry.slots.size())
      std::abort();
    bytes += entry.bytes;
  }
  if (bytes != table.held_bytes || table.held_bytes > ze::max_partial_bytes ||
      table.partial.size() > ze::max_partial_messages)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input as a STUN answer and as a control datagram.
  ze::ByteView input(data, size);
  (void)ze::stun_mapped_ipv4(input);
  (void)ze::read_control_value(input);

  // Then as a script of fragments: op, id, index, count, length.
  ze::ReassemblyTable table;
  auto now = ze::P2pClock::time_point{};
  std::size_t pos = 0;
  while (pos + 7 <= size) {
    const std::uint8_t* p = data + pos;
    pos += 7;
    now += std::chrono::milliseconds(p[0] & 0x3F);
    if (p[0] & 0x80) {
      (void)ze::expire_partial_messages(table, now);
      check_table(table);
      continue;
    }
    std::uint32_t id = p[1] & 0x0F;
    if (p[0] & 0x40) id = 0xFFFFFFF8u + (p[1] & 0x0F);  // around the wrap
    auto index = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
    auto count = static_cast<std::uint16_t>(p[4] | (p[5] << 8));
    std::size_t length = std::min<std::size_t>(p[6] * 8u, 1200);
    ze::Bytes body(length, p[6]);
    auto plain = ze::fragment_plaintext(id, index, count, body);
    auto out = ze::accept_fragment(table, plain, now);
    if (out.message && out.message->size() > static_cast<std::size_t>(count) * 1200) std::abort();
    check_table(table);
  }
  return 0;
}
