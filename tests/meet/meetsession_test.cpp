// The signalling client as a real thread against the stand-in meeting
// server as a real process on loopback.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "meet/meetsig.h"
#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct MeetServer {
  test::Child child{{test::server_path("meet").string(), "--listen", "127.0.0.1:0", "--test-hooks"}};
  std::string base;
  MeetServer() {
    auto line = child.wait_for_line(
        [](const std::string& l) { return l.find("listening on") != std::string::npos; }, 10s);
    EXPECT_TRUE(line);
    std::smatch m;
    if (line && std::regex_search(*line, m, std::regex("http://[0-9.]+:[0-9]+"))) base = m.str();
  }
};

// One participant: the client and the events it has reported so far.
struct Member {
  SignalingClient client;
  std::vector<MeetingEvent> seen;

  Member(const std::string& base, const std::string& room, const std::string& pass, const std::string& name,
         SignalingOptions options = {}) {
    auto started = start_signaling_client(base, room, pass, name, "", false, options);
    EXPECT_TRUE(started);
    client = std::move(*started);
  }

  // Waits for an event of kind E that passes the check; events before it
  // stay in `seen`.
  template <class E>
  std::optional<E> wait(std::function<bool(const E&)> check = nullptr,
                        std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t next = 0;
    for (;;) {
      while (auto e = client.events->try_pop()) seen.push_back(std::move(*e));
      for (; next < seen.size(); ++next)
        if (auto* hit = std::get_if<E>(&seen[next]); hit && (!check || check(*hit))) return *hit;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::uint64_t joined() {
    auto w = wait<ev::Willkommen>();
    EXPECT_TRUE(w);
    return w ? w->ich : 0;
  }
  std::string end_text() {
    auto g = wait<ev::Getrennt>();
    return g ? g->text : "(no end)";
  }
  Zustand state() { return meeting_state_snapshot(client); }
};

TEST(SignalingSession, TwoParticipantsJoinChatAndLeave) {
  MeetServer server;
  Member ann(server.base, "r1", "pw", "Ann");
  auto a = ann.joined();
  Member bob(server.base, "r1", "pw", "Bob");
  auto welcome = bob.wait<ev::Willkommen>();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->gastgeber, a);
  ASSERT_EQ(welcome->leute.size(), 1u);
  EXPECT_EQ(welcome->leute[0].name, "Ann");
  auto b = welcome->ich;
  ASSERT_TRUE(ann.wait<ev::Dazu>(
      [&](const ev::Dazu& d) { return d.teilnehmer.id == b && d.teilnehmer.name == "Bob"; }));
  EXPECT_TRUE(bob.state().verbunden);

  send_chat_message(ann.client, "Hallo Bob");
  auto chat = bob.wait<ev::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->von, a);
  EXPECT_EQ(chat->text, "Hallo Bob");

  send_leave(bob.client);
  EXPECT_EQ(bob.end_text(), "");
  EXPECT_FALSE(bob.state().verbunden);
  ASSERT_TRUE(ann.wait<ev::Weg>([&](const ev::Weg& w) { return w.peer == b; }));
  EXPECT_TRUE(ann.state().leute.empty());
  EXPECT_TRUE(server.child.wait_for_output("peer " + std::to_string(b) + " says leave", 5s));

  // After the end, commands go nowhere and nothing more is reported.
  send_chat_message(bob.client, "zu spaet");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(bob.client.events->try_pop());
}

// Session descriptions run to many kilobytes: messages far longer than a
// relay control message pass both ways and the session goes on.
TEST(SignalingSession, LongMessagesPassBothWays) {
  MeetServer server;
  Member ann(server.base, "r1", "pw", "Ann");
  ann.joined();
  Member bob(server.base, "r1", "pw", "Bob");
  bob.joined();
  std::string text(40000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  send_chat_message(ann.client, text);
  auto chat = bob.wait<ev::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, text);
  send_chat_message(bob.client, "kurz");
  auto back = ann.wait<ev::Chat>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "kurz");
}

TEST(SignalingSession, HostAdmitsFromWaitingRoomAndGetsControlRequest) {
  MeetServer server;
  Member host(server.base, "r2", "pw", "Hanna");
  auto h = host.joined();
  send_lobby_action(host.client, "on", std::nullopt);
  ASSERT_TRUE(host.wait<ev::WarteZustand>([](const ev::WarteZustand& s) { return s.an; }));

  Member guest(server.base, "r2", "pw", "Gast");
  ASSERT_TRUE(guest.wait<ev::Wartet>());
  EXPECT_TRUE(guest.state().im_warteraum);
  auto waiting = host.wait<ev::WarteDazu>();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->name, "Gast");
  EXPECT_EQ(host.state().wartende, (std::vector<Wartender>{{waiting->peer, "Gast"}}));

  send_lobby_action(host.client, "admit", waiting->peer);
  auto g = guest.joined();
  EXPECT_EQ(g, waiting->peer);
  EXPECT_FALSE(guest.state().im_warteraum);
  ASSERT_TRUE(host.wait<ev::WarteWeg>());
  ASSERT_TRUE(host.wait<ev::Dazu>());
  EXPECT_TRUE(host.state().wartende.empty());

  send_raw_message(guest.client, json{{"t", "control-request"}});
  auto asked = host.wait<ev::SteuerungAngefragt>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->peer, g);
  EXPECT_EQ(asked->name, "Gast");
  send_control_answer(host.client, g, true, "123456789");
  auto answer = guest.wait<ev::SteuerungBeantwortet>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->von, h);
  EXPECT_TRUE(answer->gewaehrt);
  EXPECT_EQ(answer->qxid, "123456789");
}

