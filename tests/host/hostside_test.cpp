// The host's relay loop: in-process against the stand-in relay to watch its
// status texts, and as the real program (--headless, --agent) with a viewer
// built on the handshake.

#include "host/hostside.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "channel/handshake.h"
#include "channel/relay_client.h"
#include "core/runtime.h"
#include "host/input.h"
#include "host/video.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

const bool env_ready = [] {
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  return true;
}();

Bytes next_binary(TestClient& c, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = c.next(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!r || !r->message) return {};
    if (r->message->kind == WsKind::binary) return r->message->data;
  }
  return {};
}

// A viewer on the handshake: connects to the ID and runs frames 1 to 4/5.
struct TestViewer {
  TestClient client;
  std::optional<ViewerHandshake> hs;

  Status start(const std::string& url, const std::string& id) {
    if (auto ok = client.connect(url); !ok) return ok;
    if (auto ok = client.send_text(connect_message(id)); !ok) return ok;
    if (!client.expect("paired")) return fail("not paired");
    return {};
  }
  // Result of the whole handshake: "connected" or the viewer's error text.
  std::string handshake(std::optional<std::string> password) {
    hs = *new_viewer_handshake(std::move(password), "Testviewer");
    EXPECT_TRUE(client.send_binary(viewer_hello(*hs)));
    for (;;) {
      Bytes f = next_binary(client);
      if (f.empty()) return "no answer";
      auto step = viewer_on_frame(*hs, f);
      if (!step) return step.error();
      if (step->kind == ViewerStep::send) {
        EXPECT_TRUE(client.send_binary(step->frame));
      }
      if (step->kind == ViewerStep::connected) return "connected";
    }
  }
  // Waits for the first picture message (whole JPEG or H.264 unit).
  bool picture() {
    for (;;) {
      Bytes f = next_binary(client);
      if (f.empty()) return false;
      auto step = viewer_on_frame(*hs, f);
      if (!step || !step->opened) continue;
      auto m = decode_session_message(step->plaintext);
      if (m && (std::holds_alternative<msg::JpegFrame>(*m) || std::holds_alternative<msg::H264Frame>(*m)))
        return true;
    }
  }
  std::optional<std::uint64_t> ping(std::uint64_t value) {
    {
      std::lock_guard lock(hs->cipher->mutex);
      EXPECT_TRUE(client.send_binary(*seal_record(*hs->cipher, encode_session_message(msg::Ping{value}))));
    }
    for (;;) {
      Bytes f = next_binary(client);
      if (f.empty()) return std::nullopt;
      auto step = viewer_on_frame(*hs, f);
      if (!step || !step->opened) continue;
      auto m = decode_session_message(step->plaintext);
      if (m && std::holds_alternative<msg::Pong>(*m)) return std::get<msg::Pong>(*m).value;
    }
  }
};

// ---- the real program ------------------------------------------------------

class HeadlessHost : public ::testing::Test {
 protected:
  TempConfig config;
  std::unique_ptr<RelayProcess> relay = std::make_unique<RelayProcess>(config.path() / "relay-ids.txt");

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e{{"QX_CONFIG", config.str()},    {"HOME", config.str()},
                                         {"QX_RELAY", relay->url()},     {"QX_ALLOW_INSECURE_RELAY", "1"},
                                         {"QX_PASSWORD", "Tulpe-42"},    {"QX_RETRY_SEK", "1"},
                                         {"QX_AUTOCONFIRM", "\x01unset"}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  static std::optional<std::string> wait_line(Child& c, const std::string& part,
                                              std::chrono::milliseconds t = 20s) {
    return c.wait_for_line([&](const std::string& l) { return l.find(part) != std::string::npos; }, t);
  }
  // Waits for a line with the text among those written after the first
  // `from` characters of the output: an earlier line may carry it too.
  static bool wait_new_line(Child& c, std::size_t from, const std::string& part,
                            std::chrono::milliseconds t = 60s) {
    auto found = [&](const std::string&) { return c.output().find(part, from) != std::string::npos; };
    return c.wait_for_line(found, t).has_value();
  }
  // How much the child has printed by now.
  static std::size_t printed_so_far(Child& c) {
    (void)c.wait_for_output("\x01", 50ms);  // reads what is waiting in the pipe
    return c.output().size();
  }
  // "ID ddd ddd ddd" of the first ready line.
  static std::string ready_id(Child& c) {
    auto line = wait_line(c, "| Bereit - warte auf Verbindungen | Keine aktive Sitzung");
    if (!line) return "";
    std::smatch m;
    std::regex re("^ID (\\d{3} \\d{3} \\d{3}) \\|");
    return std::regex_search(*line, m, re) ? m[1].str() : "";
  }
};

TEST_F(HeadlessHost, ServesViewersAndReportsEachEnd) {
  Child host({program_path().string(), "--headless"}, env());
  ASSERT_TRUE(wait_line(host, "headless host, relay = " + relay->url()));
  ASSERT_TRUE(wait_line(host, "password = Tulpe-42"));
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty()) << host.output();

  {
    TestViewer v;
    ASSERT_TRUE(v.start(relay->url(), id));
    ASSERT_EQ(v.handshake("Tulpe-42"), "connected") << host.output();
    EXPECT_EQ(v.ping(0x1122334455667788ull), 0x1122334455667788ull);
    ASSERT_TRUE(wait_line(host, "| Verbunden - Bildschirm wird geteilt"));
    EXPECT_TRUE(v.client.send_text(bye_message()));
    ASSERT_TRUE(wait_line(host, "| Bereit - warte auf Verbindungen | Keine aktive Sitzung"));
  }

