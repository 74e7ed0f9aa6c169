#include "viewer/viewer.h"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <thread>

#include "audio/session_audio.h"
#include "channel/codec.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "channel/net.h"
#include "channel/p2p.h"
#include "common/async_pop.h"
#include "core/config.h"
#include "core/runtime.h"
#include "viewer/clip.h"
#include "viewer/commands.h"
#include "viewer/control.h"
#include "viewer/frames.h"
#include "viewer/xfer.h"

namespace ze {

namespace {

using namespace std::chrono_literals;

// False once the relay channel is closed: the sending task then ends.
bool send_sealed(RecordCipher& cipher, const RelaySender& relay, const SessionMessage& message) {
  return seal_and_queue(cipher, relay, encode_session_message(message)).has_value();
}

asio::awaitable<void> message_sender_task(std::shared_ptr<SessionCommandQueue> commands,
                                          std::shared_ptr<RecordCipher> cipher, RelaySender relay,
                                          SessionHandle control) {
  while (auto message = co_await async_pop(*commands))
    if (!send_sealed(*cipher, relay, *message)) break;
  control_sender_done(*control);
}

// Waits until the options' clock reads `until` or `stop` is set.
asio::awaitable<void> wait_on_clock(const ViewerOptions& options, SteadyTime until,
                                    const std::atomic<bool>& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = options.clock->now();
    if (now >= until || stop.load()) co_return;
    timer.expires_after(std::min<std::chrono::nanoseconds>(until - now, options.clock_poll));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The send instants of the last pings by their value: a pong's round trip
// is measured against them to the microsecond, though the value on the wire
// holds whole milliseconds.
struct PingTimes {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, SteadyTime>> sent;

  void add(std::uint64_t value, SteadyTime at) {
    std::lock_guard lock(mutex);
    if (sent.size() == 8) sent.pop_front();
    sent.emplace_back(value, at);
  }
  std::optional<SteadyTime> find(std::uint64_t value) {
    std::lock_guard lock(mutex);
    for (const auto& [v, at] : sent)
      if (v == value) return at;
    return std::nullopt;
  }
};

asio::awaitable<void> keepalive_task(ViewerOptions options, SteadyTime session_start,
                                     std::shared_ptr<RecordCipher> cipher, RelaySender relay,
                                     std::shared_ptr<std::atomic<bool>> stop,
                                     std::shared_ptr<PingTimes> times) {
  for (;;) {
    co_await wait_on_clock(options, options.clock->now() + 2s, *stop);
    if (stop->load()) co_return;
    const SteadyTime now = options.clock->now();
    msg::Ping ping{millis_since(session_start, now)};
    times->add(ping.value, now);
    if (!send_sealed(*cipher, relay, ping)) co_return;
  }
}

// The session's deadlines; touched only on the relay connection's strand.
struct Watch {
  SteadyTime last_heard{};
  SteadyTime handshake_until{};
  bool handshake_done = false;
  bool over = false;
  std::string expired;  // the end text once a deadline has passed
};

// Pings a quiet relay and cuts the connection once a deadline passes; the
// receive loop then ends with the watch's text. Runs on the strand.
asio::awaitable<void> watchdog_task(ViewerOptions options, std::shared_ptr<Watch> watch,
                                    std::shared_ptr<RelayConnection> conn, RelaySender relay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  SteadyTime last_ping = options.clock->now();
  const auto step = std::min<std::chrono::milliseconds>(options.clock_poll, 250ms);
  while (!watch->over) {
    const auto now = options.clock->now();
    if (now - watch->last_heard > options.silence_limit)
      watch->expired = kRelaySilent;
    else if (!watch->handshake_done && now > watch->handshake_until)
      watch->expired = kHostSilent;
    if (!watch->expired.empty()) {
      conn->abort();
      co_return;
    }
    if (now - std::max(last_ping, watch->last_heard) > options.ping_interval) {
      last_ping = now;
      relay->push(WsMessage::ping());
    }
    timer.expires_after(step);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// What only the session task touches.
struct Session {
  SharedStateRef state;
  ViewerOptions options;
  std::optional<std::string> password;
  SessionHandle control;
  SessionLive live;
  RelaySender relay = std::make_shared<RelayQueue>();
  ViewerHandshake handshake;
  SteadyTime start{};  // set when the relay connection stands
  SteadyTime window_start{};
  std::uint32_t frames_in_window = 0;
  std::uint64_t bytes_in_window = 0;
  std::shared_ptr<std::atomic<bool>> keepalive_stop;
  std::shared_ptr<P2pLink> direct;
  std::shared_ptr<std::atomic<bool>> direct_stop;
  std::optional<VideoQueue> video;
  std::thread clipboard;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::shared_ptr<PingTimes> pings = std::make_shared<PingTimes>();
  std::unique_ptr<SessionAudio> audio;

  // The clipboard thread ends with `live`; a session whose task is
  // destroyed without reaching its end must clear it too.
  ~Session() {
    handshake.wipe();
    if (!clipboard.joinable()) return;
    live->store(false);
    join_thread(std::move(clipboard));
  }
};

struct EndNormally {};
using LoopStep = std::variant<std::monostate, EndNormally, std::string>;

void apply_statistics(Session& s) {
  const auto now = s.options.clock->now();
  if (now - s.window_start < 1s) return;
  const float elapsed = std::chrono::duration<float>(now - s.window_start).count();
  s.frames_in_window += s.state->frames_decoded.exchange(0);
  s.bytes_in_window += s.state->direct_bytes_in.exchange(0);
  s.state->stats.with([&](SessionStats& st) {
    st.fps = static_cast<float>(s.frames_in_window) / elapsed;
    st.kbit_per_s = static_cast<float>(s.bytes_in_window) * 8.0f / 1000.0f / elapsed;
  });
  s.frames_in_window = 0;
  s.bytes_in_window = 0;
  s.window_start = now;
}

// Pictures are decoded on the session's decoder thread, never here on the
// relay strand; only their bytes are counted here.
void take_full_picture(Session& s, msg::JpegFrame& m) {
  s.bytes_in_window += m.jpeg.size();
  s.state->relay_frames_in.fetch_add(1);
  ensure_decoder_thread(s.video, s.state, s.live);
  queue_video_frame(*s.video, *s.state, std::move(m));
}

void take_delta_tiles(Session& s, msg::DeltaFrame& m) {
  for (const auto& tile : m.tiles) s.bytes_in_window += tile.jpeg.size();
  s.state->relay_frames_in.fetch_add(1);
  ensure_decoder_thread(s.video, s.state, s.live);
  queue_video_frame(*s.video, *s.state, std::move(m));
}

void take_h264(Session& s, msg::H264Frame& m) {
  s.bytes_in_window += m.unit.size();
  s.state->relay_frames_in.fetch_add(1);
  ensure_decoder_thread(s.video, s.state, s.live);
  queue_video_frame(*s.video, *s.state, VideoItem{m.width, m.height, m.key_frame, std::move(m.unit)});
}

// Round trip of a pong in milliseconds with the microseconds as fraction;
// 0 for a value from the future.
float round_trip_ms(const Session& s, std::uint64_t value) {
  const SteadyTime now = s.options.clock->now();
  std::chrono::microseconds rtt{0};
  if (auto sent = s.pings->find(value); sent && *sent <= now) {
    rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - *sent);
  } else if (const auto millis = millis_since(s.start, now); value <= millis) {
    rtt = std::chrono::milliseconds(millis - value);  // a ping no longer remembered
  }
  return static_cast<float>(rtt.count()) / 1000.0f;
}

void dispatch_message(Session& s, SessionMessage message) {
  auto& st = *s.state;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::ScreenSize>) {
          st.remote_size.set(Resolution{m.width, m.height});
        } else if constexpr (std::is_same_v<T, msg::JpegFrame>) {
          take_full_picture(s, m);
        } else if constexpr (std::is_same_v<T, msg::H264Frame>) {
          take_h264(s, m);
        } else if constexpr (std::is_same_v<T, msg::DeltaFrame>) {
          take_delta_tiles(s, m);
        } else if constexpr (std::is_same_v<T, msg::CursorPos>) {
          st.remote_cursor.set(RemoteCursor{m.x, m.y, m.visible});
        } else if constexpr (std::is_same_v<T, msg::ClipboardText>) {
          st.clipboard_received.fetch_add(1);
          st.clipboard_in.set(std::move(m.text));
        } else if constexpr (std::is_same_v<T, msg::DisplayList>) {
          std::vector<RemoteDisplay> displays;
          for (auto& d : m.displays) displays.push_back(RemoteDisplay{d.name, d.width, d.height, d.is_main});
          st.remote_displays.set(std::move(displays));
          st.current_display.store(m.current);
        } else if constexpr (std::is_same_v<T, msg::ResolutionList>) {
          std::vector<Resolution> list;
          for (auto& r : m.resolutions) list.push_back(Resolution{r.width, r.height});
          st.resolutions.set(std::move(list));
        } else if constexpr (std::is_same_v<T, msg::Candidates>) {
          if (s.direct) add_peer_candidates(*s.direct, m.addresses);
        } else if constexpr (std::is_same_v<T, msg::Pong>) {
          const float rtt = round_trip_ms(s, m.value);
          st.stats.with([&](SessionStats& stats) { stats.rtt_ms = rtt; });
        } else if constexpr (std::is_same_v<T, msg::FileOffer> || std::is_same_v<T, msg::FileData> ||
                             std::is_same_v<T, msg::FileEnd> || std::is_same_v<T, msg::FileAck>) {
          // Files the host sends unasked land only in the download folder;
          // nothing here opens or runs them.
          st.transfers.with([&](std::shared_ptr<Transfers>& transfers) {
            if (transfers) receive_transfer_message(*transfers, message);
          });
        } else if constexpr (std::is_same_v<T, msg::Audio>) {
          if (s.audio) receive_audio_packet(*s.audio, m.sequence, m.data);
        }
        // Everything else (input kinds, pings) is ignored by the viewer.
      },
      message);
}

void start_direct_path(Session& s, asio::any_io_executor executor) {
  s.direct_stop = std::make_shared<std::atomic<bool>>(false);
  auto link = open_p2p_socket(executor, *s.handshake.session_key, false, s.direct_stop,
                              [](const std::string& line) { capture_log(line); });
  if (!link) {
    capture_log(fmt::format("p2p aus: {}", link.error()));
    return;
  }
  s.direct = *link;
  auto state = s.state;
  auto live = s.live;
  auto video = *s.video;
  auto send = [state, live](SessionMessage m) {
    if (live->load()) send_session_command(*state, std::move(m));
  };
  auto status = [state, live](bool up, std::uint32_t) {
    if (live->load()) state->direct_path.store(up);
  };
  ReceiveHooks hooks;
  hooks.on_message = [state, live, video](Bytes bytes) {
    if (!live->load()) return;
    state->direct_bytes_in.fetch_add(bytes.size());
    auto message = decode_session_message(bytes);
    if (!message) return;
    if (auto* frame = std::get_if<msg::H264Frame>(&*message)) {
      state->direct_frames_in.fetch_add(1);
      queue_video_frame(
          video, *state,
          VideoItem{frame->width, frame->height, frame->key_frame, std::move(frame->unit), true});
    }
  };
  hooks.on_loss = [state, live, video](std::size_t) {
    if (!live->load()) return;
    if (!video.channel()->awaiting_key.exchange(true)) send_session_command(*state, msg::KeyframeRequest{});
  };
  spawn_task(s.direct->strand, start_p2p(s.direct, send, status, hooks), "Direktverbindung");
}

// Audio frames join the session's messages unless too many already wait
// for the relay; the audio held before goes once the new one runs.
void start_audio(Session& s, const std::shared_ptr<SessionCommandQueue>& commands) {
  auto send = [state = s.state](SessionMessage m) { send_session_command(*state, std::move(m)); };
  auto backlog = [waiting = std::weak_ptr<SessionCommandQueue>(commands),
                  relay = std::weak_ptr<RelayQueue>(s.relay)] {
    std::size_t n = 0;
    if (auto q = waiting.lock()) n += q->size();
    if (auto q = relay.lock()) n += q->size();
    return n;
  };
  auto fresh = start_session_audio(
      s.state->audio, bounded_audio_send(std::move(send), backlog, kAudioBacklogLimit, s.state->audio));
  std::swap(s.audio, fresh);
}

// False when the session was cancelled meanwhile: it then ends.
bool on_accept(Session& s, asio::any_io_executor executor) {
  auto& st = *s.state;
  auto commands = std::make_shared<SessionCommandQueue>();
  const bool owner = control_accept(*s.control, commands, [&] {
    st.connected.store(true);
    set_viewer_status(st, "Verbunden");
    if (auto old = st.session_commands.exchange(commands)) old->close();
    st.transfer_rows.set({});
  });
  // Stored outside the accept step: a Transfers replaced here finishes its
  // threads, which no lock may wait for.
  auto send = [state = s.state](SessionMessage m) { send_session_command(*state, std::move(m)); };
  drop_transfers(st.transfers.exchange(new_transfers(s.state, std::move(send))));
  if (!owner) return false;
  // A companion task that fails closes the relay queue: the session ends.
  auto end_session = [relay = s.relay] { relay->close(); };
  spawn_task(executor, message_sender_task(commands, s.handshake.cipher, s.relay, s.control),
             "Nachrichtensender", end_session);
  send_session_command(st, msg::AllowH264{false});
  start_audio(s, commands);
  ensure_decoder_thread(s.video, s.state, s.live);
  if (!std::getenv("QX_NOP2P") && s.handshake.session_key) start_direct_path(s, executor);
  if (!s.clipboard.joinable()) s.clipboard = std::thread(viewer_clipboard_loop, s.state, s.live);
  s.keepalive_stop = std::make_shared<std::atomic<bool>>(false);
  spawn_task(executor,
             keepalive_task(s.options, s.start, s.handshake.cipher, s.relay, s.keepalive_stop, s.pings),
             "Keep-alive", end_session);
  return true;
}

// The host's key frame: derive the keys and answer with proof or name.
asio::awaitable<LoopStep> on_host_key(Session& s, ByteView frame) {
  // Argon2id takes a noticeable time: keep it off the async workers.
  auto answer = [&s, copy = Bytes(frame.begin(), frame.end())]() {
    return viewer_on_frame(s.handshake, copy);
  };
  auto step = co_await run_blocking(std::move(answer));
  if (!step) co_return step.error();
  s.state->session_code.set(s.handshake.code);
  if (!s.relay->push(WsMessage::binary(std::move(step->frame)))) co_return std::string(kChannelClosed);
  if (!s.password) {
    // Now the person at the host decides, for as long as the host lets them.
    s.watch->handshake_done = true;
    set_viewer_status(*s.state, fmt::format("Warte auf Bestaetigung ... (Code {})", s.handshake.code));
  }
  co_return std::monostate{};
}

asio::awaitable<LoopStep> on_binary(Session& s, Bytes frame, asio::any_io_executor executor) {
  if (!s.live->load()) co_return EndNormally{};
  if (frame.empty()) co_return std::monostate{};
  if (frame[0] == frame::hello_answer) co_return co_await on_host_key(s, frame);
  auto step = viewer_on_frame(s.handshake, frame);
  if (!step) co_return step.error();
  if (step->kind == ViewerStep::connected) {
    s.watch->handshake_done = true;
    if (!on_accept(s, executor)) co_return EndNormally{};
  } else if (step->kind == ViewerStep::record && step->opened) {
    if (auto message = decode_session_message(step->plaintext)) dispatch_message(s, std::move(*message));
    apply_statistics(s);
  }
  co_return std::monostate{};
}

LoopStep on_text(Session& s, std::string_view text) {
  auto event = parse_relay_message(text);
  if (event.t == "paired") {
    set_viewer_status(*s.state, "Gekoppelt - Authentifizierung...");
    if (!s.relay->push(WsMessage::binary(viewer_hello(s.handshake)))) return std::string(kChannelClosed);
  } else if (event.t == "peer_gone") {
    return std::string("Gegenstelle hat die Sitzung beendet");
  } else if (event.t == "error") {
    return viewer_relay_error_text(event.msg);
  }
  return std::monostate{};
}

asio::awaitable<LoopStep> receive_loop(Session& s, RelayConnection& conn, asio::any_io_executor executor) {
  for (;;) {
    RelayRead read = co_await conn.read();
    if (!read.message) {
      if (!s.watch->expired.empty()) co_return s.watch->expired;
      if (read.error.empty() && read.cause.empty()) co_return EndNormally{};  // a close message
      capture_log(fmt::format("Relay-Verbindung beendet: {}", read.cause));
      co_return relay_end_text(read.cause);
    }
    s.watch->last_heard = s.options.clock->now();
    LoopStep step;
    switch (read.message->kind) {
      case WsKind::close:
        co_return EndNormally{};
      case WsKind::text:
        step = on_text(s, read.message->text_view());
        break;
      case WsKind::binary:
        step = co_await on_binary(s, std::move(read.message->data), executor);
        break;
      default:
        break;
    }
    if (!std::holds_alternative<std::monostate>(step)) co_return step;
  }
}

// Ends the session's tasks and drops its state. `polite` queues the goodbye
// first; the forwarder sends what is queued and then closes the socket.
void tear_down(Session& s, bool polite) {
  s.live->store(false);
  s.watch->over = true;
  if (s.keepalive_stop) s.keepalive_stop->store(true);
  if (polite) s.relay->push(WsMessage::text(bye_message()));
  s.relay->close();
  if (s.direct_stop) s.direct_stop->store(true);
  s.direct.reset();
  s.video.reset();
  s.audio.reset();
  s.handshake.wipe();
}

// Runs on the connection's strand: the forwarder, the connect request, the
// handshake and the receive loop.
asio::awaitable<Status> session_on_strand(Session& s, std::shared_ptr<RelayConnection> connection,
                                          std::string target_id) {
  auto executor = co_await asio::this_coro::executor;
  auto cut = [connection] { connection->abort(); };
  spawn_task(executor, relay_forwarder(connection, s.relay), "Relay-Sender", cut);
  if (!control_attach_relay(*s.control, s.relay)) {
    tear_down(s, true);
    co_return Status{};
  }
  if (!s.relay->push(WsMessage::text(connect_message(target_id))))
    co_return fail(std::string(kChannelClosed));
  auto handshake = new_viewer_handshake(s.password, s.state->device_name.get());
  if (!handshake) {
    tear_down(s, true);
    co_return fail(handshake.error());
  }
  s.handshake = std::move(*handshake);
  s.start = s.window_start = s.options.clock->now();
  s.watch->last_heard = s.start;
  s.watch->handshake_until = s.start + s.options.handshake_limit;
  connection->on_control(
      [watch = s.watch, clock = s.options.clock](WsKind) { watch->last_heard = clock->now(); });
  spawn_task(executor, watchdog_task(s.options, s.watch, connection, s.relay), "Fristen", cut);
  LoopStep end = co_await receive_loop(s, *connection, executor);
  // A closed relay queue means the forwarder is gone: no goodbye then.
  const bool forwarder_gone = s.relay->closed();
  tear_down(s, !forwarder_gone);
  if (auto* error = std::get_if<std::string>(&end)) co_return fail(*error);
  co_return Status{};
}

asio::awaitable<Status> viewer_session_body(Session& s, std::string target_id) {
  auto executor = co_await asio::this_coro::executor;
  auto conn = co_await connect_relay(executor, s.state->relay_url);
  if (!conn) co_return fail(conn.error());
  auto connection = *conn;
  co_return co_await asio::co_spawn(
      connection->strand(), session_on_strand(s, connection, std::move(target_id)), asio::use_awaitable);
}

void end_session_state(SharedState& st, const Status& result) {
  st.connected.store(false);
  if (auto transfers = st.transfers.take()) {
    finish_transfers(*transfers);
    drop_transfers(std::move(transfers));
  }
  if (auto commands = st.session_commands.take()) commands->close();
  st.latest_frame.take();
  set_viewer_status(st, result ? std::string("Sitzung beendet") : fmt::format("Fehler: {}", result.error()));
  // Last: whoever sees the session inactive finds its end text already set.
  st.session_active.store(false);
}

}  // namespace

