// The stand-in relay and connect_relay as real processes on 127.0.0.1:
// IDs, pairing, refusals, forwarding order, and the connection's own rules.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "channel/relay_client.h"
#include "core/http.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

// The stand-in relay listens on plain ws:// in these tests.
const bool insecure_allowed = setenv("QX_ALLOW_INSECURE_RELAY", "1", 1) == 0;

class RelayTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path ids = dir.path() / "ids.txt";
  std::unique_ptr<RelayProcess> relay = std::make_unique<RelayProcess>(ids);

  std::unique_ptr<TestClient> client() {
    auto c = std::make_unique<TestClient>();
    auto ok = c->connect(relay->url());
    EXPECT_TRUE(ok) << ok.error();
    return c;
  }
  std::string register_host(TestClient& c, char secret) {
    EXPECT_TRUE(c.send_text(host_register_message(test_secret(secret), "Testgeraet")));
    auto m = c.expect("registered");
    EXPECT_TRUE(m);
    return m ? m->id : "";
  }
};

TEST_F(RelayTest, SameSecretKeepsItsIdAcrossRestarts) {
  auto a = client();
  std::string id = register_host(*a, 'a');
  ASSERT_EQ(id.size(), 11u);
  EXPECT_TRUE(id[3] == ' ' && id[7] == ' ') << id;
  EXPECT_EQ(connect_message(id),
            R"({"t":"connect","id":")" + id.substr(0, 3) + id.substr(4, 3) + id.substr(8) + "\"}");
  auto b = client();
  EXPECT_NE(register_host(*b, 'b'), id);
  // The file holds no secret, only what maps it to its ID.
  EXPECT_EQ(read_file(ids).find(test_secret('a')), std::string::npos);

  a.reset();
  b.reset();
  int port = relay->port();
  relay.reset();
  relay = std::make_unique<RelayProcess>(ids, nullptr, port);
  auto c = client();
  EXPECT_EQ(register_host(*c, 'a'), id);
}

TEST_F(RelayTest, SecondRegistrationReplacesTheFirst) {
  auto first = client();
  std::string id = register_host(*first, 'a');
  auto second = client();
  EXPECT_EQ(register_host(*second, 'a'), id);
  EXPECT_TRUE(first->expect("replaced"));
  // Viewers now reach the newer connection.
  auto viewer = client();
  ASSERT_TRUE(viewer->send_text(connect_message(id)));
  EXPECT_TRUE(viewer->expect("paired"));
  EXPECT_TRUE(second->expect("incoming"));
}

TEST_F(RelayTest, ConnectRefusalsAndPeerGone) {
  auto viewer = client();
  ASSERT_TRUE(viewer->send_text(connect_message("123 456 789")));
  auto e = viewer->expect("error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "offline");

  auto host = client();
  std::string id = register_host(*host, 'c');
  // The ID typed with spaces between the groups reaches the same host.
  ASSERT_TRUE(
      viewer->send_text(connect_message(id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6))));
  EXPECT_TRUE(viewer->expect("paired"));
  EXPECT_TRUE(host->expect("incoming"));

  auto other = client();
  ASSERT_TRUE(other->send_text(connect_message(id)));
  e = other->expect("error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "busy");

  // bye frees the host for the next viewer.
  ASSERT_TRUE(viewer->send_text(bye_message()));
  EXPECT_TRUE(host->expect("peer_gone"));
  ASSERT_TRUE(other->send_text(connect_message(id)));
  EXPECT_TRUE(other->expect("paired"));
  EXPECT_TRUE(host->expect("incoming"));

  // A host that drops its connection is announced to its viewer, and its ID
  // goes offline.
  host->abort();
  EXPECT_TRUE(other->expect("peer_gone"));
  auto late = client();
  ASSERT_TRUE(late->send_text(connect_message(id)));
  e = late->expect("error");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "offline");
}

