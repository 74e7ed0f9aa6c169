#include "meet/mediaport.h"

#include <boost/asio/redirect_error.hpp>
#include <charconv>

namespace ze::standin {
namespace {

using udp = asio::ip::udp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// However late the forwarder's next timer, it is looked at this often while
// anybody is in a call (a participant that joins meanwhile is driven from
// the next look on); with nobody, only its own timers wake it.
constexpr auto kLongestWait = 20ms;
constexpr std::size_t kDatagram = 4096;

rtc::Endpoint endpoint_of(const udp::endpoint& e) {
  return {e.address().to_v4().to_uint(), e.port()};
}

}  // namespace

Result<std::unique_ptr<MediaPort>> MediaPort::open(asio::io_context& io, const std::string& host_port,
                                                   std::function<void(SignalOut)> on_signal) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return fail("HOST:PORT erwartet");
  error_code ec;
  auto address = asio::ip::make_address_v4(host_port.substr(0, colon), ec);
  if (ec || address.is_unspecified()) return fail("keine IPv4-Adresse: " + host_port.substr(0, colon));
  unsigned port = 0;
  const char* first = host_port.data() + colon + 1;
  const char* last = host_port.data() + host_port.size();
  auto [end, err] = std::from_chars(first, last, port);
  if (err != std::errc() || end != last || first == last || port > 65535) return fail("Port ungültig");
  udp::socket socket(io);
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(address, static_cast<unsigned short>(port)), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  auto local = endpoint_of(socket.local_endpoint());
  return std::unique_ptr<MediaPort>(new MediaPort(std::move(socket), local, std::move(on_signal)));
}

MediaPort::MediaPort(udp::socket socket, rtc::Endpoint local, std::function<void(SignalOut)> on_signal)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      local_(local),
      forwarder_(local),
      on_signal_(std::move(on_signal)) {}

MediaPort::~MediaPort() = default;

void MediaPort::start() {
  asio::co_spawn(socket_.get_executor(), receive_loop(), asio::detached);
  asio::co_spawn(socket_.get_executor(), timer_loop(), asio::detached);
}

void MediaPort::flush() {
  while (auto t = forwarder_.poll_transmit()) {
    udp::endpoint to(asio::ip::address_v4(t->destination.ip), t->destination.port);
    error_code ec;
    // A full send buffer loses the datagram, as the network would.
    socket_.send_to(asio::buffer(t->data), to, 0, ec);
  }
  while (auto s = forwarder_.poll_signal()) on_signal_(std::move(*s));
}

asio::awaitable<void> MediaPort::receive_loop() {
  std::vector<std::uint8_t> buf(kDatagram);
  for (;;) {
    error_code ec;
    co_await socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    // Everything waiting is taken at once, then what it caused is sent.
    for (int i = 0; i < 64; ++i) {
      udp::endpoint from;
      std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block) break;
      if (ec || !from.address().is_v4()) continue;
      forwarder_.receive(std::chrono::steady_clock::now(), endpoint_of(from), rtc::ByteView(buf.data(), n));
    }
    auto now = std::chrono::steady_clock::now();
    if (forwarder_.next_timeout() <= now) forwarder_.timeout(now);
    flush();
  }
}

asio::awaitable<void> MediaPort::timer_loop() {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    timer_.expires_at(forwarder_.empty() ? forwarder_.next_timeout()
                                         : std::min(forwarder_.next_timeout(), now + kLongestWait));
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    forwarder_.timeout(std::chrono::steady_clock::now());
    flush();
  }
}

}  // namespace ze::standin
