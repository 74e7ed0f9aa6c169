#pragma once
// The WebSocket connection to the relay: connecting (TLS against the system's
// roots, plain ws:// only when allowed), reading message by message, and one
// forwarder task that alone writes the socket in the order messages were
// queued. Also the relay's small JSON control messages in both directions.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "channel/crypto.h"
#include "common/asio.h"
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

// Parsed ws:// or wss:// URL.
struct RelayUrl {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query, at least "/"
};
Result<RelayUrl> parse_relay_url(std::string_view url);

// Whether a plain ws:// URL may be used: only when QX_ALLOW_INSECURE_RELAY is
// exactly "1". Returns the refusal text otherwise; wss:// always passes.
Status check_insecure_relay(std::string_view url);

// Outcome of one read: a message, or the end of the connection. `error` is
// empty for a close message or the end of the stream.
struct RelayRead {
  std::optional<WsMessage> message;
  std::string error;
  std::string cause;  // how the connection ended; empty only after a close message
};

// An open relay connection. All operations run on the connection's strand;
// reading and the forwarder's writes may be outstanding at the same time.
class RelayConnection {
 public:
  struct Impl;
  explicit RelayConnection(std::shared_ptr<Impl> impl);
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // The strand every coroutine touching this connection must run on.
  asio::strand<asio::any_io_executor> strand() const;

  // Next data message. Pings and pongs from the peer are answered by the
  // WebSocket layer; they are reported through the control callback only.
  // A message longer than the limit (kMaxRelayFrame unless set), or a text
  // message longer than its own limit (kMaxControlMessage unless set), ends
  // the connection with an error.
  asio::awaitable<RelayRead> read();
  // Lowers the largest message read() takes. Before the first read.
  void set_message_limit(std::size_t bytes);
  // The largest text message read() takes: meeting signalling carries SDP,
  // far longer than a relay control message. Before the first read.
  void set_text_limit(std::size_t bytes);

  // Called (on the strand) for every ping, pong and close the peer sends.
  void on_control(std::function<void(WsKind)> callback);

  asio::awaitable<Status> write(const WsMessage& msg);
  // Polite close handshake; errors ignored.
  asio::awaitable<void> close();
  // Cuts the connection at once; pending reads and writes fail.
  void abort();
  // Hands out a duplicate of the socket's descriptor and closes the
  // connection's own: pending reads and writes fail while the TCP
  // connection stays open on the duplicate (the stand-in relay's test hook
  // for a relay that hangs). -1 when the descriptor cannot be duplicated.
  int detach_socket();

 private:
  std::shared_ptr<Impl> impl_;
};

// Total time one connection attempt (TCP, TLS and the upgrade) may take.
inline constexpr std::chrono::seconds kRelayConnectLimit{15};

// Opens the WebSocket to the relay. Runs on `ex`; the returned connection
// lives on its own strand of that executor.
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> connect_relay(
    asio::any_io_executor ex, std::string url, std::chrono::milliseconds limit = kRelayConnectLimit);

// Opens a WebSocket over a TCP connection the caller has made: no-delay,
// TLS against the system's roots with `server_name` (when `tls`), then the
// upgrade for `host` (the Host header) and `target`. The connection lives on
// a strand of the socket's executor.
asio::awaitable<Result<std::shared_ptr<RelayConnection>>> open_websocket(asio::ip::tcp::socket socket,
                                                                         bool tls, std::string server_name,
                                                                         std::string host, std::string target,
                                                                         std::size_t max_message);

// Empties the queue into the connection in order until the queue is closed
// and drained (then the connection is cut) or a write fails (then the
// queue is closed so that the next push fails). Must run on conn->strand().
asio::awaitable<void> relay_forwarder(std::shared_ptr<RelayConnection> conn, RelaySender queue);

// Outgoing control messages, written from fixed templates.
std::string host_register_message(std::string_view secret, std::string_view name);
std::string connect_message(std::string_view entered_id);
std::string bye_message();

// An incoming relay control message; `t` is empty when the text is not one.
struct RelayMessage {
  std::string t;
  std::string id;   // "registered": empty unless a string
  std::string msg;  // "error": "?" unless a string
};
RelayMessage parse_relay_message(std::string_view text);

// A small pool of threads for blocking work (Argon2id), so that it never
// occupies the async workers that serve the relay connections.
asio::any_io_executor blocking_executor();

// Runs f() on the blocking pool and resumes the calling coroutine on its own
// executor with the result. Deliberately not a coroutine itself: g++ 12
// mishandles moved lambda captures in coroutine frames. Callers pass a named
// callable, not a temporary lambda inside the co_await expression.
template <class F>
auto run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [f = std::move(f)](auto handler) mutable {
        asio::post(blocking_executor(), [f = std::move(f), handler = std::move(handler)]() mutable {
          R result = f();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
            handler(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// Viewer's error text for a relay "error" message.
std::string viewer_relay_error_text(std::string_view msg);

}  // namespace ze