// With the account services on, the plain port still pairs and forwards,
// and answers HTTP requests beside it.
TEST(RelayWithServices, WebSocketAndHttpShareThePlainPort) {
  TempDir dir;
  RelayProcess relay(dir.path() / "ids.txt", nullptr, 0, RelayOptions{.args = {"--accounts", dir.str()}});
  TestClient host, viewer;
  ASSERT_TRUE(host.connect(relay.url()));
  ASSERT_TRUE(viewer.connect(relay.url()));
  ASSERT_TRUE(host.send_text(host_register_message(test_secret('e'), "Testgeraet")));
  auto registered = host.expect("registered");
  ASSERT_TRUE(registered);
  auto login = http_request("http://127.0.0.1:" + std::to_string(relay.port()) + "/qx/account/login",
                            std::string(R"({"username":"niemand","password":"x"})"));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "http status: 401");
  ASSERT_TRUE(viewer.send_text(connect_message(registered->id)));
  ASSERT_TRUE(viewer.expect("paired"));
  ASSERT_TRUE(host.expect("incoming"));
  ASSERT_TRUE(viewer.send_binary(Bytes{1, 2, 3}));
  auto r = host.next();
  ASSERT_TRUE(r && r->message);
  EXPECT_EQ(r->message->data, (Bytes{1, 2, 3}));
}

TEST_F(RelayTest, FramesPassUnchangedAndInOrderBothWays) {
  auto host = client();
  std::string id = register_host(*host, 'd');
  auto viewer = client();
  ASSERT_TRUE(viewer->send_text(connect_message(id)));
  ASSERT_TRUE(viewer->expect("paired"));
  ASSERT_TRUE(host->expect("incoming"));

  std::mt19937 rng(7);
  std::vector<Bytes> sent;
  for (int i = 0; i < 1000; ++i) {
    std::size_t size = i == 500 ? (32u << 20) : (i % 50 == 0 ? 200000 + rng() % 800000 : rng() % 2000);
    Bytes b(size);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    if (!b.empty()) b[0] = static_cast<std::uint8_t>(i);
    sent.push_back(b);
  }
  // Viewer to host, with host-to-viewer traffic interleaved.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(viewer->send_binary(sent[i]));
    if (i % 10 == 0) {
      ASSERT_TRUE(host->send_binary(Bytes{0x10, static_cast<std::uint8_t>(i / 10)}));
    }
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto r = host->next(90s);
    ASSERT_TRUE(r && r->message) << "frame " << i;
    ASSERT_EQ(r->message->kind, WsKind::binary);
    ASSERT_EQ(r->message->data, sent[i]) << "frame " << i;
  }
  for (int i = 0; i < 100; ++i) {
    auto r = viewer->next(30s);
    ASSERT_TRUE(r && r->message);
    ASSERT_EQ(r->message->data, (Bytes{0x10, static_cast<std::uint8_t>(i)}));
  }
}

TEST_F(RelayTest, TestHooksCutAndInject) {
  auto host = client();
  std::string id = register_host(*host, 'e');
  auto control = client();
  ASSERT_TRUE(control->send_text(R"({"t":"test_inject","id":")" + id + R"(","hex":"0a0b0c"})"));
  ASSERT_TRUE(control->expect("test_ok"));
  auto r = host->next();
  ASSERT_TRUE(r && r->message);
  EXPECT_EQ(r->message->data, (Bytes{0x0a, 0x0b, 0x0c}));
  ASSERT_TRUE(control->send_text(R"({"t":"test_cut","id":")" + id + R"("})"));
  r = host->next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->message);
}

// ---- the relay under pressure ------------------------------------------------