  // Refusals, each on a fresh viewer connection; the host stays registered.
  struct Case {
    const char* name;
    std::function<std::string(TestViewer&)> run;
    const char* viewer_result;
    const char* host_text;
  } cases[] = {
      {"wrong password", [](TestViewer& v) { return v.handshake("Tulpe-43"); }, "Passwort falsch",
       "Sitzung beendet: falsches Passwort"},
      {"empty password", [](TestViewer& v) { return v.handshake(std::string()); }, "Passwort falsch",
       "Sitzung beendet: falsches Passwort"},
      {"short hello",
       [](TestViewer& v) {
         EXPECT_TRUE(v.client.send_binary(Bytes(32, frame::hello)));
         return std::string("sent");
       },
       "sent", "Sitzung beendet: hello zu kurz"},
      {"34-byte proof",
       [](TestViewer& v) {
         v.hs = *new_viewer_handshake("Tulpe-42", "x");
         EXPECT_TRUE(v.client.send_binary(viewer_hello(*v.hs)));
         auto step = viewer_on_frame(*v.hs, next_binary(v.client));
         Bytes proof = step->frame;
         proof.push_back(0);
         EXPECT_TRUE(v.client.send_binary(proof));
         auto end = viewer_on_frame(*v.hs, next_binary(v.client));
         return end ? std::string("no refusal") : end.error();
       },
       "Passwort falsch", "Sitzung beendet: falsches Passwort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestViewer v;
    ASSERT_TRUE(v.start(relay->url(), id));
    EXPECT_EQ(c.run(v), c.viewer_result);
    EXPECT_TRUE(wait_line(host, std::string("| ") + c.host_text));
    // The host lets the failed pairing go itself: the viewer need not leave.
    EXPECT_TRUE(v.client.expect("peer_gone")) << host.output();
  }
}

// A viewer that gets into the host, asking again while the host still
// finishes the session before.
std::unique_ptr<TestViewer> connected_viewer(const std::string& url, const std::string& id) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto v = std::make_unique<TestViewer>();
    if (v->start(url, id) && v->handshake("Tulpe-42") == "connected") return v;
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST_F(HeadlessHost, ManySessionsInARowLeaveNoDescriptorsOrMemoryBehind) {
  // A small screen: what a session leaves behind does not depend on the
  // size of its pictures, and two hundred sessions of full-screen pictures
  // take minutes on a busy machine.
  Xvfb screen("640x480x24");
  Child host({program_path().string(), "--headless"}, env({{"DISPLAY", screen.display()}}));
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty()) << host.output();
  // Each session: a picture, a round trip, a polite end.
  auto session = [&](int n) {
    auto v = connected_viewer(relay->url(), id);
    if (!v) return false;
    const bool ok = v->picture() && v->ping(static_cast<std::uint64_t>(n)) == static_cast<std::uint64_t>(n);
    return v->client.send_text(bye_message()) && ok;
  };
  // The host's descriptors and memory once it is idle again.
  struct Use {
    std::size_t fds = 0;
    long kib = 0;
  };
  auto idle_use = [&] {
    wait_line(host, "| Keine aktive Sitzung", 5s);
    Use u{open_fds(host.pid()).value_or(0), rss_kib(host.pid()).value_or(0)};
    return u;
  };
  // A few first, so caches and pools that fill once are full.
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(session(n)) << host.output();
  const Use before = idle_use();
  for (int n = 5; n < 100; ++n) ASSERT_TRUE(session(n)) << "session " << n << "\n" << host.output();
  const Use middle = idle_use();
  for (int n = 100; n < 200; ++n) ASSERT_TRUE(session(n)) << "session " << n << "\n" << host.output();
  ASSERT_TRUE(wait_until([&] { return idle_use().fds <= before.fds; }, 30s))
      << idle_use().fds << " descriptors, " << before.fds << " before";
  // Memory the allocator keeps after the first sessions may stay; what a
  // session leaks grows with every hundred more.
  const Use after = idle_use();
  EXPECT_LT(after.kib, middle.kib + 8 * 1024)
      << before.kib << " / " << middle.kib << " / " << after.kib << " KiB";
}

TEST_F(HeadlessHost, AHostWhoseXServerDiesServesTheNextSessionOnTheNewOne) {
  // A display number of our own, so each new server takes the old one's place.
  const int number = 5000 + static_cast<int>(getpid() % 4000);
  auto screen = std::make_unique<Xvfb>(number, "640x480x24");
  Child host({program_path().string(), "--headless"}, env({{"DISPLAY", screen->display()}}));
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty()) << host.output();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto v = connected_viewer(relay->url(), id);
    ASSERT_TRUE(v) << host.output();
    ASSERT_TRUE(v->picture()) << host.output();
    screen->kill_now();
    // The session ends, or the viewer leaves; either way the host lives.
    EXPECT_TRUE(v->client.send_text(bye_message()));
    screen = std::make_unique<Xvfb>(number, "640x480x24");
    EXPECT_TRUE(host.running()) << host.output();
  }
  auto last = connected_viewer(relay->url(), id);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->picture());
  EXPECT_TRUE(host.running());
}

