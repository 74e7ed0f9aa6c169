#pragma once
// The relay channel without the connection: the WebSocket message, the
// size limits of what travels to and from the relay, and the queue a side's
// messages wait in for the one writer of its connection. Kept apart from
// the connection, so code that only queues messages (a window holding a
// session's channel) stays clear of the network library.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "channel/crypto.h"
#include "common/queue.h"
#include "common/result.h"

namespace ze {

using Bytes = std::vector<std::uint8_t>;

enum class WsKind : std::uint8_t { text, binary, ping, pong, close };

// One WebSocket message. `data` holds the text or the binary bytes; pings
// and pongs carry their (usually empty) payload.
struct WsMessage {
  WsKind kind = WsKind::binary;
  Bytes data;

  static WsMessage text(std::string_view s) { return {WsKind::text, Bytes(s.begin(), s.end())}; }
  static WsMessage binary(Bytes b) { return {WsKind::binary, std::move(b)}; }
  static WsMessage ping() { return {WsKind::ping, {}}; }
  std::string_view text_view() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Largest message taken from a relay connection: a sealed record that holds
// the largest picture a host sends (a full 8K JPEG). Text frames are relay
// control messages and small; a longer one ends the connection unread.
inline constexpr std::size_t kMaxRelayFrame = std::size_t{32} << 20;
inline constexpr std::size_t kMaxControlMessage = 4096;
// The host reads only the viewer's records: input, a file chunk (512 KiB) or
// clipboard text (256 KiB), sealed.
inline constexpr std::size_t kMaxViewerRecord = std::size_t{1} << 20;

// Hard limit of a relay channel in bytes: two largest frames. A channel
// that would grow past it belongs to a link that does not drain: it is
// closed and its messages are dropped. (Producers that can wait or drop
// stay far below it: see relay_queue_bytes.)
inline constexpr std::size_t kRelayQueueLimit = 2 * kMaxRelayFrame;

// The relay channel: every message a side sends, in order, for the one
// forwarder that writes them. It counts the bytes queued and not yet
// written, so a producer that may drop (pictures) can wait until the link
// has drained: see relay_queue_bytes. After the forwarder ended (failed
// write) or the limit was passed, pushing fails.
class RelayQueue {
 public:
  explicit RelayQueue(std::size_t limit = kRelayQueueLimit) : limit_(limit) {}
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;

  // False when the queue is closed, or when the message would take it past
  // its limit: the queue is then closed and the writer drops what is left.
  bool push(WsMessage msg);
  bool overflowed() const { return overflowed_.load(); }
  void close() { items_.close(); }
  bool closed() const { return items_.closed(); }
  // Bytes queued or being written right now.
  std::size_t bytes() const { return bytes_.load(); }
  // Messages queued, not counting the one being written.
  std::size_t size() const { return items_.size(); }
  std::size_t limit() const { return limit_; }

  // The writer's side: the next message, and its report once it was written.
  AsyncQueue<WsMessage>& items() { return items_; }
  void written(const WsMessage& msg);

  // What one message counts for: its payload and a little for the frame.
  static std::size_t cost(const WsMessage& msg) { return msg.data.size() + 16; }

 private:
  AsyncQueue<WsMessage> items_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> overflowed_{false};
  std::size_t limit_;
};
using RelaySender = std::shared_ptr<RelayQueue>;

// Bytes the side has queued for the relay and not yet written (0 without a
// channel). The host's video thread sends a new picture only while this is
// below its small limit, so a slow link drops pictures instead of queueing.
std::size_t relay_queue_bytes(const RelaySender& sender);

// Text of a refused push into the relay channel.
inline constexpr std::string_view kChannelClosed = "channel closed";
Status relay_send(const RelaySender& sender, WsMessage msg);

// Seals one encoded session message (host or viewer) and queues it on the relay, both under the
// cipher's mutex so records enter the channel in counter order.
Status seal_and_queue(RecordCipher& cipher, const RelaySender& relay, ByteView plaintext);

}  // namespace ze
