#include "relay_rate.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "channel/net.h"

namespace ze::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// As much as a sender keeps unwritten: the file transfer's window.
constexpr std::size_t kQueued = std::size_t{4} << 20;

// One relay connection on a thread of its own: a forwarder writes what is
// queued, a reader hands on every message.
class Client {
 public:
  Client() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Client() {
    if (sender_) sender_->close();
    if (conn_) asio::post(conn_->strand(), [c = conn_] { c->abort(); });
    work_.reset();
    thread_.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status connect(const std::string& url) {
    std::promise<Status> done;
    asio::co_spawn(io_, start(url, &done), asio::detached);
    return done.get_future().get();
  }

  Status send(WsMessage m) { return relay_send(sender_, std::move(m)); }
  std::size_t queued() const { return relay_queue_bytes(sender_); }
  std::optional<RelayRead> next(std::chrono::milliseconds timeout) { return inbox_.pop_for(timeout); }

  // The next control message of this kind; others and binary ones skipped.
  Result<RelayMessage> expect(const std::string& t) {
    const auto end = SteadyClock::now() + 10s;
    while (SteadyClock::now() < end) {
      auto r = next(1s);
      if (!r) continue;
      if (!r->message) return fail("Relay-Verbindung zu: " + r->error);
      if (r->message->kind != WsKind::text) continue;
      auto m = parse_relay_message(r->message->text_view());
      if (m.t == t) return m;
      if (m.t == "error") return fail("Relay: " + m.msg);
    }
    return fail(fmt::format("Relay: kein \"{}\"", t));
  }

 private:
  asio::awaitable<void> start(std::string url, std::promise<Status>* done) {
    auto c = co_await connect_relay(io_.get_executor(), url);
    if (!c) {
      done->set_value(fail(c.error()));
      co_return;
    }
    conn_ = *c;
    sender_ = std::make_shared<RelayQueue>();
    asio::co_spawn(conn_->strand(), relay_forwarder(conn_, sender_), asio::detached);
    asio::co_spawn(conn_->strand(), read_loop(conn_), asio::detached);
    done->set_value(Status{});
  }

  asio::awaitable<void> read_loop(std::shared_ptr<RelayConnection> c) {
    for (;;) {
      auto r = co_await c->read();
      const bool end = !r.message;
      inbox_.push(std::move(r));
      if (end) co_return;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<RelayConnection> conn_;
  RelaySender sender_;
  AsyncQueue<RelayRead> inbox_;
};

Status pair(Client& host, Client& viewer, const std::string& url) {
  if (auto s = host.connect(url); !s) return s;
  if (auto s = viewer.connect(url); !s) return s;
  if (auto s = host.send(WsMessage::text(host_register_message(std::string(64, 'b'), "bench"))); !s) return s;
  auto registered = host.expect("registered");
  if (!registered) return fail(registered.error());
  if (auto s = viewer.send(WsMessage::text(connect_message(registered->id))); !s) return s;
  if (auto paired = viewer.expect("paired"); !paired) return fail(paired.error());
  if (auto incoming = host.expect("incoming"); !incoming) return fail(incoming.error());
  return {};
}

}  // namespace

Result<double> relay_forward_rate(const std::string& url, std::size_t message, std::uint64_t total) {
  Client host, viewer;
  if (auto s = pair(host, viewer, url); !s) return fail(s.error());
  const std::uint64_t count = (total + message - 1) / message;
  std::promise<Status> received;
  std::thread counter([&] {
    std::uint64_t got = 0;
    while (got < count) {
      auto r = host.next(20s);
      if (!r || !r->message) return received.set_value(fail("Relay: Nachrichten bleiben aus"));
      if (r->message->kind == WsKind::binary) ++got;
    }
    received.set_value(Status{});
  });
  const auto start = SteadyClock::now();
  Status sent;
  for (std::uint64_t i = 0; i < count && sent; ++i) {
    const auto limit = SteadyClock::now() + 20s;
    while (viewer.queued() > kQueued && SteadyClock::now() < limit) std::this_thread::sleep_for(100us);
    sent = viewer.queued() > kQueued
               ? fail("Relay nimmt nichts mehr an")
               : viewer.send(WsMessage::binary(Bytes(message, static_cast<std::uint8_t>(i))));
  }
  Status done = received.get_future().get();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  counter.join();
  if (!sent) return fail(sent.error());
  if (!done) return fail(done.error());
  return static_cast<double>(count * message) / 1e6 / seconds;
}

}  // namespace ze::bench
