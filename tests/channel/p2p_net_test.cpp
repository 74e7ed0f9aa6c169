// Direct path over real loopback sockets: two links finding each other,
// pictures over UDP, loss and fallback to the relay; STUN against the
// stand-in responder; the NAT behaviour report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "channel/p2p.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// An io_context run by two threads for the length of a test.
struct Runtime {
  // Members are built in this order and destroyed in reverse, so the context exists before the
  // first thread runs it and outlives the last one.
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending. Without it both threads could end
  // before the first co_spawn.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::jthread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  // Ends the worker threads; the io_context and its pending tasks remain
  // until the Runtime goes, after the sockets that live on it.
  void stop() {
    // Dropping the guard alone would let run() go on until the pending handlers are done;
    // io.stop() makes it return without them. Clearing the vector then joins the threads. stop()
    // can run twice, from ~Net and again from ~Runtime: the second call finds no thread left to
    // join.
    work.reset();
    io.stop();
    threads.clear();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread on the future while the worker threads drive the coroutine; get()
    // rethrows an exception that escapes the task. After stop() nothing would run the task and
    // get() would wait forever.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

// Written by hooks on the worker threads and read by the test thread, so both go through with().
struct Events {
  std::mutex mutex;
  std::vector<std::pair<bool, std::uint32_t>> status;
  std::vector<std::string> log;
  std::vector<Bytes> messages;
  std::size_t lost = 0;
  template <class F>
  auto with(F f) {
    // The lock covers the whole callback, and plain auto returns a copy, so no reference to
    // guarded data gets out that way. The mutex is not recursive: f must not call with() or
    // has_line() on the same Events.
    std::lock_guard lock(mutex);
    return f();
  }
};

// Short intervals, so the real sockets find and lose the path quickly; the
// intervals themselves are checked on a manual clock in p2ppath_test.
PathTimings fast_timings() {
  // lost_after is five times up_interval, and both are far below the seconds that the wait_until
  // calls allow.
  PathTimings t;
  t.search_interval = 40ms;
  t.up_interval = 80ms;
  t.lost_after = 400ms;
  t.receive_wait = 60ms;
  t.partial_max_age = 400ms;
  return t;
}

Key32 session_key() {
  // Byte i is i * 3, at most 93 for 32 bytes. Both links and the ciphers that tests build by hand
  // use this one key, so each can open what the other role sealed.
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3);
  return k;
}

struct Side {
  std::shared_ptr<P2pLink> link;
  Events events;
};

// The runtime first, the sides after it: the threads stop before the sides'
// hooks go, and the sockets go before the runtime.
struct Net {
  Runtime rt;
  Side host, viewer, other;
  // The body runs before any member is destroyed, so no worker can still be inside a hook that
  // refers to a Side's Events when the sides go.
  ~Net() { rt.stop(); }
};

void open_side(Runtime& rt, Side& side, bool host) {
  // The stop flag starts false and stays reachable as link->stop, which is how tests end a side
  // later. The log hook holds a reference to side, so the Side must stay where it is while the
  // link can log.
  auto link = open_p2p_socket(
      rt.io.get_executor(), session_key(), host, std::make_shared<std::atomic<bool>>(false),
      [&side](const std::string& l) { side.events.with([&] { side.events.log.push_back(l); }); });
  // ASSERT_TRUE only compiles in a function returning void, so the link comes back through side
  // and not as a result.
  ASSERT_TRUE(link) << link.error();
  side.link = *link;
  // Set before start_tasks spawns the path task, so the task finds the short intervals from its
  // first wait on.
  side.link->with_path([](DirectPath& p) { p.set_timings(fast_timings()); });
}

// Needs open_side first, because side.link is dereferenced here. The hooks keep a reference to
// side.events.
void start_tasks(Side& side) {
  auto& ev = side.events;
  PathStatusHook status = [&ev](bool up, std::uint32_t rtt) {
    ev.with([&] { ev.status.push_back({up, rtt}); });
  };
  ReceiveHooks hooks;
  hooks.on_message = [&ev](Bytes b) { ev.with([&] { ev.messages.push_back(std::move(b)); }); };
  hooks.on_loss = [&ev](std::size_t n) { ev.with([&] { ev.lost += n; }); };
  // Detached, so there is no future to wait for: a test ends the task by setting link->stop, or
  // Runtime::stop() cuts it off.
  asio::co_spawn(side.link->strand, p2p_path_task(side.link, status, hooks), asio::detached);
}

std::string loopback_of(const Side& side) {
  // Only the port is taken from the socket. The address is written out, so the result does not
  // depend on which local address the socket is bound to.
  return "127.0.0.1:" + std::to_string(side.link->socket.local_endpoint().port());
}

bool has_line(Events& ev, const std::string& prefix) {
  return ev.with([&] {
    // rfind(prefix, 0) can match at position 0 only, which makes it a prefix test. Callers leave
    // out the tail of a line where it varies, such as a port.
    for (const auto& l : ev.log)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

TEST(P2pLoopback, PathComesUpCarriesPicturesAndFallsBack) {
  Net net;
  auto& [rt, host, viewer, other] = net;
  open_side(rt, host, true);
  open_side(rt, viewer, false);
  // Each side is handed the other's loopback address directly, so this test needs neither a STUN
  // server nor an exchange of candidates.
  add_peer_candidates(*host.link, {loopback_of(viewer)});
  add_peer_candidates(*viewer.link, {loopback_of(host)});
  start_tasks(host);
  start_tasks(viewer);

  ASSERT_TRUE(test::wait_until([&] { return host.link->up() && viewer.link->up(); }, 5s));
  // The link can already be up while the status hook has not yet run on its worker thread, so the
  // report is waited for separately.
  ASSERT_TRUE(
      test::wait_until([&] { return host.events.with([&] { return !host.events.status.empty(); }); }, 5s));
  EXPECT_TRUE(host.events.with([&] { return host.events.status.front().first; })) << "first report is up";
  EXPECT_TRUE(has_line(host.events, "p2p: direkter Weg steht ueber 127.0.0.1:"));

  // The host's sender: a big key frame over UDP, everything else sealed for the relay.
  auto outgoing = std::make_shared<AsyncQueue<Bytes>>();
  // Same key, opposite roles. The single viewer cipher below opens both relay records, in the
  // order in which the host sealed them.
  auto host_records = std::make_shared<RecordCipher>(session_key(), Role::Host);
  RecordCipher viewer_records(session_key(), Role::Viewer);
  std::mutex relay_mutex;
  std::vector<Bytes> relay;
  // Runs on a worker thread, so relay has a mutex of its own. The lambda refers to locals of this
  // test, so the send task must have ended before the test returns.
  auto relay_push = [&](Bytes record) {
    std::lock_guard lock(relay_mutex);
    relay.push_back(std::move(record));
    return true;
  };
  auto send_done =
      asio::co_spawn(rt.io, p2p_send_task(outgoing, host_records, relay_push, host.link), asio::use_future);

  // 600 * 1024 is 614400 bytes, exactly 512 fragments of 1200. The bytes that the message encoding
  // adds take it to at least 513, so reassembly has real work to do.
  Bytes unit(600 * 1024);
  // i * 13 alone repeats every 256 bytes, so data 16 fragments apart (19200 bytes) would be
  // identical and a swap would go unseen. The KiB number breaks this: i = 0 gives 0, i = 19200
  // gives 18.
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i * 13 + (i >> 10));
  auto frame = encode_session_message(msg::H264Frame{1920, 1080, true, unit});
  outgoing->push(frame);
  outgoing->push(encode_session_message(msg::Ping{42}));
  ASSERT_TRUE(test::wait_until(
      [&] { return viewer.events.with([&] { return !viewer.events.messages.empty(); }); }, 5s));
  EXPECT_EQ(viewer.events.with([&] { return viewer.events.messages.front(); }), frame);
  // The counter goes by messages and not by datagrams: several hundred fragments still count as
  // one.
  EXPECT_EQ(host.link->counters().udp_messages_sent, 1u);
  // Greater than the frame, because each fragment carries a header of its own besides the data.
  EXPECT_GT(host.link->counters().udp_bytes_sent, frame.size());
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard l(relay_mutex);
        return relay.size() == 1;
      },
      5s));
  {
    std::lock_guard l(relay_mutex);
    auto plain = open_record(viewer_records, relay[0]);
    ASSERT_TRUE(plain);
    EXPECT_EQ(decode_session_message(*plain), SessionMessage(msg::Ping{42}))
        << "only H264Frame takes the direct path";
  }