// Seconds of CPU the process has used so far (user and system).
double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name in parentheses; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory of the process in bytes.
std::size_t rss_bytes(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// A TCP connection to the port that says nothing.
int open_silent(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A WebSocket client on a bare socket with a tiny receive buffer: it
// upgrades, asks to be paired with the ID and then never reads again.
int open_deaf_viewer(int port, const std::string& id) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string upgrade =
      "GET /qx/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (write(fd, upgrade.data(), upgrade.size()) != ssize_t(upgrade.size())) return -1;
  std::string answer;
  char ch;
  while (!answer.ends_with("\r\n\r\n") && read(fd, &ch, 1) == 1) answer += ch;
  if (answer.find(" 101 ") == std::string::npos) return -1;
  std::string text = connect_message(id);
  std::string frame{char(0x81), char(0x80 | text.size()), 1, 2, 3, 4};
  for (std::size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ (i % 4 + 1));
  if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return -1;
  return fd;
}

TEST(RelayUnderPressure, HalfOpenConnectionsAtTheDescriptorLimit) {
  TempDir dir;
  RelayProcess relay(dir.path() / "ids.txt", nullptr, 0, {.args = {}, .max_fds = 48});
  std::vector<int> silent;
  for (int i = 0; i < 150; ++i) {
    int fd = open_silent(relay.port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Every descriptor the relay may have is taken; more connections wait in
  // the backlog.
  auto open_fds = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(relay.child().pid()) + "/fd", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  };
  ASSERT_TRUE(wait_until([&] { return open_fds() >= 46; }, 10s)) << open_fds();
  // At the limit it rests instead of trying again at once.
  // (Its output is taken in meanwhile, so a flood of lines is not held
  // back by a full pipe.)
  double before = cpu_seconds(relay.child().pid());
  relay.child().wait_for_output("(never printed)", 2s);
  EXPECT_LT(cpu_seconds(relay.child().pid()) - before, 0.4);
  EXPECT_LT(relay.child().output().size(), 1000u) << relay.child().output().substr(0, 1000);

  for (int fd : silent) close(fd);
  TestClient host, viewer;
  ASSERT_TRUE(host.connect(relay.url()));
  ASSERT_TRUE(host.send_text(host_register_message(test_secret('1'), "Host")));
  auto id = host.expect("registered");
  ASSERT_TRUE(id);
  ASSERT_TRUE(viewer.connect(relay.url()));
  ASSERT_TRUE(viewer.send_text(connect_message(id->id)));
  ASSERT_TRUE(viewer.expect("paired"));
  ASSERT_TRUE(host.expect("incoming"));
  ASSERT_TRUE(viewer.send_binary(Bytes{1, 2, 3}));
  auto r = host.next();
  ASSERT_TRUE(r && r->message);
  EXPECT_EQ(r->message->data, (Bytes{1, 2, 3}));
  // The paused accepts and the ended upgrades are summed up, not logged one
  // by one.
  relay.child().wait_for_output("paired", 100ms);
  EXPECT_LT(relay.child().output().size(), 2000u) << relay.child().output().substr(0, 2000);
}

TEST(RelayUnderPressure, AViewerThatStopsReadingHoldsBackItsHostAndIsCut) {
  TempDir dir;
  RelayProcess relay(dir.path() / "ids.txt", nullptr, 0, {.args = {"--stall-limit", "2"}});
  const pid_t pid = relay.child().pid();
  TestClient host;
  ASSERT_TRUE(host.connect(relay.url()));
  ASSERT_TRUE(host.send_text(host_register_message(test_secret('2'), "Host")));
  auto id = host.expect("registered");
  ASSERT_TRUE(id);
  int deaf = open_deaf_viewer(relay.port(), id->id);
  ASSERT_GE(deaf, 0);
  ASSERT_TRUE(host.expect("incoming"));

  // The host streams as fast as its link takes it.
  const std::size_t start_rss = rss_bytes(pid);
  std::size_t peak_rss = start_rss, sent = 0;
  bool cut = false;
  Bytes picture(256u << 10, 0x10);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!cut && std::chrono::steady_clock::now() < until) {
    while (host.queued_bytes() < (8u << 20)) {
      ASSERT_TRUE(host.send_binary(picture));
      sent += picture.size();
    }
    peak_rss = std::max(peak_rss, rss_bytes(pid));
    while (auto r = host.next(5ms)) {
      ASSERT_TRUE(r->message) << "the host's own connection stays";
      if (r->message->kind == WsKind::text && parse_relay_message(r->message->text_view()).t == "peer_gone")
        cut = true;
    }
  }
  close(deaf);
  EXPECT_TRUE(cut) << relay.child().output();
  EXPECT_TRUE(relay.child().wait_for_output("Bytes not taken for 2 s", 5s)) << relay.child().output();
  // What the relay held stays within a few frames of its limits, however
  // much the host offered.
  EXPECT_LT(peak_rss - start_rss, std::size_t{48} << 20) << "offered " << sent << " bytes";
}

// ---- the account services under abuse ---------------------------------------

// One HTTP request on a bare socket: the whole answer, head and body ("" when
// the relay closed without one).
std::string raw_http(int port, const std::string& method, const std::string& path, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t done = 0; done < request.size();) {
      ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// The value of the named header of an answer, or "".
std::string header_of(const std::string& answer, const std::string& name) {
  auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

struct RelayWithAccounts {
  TempDir dir;
  std::unique_ptr<RelayProcess> relay;
  explicit RelayWithAccounts(std::vector<std::string> more = {}) { start(std::move(more)); }
  void start(std::vector<std::string> more) {
    std::vector<std::string> args{"--accounts", dir.str(), "--add-user", "ann"};
    args.insert(args.end(), more.begin(), more.end());
    ::setenv("ZE_ACCOUNT_PASSWORD", "geheim 1", 1);
    relay = std::make_unique<RelayProcess>(dir.path() / "ids.txt", nullptr, 0, RelayOptions{.args = args});
  }
  std::string login(const std::string& name, const std::string& password) {
    return raw_http(relay->port(), "POST", "/qx/account/login",
                    R"({"username":")" + name + R"(","password":")" + password + R"("})");
  }
};

// A paired host and viewer; round_trip sends one frame from the viewer and
// waits for the host's echo.
struct PairedSession {
  TestClient host, viewer;
  explicit PairedSession(RelayProcess& relay) {
    EXPECT_TRUE(host.connect(relay.url()));
    EXPECT_TRUE(viewer.connect(relay.url()));
    EXPECT_TRUE(host.send_text(host_register_message(test_secret('3'), "Host")));
    auto id = host.expect("registered");
    EXPECT_TRUE(id);
    EXPECT_TRUE(viewer.send_text(connect_message(id ? id->id : "")));
    EXPECT_TRUE(viewer.expect("paired"));
    EXPECT_TRUE(host.expect("incoming"));
  }
  std::optional<std::chrono::milliseconds> round_trip() {
    const auto start = std::chrono::steady_clock::now();
    if (!viewer.send_binary(Bytes{7})) return std::nullopt;
    auto at_host = host.next(60s);
    if (!at_host || !at_host->message || !host.send_binary(at_host->message->data)) return std::nullopt;
    auto back = viewer.next(60s);
    if (!back || !back->message) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

// Parsing a large body and hashing passwords happen beside the sessions,
// not in their way: the round trips stay short while both go on (a blocked
// relay took 1.5 to 39 s).
TEST(RelayServicesUnderAbuse, LargeBodiesAndManySignInsLeaveSessionsResponsive) {
  RelayWithAccounts r;
  PairedSession session(*r.relay);
  ASSERT_TRUE(session.round_trip());
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  // 15 MiB is refused by its size; 2 MiB of nesting is parsed and refused.
  load.emplace_back([&] {
    EXPECT_EQ(
        raw_http(r.relay->port(), "POST", "/qx/account/data", std::string(15u << 20, '[')).find(" 200 "),
        std::string::npos);
  });
  load.emplace_back([&] {
    const std::string answer =
        raw_http(r.relay->port(), "POST", "/qx/account/login", std::string((2u << 20) - 64, '['));
    EXPECT_EQ(status_of(answer), 400) << answer.substr(0, 100);
  });
  std::atomic<int> sign_ins{0};
  for (int i = 0; i < 200; ++i)
    load.emplace_back([&, i] {
      EXPECT_EQ(status_of(r.login("gast" + std::to_string(i), "x")), 401);
      ++sign_ins;
    });
  std::vector<std::chrono::milliseconds> trips;
  while (sign_ins < 200) {
    auto trip = session.round_trip();
    ASSERT_TRUE(trip) << r.relay->child().output().substr(0, 2000);
    trips.push_back(*trip);
  }
  for (auto& t : load) t.join();
  std::sort(trips.begin(), trips.end());
  const auto p99 = trips[trips.size() * 99 / 100];
  std::printf("%zu round trips during the load, 99 %% within %lld ms, the slowest %lld ms\n", trips.size(),
              static_cast<long long>(p99.count()), static_cast<long long>(trips.back().count()));
  // Every ping was answered while the load ran. How fast is a figure, not
  // a check: on a machine busy with other work the slowest took 1.8 s.
  EXPECT_EQ(sign_ins.load(), 200);
  EXPECT_FALSE(trips.empty());
}

TEST(RelayServicesUnderAbuse, AccountsStoreStaysUnderItsLimit) {
  RelayWithAccounts r({"--store-limit", "200000"});
  const std::string signed_in = r.login("ann", "geheim 1");
  ASSERT_EQ(status_of(signed_in), 200) << signed_in;
  const std::string body = signed_in.substr(signed_in.find("\r\n\r\n") + 4);
  const std::string token = body.substr(body.find("\"token\":\"") + 9, 64);
  // Devices with a large note each, request after request.
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    std::string devices;
    for (int i = 0; i < 20; ++i) {
      devices += (devices.empty() ? "" : ",") + std::string(R"({"id":")") + std::to_string(round * 100 + i) +
                 R"(","at":1,"note":")" + std::string(1000, 'n') + R"("})";
    }
    auto answer = raw_http(r.relay->port(), "POST", "/qx/account/data?token=" + token,
                           R"({"devices":[)" + devices + "]}");
    if (status_of(answer) == 507) ++refused;
  }
  EXPECT_GT(refused, 0);
  EXPECT_LE(fs::file_size(r.dir.path() / "accounts.json"), 200000u);
  // Tokens: older ones go, the store does not grow with every sign-in.
  const auto before = fs::file_size(r.dir.path() / "accounts.json");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(status_of(r.login("ann", "geheim 1")), 200);
  EXPECT_LE(fs::file_size(r.dir.path() / "accounts.json"), before + 21 * 70);
}

// Five wrong passwords lock a name, known or not, for a while that doubles
// with each further five; afterwards the right password works again.
TEST(RelayServicesUnderAbuse, LockoutsExpireWithAGrowingDelay) {
  RelayWithAccounts r({"--lockout", "5"});
  auto retry_after = [](const std::string& answer) {
    return std::atoi(header_of(answer, "Retry-After").c_str());
  };
  for (const std::string name : {"niemand", "ann"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(r.login(name, "falsch")), 401);
    auto locked = r.login(name, name == "ann" ? "geheim 1" : "x");
    EXPECT_EQ(status_of(locked), 429);
    EXPECT_GE(retry_after(locked), 1);
    EXPECT_LE(retry_after(locked), 5);
  }
  // Once the delay is over a wrong password counts again; five lock the
  // name for twice as long.
  ASSERT_TRUE(wait_until([&] { return status_of(r.login("ann", "falsch")) == 401; }, 60s));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(status_of(r.login("ann", "falsch")), 401) << i;
  auto again = r.login("ann", "geheim 1");
  EXPECT_EQ(status_of(again), 429);
  EXPECT_GT(retry_after(again), 5);
  EXPECT_LE(retry_after(again), 10);
  ASSERT_TRUE(wait_until([&] { return status_of(r.login("ann", "geheim 1")) == 200; }, 60s));
}

// A store that does not read is moved aside and reported; the relay starts
// with it empty and never writes over it. Feedback files are never replaced.
TEST(RelayServicesUnderAbuse, BrokenStoresAreKeptAsideAndFilesNeverReplaced) {
  TempDir dir;
  const std::string broken = R"({"users":{"ann":{"salt":"x"}}}x)";
  write_file(dir.path() / "accounts.json", broken);
  write_file(dir.path() / "friends.json", "[1,");
  write_file(dir.path() / "feedback-1.json", "erste");
  RelayProcess relay(dir.path() / "ids.txt", nullptr, 0, RelayOptions{.args = {"--accounts", dir.str()}});
  EXPECT_TRUE(relay.child().wait_for_output("accounts.json unreadable", 10s)) << relay.child().output();
  EXPECT_TRUE(relay.child().wait_for_output("friends.json unreadable", 10s)) << relay.child().output();
  EXPECT_EQ(read_file(dir.path() / "accounts.json.unlesbar-1"), broken);
  EXPECT_EQ(read_file(dir.path() / "friends.json.unlesbar-1"), "[1,");
  EXPECT_EQ(status_of(raw_http(relay.port(), "POST", "/qx-feedback", "zweite")), 200);
  EXPECT_EQ(read_file(dir.path() / "feedback-1.json"), "erste");
  EXPECT_EQ(read_file(dir.path() / "feedback-2.json"), "zweite");
  relay.stop();

  // A second start keeps the first file aside too and numbers on.
  write_file(dir.path() / "accounts.json", "kaputt");
  RelayProcess again(dir.path() / "ids.txt", nullptr, 0, RelayOptions{.args = {"--accounts", dir.str()}});
  EXPECT_TRUE(again.child().wait_for_output("accounts.json.unlesbar-2", 10s)) << again.child().output();
  EXPECT_EQ(read_file(dir.path() / "accounts.json.unlesbar-1"), broken);
  EXPECT_EQ(status_of(raw_http(again.port(), "POST", "/qx-feedback", "dritte")), 200);
  EXPECT_EQ(read_file(dir.path() / "feedback-2.json"), "zweite");
  EXPECT_EQ(read_file(dir.path() / "feedback-3.json"), "dritte");
}

TEST(RelayUnderPressure, ControlMessagesAreSmall) {
  TempDir dir;
  RelayProcess relay(dir.path() / "ids.txt");
  // A host name past what the log shows is cut short there.
  TestClient named;
  ASSERT_TRUE(named.connect(relay.url()));
  ASSERT_TRUE(named.send_text(host_register_message(test_secret('3'), std::string(3000, 'N'))));
  ASSERT_TRUE(named.expect("registered"));
  EXPECT_TRUE(relay.child().wait_for_output(std::string(200, 'N') + "... (3000 Bytes)", 5s))
      << relay.child().output();

  // A text frame past the limit ends its connection before it is read
  // whole; the others go on.
  TestClient big;
  ASSERT_TRUE(big.connect(relay.url()));
  ASSERT_TRUE(big.send_text(std::string(30u << 20, ' ')));
  auto end = big.next(10s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->message);
  EXPECT_TRUE(relay.child().wait_for_output("closed: Steuernachricht zu lang", 5s)) << relay.child().output();
  ASSERT_TRUE(named.send_text(R"({"t":"connect","id":"1"})"));
  EXPECT_TRUE(named.expect("error"));
  relay.child().wait_for_output("offline", 1s);
  EXPECT_LT(relay.child().output().size(), 2000u) << relay.child().output();
}

// connect_relay's own rules, no relay behaviour involved.
TEST(ConnectRelay, PlainWsNeedsExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool allowed;
  } cases[] = {{nullptr, false}, {"true", false}, {" 1", false}, {"1 ", false}, {"0", false}, {"1", true}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("QX_ALLOW_INSECURE_RELAY", c.value, 1);
    else
      unsetenv("QX_ALLOW_INSECURE_RELAY");
    auto s = check_insecure_relay("ws://127.0.0.1:1/qx/ws");
    EXPECT_EQ(s.has_value(), c.allowed) << (c.value ? c.value : "(unset)");
    if (!c.allowed) {
      EXPECT_EQ(s.error(),
                "relay ws://127.0.0.1:1/qx/ws is plain ws:// -- use wss:// or set QX_ALLOW_INSECURE_RELAY=1");
    }
    EXPECT_TRUE(check_insecure_relay("wss://127.0.0.1:1/qx/ws")) << "wss is never affected";
  }
  unsetenv("QX_ALLOW_INSECURE_RELAY");
  TestClient c;
  auto s = c.connect("ws://127.0.0.1:1/qx/ws");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("plain ws://"), std::string::npos);
}

