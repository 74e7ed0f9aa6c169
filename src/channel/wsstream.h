#pragma once
// The byte stream under a relay WebSocket: plain TCP or TLS over TCP behind
// one type. The WebSocket layer is compiled once against it, and every TLS
// and socket operation lives in wsstream.cpp behind completion handlers of
// one fixed type, so no other file instantiates them. Included only by the
// channel's net*.cpp files.

#include <array>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

#include "common/asio.h"

namespace boost::asio::ssl {
class context;
}

namespace ze {

using error_code = boost::system::error_code;

// A move-only completion handler of one signature. It keeps the executor
// the wrapped handler is associated with, so completions still run where
// the caller's operation expects them (a connection's strand).
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;

  template <class H>
  ErasedHandler(H&& handler, const asio::any_io_executor& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        model_(std::make_unique<Model<std::decay_t<H>>>(std::forward<H>(handler))) {}

  executor_type get_executor() const noexcept { return executor_; }

  void operator()(Args... args) {
    auto model = std::move(model_);
    Base* raw = model.get();
    raw->invoke(std::move(model), args...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void invoke(std::unique_ptr<Base> self, Args... args) = 0;
  };
  template <class H>
  struct Model final : Base {
    explicit Model(H h) : handler(std::move(h)) {}
    void invoke(std::unique_ptr<Base> self, Args... args) override {
      // The storage goes before the upcall, which may start the next operation.
      H local = std::move(handler);
      self.reset();
      local(args...);
    }
    H handler;
  };

  asio::any_io_executor executor_;
  std::unique_ptr<Base> model_;
};

using IoHandler = ErasedHandler<error_code, std::size_t>;
using DoneHandler = ErasedHandler<error_code>;

// The first few buffers of a buffer sequence, by value. Reading or writing
// "some" bytes may stop early, so a prefix of the sequence is enough.
template <class Buffer>
struct BufferList {
  using value_type = Buffer;
  using const_iterator = const Buffer*;
  static constexpr std::size_t capacity = 16;

  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
         it != end && count < capacity; ++it) {
      Buffer b(*it);
      if (b.size() != 0) items[count++] = b;
    }
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  std::array<Buffer, capacity> items{};
  std::size_t count = 0;
};

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  // A client stream not yet connected; TLS with the client context that
  // trusts the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured).
  static ByteStream client(asio::any_io_executor ex, bool tls);
  // A server stream over an accepted socket; TLS when a context is given.
  static ByteStream server(asio::ip::tcp::socket socket, asio::ssl::context* tls);

  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() const noexcept { return executor_; }
  bool tls() const;
  asio::ip::tcp::socket& socket();
  // Closes the TCP socket; pending operations fail.
  void close();

  // TLS only: name for SNI and certificate checks (clients), then the TLS
  // handshake. A server's handshake is cut after `limit`.
  void expect_host(const std::string& host);
  void start_handshake(bool server, std::chrono::milliseconds limit, DoneHandler done);
  template <class Token>
  auto async_handshake(bool server, std::chrono::milliseconds limit, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this, server, limit](auto handler) {
          start_handshake(server, limit, DoneHandler(std::move(handler), executor_));
        },
        token);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          start_read(BufferList<asio::mutable_buffer>(b), IoHandler(std::move(handler), executor_));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          start_write(BufferList<asio::const_buffer>(b), IoHandler(std::move(handler), executor_));
        },
        token, buffers);
  }

  // The WebSocket layer's end of the connection: TLS close_notify, then
  // the TCP shutdown as its role requires.
  void start_teardown(boost::beast::role_type role, DoneHandler done);
  void teardown(boost::beast::role_type role, error_code& ec);

  // How the WebSocket layer's timeouts close the connection.
  friend void beast_close_socket(ByteStream& s) { s.close(); }

 private:
  struct Layers;
  ByteStream(asio::any_io_executor ex, std::unique_ptr<Layers> layers);
  void start_read(BufferList<asio::mutable_buffer> buffers, IoHandler handler);
  void start_write(BufferList<asio::const_buffer> buffers, IoHandler handler);

  asio::any_io_executor executor_;
  std::unique_ptr<Layers> layers_;
};

// Found by the WebSocket layer through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.start_teardown(role, DoneHandler(std::forward<Handler>(handler), stream.get_executor()));
}
inline void teardown(boost::beast::role_type role, ByteStream& stream, error_code& ec) {
  stream.teardown(role, ec);
}

}  // namespace ze