  // The viewer goes away: the host declares the path lost once, and
  // pictures go through the relay again.
  viewer.link->stop->store(true);
  ASSERT_TRUE(test::wait_until([&] { return !host.link->up(); }, 5s));
  // The flag and the log line are set at different moments on another thread, so seeing up() turn
  // false does not mean that the line is there yet.
  ASSERT_TRUE(
      test::wait_until([&] { return has_line(host.events, "p2p: direkte Verbindung verloren"); }, 2s));
  host.events.with([&] {
    // Exactly two reports: one up, one down. A repeated loss report would make it three. The down
    // report carries a round trip time of 0.
    ASSERT_EQ(host.events.status.size(), 2u);
    EXPECT_EQ(host.events.status[1], std::make_pair(false, 0u));
  });
  EXPECT_FALSE(host.link->direct_addr());
  outgoing->push(frame);
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard l(relay_mutex);
        return relay.size() == 2;
      },
      5s));
  {
    std::lock_guard l(relay_mutex);
    auto plain = open_record(viewer_records, relay[1]);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, frame);
  }
  // Still 1 after the second frame: it went through the relay instead of UDP, not by both ways.
  EXPECT_EQ(host.link->counters().udp_messages_sent, 1u);
  // Close first, then wait: with the queue open the sender would go on waiting for messages and
  // get() would not return. The wait also keeps relay and its mutex alive until the sender is done
  // with them.
  outgoing->close();
  send_done.get();
  host.link->stop->store(true);
}

