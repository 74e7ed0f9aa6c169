#include "channel/wsstream.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>

namespace ze {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct ByteStream::Layers {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> secure;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

namespace {

ssl::context& tls_client_context() {
  static ssl::context ctx = [] {
    ssl::context c(ssl::context::tls_client);
    // Honours SSL_CERT_FILE / SSL_CERT_DIR, else the system's web roots.
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    c.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
    return c;
  }();
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

ByteStream::ByteStream(asio::any_io_executor ex, std::unique_ptr<Layers> layers)
    : executor_(std::move(ex)), layers_(std::move(layers)) {}
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream ByteStream::client(asio::any_io_executor ex, bool tls) {
  auto layers = std::make_unique<Layers>();
  if (tls)
    layers->secure.emplace(beast::tcp_stream(ex), tls_client_context());
  else
    layers->plain.emplace(ex);
  return ByteStream(std::move(ex), std::move(layers));
}

ByteStream ByteStream::server(tcp::socket socket, ssl::context* tls) {
  auto ex = socket.get_executor();
  auto layers = std::make_unique<Layers>();
  if (tls)
    layers->secure.emplace(beast::tcp_stream(std::move(socket)), *tls);
  else
    layers->plain.emplace(std::move(socket));
  return ByteStream(std::move(ex), std::move(layers));
}

bool ByteStream::tls() const {
  return layers_->secure.has_value();
}

tcp::socket& ByteStream::socket() {
  return layers_->lowest().socket();
}

void ByteStream::close() {
  error_code ignored;
  socket().close(ignored);
}

void ByteStream::expect_host(const std::string& host) {
  auto& tls = *layers_->secure;
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(host));
}

void ByteStream::start_handshake(bool server, std::chrono::milliseconds limit, DoneHandler done) {
  auto& tls = *layers_->secure;
  if (limit.count() > 0) layers_->lowest().expires_after(limit);
  auto ex = done.get_executor();
  tls.async_handshake(
      server ? ssl::stream_base::server : ssl::stream_base::client,
      asio::bind_executor(ex, [layers = layers_.get(), done = std::move(done), limit](error_code ec) mutable {
        if (limit.count() > 0) layers->lowest().expires_never();
        done(ec);
      }));
}

void ByteStream::start_read(BufferList<asio::mutable_buffer> buffers, IoHandler handler) {
  if (layers_->secure)
    layers_->secure->async_read_some(buffers, std::move(handler));
  else
    layers_->plain->async_read_some(buffers, std::move(handler));
}

void ByteStream::start_write(BufferList<asio::const_buffer> buffers, IoHandler handler) {
  if (layers_->secure)
    layers_->secure->async_write_some(buffers, std::move(handler));
  else
    layers_->plain->async_write_some(buffers, std::move(handler));
}

void ByteStream::start_teardown(beast::role_type role, DoneHandler done) {
  using beast::websocket::async_teardown;
  if (layers_->secure)
    async_teardown(role, *layers_->secure, std::move(done));
  else
    async_teardown(role, *layers_->plain, std::move(done));
}

void ByteStream::teardown(beast::role_type role, error_code& ec) {
  using beast::websocket::teardown;
  if (layers_->secure)
    teardown(role, *layers_->secure, ec);
  else
    teardown(role, *layers_->plain, ec);
}

}  // namespace ze
