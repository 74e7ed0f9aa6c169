// The stand-in meeting server under pressure, as a real process: a
// participant that stops reading, the descriptor limit, and connections
// that close without leaving.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "core/http.h"
#include "support/support.h"

namespace ze::test {
namespace {

using namespace std::chrono_literals;

// A client text frame (masked, as clients must send them).
std::string text_frame(const std::string& text) {
  std::string frame{char(0x81)};
  if (text.size() < 126) {
    frame += char(0x80 | text.size());
  } else {
    frame += char(0x80 | 126);
    frame += char(text.size() >> 8);
    frame += char(text.size() & 0xff);
  }
  frame += std::string{1, 2, 3, 4};
  for (std::size_t i = 0; i < text.size(); ++i) frame += char(text[i] ^ (i % 4 + 1));
  return frame;
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int connect_to(int port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

// A participant on a bare socket: upgraded and joined to the room, and
// from then on read only when the test says so.
int join_room(int port, const std::string& room, int receive_buffer = 0) {
  int fd = connect_to(port, receive_buffer);
  if (fd < 0) return -1;
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string answer;
  char ch;
  if (!send_all(fd, upgrade)) return -1;
  while (!answer.ends_with("\r\n\r\n") && read(fd, &ch, 1) == 1) answer += ch;
  if (answer.find(" 101 ") == std::string::npos ||
      !send_all(fd, text_frame(R"({"t":"join","room":")" + room + R"(","pass":"","name":"x"})"))) {
    close(fd);
    return -1;
  }
  return fd;
}

double cpu_seconds(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct MeetServer {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string base;
  explicit MeetServer(const std::vector<std::string>& more = {}, int max_fds = 0) {
    std::vector<std::string> argv{server_path("meet").string(), "--listen", "127.0.0.1:0", "--test-hooks"};
    argv.insert(argv.end(), more.begin(), more.end());
    if (max_fds)
      argv.insert(argv.begin(),
                  {"/bin/sh", "-c", "ulimit -n " + std::to_string(max_fds) + " && exec \"$@\"", "sh"});
    child = std::make_unique<Child>(argv);
    auto url = wait_for_listening_url(*child, 10s);
    if (!url) throw std::runtime_error("meeting server did not start: " + child->output());
    base = *url;
    std::smatch m;
    std::regex_search(base, m, std::regex(":([0-9]+)"));
    port = std::stoi(m[1]);
  }
};

TEST(MeetServerUnderPressure, AParticipantThatStopsReadingIsCutAndHoldsLittle) {
  MeetServer server({"--stall-limit", "60"});
  const pid_t pid = server.child->pid();
  int deaf = join_room(server.port, "r1", 4096);
  ASSERT_GE(deaf, 0);
  int talker = join_room(server.port, "r1");
  ASSERT_GE(talker, 0);
  ASSERT_TRUE(server.child->wait_for_output("joins r1", 10s));
  const auto start_rss = rss_kib(pid).value_or(0);
  long peak = start_rss;
  // 60,000 chats of 4 KB, about 240 MB for the one that does not read.
  const std::string chat = text_frame(R"({"t":"chat","text":")" + std::string(4000, 'c') + R"("})");
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += chat;
  for (int n = 0; n < 600; ++n) {
    ASSERT_TRUE(send_all(talker, burst)) << n;
    // Its log is taken in meanwhile: a full pipe would hold the server up.
    server.child->wait_for_output("(never printed)", 1ms);
    if (n % 20 == 0) peak = std::max(peak, rss_kib(pid).value_or(0));
  }
  EXPECT_TRUE(server.child->wait_for_output("more waiting than the server keeps", 60s))
      << server.child->output().substr(0, 2000);
  peak = std::max(peak, rss_kib(pid).value_or(0));
  EXPECT_LT(peak - start_rss, 48 * 1024) << "KiB before " << start_rss;
  close(deaf);
  close(talker);
}

TEST(MeetServerUnderPressure, RestsAtTheDescriptorLimit) {
  MeetServer server({}, 48);
  std::vector<int> silent;
  for (int i = 0; i < 150; ++i) {
    int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  const pid_t pid = server.child->pid();
  auto open_fds = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  };
  ASSERT_TRUE(wait_until([&] { return open_fds() >= 46; }, 10s)) << open_fds();
  // Idle at the limit: under 1 % of a core (spinning took about half of
  // each second).
  double before = cpu_seconds(pid);
  server.child->wait_for_output("(never printed)", 5s);
  const double spent = cpu_seconds(pid) - before;
  std::printf("CPU at the descriptor limit: %.3f s in 5 s\n", spent);
  EXPECT_LT(spent, 0.05);
  for (int fd : silent) close(fd);
  EXPECT_TRUE(wait_until([&] { return bool(http_request(server.base + "/api/meeting/1")); }, 30s));
}

// A participant that joined without a room name is gone with its connection.
TEST(MeetServerUnderPressure, EveryCloseRemovesTheParticipant) {
  MeetServer server;
  for (const std::string room : {"", "r2"}) {
    SCOPED_TRACE(room);
    int fd = join_room(server.port, room);
    ASSERT_GE(fd, 0);
    const std::string peek = server.base + "/api/meeting/" + room + "/teilnehmer?pass=";
    ASSERT_TRUE(wait_until([&] { return bool(http_request(peek)); }, 10s));
    close(fd);
    EXPECT_TRUE(wait_until(
        [&] {
          auto r = http_request(peek);
          return !r && r.error() == "http status: 404";
        },
        30s))
        << server.child->output();
  }
}

}  // namespace
}  // namespace ze::test