// Paints random rectangles on the whole screen as fast as the server takes
// them, on a connection of its own, until the server goes away or it is
// stopped. XCB only fails its calls when the server dies.
class ScreenChurn {
 public:
  explicit ScreenChurn(const std::string& display) : thread_([this, display] { run(display); }) {}
  ~ScreenChurn() {
    stop_ = true;
    thread_.join();
  }
  ScreenChurn(const ScreenChurn&) = delete;
  ScreenChurn& operator=(const ScreenChurn&) = delete;

 private:
  void run(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      const xcb_gcontext_t gc = xcb_generate_id(c);
      xcb_create_gc(c, gc, screen->root, 0, nullptr);
      std::mt19937 random(static_cast<unsigned>(getpid()));
      const auto w = screen->width_in_pixels, h = screen->height_in_pixels;
      while (!stop_ && xcb_connection_has_error(c) == 0) {
        const uint32_t colour = random() & 0xffffff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const auto x = static_cast<int16_t>(random() % w), y = static_cast<int16_t>(random() % h);
        const xcb_rectangle_t r{x, y, static_cast<uint16_t>(w - x), static_cast<uint16_t>(h - y)};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
        // A round trip now and then, so the painting keeps pace with the server.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      }
    }
    xcb_disconnect(c);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Rounds of the X server kill test: each restarts a large server and takes
// about two seconds (the unguarded host died within the first three, and
// with Xlib's extension libraries about once in a hundred kills);
// ZE_XKILL_ROUNDS sets another number, more for a soak run.
int xkill_rounds() {
  const char* set = std::getenv("ZE_XKILL_ROUNDS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : 50;
}

TEST_F(HeadlessHost, XServerKilledAtRandomMomentsOfFastChangesNeverEndsTheHost) {
  // Writes to a server just gone must fail here too, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  const int number = 5000 + static_cast<int>((getpid() + 1) % 4000);
  const std::string size = "2560x1600x24";
  auto screen = std::make_unique<Xvfb>(number, size);
  Child host({program_path().string(), "--headless"}, env({{"DISPLAY", screen->display()}}));
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty()) << host.output();
  std::mt19937 random(static_cast<unsigned>(time(nullptr)));
  const int rounds = xkill_rounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    {
      ScreenChurn churn(screen->display());
      auto v = connected_viewer(relay->url(), id);
      ASSERT_TRUE(v) << host.output();
      // The moment: at once after the handshake, or while pictures of the
      // changing screen are being taken, up to a few hundred milliseconds in.
      if (round % 2 == 1) {
        ASSERT_TRUE(v->picture()) << host.output();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
      screen->kill_now();
      EXPECT_TRUE(v->client.send_text(bye_message()));
    }
    screen = std::make_unique<Xvfb>(number, size);
    ASSERT_TRUE(host.running()) << "exit " << host.wait_exit(std::chrono::milliseconds(0)).value_or(-1)
                                << "\n"
                                << host.output();
  }
  // Serving the next session on the new server.
  ScreenChurn churn(screen->display());
  auto last = connected_viewer(relay->url(), id);
  ASSERT_TRUE(last) << host.output();
  EXPECT_TRUE(last->picture()) << host.output();
  EXPECT_TRUE(host.running());
}

TEST_F(HeadlessHost, AViewerThatOnlyKnowsTheIdBlocksNobody) {
  // Each first viewer stays connected after its attempt; the real viewer
  // that comes next with the password gets in all the same.
  // Long enough for the real viewer's handshake on a busy machine.
  Child host({program_path().string(), "--headless"}, env({{"QX_HANDSHAKE_SEK", "8"}}));
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty()) << host.output();
  struct Case {
    const char* name;
    std::function<void(TestViewer&)> act;
    const char* host_text;
  } cases[] = {
      {"wrong password", [](TestViewer& v) { EXPECT_EQ(v.handshake("Tulpe-43"), "Passwort falsch"); },
       "Sitzung beendet: falsches Passwort"},
      {"never says hello", [](TestViewer&) {},
       "Sitzung beendet: Zeitlimit fuer die Anmeldung ueberschritten"},
      {"never sends its proof",
       [](TestViewer& v) {
         v.hs = *new_viewer_handshake("Tulpe-42", "x");
         EXPECT_TRUE(v.client.send_binary(viewer_hello(*v.hs)));
         EXPECT_FALSE(next_binary(v.client).empty());
       },
       "Sitzung beendet: Zeitlimit fuer die Anmeldung ueberschritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this attempt's lines count: the one before may have ended the same way.
    const std::size_t from = printed_so_far(host);
    TestViewer first;
    ASSERT_TRUE(first.start(relay->url(), id));
    c.act(first);
    EXPECT_TRUE(wait_new_line(host, from, std::string("| ") + c.host_text)) << host.output();
    EXPECT_TRUE(first.client.expect("peer_gone")) << host.output();
    TempConfig viewer_config;
    Child next({program_path().string(), "--connect", id, "Tulpe-42", "1"},
               env({{"QX_CONFIG", viewer_config.str()}, {"HOME", viewer_config.str()}, {"QX_NOP2P", "1"}}));
    ASSERT_EQ(next.wait_exit(30s), 0) << next.output() << host.output();
    // It waits for one picture; on a busy machine a second one may come before it looks.
    EXPECT_TRUE(std::regex_search(next.output(), std::regex(R"((^|\n)OK: [1-9][0-9]* Frames)")))
        << next.output();
  }
}

TEST_F(HeadlessHost, RequestModeWithAutoconfirmShowsTheSameCode) {
  Child host({program_path().string(), "--headless"}, env({{"QX_AUTOCONFIRM", ""}}));
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty()) << host.output();
  TestViewer v;
  ASSERT_TRUE(v.start(relay->url(), id));
  ASSERT_EQ(v.handshake(std::nullopt), "connected");
  EXPECT_EQ(v.hs->code.size(), 4u);
  EXPECT_EQ(v.ping(5), 5u);
}

TEST_F(HeadlessHost, ReconnectsWithTheSameIdAfterTheRelayComesBack) {
  Child host({program_path().string(), "--headless"}, env());
  std::string id = ready_id(host);
  ASSERT_FALSE(id.empty());
  int port = relay->port();
  relay.reset();
  relay = std::make_unique<RelayProcess>(config.path() / "relay-ids.txt", nullptr, port);
  ASSERT_TRUE(relay->child().wait_for_output(
      "registered id " + id.substr(0, 3) + id.substr(4, 3) + id.substr(8), 15s))
      << relay->child().output();
}

TEST_F(HeadlessHost, AgentPublishesStateAndAWindowHostStaysOff) {
  Child agent({program_path().string(), "--agent", "--headless"}, env());
  std::string id = ready_id(agent);
  ASSERT_FALSE(id.empty());
  fs::path state = config.path() / "state.json";
  ASSERT_TRUE(wait_until([&] { return read_file(state).find(id) != std::string::npos; }, 10s));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(read_file(state).find("\"password\": \"Tulpe-42\""), std::string::npos);

  // A second process without --agent on the same configuration shows the
  // agent's ID and never registers itself, so the agent is never replaced.
  Child window({program_path().string(), "--headless"}, env({{"QX_PASSWORD", "anders"}}));
  ASSERT_TRUE(wait_line(window, "ID " + id + " | Hintergrunddienst ist angemeldet"));
  EXPECT_FALSE(relay->child().wait_for_output("replaced", 3s)) << relay->child().output();
  std::string log = relay->child().output();
  std::size_t registrations = 0;
  for (auto p = log.find(" registered id "); p != std::string::npos; p = log.find(" registered id ", p + 1))
    ++registrations;
  EXPECT_EQ(registrations, 1u) << log;
}

TEST_F(HeadlessHost, StaleOrFutureStateNeverKeepsTheHostOffTheRelay) {
  // state.json of an agent that is gone (fresh for a few more seconds) or
  // dated in the future: either way the host registers with its own ID and
  // serves with its own password, never the file's.
  const std::int64_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::int64_t at;
    bool followed_first;  // the file is fresh when the host starts
  } cases[] = {
      {"dated in the future", now + 3600, false},
      {"goes stale while the host runs", now - 75, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config.path() / "state.json",
               fmt::format("{{\n  \"id\": \"999 888 777\",\n  \"password\": \"Fremd-99\",\n  \"at\": {},\n"
                           "  \"desktop\": \"\"\n}}",
                           c.at));
    Child host({program_path().string(), "--headless"}, env());
    auto stale_in = std::chrono::seconds(std::max<std::int64_t>(0, c.at + 90 - std::time(nullptr)));
    // A host that took longer to start than the file stayed fresh cannot
    // have followed it, and that is right.
    if (c.followed_first && !wait_line(host, "ID 999 888 777 | Hintergrunddienst ist angemeldet", stale_in)) {
      ASSERT_GE(std::time(nullptr), c.at + 90) << host.output();
    }
    // QX_RETRY_SEK is 1: registered a retry after the file stopped counting.
    auto ready = wait_line(host, "| Bereit - warte auf Verbindungen", stale_in + 10s);
    ASSERT_TRUE(ready) << host.output();
    std::string id = ready->substr(3, 11);
    EXPECT_NE(id, "999 888 777");
    EXPECT_TRUE(relay->child().wait_for_output(
        "registered id " + id.substr(0, 3) + id.substr(4, 3) + id.substr(8), 5s));

    {
      TestViewer foreign;
      ASSERT_TRUE(foreign.start(relay->url(), id));
      EXPECT_EQ(foreign.handshake("Fremd-99"), "Passwort falsch");
      EXPECT_TRUE(wait_line(host, "| Sitzung beendet: falsches Passwort"));
      EXPECT_TRUE(foreign.client.send_text(bye_message()));
    }
    TestViewer own;
    ASSERT_TRUE(own.start(relay->url(), id));
    EXPECT_EQ(own.handshake("Tulpe-42"), "connected") << host.output();
    EXPECT_TRUE(own.client.send_text(bye_message()));
  }
}

