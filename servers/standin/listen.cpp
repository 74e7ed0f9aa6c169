#include "standin/listen.h"

#include "common/hostport.h"

namespace ze::standin {

Result<asio::ip::tcp::endpoint> listen_endpoint(const std::string& text) {
  auto where = parse_host_port(text);
  if (!where) return fail(where.error());
  boost::system::error_code ec;
  auto address = asio::ip::make_address(where->host, ec);
  if (ec) return fail("not an IP address");
  return asio::ip::tcp::endpoint(address, where->port);
}

Result<asio::ip::tcp::acceptor> open_acceptor(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

}  // namespace ze::standin
