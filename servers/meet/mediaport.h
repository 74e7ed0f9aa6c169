#pragma once
// The forwarder on one UDP socket of an io_context: every datagram goes in,
// what the forwarder sends goes out, its timers run, and its signalling
// messages go to a callback. Everything runs on the io_context's thread.

#include <functional>
#include <memory>
#include <string>

#include "common/asio.h"
#include "common/result.h"
#include "meet/forward.h"

namespace ze::standin {

class MediaPort {
 public:
  // host_port: "IP:PORT" with a concrete IPv4 address (it is the candidate
  // every participant is told); port 0 lets the system choose.
  static Result<std::unique_ptr<MediaPort>> open(asio::io_context& io, const std::string& host_port,
                                                 std::function<void(SignalOut)> on_signal);
  ~MediaPort();
  MediaPort(const MediaPort&) = delete;
  MediaPort& operator=(const MediaPort&) = delete;

  Forwarder& forwarder() { return forwarder_; }
  rtc::Endpoint local() const { return local_; }
  // Sends what the forwarder queued and passes its signalling messages on;
  // call after every call into the forwarder from outside.
  void flush();
  // Starts the receive loop and the timer; they end with the io_context.
  void start();

 private:
  MediaPort(asio::ip::udp::socket socket, rtc::Endpoint local, std::function<void(SignalOut)> on_signal);
  asio::awaitable<void> receive_loop();
  asio::awaitable<void> timer_loop();

  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  rtc::Endpoint local_;
  Forwarder forwarder_;
  std::function<void(SignalOut)> on_signal_;
};

}  // namespace ze::standin