TEST(HeadlessHostTls, ServesAViewerOverWss) {
  static TestCa ca;
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  TempConfig config;
  RelayProcess relay(config.path() / "ids.txt", &ca);
  Child host({program_path().string(), "--headless"}, {{"QX_CONFIG", config.str()},
                                                       {"HOME", config.str()},
                                                       {"QX_RELAY", relay.url()},
                                                       {"QX_ALLOW_INSECURE_RELAY", "\x01unset"},
                                                       {"SSL_CERT_FILE", ca.ca_cert.string()},
                                                       {"QX_PASSWORD", "Nelke-7"}});
  auto line = host.wait_for_line(
      [](const std::string& l) { return l.find("| Bereit - warte auf Verbindungen") != std::string::npos; },
      20s);
  ASSERT_TRUE(line) << host.output();
  std::string id = line->substr(3, 11);
  TestViewer v;
  ASSERT_TRUE(v.start(relay.url(), id));
  ASSERT_EQ(v.handshake("Nelke-7"), "connected");
  EXPECT_EQ(v.ping(3), 3u);
}

// ---- in process, to watch the status texts -----------------------------------

// Loop options whose first session hands what its threads get to `args`;
// no session starts a thread.
HostLoopOptions first_session_args(std::promise<SessionThreadArgs>& args) {
  HostLoopOptions options;
  options.session_threads.start_input_thread =
      [&args, first = std::make_shared<std::once_flag>()](const SessionThreadArgs& a) -> Result<std::thread> {
    std::call_once(*first, [&] { args.set_value(a); });
    return std::thread{};
  };
  return options;
}

class HostLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)build_runtime(2); }
  TempConfig config;
  std::unique_ptr<RelayProcess> relay;
  SharedStateRef shared;

  void SetUp() override {
    setenv("QX_CONFIG", config.str().c_str(), 1);
    setenv("QX_RETRY_SEK", "1", 1);
    relay = std::make_unique<RelayProcess>(config.path() / "ids.txt");
    SharedStateInit init;
    init.relay_url = relay->url();
    init.password = "pw";
    init.device_name = "Host";
    shared = make_shared_state(init);
  }
  // For the tests that drive the loop's clock by hand.
  ManualClock clock{SteadyTime(std::chrono::hours(1))};
  // Every loop a test starts ends with the test, before what it uses goes.
  std::vector<std::shared_ptr<HostLoopStop>> loops;
  void start(bool agent, HostLoopOptions options = {}, char secret = 'b') {
    options.stop = loops.emplace_back(std::make_shared<HostLoopStop>());
    asio::co_spawn(runtime(), host_relay_loop(std::string(64, secret), shared, agent, options),
                   asio::detached);
  }
  void TearDown() override {
    for (auto& loop : loops) loop->requested.store(true);
    for (auto& loop : loops) EXPECT_TRUE(wait_until([&] { return loop->ended.load(); }, 20s));
  }
  bool status_becomes(const std::string& text, std::chrono::milliseconds t = 15s) {
    return wait_until([&] { return shared->host_status.get() == text; }, t, 10ms);
  }
};

TEST_F(HostLoop, SilentRelayAndLostRelayEndTheCycle) {
  // A listening port on loopback stands in for the probe target, so the
  // probe reports the internet as reachable.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setenv("QX_PROBE", ("127.0.0.2:1,127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);
  setenv("QX_STILL_SEK", "2", 1);
  setenv("QX_PING_SEK", "1", 1);
  start(false);
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  EXPECT_EQ(shared->relay_state.load(), 1);
  std::string id = shared->device_id.get();

  // Pings keep a quiet but live relay: no end after several silence limits.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(shared->host_status.get(), "Bereit - warte auf Verbindungen");

  TestClient control;
  ASSERT_TRUE(control.connect(relay->url()));
  EXPECT_TRUE(control.send_text(R"({"t":"test_mute","id":")" + id + R"("})"));
  ASSERT_TRUE(status_becomes("Offline - Relay nicht erreichbar", 10s)) << shared->host_status.get();
  EXPECT_EQ(shared->relay_state.load(), 2);
  EXPECT_EQ(shared->device_id.get(), "");
  // And registers again after QX_RETRY_SEK.
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen", 10s));

  // Without any reachable probe target the text says so.
  setenv("QX_PROBE", "127.0.0.2:1", 1);
  relay.reset();
  ASSERT_TRUE(status_becomes("Offline - keine Internetverbindung", 10s)) << shared->host_status.get();
  close(fd);
  unsetenv("QX_PROBE");
  unsetenv("QX_STILL_SEK");
  unsetenv("QX_PING_SEK");
}

TEST_F(HostLoop, ReplacedWaitsUnlessAgent) {
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "window");
    relay = std::make_unique<RelayProcess>(config.path() / (agent ? "ids-a.txt" : "ids-w.txt"));
    SharedStateInit init;
    init.relay_url = relay->url();
    shared = make_shared_state(init);
    start(agent);
    ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
    TestClient other;
    ASSERT_TRUE(other.connect(relay->url()));
    EXPECT_TRUE(other.send_text(host_register_message(std::string(64, 'b'), "anderswo")));
    ASSERT_TRUE(other.expect("registered"));
    ASSERT_TRUE(status_becomes("Relay-Fehler: an anderer Stelle neu registriert"));
    // QX_RETRY_SEK is 1: an agent is back within seconds, a window waits a minute.
    bool back = status_becomes("Bereit - warte auf Verbindungen", 4s);
    EXPECT_EQ(back, agent);
  }
}

