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
#include "channel/relayqueue.h"
#include "common/asio.h"
#include "common/queue.h"
#include "common/result.h"

namespace ze {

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
