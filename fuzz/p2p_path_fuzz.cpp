// The direct path's state machine under a script of peer datagrams (sealed
// with the peer's key or raw), candidate lists, outgoing pictures and time
// steps. Whatever the peer sends: no crash, no datagram above the size limit,
// up only with a direct address, and a timeout that always lies ahead once
// handled, so the socket side can never spin.
#include <cstdlib>

#include "channel/p2ppath.h"

namespace {

using namespace std::chrono_literals;

ze::Key32 key() {
  ze::Key32 k{};
  k[0] = 7;
  return k;
}

void drain(ze::DirectPath& path) {
  while (auto t = path.poll_transmit())
    if (t->datagram.size() > ze::max_fragment_data + ze::fragment_header_size + ze::sealed_overhead)
      std::abort();
  while (path.poll_event()) {
  }
  if (path.up() && !path.direct_address()) std::abort();
  if (path.peer_candidates().size() > ze::max_peer_candidates) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto now = ze::SteadyTime(std::chrono::hours(1));
  ze::DirectPath path(key(), ze::Role::Host, now);
  ze::DatagramCipher peer(key(), ze::Role::Viewer);
  path.start(now);
  std::size_t pos = 0;
  auto take = [&](std::size_t n) {
    ze::ByteView v(data + pos, std::min(n, size - pos));
    pos += v.size();
    return v;
  };
  while (pos + 2 <= size) {
    const std::uint8_t op = data[pos], arg = data[pos + 1];
    pos += 2;
    const auto from = ze::ipv4_path_address(0x7F000001, static_cast<std::uint16_t>(1000 + (arg & 3)));
    switch (op % 5) {
      case 0:
        now += std::chrono::milliseconds(arg * 8);
        if (path.next_timeout() <= now) path.handle_timeout(now);
        if (path.next_timeout() <= now) std::abort();
        break;
      case 1: {
        auto sealed = ze::seal_datagram(peer, take(arg));
        if (sealed) path.handle_receive(now, from, *sealed);
        break;
      }
      case 2:
        path.handle_receive(now, from, take(arg));
        break;
      case 3: {
        std::vector<ze::PathAddress> list;
        for (int i = 0; i < arg % 12; ++i)
          list.push_back(ze::ipv4_path_address(0x0A000000 + i, static_cast<std::uint16_t>(i * 100)));
        path.set_peer_candidates(list);
        break;
      }
      case 4: {
        ze::Bytes message(std::size_t(arg) * 40, 0x11);
        if (!message.empty()) message[0] = 0x25;
        if (auto job = path.begin_message(message)) {
          ze::Bytes packet;
          for (std::size_t i = 0; i < job->count; ++i)
            if (!path.seal_fragment(*job, i, message, packet)) std::abort();
          path.message_sent();
        }
        break;
      }
    }
    drain(path);
  }
  return 0;
}
