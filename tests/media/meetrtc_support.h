#pragma once
// The far side of a media thread under test: our own WebRTC stack on a UDP
// socket on loopback, driven by the test thread, and a clock that runs with
// the real one but can be pushed ahead, so timeouts of the thread pass
// without the test waiting for them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <variant>
#include <vector>

#include "media/meetrtc.h"
#include "rtc/session.h"

namespace ze::test {

using namespace std::chrono_literals;

class PushableClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now() + ahead_.load(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void push(std::chrono::nanoseconds d) { ahead_ = ahead_.load() + d; }

 private:
  std::atomic<std::chrono::nanoseconds> ahead_{std::chrono::nanoseconds(0)};
};

class StackPeer {
 public:
  explicit StackPeer(Clock& clock) : clock_(clock), session_(rtc::Session::create({}, clock.now())) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    local_ = {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
    EXPECT_TRUE(session_ && session_->add_local_candidate(local_));
  }
  ~StackPeer() { ::close(fd_); }
  StackPeer(const StackPeer&) = delete;
  StackPeer& operator=(const StackPeer&) = delete;

  rtc::Session& session() { return *session_; }
  int fd() const { return fd_; }
  // The far side's address as the media thread sees it (set once it sent).
  const rtc::Endpoint& remote() const { return remote_; }

  // Answers the thread's offer; the answer text.
  std::string answer(const std::string& offer_text) {
    auto offer = rtc::parse_sdp(offer_text, rtc::SdpType::Offer);
    EXPECT_TRUE(offer) << offer.error();
    if (!offer) return {};
    for (const auto& m : offer->media)
      (m.kind == rtc::MediaKind::Audio ? audio_mid : video_mids.emplace_back()) = m.mid;
    auto answer = session_->accept_offer(*offer);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? rtc::write_sdp(*answer) : std::string();
  }

  // One round: everything the stack has to send, events kept, then at most
  // 5 ms waiting for datagrams.
  void pump() {
    for (;;) {
      rtc::Output o = session_->poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&o)) {
        remote_ = t->destination;
        send_raw(t->data, t->destination);
      } else if (auto* e = std::get_if<rtc::Event>(&o)) {
        events.push_back(std::move(*e));
      } else {
        break;
      }
    }
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 5);
    std::uint8_t buf[4000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    for (ssize_t n; (n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
         len = sizeof from) {
      rtc::Endpoint src{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
      (void)session_->handle_receive(clock_.now(), src, local_,
                                     rtc::ByteView(buf, static_cast<std::size_t>(n)));
    }
    session_->handle_timeout(clock_.now());
  }

  void send_raw(rtc::ByteView data, const rtc::Endpoint& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to.ip);
    a.sin_port = htons(to.port);
    (void)::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  template <class E>
  int count() const {
    int n = 0;
    for (const auto& e : events) n += std::holds_alternative<E>(e);
    return n;
  }

  std::uint8_t pt(const std::string& mid, std::string_view name) const {
    auto info = session_->media(mid);
    for (const auto& c : info ? info->codecs : std::vector<rtc::SdpCodec>{})
      if (c.name.size() == name.size() &&
          std::equal(c.name.begin(), c.name.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return c.pt;
    return 0;
  }

  std::string audio_mid{};
  std::vector<std::string> video_mids{};
  std::vector<rtc::Event> events{};

 private:
  Clock& clock_;
  Result<rtc::Session> session_;
  int fd_ = -1;
  rtc::Endpoint local_{}, remote_{};
};

// Events of the thread read so far, with a wait that pumps the far side.
struct EventLog {
  std::vector<RtcEvent> all{};

  void drain(MeetRtc& rtc) {
    while (auto e = rtc.events->try_pop()) all.push_back(std::move(*e));
  }
  template <class E>
  std::vector<const E*> of() const {
    std::vector<const E*> out;
    for (const auto& e : all)
      if (auto* x = std::get_if<E>(&e)) out.push_back(x);
    return out;
  }
};

// Pumps the peer (when given) and drains events until cond holds or 20 s
// pass; a slow machine only makes it take longer.
inline bool pump_until(MeetRtc& rtc, EventLog& log, StackPeer* peer, const std::function<bool()>& cond,
                       std::chrono::seconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    log.drain(rtc);
    if (cond()) return true;
    if (peer)
      peer->pump();
    else
      (void)rtc.events->pop_for(5ms).transform([&](RtcEvent e) {
        log.all.push_back(std::move(e));
        return 0;
      });
  }
  log.drain(rtc);
  return cond();
}

}  // namespace ze::test
