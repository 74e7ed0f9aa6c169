// Failed HTTP exchanges on loopback come back in the program's own words,
// whatever the HTTP client itself says.
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/support.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 that never accepts: connections wait
// in its backlog, and their requests are never answered.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int fd() const { return fd_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_ = 0;
};

const HttpLimits kQuick{.connect = 2000ms, .total = 500ms, .max_body = 0};

std::string failure_of(const std::string& url) {
  auto reply = http_exchange(url, std::nullopt, kQuick);
  EXPECT_FALSE(reply) << url;
  return reply ? std::string() : reply.error().text;
}

TEST(HttpFailures, AreTheProgramsOwnTexts) {
  SilentListener silent;
  EXPECT_EQ(failure_of(silent.url()), "Zeitueberschreitung - keine Antwort vom Server");

  // A server that takes the request and closes without a word (having read
  // it all, so that the close is an orderly one).
  SilentListener closing;
  std::jthread closer([&] {
    const int conn = ::accept(closing.fd(), nullptr, nullptr);
    if (conn < 0) return;
    char request[4096];
    (void)::recv(conn, request, sizeof request, 0);
    ::close(conn);
  });
  EXPECT_EQ(failure_of(closing.url()), "Server hat nichts geantwortet");

  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/";
  EXPECT_EQ(failure_of(nobody), "Verbindung abgelehnt oder Server nicht erreichbar");
  EXPECT_EQ(failure_of("ftp://127.0.0.1/"), "Adresse ungueltig");
  EXPECT_EQ(failure_of(""), "Adresse ungueltig");

  // The request without a reply hands the same text on.
  auto refused = http_request(nobody);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Verbindung abgelehnt oder Server nicht erreichbar");
}

}  // namespace
}  // namespace ze