TEST(P2pLoopback, ReassembledMessagesAndLossesReachTheHooks) {
  Net net;
  auto& [rt, host, viewer, other] = net;
  open_side(rt, host, true);
  open_side(rt, viewer, false);
  // Only the viewer's path task runs. The host's socket is used by hand, so the test decides which
  // fragments are sent and in which order.
  start_tasks(viewer);
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), viewer.link->socket.local_endpoint().port());
  // Has the host's role and the shared session key, so the viewer can open these datagrams. The
  // viewer was given no candidates and gets no ping from this test, yet the fragments are taken.
  DatagramCipher host_cipher(session_key(), Role::Host);
  auto send = [&](Bytes plain) {
    auto sealed = seal_datagram(host_cipher, plain);
    host.link->socket.send_to(asio::buffer(*sealed), to);
  };
  // Message 3 stays incomplete; the complete message 4 supersedes it at once.
  send(fragment_plaintext(3, 0, 2, Bytes(5, 3)));
  send(fragment_plaintext(4, 0, 1, Bytes(5, 4)));
  ASSERT_TRUE(test::wait_until([&] { return viewer.link->counters().lost_messages == 1; }, 3s));
  ASSERT_TRUE(test::wait_until(
      [&] { return viewer.events.with([&] { return viewer.events.messages.size() == 1; }); }, 3s));
  EXPECT_EQ(viewer.events.with([&] { return viewer.events.messages[0]; }), Bytes(5, 4));
  EXPECT_EQ(viewer.events.with([&] { return viewer.events.lost; }), 1u);
  viewer.link->stop->store(true);
}

// ------------------------------------------------------------ STUN stand-in

struct StunServer {
  std::unique_ptr<test::Child> child;
  std::string address;
  explicit StunServer(const std::string& mode, int shift = 0) {
    child = std::make_unique<test::Child>(std::vector<std::string>{
        test::server_path("stun").string(), "--mode", mode, "--shift", std::to_string(shift)});
    auto line =
        child->wait_for_line([](const std::string& l) { return l.rfind("STUN bereit ", 0) == 0; }, 5s);
    // ASSERT_TRUE does not compile in a constructor, hence EXPECT_TRUE and a separate check before
    // the dereference.
    EXPECT_TRUE(line) << child->output();
    if (line) address = line->substr(std::string("STUN bereit ").size());
  }
};