TEST_F(HostLoop, RequestAnswersAndTimeLimit) {
  // The loop's clock is driven by hand; only the 60 s limit is under test.
  setenv("QX_STILL_SEK", "100000", 1);
  unsetenv("QX_AUTOCONFIRM");
  HostLoopOptions options;
  options.clock = &clock;
  start(false, options, 'c');
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  std::string id = shared->device_id.get();

  struct Case {
    const char* name;
    std::function<void()> act;  // what happens while the request waits
    const char* viewer_result;
    const char* session_text;
  } cases[] = {
      {"accepted", [&] { shared->request_answer.store(1); }, "connected",
       "Verbunden - Bildschirm wird geteilt"},
      {"refused", [&] { shared->request_answer.store(2); }, "Anfrage abgelehnt oder nicht beantwortet",
       "Sitzung beendet: Anfrage abgelehnt"},
      // Exactly 60 s is not yet too late: the refusal that follows is the
      // person's, not the time limit's.
      {"refused after 60 s",
       [&] {
         clock.advance(60s);
         shared->request_answer.store(2);
       },
       "Anfrage abgelehnt oder nicht beantwortet", "Sitzung beendet: Anfrage abgelehnt"},
      {"refused after 61 s",
       [&] {
         clock.advance(61s);
         shared->request_answer.store(2);
       },
       "Anfrage abgelehnt oder nicht beantwortet", "Sitzung beendet: Anfrage wurde nicht beantwortet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestViewer v;
    ASSERT_TRUE(v.start(relay->url(), id));
    std::string result;
    std::thread viewer([&] { result = v.handshake(std::nullopt); });
    ASSERT_TRUE(wait_until([&] { return shared->pending_request.get().has_value(); }, 10s));
    auto pending = *shared->pending_request.get();
    EXPECT_EQ(pending.viewer_name, "Testviewer");
    EXPECT_EQ(shared->session_text.get(), "Verbindungsanfrage - bitte bestaetigen");
    c.act();
    viewer.join();
    EXPECT_EQ(result, c.viewer_result);
    EXPECT_TRUE(wait_until([&] { return shared->session_text.get() == c.session_text; }, 5s))
        << shared->session_text.get();
    EXPECT_FALSE(shared->pending_request.get().has_value());
    EXPECT_EQ(shared->request_answer.load(), 0);
    if (result == "connected") {
      EXPECT_EQ(shared->session_code.get(), pending.code);
    }
    EXPECT_EQ(pending.code, v.hs->code);
    // An automatic update waits while this host serves a session.
    EXPECT_EQ(shared->host_session.load(), result == "connected");
    if (result == "connected") {
      EXPECT_TRUE(v.client.send_text(bye_message()));
      ASSERT_TRUE(wait_until([&] { return shared->session_text.get() == "Keine aktive Sitzung"; }, 5s));
      EXPECT_FALSE(shared->host_session.load());
    } else {
      // A refused viewer is let go by the host; its relay ID stays.
      EXPECT_TRUE(v.client.expect("peer_gone"));
      ASSERT_TRUE(wait_until([&] { return shared->relay_state.load() == 1; }, 5s));
      EXPECT_EQ(shared->device_id.get(), id);
    }
  }
  unsetenv("QX_STILL_SEK");
}

TEST_F(HostLoop, HandshakeTimeLimit) {
  // The loop's clock is driven by hand: 15 s is not yet too long, more is.
  setenv("QX_STILL_SEK", "100000", 1);
  HostLoopOptions options;
  options.clock = &clock;
  start(false, options, 'e');
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  const std::string id = shared->device_id.get();
  for (bool hello : {false, true}) {
    SCOPED_TRACE(hello ? "hello answered" : "waiting for hello");
    TestViewer v;
    ASSERT_TRUE(v.start(relay->url(), id));
    ASSERT_TRUE(wait_until([&] { return shared->session_text.get().starts_with("Eingehende"); }, 5s));
    if (hello) {
      v.hs = *new_viewer_handshake("pw", "x");
      EXPECT_TRUE(v.client.send_binary(viewer_hello(*v.hs)));
      ASSERT_FALSE(next_binary(v.client).empty());
    }
    clock.advance(15s);
    EXPECT_FALSE(v.client.expect("peer_gone", 600ms));
    clock.advance(1ms);
    EXPECT_TRUE(v.client.expect("peer_gone"));
    EXPECT_EQ(shared->session_text.get(), "Sitzung beendet: Zeitlimit fuer die Anmeldung ueberschritten");
  }
  // A viewer whose request waits for the person at the host is not timed out.
  unsetenv("QX_AUTOCONFIRM");
  TestViewer asking;
  ASSERT_TRUE(asking.start(relay->url(), id));
  std::thread viewer([&] { asking.handshake(std::nullopt); });
  ASSERT_TRUE(wait_until([&] { return shared->pending_request.get().has_value(); }, 10s));
  clock.advance(30s);
  EXPECT_FALSE(asking.client.expect("peer_gone", 600ms));
  shared->request_answer.store(1);
  viewer.join();
  EXPECT_TRUE(
      wait_until([&] { return shared->session_text.get() == "Verbunden - Bildschirm wird geteilt"; }, 5s));
  unsetenv("QX_STILL_SEK");
}

TEST_F(HostLoop, ARequestLeavesWithItsViewer) {
  unsetenv("QX_AUTOCONFIRM");
  start(false);
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  TestViewer v;
  ASSERT_TRUE(v.start(relay->url(), shared->device_id.get()));
  std::thread viewer([&] { v.handshake(std::nullopt); });
  ASSERT_TRUE(wait_until([&] { return shared->pending_request.get().has_value(); }, 10s));
  v.client.abort();
  viewer.join();
  // No dialog stays behind for a viewer who is gone.
  EXPECT_TRUE(wait_until([&] { return !shared->pending_request.get().has_value(); }, 10s));
}

// A session thread that cannot start ends its session with a log line; the
// host stays registered and serves the next viewer.
TEST_F(HostLoop, AThreadThatCannotStartEndsTheSessionNotTheHost) {
  HostLoopOptions options;
  options.session_threads.start_video_thread = [](const SessionThreadArgs&) -> Result<std::thread> {
    return fail("Videothread nicht gestartet: Resource temporarily unavailable");
  };
  start(false, options);
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  TestViewer v;
  ASSERT_TRUE(v.start(relay->url(), shared->device_id.get()));
  v.handshake("pw");
  EXPECT_TRUE(wait_until(
      [&] {
        return shared->session_text.get() ==
               "Sitzung beendet: Videothread nicht gestartet: Resource temporarily unavailable";
      },
      10s))
      << shared->session_text.get();
  EXPECT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
}

// How many threads of this process carry one of the names a host session
// gives its own.
std::size_t session_threads_running() {
  return test::threads_named({"eingabe", "video", "aufnahme"});
}

// A session's input, video and capture threads end with the session: none
// of them outlives it.
TEST_F(HostLoop, TheEndOfASessionEndsItsThreads) {
  HostLoopOptions options;
  options.session_threads = {
      .start_input_thread = [](const SessionThreadArgs& a) { return start_session_input_thread(a, {}); },
      .start_video_thread = start_session_video_thread};
  start(false, options);
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  ASSERT_EQ(session_threads_running(), 0u);
  TestViewer v;
  ASSERT_TRUE(v.start(relay->url(), shared->device_id.get()));
  ASSERT_EQ(v.handshake("pw"), "connected");
  // A picture has come: the capture thread runs too.
  ASSERT_TRUE(v.picture());
  EXPECT_EQ(session_threads_running(), 3u);

  EXPECT_TRUE(v.client.send_text(bye_message()));
  EXPECT_TRUE(wait_until([] { return session_threads_running() == 0; }, 60s)) << session_threads_running();
  EXPECT_EQ(shared->session_text.get(), "Keine aktive Sitzung");
}

TEST_F(HostLoop, SessionMessagesReachTheirPlace) {
  std::promise<SessionThreadArgs> started;
  start(false, first_session_args(started));
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  TestViewer v;
  ASSERT_TRUE(v.start(relay->url(), shared->device_id.get()));
  ASSERT_EQ(v.handshake("pw"), "connected");
  SessionThreadArgs args = started.get_future().get();
  EXPECT_EQ(args.display_rect->get(), (DisplayRect{0, 0, 1920, 1080}));

  auto send = [&](SessionMessage m) {
    std::lock_guard lock(v.hs->cipher->mutex);
    EXPECT_TRUE(v.client.send_binary(*seal_record(*v.hs->cipher, encode_session_message(m))));
  };
  // Every message kind is handled in order; a ping at the end marks when
  // all before it were.
  auto settle = [&] { ASSERT_EQ(v.ping(99), 99u); };

  send(msg::AllowH264{false});
  settle();
  EXPECT_FALSE(args.keyframe->load()) << "no change, no key frame";
  send(msg::AllowH264{true});
  settle();
  EXPECT_TRUE(args.h264_allowed->load());
  EXPECT_TRUE(args.keyframe->exchange(false));
  send(msg::AllowH264{true});
  settle();
  EXPECT_FALSE(args.keyframe->load()) << "the same value twice sets it once";
  send(msg::KeyframeRequest{});
  send(msg::SelectDisplay{1});
  send(msg::SetMode{1});
  settle();
  EXPECT_TRUE(args.keyframe->load());
  EXPECT_EQ(args.display_index->load(), 1);
  EXPECT_EQ(args.mode->load(), 1);
  EXPECT_EQ(shared->session_text.get(), "Verbunden - Spielmodus (relative Maus)");
  send(msg::SetMode{0});
  send(msg::SetResolution{800, 600});
  send(msg::Key{});
  settle();
  EXPECT_EQ(shared->session_text.get(), "Verbunden - Fernwartung");
  EXPECT_NE(read_file(config.path() / "capture.log")
                .find("Aufloesung 800x600 abgelehnt: Aufloesung aendern geht nur unter Windows"),
            std::string::npos);
  auto forwarded = args.input->try_pop();
  ASSERT_TRUE(forwarded);
  EXPECT_TRUE(std::holds_alternative<msg::Key>(*forwarded));

  // Messages the session's threads queue leave as records, in order.
  for (std::uint64_t i = 1; i <= 50; ++i) args.send(msg::Pong{i});
  for (std::uint64_t i = 1; i <= 50; ++i) {
    Bytes f = next_binary(v.client);
    auto step = viewer_on_frame(*v.hs, f);
    ASSERT_TRUE(step && step->opened);
    auto m = decode_session_message(step->plaintext);
    // The host's direct-path candidates may come in between.
    if (m && std::holds_alternative<msg::Candidates>(*m)) {
      --i;
      continue;
    }
    EXPECT_EQ(std::get<msg::Pong>(*m).value, i);
  }

  // The viewer leaving ends the session: its stop flag rises.
  EXPECT_TRUE(v.client.send_text(bye_message()));
  ASSERT_TRUE(wait_until([&] { return args.stop->load(); }, 5s));
  EXPECT_TRUE(args.input->closed());
}

// The direct path of a real host session: candidates through the relay,
// pings on loopback UDP, H.264 pictures over the path while it answers,
// everything else and everything after a loss through the relay.
TEST_F(HostLoop, DirectPathCarriesPicturesAndFallsBackToTheRelay) {
  Child stun({server_path("stun").string()});
  auto ready = stun.wait_for_line([](const std::string& l) { return l.rfind("STUN bereit ", 0) == 0; }, 5s);
  ASSERT_TRUE(ready);
  const std::string stun_address = ready->substr(std::string("STUN bereit ").size());
  for (const char* name : {"QX_STUN1", "QX_STUN2", "QX_STUN3"}) setenv(name, stun_address.c_str(), 1);
  setenv("QX_P2P_PROBE", "127.0.0.1:9", 1);

  std::promise<SessionThreadArgs> started;
  start(false, first_session_args(started));
  ASSERT_TRUE(status_becomes("Bereit - warte auf Verbindungen"));
  TestViewer v;
  ASSERT_TRUE(v.start(relay->url(), shared->device_id.get()));
  // The handshake by hand, keeping the session key for the datagram cipher.
  v.hs = *new_viewer_handshake(std::string("pw"), "Testviewer");
  EXPECT_TRUE(v.client.send_binary(viewer_hello(*v.hs)));
  std::optional<Key32> session_key;
  for (bool connected = false; !connected;) {
    Bytes f = next_binary(v.client);
    ASSERT_FALSE(f.empty());
    if (f[0] == frame::hello_answer && f.size() >= 49) {
      Key32 host_public;
      Salt16 salt;
      std::memcpy(host_public.data(), f.data() + 1, 32);
      std::memcpy(salt.data(), f.data() + 33, 16);
      session_key = *derive_session_key(v.hs->own.secret, host_public, salt);
    }
    auto step = viewer_on_frame(*v.hs, f);
    ASSERT_TRUE(step) << step.error();
    if (step->kind == ViewerStep::send) {
      EXPECT_TRUE(v.client.send_binary(step->frame));
    }
    connected = step->kind == ViewerStep::connected;
  }
  ASSERT_TRUE(session_key);
  SessionThreadArgs args = started.get_future().get();

  // Our side of the path, as the viewer runs it.
  auto viewer_stop = std::make_shared<std::atomic<bool>>(false);
  auto link = open_p2p_socket(runtime().get_executor(), *session_key, false, viewer_stop);
  ASSERT_TRUE(link) << link.error();
  std::mutex got_mutex;
  std::vector<Bytes> over_udp;
  ReceiveHooks hooks;
  hooks.on_message = [&](Bytes b) {
    std::lock_guard lock(got_mutex);
    over_udp.push_back(std::move(b));
  };

  // Records from the host: its candidates first of all.
  auto next_message = [&]() -> std::optional<SessionMessage> {
    Bytes f = next_binary(v.client, 10s);
    if (f.empty()) return std::nullopt;
    auto step = viewer_on_frame(*v.hs, f);
    if (!step || !step->opened) return std::nullopt;
    return decode_session_message(step->plaintext);
  };
  std::optional<SessionMessage> m;
  do m = next_message();
  while (m && !std::holds_alternative<msg::Candidates>(*m));
  ASSERT_TRUE(m) << "no candidates from the host";
  auto host_candidates = std::get<msg::Candidates>(*m).addresses;
  ASSERT_FALSE(host_candidates.empty());
  EXPECT_EQ(host_candidates[0].rfind("127.0.0.1:", 0), 0u);
  add_peer_candidates(**link, host_candidates);
  {
    const std::string own = "127.0.0.1:" + std::to_string((*link)->socket.local_endpoint().port());
    std::lock_guard lock(v.hs->cipher->mutex);
    EXPECT_TRUE(
        v.client.send_binary(*seal_record(*v.hs->cipher, encode_session_message(msg::Candidates{{own}}))));
  }
  asio::co_spawn((*link)->strand, p2p_path_task(*link, {}, hooks), asio::detached);

  ASSERT_TRUE(
      wait_until([&] { return shared->session_text.get().rfind("Verbunden - direkter Weg (", 0) == 0; }, 10s))
      << shared->session_text.get();
  EXPECT_TRUE(shared->direct_path.load());

  Bytes unit(200 * 1024, 0x17);
  msg::H264Frame picture{1280, 720, true, unit};
  args.send(picture);
  args.send(msg::Pong{7});
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard l(got_mutex);
        return !over_udp.empty();
      },
      5s));
  {
    std::lock_guard l(got_mutex);
    EXPECT_EQ(over_udp[0], encode_session_message(picture));
  }
  do m = next_message();
  while (m && std::holds_alternative<msg::Candidates>(*m));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, SessionMessage(msg::Pong{7})) << "only pictures take the direct path";

  // Our side goes quiet: after more than 3 s the host falls back to the relay.
  viewer_stop->store(true);
  ASSERT_TRUE(wait_until([&] { return shared->session_text.get() == "Verbunden - ueber Relay"; }, 10s))
      << shared->session_text.get();
  EXPECT_FALSE(shared->direct_path.load());
  EXPECT_NE(read_file(config.path() / "capture.log").find("p2p: direkte Verbindung verloren"),
            std::string::npos);
  args.send(picture);
  do m = next_message();
  while (m && !std::holds_alternative<msg::H264Frame>(*m));
  ASSERT_TRUE(m) << "the picture came through the relay";
  EXPECT_EQ(*m, SessionMessage(picture));

  EXPECT_TRUE(v.client.send_text(bye_message()));
  ASSERT_TRUE(wait_until([&] { return args.stop->load(); }, 5s));
  for (const char* name : {"QX_STUN1", "QX_STUN2", "QX_STUN3", "QX_P2P_PROBE"}) unsetenv(name);
}

TEST(EnvSeconds, Parsing) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  } cases[] = {{nullptr, 15},
               {"0", 15},
               {"-5", 15},
               {" 20", 15},
               {"20 ", 15},
               {"+20", 20},
               {"20", 20},
               {"", 15},
               {"x", 15},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 15}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("ZE_TEST_SEK", c.value, 1);
    else
      unsetenv("ZE_TEST_SEK");
    EXPECT_EQ(env_seconds("ZE_TEST_SEK", 15), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace ze::test
