#include "channel/wsaccept.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>

#include "channel/net_ws.h"

namespace ze {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

void tune_server(WsStream& ws, std::size_t max_message) {
  ws.read_message_max(max_message);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
}

}  // namespace

Result<std::shared_ptr<ssl::context>> load_tls_server(const std::string& cert_file,
                                                      const std::string& key_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return fail(net_error_text(ec));
  return ctx;
}

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> accept_websocket(asio::ip::tcp::socket socket,
                                                                           ssl::context* tls,
                                                                           std::size_t max_message) {
  auto strand = asio::make_strand(socket.get_executor());
  auto impl = std::make_shared<RelayConnection::Impl>(strand, ByteStream::server(std::move(socket), tls));
  error_code ec;
  if (tls) {
    co_await impl->ws.next_layer().async_handshake(true, std::chrono::seconds(15),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("TLS: " + net_error_text(ec));
  }
  tune_server(impl->ws, max_message);
  co_await impl->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("WebSocket: " + net_error_text(ec));
  co_return std::make_shared<RelayConnection>(impl);
}

asio::awaitable<Result<std::shared_ptr<RelayConnection>>> accept_websocket_request(
    asio::ip::tcp::socket socket, std::string request, std::size_t max_message) {
  auto strand = asio::make_strand(socket.get_executor());
  auto impl = std::make_shared<RelayConnection::Impl>(strand, ByteStream::server(std::move(socket), nullptr));
  tune_server(impl->ws, max_message);
  error_code ec;
  co_await impl->ws.async_accept(asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail("WebSocket: " + net_error_text(ec));
  co_return std::make_shared<RelayConnection>(impl);
}

}  // namespace ze
