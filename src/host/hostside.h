#pragma once
// The host's side of the relay: the loop that keeps this installation
// registered, answers viewers through the handshake, dispatches the session
// messages of the one running session, and the session record with its
// start and teardown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/session_audio.h"
#include "channel/codec.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "channel/net.h"
#include "channel/p2p.h"
#include "common/clock.h"
#include "common/queue.h"
#include "common/result.h"
#include "core/config.h"
#include "core/shared.h"
#include "host/capture.h"

namespace ze {

// Handshake states of a session slot.
namespace hs {
struct WaitingForHello {};
struct HelloAnswered {
  ze::HelloAnswered data;
};
struct AwaitingAnswer {
  Key32 session_key{};
  SteadyTime since{};
};
struct Active {};
}  // namespace hs
using HandshakeState = std::variant<hs::WaitingForHello, hs::HelloAnswered, hs::AwaitingAnswer, hs::Active>;

using EncodedMessageQueue = AsyncQueue<msg::Bytes>;

// Everything the session's threads get; the flags are shared with the loop.
struct SessionThreadArgs {
  std::shared_ptr<AsyncQueue<SessionMessage>> input;  // the input thread's channel
  std::shared_ptr<SharedDisplayRect> display_rect;
  std::shared_ptr<EncodedMessageQueue> outgoing;
  std::function<void(SessionMessage)> send;  // encodes and queues on outgoing
  // Messages waiting in outgoing and in the relay queue, not yet written.
  std::function<std::size_t()> backlog;
  // The relay channel the session's records leave by. relay_queue_bytes(relay)
  // is what waits for a slow link: send a picture only while it is small.
  RelaySender relay;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::uint8_t>> mode;
  std::shared_ptr<std::atomic<std::uint8_t>> display_index;
  std::shared_ptr<std::atomic<bool>> keyframe;
  std::shared_ptr<std::atomic<bool>> h264_allowed;
  SharedStateRef shared;
};

// The program hands in the session's threads; without them a session runs
// without pictures and input. Each hook starts its thread and hands it over:
// the session owns it, and its end stops and joins it. A thread that cannot
// be started fails its session, which then ends.
struct HostSessionHooks {
  using Start = std::function<Result<std::thread>(const SessionThreadArgs&)>;
  Start start_input_thread;
  Start start_video_thread;
};

struct HostSession {
  std::shared_ptr<AsyncQueue<SessionMessage>> input_sender;
  HandshakeState handshake;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> mode = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> display_index = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<bool>> keyframe_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> h264_allowed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordCipher> record_cipher;
  std::shared_ptr<EncodedMessageQueue> outgoing;
  std::shared_ptr<P2pLink> direct;  // empty when the direct path is off
  // The input and video threads: they end on the stop flag or when their
  // queues close, and the session's end waits for them.
  std::vector<std::thread> threads;
  // Last member: its threads stop first when the session goes.
  std::unique_ptr<SessionAudio> session_audio;

  HostSession() = default;
  HostSession(HostSession&&) = default;
  // Assigning over a session would drop its threads unjoined.
  HostSession& operator=(HostSession&&) = delete;
  ~HostSession();
};

HostSession new_host_session();

// Code, cipher, accept frame, outgoing queue and its send task, threads.
Status start_host_session(HostSession& session, const Key32& session_key, const RelaySender& relay,
                          const SharedStateRef& shared, const HostSessionHooks& hooks = {});

// The host's direct-path status hook: the flag and the session text.
void set_host_path_status(SharedState& state, bool up, std::uint32_t rtt_ms);

// Ends the session: raises its stop flag and releases it, which joins its
// threads (on a worker of the runtime the join goes to its reaper).
void restore_resolution(HostSession session);

// Time a paired viewer has from the relay's "incoming" to a finished
// handshake (or a request put to the person at the host); QX_HANDSHAKE_SEK
// sets it.
inline constexpr std::uint64_t kHandshakeLimitSeconds = 15;
// Session text when a paired viewer did not finish in time.
inline constexpr std::string_view kHandshakeTooSlow = "Zeitlimit fuer die Anmeldung ueberschritten";

// Lets the owner of a host relay loop end it: once `requested` is raised the
// loop ends its session, lets go of the relay within a tick and returns;
// `ended` is raised when it has.
struct HostLoopStop {
  std::atomic<bool> requested{false};
  std::atomic<bool> ended{false};
};

struct HostLoopOptions {
  Clock* clock = &steady_clock();
  // Whether another process on this machine publishes a fresh host state;
  // a process without --agent then stays unregistered. Asked right before
  // every registration, so the caller can first give the process its own
  // password back when the published state went stale. Empty: never.
  std::function<bool()> agent_publishing;
  // Empty: the loop runs for the life of the process.
  std::shared_ptr<HostLoopStop> stop{};
  // The threads every session of the loop starts.
  HostSessionHooks session_threads{};
};

// Runs the host's relay cycles until its stop is requested.
asio::awaitable<void> host_relay_loop(std::string identity_secret, SharedStateRef shared, bool agent,
                                      HostLoopOptions options = {});

// Spawns host_relay_loop on the process-wide runtime, detached.
void host_session_task(std::string identity_secret, SharedStateRef shared, bool agent,
                       HostLoopOptions options = {});

}  // namespace ze
