// Capacity of the stand-in meeting server's media forwarding on loopback:
// N senders of about 1.5 Mbit/s H.264-shaped video, M receivers that take
// every sender's line. The server's forwarder runs on its own thread, as in
// the server, and its thread CPU time is measured over the run; the same
// datagrams are then replayed through a bare loop that receives each one on
// one UDP socket and sends it to the M receivers, measured the same way.
//
//   meet_bench [--senders N] [--receivers M] [--seconds S] [--kbits K]
//
// Prints forwarded packets per second of the run, per second of one core's
// CPU, and the share of a core one forwarded stream (sender to receiver)
// takes, for the forwarder and for the bare loop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "meet/mediaport.h"
#include "rtc/sdp.h"
#include "rtc/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rtc = ze::rtc;
namespace asio = ze::asio;

struct Options {
  int senders = 4, receivers = 10, seconds = 10, kbits = 1500;
};

double thread_cpu_seconds(pthread_t thread) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Udp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  rtc::Endpoint local;
  Udp() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    local = {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  }
  ~Udp() { close(fd); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  void send(const rtc::Endpoint& to, rtc::ByteView data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.ip);
    a.sin_port = htons(to.port);
    (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// One participant of the run: a session on its own socket.
struct Client {
  std::uint64_t id = 0;
  bool sender = false;
  Udp udp;
  rtc::Session session = std::move(*rtc::Session::create({}, Clock::now()));
  std::optional<rtc::PendingOffer> pending;
  std::string mid;
  bool connected = false;
  std::uint64_t units_in = 0;
  std::vector<rtc::Bytes> recorded;  // the datagrams a sender sent, for the bare loop
};

// The server side: the forwarder on its own thread, reached by posting.
struct Server {
  asio::io_context io{1};
  std::unique_ptr<ze::standin::MediaPort> port;
  std::mutex mutex;
  std::vector<ze::standin::SignalOut> signals;
  std::thread thread;

  Server() {
    auto opened = ze::standin::MediaPort::open(io, "127.0.0.1:0", [this](ze::standin::SignalOut s) {
      std::lock_guard lock(mutex);
      signals.push_back(std::move(s));
    });
    if (!opened) {
      std::fprintf(stderr, "meet_bench: %s\n", opened.error().c_str());
      std::exit(1);
    }
    port = std::move(*opened);
    port->start();
    thread = std::thread([this] { io.run(); });
  }
  ~Server() {
    io.stop();
    thread.join();
  }
  template <class F>
  auto call(F f) {
    std::promise<decltype(f())> done;
    asio::post(io, [&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
      port->flush();
    });
    return done.get_future().get();
  }
  std::vector<ze::standin::SignalOut> take_signals() {
    std::lock_guard lock(mutex);
    return std::exchange(signals, {});
  }
};

// An H.264-shaped access unit of random bytes (a key frame every 60).
rtc::Bytes make_unit(std::mt19937& rng, std::size_t size, bool key) {
  rtc::Bytes au{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  for (std::size_t i = 0; i < size; ++i) au.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
  return au;
}

void pump(Client& c, bool record) {
  for (;;) {
    rtc::Output o = c.session.poll_output();
    if (auto* t = std::get_if<rtc::Transmit>(&o)) {
      if (record && t->data.size() > 100 && (t->data[0] & 0xc0) == 0x80) c.recorded.push_back(t->data);
      c.udp.send(t->destination, t->data);
    } else if (auto* e = std::get_if<rtc::Event>(&o)) {
      if (std::holds_alternative<rtc::event::Connected>(*e)) c.connected = true;
      if (std::holds_alternative<rtc::event::MediaData>(*e)) ++c.units_in;
    } else {
      return;
    }
  }
}

void receive_all(Client& c) {
  std::uint8_t buf[4096];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  for (ssize_t n; (n = recvfrom(c.udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
       len = sizeof from)
    (void)c.session.handle_receive(Clock::now(), {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)},
                                   c.udp.local, rtc::ByteView(buf, static_cast<std::size_t>(n)));
  c.session.handle_timeout(Clock::now());
}

struct Figures {
  double wall = 0, cpu = 0;
  std::uint64_t packets = 0;
};

void print(const char* name, const Figures& f, int streams) {
  std::printf("%-12s %10.0f %14.0f %14.2f %10.1f\n", name, double(f.packets) / f.wall,
              double(f.packets) / f.cpu, 100.0 * f.cpu / f.wall / streams, 100.0 * f.cpu / f.wall);
}

// The recorded datagrams through one socket that sends each on to every receiver.
Figures bare_loop(const std::vector<Client*>& senders, const std::vector<Client*>& receivers,
                  std::chrono::seconds length) {
  Udp relay;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> forwarded{0};
  // Every participant but the one it came from gets each datagram, as from the forwarder.
  std::vector<rtc::Endpoint> to;
  for (auto* c : senders) to.push_back(c->udp.local);
  for (auto* c : receivers) to.push_back(c->udp.local);
  std::thread loop([&] {
    std::uint8_t buf[4096];
    while (!stop) {
      pollfd p{relay.fd, POLLIN, 0};
      poll(&p, 1, 10);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (ssize_t n;
           (n = recvfrom(relay.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
           len = sizeof from) {
        rtc::Endpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        for (const auto& dest : to) {
          if (dest == source) continue;
          relay.send(dest, rtc::ByteView(buf, static_cast<std::size_t>(n)));
          forwarded.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  });
  // Each sender replays its datagrams at the pace they were made.
  auto start = Clock::now();
  double cpu0 = thread_cpu_seconds(loop.native_handle());
  std::uint64_t count0 = forwarded;
  std::size_t per_sender = senders.front()->recorded.size();
  auto step =
      std::chrono::duration_cast<std::chrono::nanoseconds>(length) / std::max<std::size_t>(per_sender, 1);
  std::uint8_t sink[4096];
  for (std::size_t i = 0; i < per_sender; ++i) {
    for (auto* s : senders)
      if (i < s->recorded.size()) s->udp.send(relay.local, s->recorded[i]);
    for (auto* group : {&senders, &receivers})
      for (auto* c : *group)
        while (recv(c->udp.fd, sink, sizeof sink, 0) > 0) {
        }
    std::this_thread::sleep_until(start + step * (i + 1));
  }
  Figures f{std::chrono::duration<double>(Clock::now() - start).count(),
            thread_cpu_seconds(loop.native_handle()) - cpu0, forwarded - count0};
  stop = true;
  loop.join();
  return f;
}

int run(const Options& opt) {
  Server server;
  std::vector<std::unique_ptr<Client>> clients;
  std::map<std::uint64_t, Client*> by_id;
  for (int i = 0; i < opt.senders + opt.receivers; ++i) {
    auto c = std::make_unique<Client>();
    c->id = static_cast<std::uint64_t>(i + 1);
    c->sender = i < opt.senders;
    (void)c->session.add_local_candidate(c->udp.local);
    auto change = c->session.sdp_api();
    c->mid = change.add_media(rtc::MediaKind::Video,
                              c->sender ? rtc::Direction::SendOnly : rtc::Direction::RecvOnly);
    auto offer = change.apply();
    std::string text = rtc::write_sdp(offer->first);
    auto answer =
        server.call([&] { return server.port->forwarder().offer(c->id, "bench", text, Clock::now()); });
    if (!answer) {
      std::fprintf(stderr, "meet_bench: %s\n", answer.error().c_str());
      return 1;
    }
    (void)c->session.accept_answer(std::move(offer->second), *rtc::parse_sdp(*answer, rtc::SdpType::Answer));
    by_id[c->id] = c.get();
    clients.push_back(std::move(c));
  }
  for (auto& c : clients)
    if (c->sender) (void)server.call([&] { return server.port->forwarder().publish(c->id, c->mid, false); });

  std::vector<Client*> senders, receivers;
  for (auto& c : clients) (c->sender ? senders : receivers).push_back(c.get());
  std::mt19937 rng(1);
  std::size_t unit_bytes = static_cast<std::size_t>(opt.kbits) * 1000 / 8 / 30;
  std::uint64_t frame = 0;
  auto next_frame = Clock::now();
  bool recording = false;
  std::optional<Clock::time_point> measure_from;
  Figures sfu;
  double cpu0 = 0;
  std::uint64_t packets0 = 0;
  auto counters = [&] {
    return server.call([&] {
      return std::pair{thread_cpu_seconds(pthread_self()),
                       server.port->forwarder().counters().packets_forwarded};
    });
  };
  std::vector<pollfd> fds;
  for (auto& c : clients) fds.push_back({c->udp.fd, POLLIN, 0});
  auto deadline = Clock::now() + 30s + std::chrono::seconds(opt.seconds);
  while (Clock::now() < deadline) {
    for (auto& s : server.take_signals()) {
      Client* c = by_id[s.peer];
      if (!c || s.message.value("t", "") != "offer") continue;
      auto answer = c->session.accept_offer(*rtc::parse_sdp(s.message.value("sdp", ""), rtc::SdpType::Offer));
      std::string text = rtc::write_sdp(*answer);
      (void)server.call([&] { return server.port->forwarder().answer(c->id, text); });
    }
    bool ready = std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->connected; });
    auto now = Clock::now();
    if (ready && now >= next_frame) {
      for (auto* s : senders)
        (void)s->session.write(
            s->mid, 127, now, frame * 3000,
            make_unit(rng, frame % 60 == 0 ? unit_bytes * 3 : unit_bytes, frame % 60 == 0));
      ++frame;
      next_frame += 33ms;
      if (frame == 30) {  // a second to settle, then the measured run
        measure_from = now;
        recording = true;
        std::tie(cpu0, packets0) = counters();
      }
      if (measure_from && now - *measure_from >= std::chrono::seconds(opt.seconds)) {
        auto [cpu1, packets1] = counters();
        sfu = {std::chrono::duration<double>(now - *measure_from).count(), cpu1 - cpu0, packets1 - packets0};
        break;
      }
    }
    for (auto& c : clients) pump(*c, recording && c->sender);
    poll(fds.data(), fds.size(), 5);
    for (auto& c : clients) receive_all(*c);
  }
  if (!measure_from || sfu.wall == 0) {
    std::fprintf(stderr, "meet_bench: the participants never got connected\n");
    return 1;
  }
  std::uint64_t units = 0;
  for (auto* r : receivers) units += r->units_in;
  // Senders receive each other too: every sender's line goes to everybody else.
  int streams = opt.senders * (opt.senders + opt.receivers - 1);
  Figures bare = bare_loop(senders, receivers, std::chrono::seconds(opt.seconds));
  std::printf(
      "%d senders x %d receivers of %d kbit/s video on loopback, %d forwarded streams, %d s; %llu access "
      "units "
      "received\n",
      opt.senders, opt.receivers, opt.kbits, streams, opt.seconds, static_cast<unsigned long long>(units));
  std::printf("%-12s %10s %14s %14s %10s\n", "", "packets/s", "packets/cpu-s", "%core/stream", "%core");
  print("forwarder", sfu, streams);
  print("bare udp", bare, streams);
  std::printf("forwarder / bare CPU per packet: %.2f\n",
              (sfu.cpu / double(std::max<std::uint64_t>(sfu.packets, 1))) /
                  (bare.cpu / double(std::max<std::uint64_t>(bare.packets, 1))));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (argc % 2 == 0) {
    std::fprintf(stderr, "usage: meet_bench [--senders N] [--receivers M] [--seconds S] [--kbits K]\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (v <= 0) {
      std::fprintf(stderr, "meet_bench: %s wants a positive number\n", argv[i]);
      return 2;
    }
    if (a == "--senders")
      opt.senders = v;
    else if (a == "--receivers")
      opt.receivers = v;
    else if (a == "--seconds")
      opt.seconds = v;
    else if (a == "--kbits")
      opt.kbits = v;
    else {
      std::fprintf(stderr, "usage: meet_bench [--senders N] [--receivers M] [--seconds S] [--kbits K]\n");
      return 2;
    }
  }
  return run(opt);
}
