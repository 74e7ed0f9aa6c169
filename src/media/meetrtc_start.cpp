#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/hostport.h"
#include "media/meetrtc.h"
#include "media/meetrtc_loop.h"

namespace ze {

namespace {

constexpr char kDefaultProbe[] = "8.8.8.8:53";
constexpr std::uint64_t kDesiredBitrate = 2'500'000;

std::string system_text(int err) {
  return std::strerror(err);
}

sockaddr_in any_address() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

Result<std::pair<UdpFd, std::uint16_t>> bind_main_socket() {
  UdpFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(system_text(errno));
  sockaddr_in a = any_address();
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(system_text(errno));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(system_text(errno));
  // Which of our addresses each datagram reached: ICE pairs by it.
  int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return fail(system_text(errno));
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(system_text(errno));
  return std::pair{std::move(fd), ntohs(a.sin_port)};
}

std::string probe_target(const RtcOptions& options) {
  if (!options.probe.empty()) return options.probe;
  const char* env = std::getenv("QX_MEET_PROBE");
  return env && *env ? env : kDefaultProbe;
}

// The local address the system would send from towards the probe target.
// Connecting a UDP socket only picks the route; nothing is sent.
std::optional<rtc::Endpoint> route_address(const std::string& target, std::uint16_t port) {
  auto hp = parse_host_port(target);
  if (!hp) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(hp->port);
  if (::inet_pton(AF_INET, hp->host.c_str(), &to.sin_addr) != 1) return std::nullopt;
  UdpFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in a = any_address();
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  rtc::Endpoint e{ntohl(a.sin_addr.s_addr), port};
  // A loopback address reaches no meeting server, unless the probe itself
  // asked for loopback (a test on one machine).
  bool loopback = (e.ip >> 24) == 127;
  bool probe_loopback = (ntohl(to.sin_addr.s_addr) >> 24) == 127;
  if (loopback && !probe_loopback) return std::nullopt;
  return e;
}

}  // namespace

Result<MeetRtc> start_meeting_rtc(std::optional<MeetingKeys> keys, const RtcOptions& options) {
  Clock& clock = options.clock ? *options.clock : steady_clock();
  auto sock = bind_main_socket();
  if (!sock) return fail(sock.error());
  auto session = rtc::Session::create(rtc::SessionConfig{}, clock.now());
  if (!session) return fail(session.error());
  session->set_desired_bitrate(kDesiredBitrate);
  if (auto local = route_address(probe_target(options), sock->second))
    (void)session->add_local_candidate(*local);

  auto change = session->sdp_api();
  std::string audio_mid = change.add_media(rtc::MediaKind::Audio, rtc::Direction::SendRecv);
  std::string camera_mid = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendRecv);
  std::string screen_mid = change.add_media(rtc::MediaKind::Video, rtc::Direction::SendRecv);
  auto offer = change.apply();
  if (!offer) return fail("Angebot laesst sich nicht bauen");

  MeetRtc rtc;
  rtc.offer = rtc::write_sdp(offer->first);
  rtc.audio_mid = audio_mid;
  rtc.camera_mid = camera_mid;
  rtc.screen_mid = screen_mid;
  rtc.stats = std::make_shared<SharedRtcStats>();
  rtc.mic_muted = std::make_shared<std::atomic<bool>>(false);
  rtc.stop = std::make_shared<std::atomic<bool>>(false);
  rtc.tracks = std::make_shared<TrackTable>();

  RtcThreadParts parts{.session = std::move(*session),
                       .pending = std::move(offer->second),
                       .socket = std::move(sock->first),
                       .port = sock->second,
                       .audio_frames = std::make_shared<AudioFrameQueue>(),
                       .camera_units = std::make_shared<UnitQueue>(),
                       .screen_units = std::make_shared<UnitQueue>(),
                       .commands = std::make_shared<RtcCommandQueue>(),
                       .events = std::make_shared<RtcEventQueue>(),
                       .audio_mid = audio_mid,
                       .camera_mid = camera_mid,
                       .screen_mid = screen_mid,
                       .keys = std::move(keys),
                       .stats = rtc.stats,
                       .mic_muted = rtc.mic_muted,
                       .stop = rtc.stop,
                       .tracks = rtc.tracks,
                       .finished = std::make_shared<std::atomic<bool>>(false),
                       .answers = options.answers,
                       .clock = &clock};
  auto finished = parts.finished;
  rtc.audio_frames = ChannelEnd(parts.audio_frames);
  rtc.camera_units = ChannelEnd(parts.camera_units);
  rtc.screen_units = ChannelEnd(parts.screen_units);
  rtc.commands = ChannelEnd(parts.commands);
  rtc.events = ChannelEnd(parts.events);

  // The thread owns everything it touches; it may outlive the handle.
  try {
    rtc.thread = RtcThread(std::thread([parts = std::move(parts)]() mutable {
                             pthread_setname_np(pthread_self(), "meetrtc");
                             rtc_thread_main(std::move(parts));
                           }),
                           rtc.stop, finished);
  } catch (const std::system_error& e) {
    return fail(fmt::format("Ton-Faden: {}", e.code().message()));
  }
  return rtc;
}

}  // namespace ze