TEST(SignalingSession, EndsOfTheSessionFromTheServer) {
  struct Case {
    const char* name;
    json hook;
    std::function<bool(Member&)> before_end;  // what the member sees first
  };
  const Case cases[] = {
      {"socket cut without close frame", {{"t", "test-close"}, {"frame", false}}, nullptr},
      {"close frame", {{"t", "test-close"}, {"frame", true}}, nullptr},
      {"meeting ended",
       {{"t", "test-send"}, {"msg", {{"t", "ended"}, {"msg", "Schluss"}}}},
       [](Member& m) {
         return m.wait<ev::Beendet>([](const ev::Beendet& e) { return e.text == "Schluss"; }).has_value();
       }},
  };
  MeetServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Member m(server.base, std::string("r-") + c.name, "", "M");
    m.joined();
    send_raw_message(m.client, c.hook);
    if (c.before_end) {
      EXPECT_TRUE(c.before_end(m));
    }
    EXPECT_EQ(m.end_text(), "");
    Zustand z = m.state();
    EXPECT_FALSE(z.verbunden);
    EXPECT_EQ(z.letzter_fehler, "");
  }
}

TEST(SignalingSession, WrongPasswordIsRefused) {
  MeetServer server;
  Member first(server.base, "r3", "richtig", "A");
  first.joined();
  Member second(server.base, "r3", "falsch", "B");
  ASSERT_TRUE(second.wait<ev::Abgewiesen>());
  EXPECT_EQ(second.end_text(), "");
}

TEST(SignalingSession, ServerGarbageIsSkipped) {
  MeetServer server;
  Member m(server.base, "r4", "", "M");
  m.joined();
  for (json hook :
       {json{{"t", "test-send"}, {"raw", "kein json"}}, json{{"t", "test-send"}, {"raw", "{\"t\":1}"}},
        json{{"t", "test-send"}, {"msg", {{"t", "bogus"}}}},
        json{{"t", "test-send"}, {"msg", {{"t", "chat"}, {"text", "echt"}}}}})
    send_raw_message(m.client, hook);
  auto chat = m.wait<ev::Chat>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->text, "echt");
  EXPECT_EQ(m.seen.size(), 3u);  // welcome, lobby-state, chat
  EXPECT_TRUE(m.state().verbunden);
}

TEST(SignalingSession, DroppingTheClientEndsWithoutLeave) {
  MeetServer server;
  Member stay(server.base, "r5", "", "S");
  stay.joined();
  std::uint64_t gone = 0;
  {
    Member drop(server.base, "r5", "", "D");
    gone = drop.joined();
  }
  ASSERT_TRUE(stay.wait<ev::Weg>([&](const ev::Weg& w) { return w.peer == gone; }));
  ASSERT_TRUE(server.child.wait_for_output("peer " + std::to_string(gone) + " leaves", 5s));
  EXPECT_EQ(server.child.output().find("says leave"), std::string::npos);
}

TEST(SignalingSession, LeaveWhileTheServerStallsStillEndsRegularly) {
  MeetServer server;
  Member m(server.base, "r6", "", "M");
  m.joined();
  send_raw_message(m.client, json{{"t", "test-stall"}});
  ASSERT_TRUE(server.child.wait_for_output("test hook test-stall", 5s));
  send_leave(m.client);
  EXPECT_EQ(m.end_text(), "");
}

TEST(SignalingSession, KeepAlivePingsFollowTheirInterval) {
  MeetServer server;
  SignalingOptions slow;
  slow.ping_interval = 1h;
  Member quiet(server.base, "r7", "", "Q", slow);
  quiet.joined();
  send_chat_message(quiet.client, "x");  // a round trip after join
  ASSERT_TRUE(server.child.wait_for_output("chat from", 5s));
  EXPECT_EQ(server.child.output().find("ping from"), std::string::npos);

  SignalingOptions fast;
  fast.ping_interval = 100ms;
  Member busy(server.base, "r8", "", "B", fast);
  auto b = busy.joined();
  std::string line = "ping from " + std::to_string(b);
  auto count = [&] {
    auto out = server.child.output();
    std::size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  // Collects the server's output in short steps until three pings are in.
  ASSERT_TRUE(test::wait_until(
      [&] {
        server.child.wait_for_output("\x01", 20ms);
        return count() >= 3;
      },
      10s))
      << server.child.output();
}

TEST(SignalingSession, SetUpFailureBecomesTheLastError) {
  SignalingOptions fast;
  fast.connect = {200ms, 50ms};
  int port = test::free_tcp_port();
  Member m("http://127.0.0.1:" + std::to_string(port), "r", "", "M", fast);
  std::string want =
      "keine Verbindung zu 127.0.0.1 (127.0.0.1:" + std::to_string(port) + " : Connection refused)";
  EXPECT_EQ(m.end_text(), want);
  Zustand z = m.state();
  EXPECT_FALSE(z.verbunden);
  EXPECT_EQ(z.letzter_fehler, want);
  EXPECT_EQ(z.raum, "r");
}

}  // namespace
}  // namespace ze