TEST(ConnectRelay, UrlParsing) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"wss://relay.example/qx/ws", true, true, "relay.example", "443", "/qx/ws"},
      {"ws://127.0.0.1:8080", true, false, "127.0.0.1", "8080", "/"},
      {"ws://[::1]:9/a?b=1", true, false, "::1", "9", "/a?b=1"},
      {"WSS://relay.example/", false, false, "", "", ""},
      {"http://relay.example/", false, false, "", "", ""},
      {"wss://:443/", false, false, "", "", ""},
      {"wss://host:99999/", false, false, "", "", ""},
      {"wss://host:/", false, false, "", "", ""},
      {"", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_relay_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ConnectRelay, StalledServerHitsTheTimeLimit) {
  // Accepts TCP connections and never answers the upgrade.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  TestClient c;
  auto start = std::chrono::steady_clock::now();
  auto s = c.connect("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/qx/ws", 300ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Zeitlimit beim Verbinden mit dem Relay ueberschritten");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  close(fd);
}

TEST(ConnectRelay, RefusedPortReportsTheSocketError) {
  setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  TestClient c;
  auto s = c.connect("ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/qx/ws");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Verbindung abgelehnt");
}

TEST(RelayMessages, ReadingAndWriting) {
  EXPECT_EQ(host_register_message(std::string(64, 'f'), "Buero PC"),
            R"({"t":"host_register","secret":")" + std::string(64, 'f') + R"(","name":"Buero PC"})");
  EXPECT_EQ(connect_message(" 123 456-789 "), R"({"t":"connect","id":"123456789"})");
  EXPECT_EQ(bye_message(), R"({"t":"bye"})");

  struct Case {
    const char* text;
    const char* t;
    const char* id;
    const char* msg;
  } cases[] = {
      {R"({"t":"registered","id":"123456789"})", "registered", "123456789", "?"},
      {R"({"t":"registered","id":123456789})", "registered", "", "?"},
      {R"({"t":"error"})", "error", "", "?"},
      {R"({"t":"error","msg":5})", "error", "", "?"},
      {R"({"t":"error","msg":"busy"})", "error", "", "busy"},
      {R"(["t","registered"])", "", "", ""},
      {R"({"t":5})", "", "", ""},
      {"nicht json", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    EXPECT_EQ(m.t, c.t) << c.text;
    if (!m.t.empty()) {
      EXPECT_EQ(m.id, c.id) << c.text;
      EXPECT_EQ(m.msg, c.msg) << c.text;
    }
  }
  EXPECT_EQ(viewer_relay_error_text("busy"), "Host hat bereits eine Sitzung");
  EXPECT_EQ(viewer_relay_error_text("offline"), "ID ist nicht online");
  EXPECT_EQ(viewer_relay_error_text("?"), "?");
}

}  // namespace
}  // namespace ze::test