ViewerOptions viewer_options_from_env() {
  ViewerOptions o;
  o.silence_limit = std::chrono::seconds(env_seconds("QX_STILL_SEK", 40));
  o.ping_interval = std::chrono::seconds(env_seconds("QX_PING_SEK", 15));
  o.handshake_limit = std::chrono::seconds(env_seconds("QX_HANDSHAKE_SEK", 20));
  return o;
}

std::string relay_end_text(std::string_view cause) {
  // The texts of Boost.Beast and the system for a connection that broke or
  // went quiet.
  constexpr std::string_view lost[] = {"End of file",        "end of stream",    "Connection reset by peer",
                                       "Broken pipe",        "stream truncated", "Operation canceled",
                                       "Verbindung getrennt"};
  if (cause.find("timeout") != std::string_view::npos || cause.find("timed out") != std::string_view::npos ||
      cause.find("Zeitueberschreitung") != std::string_view::npos)
    return std::string(kRelaySilent);
  for (auto text : lost)
    if (cause.find(text) != std::string_view::npos) return std::string(kRelayLost);
  return cause.empty() ? std::string(kRelayLost) : std::string(cause);
}

std::uint64_t millis_since(SteadyTime start, SteadyTime now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

asio::awaitable<void> run_viewer_session(SharedStateRef state, std::string target_id,
                                         std::optional<std::string> password, ViewerOptions options,
                                         SessionHandle control) {
  if (!control) control = std::make_shared<SessionControl>();
  // Cancelled before it ran: the state already belongs to someone else.
  if (!control_publish(*control, [&] {
        state->session_active.store(true);
        set_viewer_status(*state, fmt::format("Verbinde mit {} ...", target_id));
      }))
    co_return;
  Status result;
  {
    Session s;
    s.state = state;
    s.options = options;
    s.password = std::move(password);
    s.control = control;
    s.live = control->live;
    try {
      result = co_await viewer_session_body(s, target_id);
    } catch (const std::exception& e) {
      // A thread that could not start (the decoder's, the clipboard's)
      // lands here too: logged, and the session ends with its text.
      capture_log(fmt::format("Sitzung abgebrochen: {}", e.what()));
      tear_down(s, false);
      result = fail(e.what());
    }
    // Leaving the block joins the clipboard thread: it ends with `live`.
  }
  // A cancelled session's shared state belongs to its starter (and maybe
  // already to a newer session).
  control_publish(*control, [&] { end_session_state(*state, result); });
}

SessionHandle spawn_viewer_session(asio::any_io_executor executor, SharedStateRef state,
                                   std::string target_id, std::optional<std::string> password,
                                   ViewerOptions options) {
  // Marked before the task runs, so a caller never sees a started session
  // as inactive.
  state->session_active.store(true);
  auto control = std::make_shared<SessionControl>();
  spawn_task(
      executor,
      run_viewer_session(std::move(state), std::move(target_id), std::move(password), options, control),
      "Sitzung");
  return control;
}

}  // namespace ze