TEST(P2pStunServer, QueryModes) {
  Runtime rt;
  struct Case {
    const char* mode;
    bool ok;
    const char* error;
  } cases[] = {
      {"xor", true, ""},
      {"mapped", true, ""},
      {"ipv6first", true, ""},
      {"overlong", false, "keine Adresse in der STUN-Antwort"},
      {"wrongid", false, "deadline has elapsed"},
      {"error", false, "deadline has elapsed"},
      {"silent", false, "deadline has elapsed"},
  };
  // A wrong transaction id or an error answer is not reported as such: the query goes on waiting
  // and ends like a silent server, at the deadline. The overlong answer does match the query, so
  // it fails on its content instead.
  for (const auto& c : cases) {
    StunServer server(c.mode);
    udp::socket socket(rt.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto result = rt.run(stun_query(socket, server.address, 300ms));
    if (c.ok) {
      ASSERT_TRUE(result) << c.mode << ": " << result.error();
      EXPECT_EQ(*result, socket.local_endpoint()) << c.mode;
    } else {
      ASSERT_FALSE(result) << c.mode;
      EXPECT_EQ(result.error(), c.error) << c.mode;
    }
  }
}

// Changes the environment of the test process itself. Its destructor unsets the names and does not
// bring back earlier values.
struct EnvGuard {
  std::vector<std::string> names;
  void set(const std::string& name, const std::string& value) {
    names.push_back(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

TEST(P2pStunServer, GatherListsInterfaceOnceAndSkipsFailingServers) {
  StunServer silent("silent"), good("xor"), never("xor");
  // Declared before net, so it is destroyed after it: the worker threads have ended by the time
  // the variables are unset.
  EnvGuard env;
  env.set("QX_STUN1", silent.address);
  env.set("QX_STUN2", good.address);
  env.set("QX_STUN3", never.address);
  env.set("QX_P2P_PROBE", "127.0.0.1:9");
  Net net;
  auto& [rt, side, bare, other] = net;
  open_side(rt, side, true);
  side.link->stun_deadline = 300ms;
  auto list = rt.run(gather_p2p_candidates(side.link));
  // No NAT on loopback: the public address equals the interface address.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], loopback_of(side));
  EXPECT_TRUE(has_line(side.events, "stun " + silent.address + ": deadline has elapsed"));

  // Nothing reachable at all: an empty list, still a valid Candidates message.
  env.set("QX_P2P_PROBE", "not an address");
  // QX_STUN1 still names the silent server, so now all three do and no public address can be
  // learned.
  env.set("QX_STUN2", silent.address);
  env.set("QX_STUN3", silent.address);
  open_side(rt, bare, true);
  bare.link->stun_deadline = 100ms;
  EXPECT_TRUE(rt.run(gather_p2p_candidates(bare.link)).empty());
}

TEST(P2pNatTest, Verdicts) {
  // The shift makes the last server report another outside address than a does for the same
  // socket, which is how a NAT with one mapping per destination looks.
  StunServer a("xor"), b("xor"), silent("silent"), shifted("xor", 7);
  EnvGuard env;
  env.set("QX_P2P_PROBE", "127.0.0.1:9");
  Runtime rt;

  // The silent server gets a line of its own with the error but does not change the verdict, which
  // rests on the two that answered.
  auto same = rt.run(check_nat_behaviour({a.address, b.address, silent.address}));
  EXPECT_NE(same.find("lokale Adresse: 127.0.0.1\n"), std::string::npos) << same;
  EXPECT_NE(same.find("UDP-Port: "), std::string::npos) << same;
  std::string padded = a.address + std::string(28 - a.address.size(), ' ') + " -> oeffentlich 127.0.0.1:";
  EXPECT_NE(same.find(padded), std::string::npos) << same;
  EXPECT_NE(
      same.find(silent.address + std::string(28 - silent.address.size(), ' ') + " -> deadline has elapsed\n"),
      std::string::npos)
      << same;
  EXPECT_TRUE(
      same.ends_with("NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich\n"))
      << same;

  auto symmetric = rt.run(check_nat_behaviour({a.address, shifted.address}));
  EXPECT_NE(symmetric.find("NAT-Verhalten: symmetrisch ([127.0.0.1:"), std::string::npos) << symmetric;
  EXPECT_TRUE(symmetric.ends_with("]) - direkter Weg unwahrscheinlich, Relay bleibt\n")) << symmetric;

  auto none = rt.run(check_nat_behaviour({silent.address}));
  EXPECT_TRUE(none.ends_with("kein STUN erreichbar - direkter Weg nicht ermittelbar\n")) << none;

  // A server text longer than 28 characters is written in full.
  std::string port = a.address.substr(a.address.find(':') + 1);
  // Leading zeros lengthen the text without changing the port number, so server a still answers.
  // The result has at least 36 characters, too long for the 28 columns.
  std::string long_name = "127.0.0.1:" + std::string(25, '0') + port;
  auto report = rt.run(check_nat_behaviour({long_name}));
  EXPECT_NE(report.find(long_name + " -> oeffentlich 127.0.0.1:"), std::string::npos) << report;
}

TEST(P2pNatTest, CommandLineModeWritesAndPrintsTheReport) {
  StunServer a("xor"), b("xor"), c("mapped");
  test::TempConfig config;
  const std::map<std::string, std::string> env = {
      {"QX_CONFIG", config.str()}, {"HOME", config.str()},  {"QX_STUN1", a.address},
      {"QX_STUN2", b.address},     {"QX_STUN3", c.address}, {"QX_P2P_PROBE", "127.0.0.1:9"}};
  test::Child child({test::program_path().string(), "--p2ptest"}, env);
  auto code = child.wait_exit(30s);
  ASSERT_TRUE(code) << child.output();
  EXPECT_EQ(*code, 0);
  const std::string verdict =
      "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich\n";
  EXPECT_NE(child.output().find(verdict), std::string::npos) << child.output();
  auto file = test::read_file(config.path() / "p2ptest.txt");
  EXPECT_TRUE(file.starts_with("lokale Adresse: 127.0.0.1\nUDP-Port: ")) << file;
  EXPECT_TRUE(file.ends_with(verdict)) << file;

  // A report that cannot be kept is still printed, and the terminal says why.
  std::filesystem::remove(config.path() / "p2ptest.txt");
  // A non-empty directory takes the report's name. Neither opening it for writing nor renaming a
  // file onto it can succeed, not even for root, whom permission bits would not stop.
  std::filesystem::create_directories(config.path() / "p2ptest.txt" / "x");
  test::Child again({test::program_path().string(), "--p2ptest"}, env);
  EXPECT_EQ(again.wait_exit(30s), 0);
  EXPECT_NE(again.output().find(verdict), std::string::npos) << again.output();
  EXPECT_NE(again.output().find("Warnung: p2ptest.txt nicht geschrieben: "), std::string::npos)
      << again.output();
}

// Behind a real NAT: private namespaces joined by veth pairs, a MASQUERADE
// rule made by the test. Plain masquerading keeps one mapping per socket;
// with random ports every destination gets its own mapping.
TEST(P2pNatTest, BehindMasqueradeInPrivateNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root inside the test namespace";
  struct Case {
    const char* mode;
    std::string verdict;
  } cases[] = {
      {"plain", "NAT-Verhalten: gleiche Aussenadresse fuer alle Ziele - Hole Punching moeglich\n"},
      {"random", "NAT-Verhalten: symmetrisch ([10.77.2.1:"},
  };
  // unshare -n gives each pass a fresh network namespace, so the rules of the plain pass are gone
  // when the random one starts.
  for (const auto& c : cases) {
    test::TempConfig config;
    test::Child child({"/usr/bin/unshare", "-n", "/bin/bash", ZE_NAT_SCRIPT, test::program_path().string(),
                       test::server_path("stun").string(), config.str(), c.mode});
    auto code = child.wait_exit(40s);
    ASSERT_TRUE(code) << child.output();
    EXPECT_EQ(*code, 0) << child.output();
    // The script prints this marker when it cannot build the network, and it has to exit with 0
    // then, because the exit code is checked first. GTEST_SKIP returns from the whole test, so the
    // other mode is not tried either.
    if (child.output().find("NAT-SETUP FEHLT") != std::string::npos) GTEST_SKIP() << child.output();
    const std::string out = child.output();
    EXPECT_NE(out.find("lokale Adresse: 10.77.1.2\n"), std::string::npos) << "[" << out << "]";
    EXPECT_NE(out.find("-> oeffentlich 10.77.2.1:"), std::string::npos)
        << c.mode << ": the router's address\n"
        << out;
    EXPECT_NE(out.find(c.verdict), std::string::npos) << c.mode << "\n" << out;
  }
}

}  // namespace
}  // namespace ze
