#include "host/hostside.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/async_pop.h"
#include "common/hostport.h"
#include "core/config.h"
#include "core/runtime.h"
#include "core/texts.h"

namespace ze {

using namespace std::chrono_literals;

namespace {

// Resolutions a session changed and that must be put back; nothing ever
// enters it here, since a resolution change is refused on this platform.
std::mutex saved_resolutions_mutex;
std::map<std::uint8_t, Resolution> saved_resolutions;

}  // namespace

HostSession::~HostSession() {
  // The flag and the closed queues wake the threads; each ends within one
  // of its waits.
  if (stop_flag) stop_flag->store(true);
  if (input_sender) input_sender->close();
  if (outgoing) outgoing->close();
  for (auto& thread : threads) join_thread(std::move(thread));
}

HostSession new_host_session() {
  return HostSession{};
}

void set_host_path_status(SharedState& state, bool up, std::uint32_t rtt_ms) {
  state.direct_path.store(up);
  state.session_text.set(host_path_status_text(up, rtt_ms));
}

Status start_host_session(HostSession& session, const Key32& session_key, const RelaySender& relay,
                          const SharedStateRef& shared, const HostSessionHooks& hooks) {
  // The settings window may have turned clipboard sharing on or off since
  // this host started: the "noclip" marker decides for every new session.
  shared->clipboard_sync.store(!marker_present("noclip"));
  shared->session_code.set(confirmation_code(session_key));
  auto cipher = std::make_shared<RecordCipher>(session_key, Role::Host);
  if (auto ok = relay_send(relay, WsMessage::binary(Bytes{frame::accept})); !ok) return ok;

  auto outgoing = std::make_shared<EncodedMessageQueue>();
  std::shared_ptr<P2pLink> direct;
  if (runtime_ready()) {
    auto link = open_p2p_socket(runtime().get_executor(), session_key, true, session.stop_flag,
                                [](const std::string& line) { capture_log(line); });
    if (link)
      direct = *link;
    else
      capture_log(fmt::format("p2p aus: {}", link.error()));
    // H.264 pictures take the direct path while it answers; everything else,
    // and everything without a path, leaves as records on the relay.
    auto relay_push = [relay, weak = std::weak_ptr<EncodedMessageQueue>(outgoing)](Bytes record) {
      if (relay_send(relay, WsMessage::binary(std::move(record)))) return true;
      if (auto q = weak.lock()) q->close();
      return false;
    };
    spawn_task(runtime().get_executor(), p2p_send_task(outgoing, cipher, relay_push, direct), "Sendeaufgabe",
               [stop = session.stop_flag, weak = std::weak_ptr<EncodedMessageQueue>(outgoing)] {
                 stop->store(true);
                 if (auto q = weak.lock()) q->close();
               });
  }

  SessionThreadArgs args;
  args.input = std::make_shared<AsyncQueue<SessionMessage>>();
  args.display_rect = std::make_shared<SharedDisplayRect>();
  args.display_rect->set(DisplayRect{0, 0, 1920, 1080});
  args.outgoing = outgoing;
  args.relay = relay;
  args.send = [weak = std::weak_ptr<EncodedMessageQueue>(outgoing)](SessionMessage m) {
    if (auto q = weak.lock()) q->push(encode_session_message(m));
  };
  args.backlog = [out = std::weak_ptr<EncodedMessageQueue>(outgoing),
                  to_relay = std::weak_ptr<RelayQueue>(relay)] {
    std::size_t waiting = 0;
    if (auto q = out.lock()) waiting += q->size();
    if (auto q = to_relay.lock()) waiting += q->size();
    return waiting;
  };
  args.stop = session.stop_flag;
  args.mode = session.mode;
  args.display_index = session.display_index;
  args.keyframe = session.keyframe_flag;
  args.h264_allowed = session.h264_allowed;
  args.shared = shared;
  if (direct) {
    auto status = [shared](bool up, std::uint32_t rtt) { set_host_path_status(*shared, up, rtt); };
    spawn_task(direct->strand, start_p2p(direct, args.send, status, ReceiveHooks{}), "Direktverbindung");
  }
  for (const auto* start : {&hooks.start_input_thread, &hooks.start_video_thread}) {
    if (!*start) continue;
    auto started = (*start)(args);
    if (!started) {
      capture_log(started.error());
      session.stop_flag->store(true);
      args.input->close();
      if (outgoing) outgoing->close();
      return fail(started.error());
    }
    session.threads.push_back(std::move(*started));
  }

  // Audio frames wait for no full queue: past the limit they are dropped.
  auto fresh_audio = start_session_audio(
      shared->audio, bounded_audio_send(args.send, args.backlog, kAudioBacklogLimit, shared->audio));
  // The audio held before goes right after the new one started.
  std::swap(session.session_audio, fresh_audio);
  session.record_cipher = std::move(cipher);
  session.outgoing = outgoing;
  session.direct = std::move(direct);
  if (session.input_sender) session.input_sender->close();
  session.input_sender = args.input;
  session.handshake = hs::Active{};
  shared->session_text.set("Verbunden - Bildschirm wird geteilt");
  shared->host_session.store(true);
  return {};
}

void restore_resolution(HostSession session) {
  std::uint8_t d = session.display_index->load();
  {
    std::lock_guard lock(saved_resolutions_mutex);
    // Putting a resolution back is not possible here; the failure is dropped.
    saved_resolutions.erase(d);
  }
  session.stop_flag->store(true);
}

namespace {

// The viewer's largest legitimate record fits what the host reads.
static_assert(kMaxViewerRecord >= 64 + msg::max_file_data + sealed_overhead);
static_assert(kMaxViewerRecord >= 64 + msg::max_clipboard_text + sealed_overhead);

// A message read from one of the cycle's relay connections; `link` tells
// which, since a renewed registration briefly has two.
struct ReadEvent {
  unsigned link = 0;
  RelayRead read;
};
struct TickEvent {};
struct ControlEvent {};
using LoopEvent = std::variant<ReadEvent, TickEvent, ControlEvent>;
using EventQueue = AsyncQueue<LoopEvent>;

constexpr std::string_view kReplacedError = "an anderer Stelle neu registriert";
constexpr std::string_view kAgentActive = "Hintergrunddienst ist angemeldet - dieses Fenster zeigt seine ID";

// Reads one message at a time: the next read starts only once the loop has
// taken the last one (a push into `taken`), so a peer cannot pile messages
// up in the host while the loop is busy.
asio::awaitable<void> read_task(std::shared_ptr<RelayConnection> conn, unsigned link,
                                std::shared_ptr<EventQueue> events, std::shared_ptr<AsyncQueue<bool>> taken) {
  for (;;) {
    RelayRead r = co_await conn->read();
    bool end = !r.message;
    if (!events->push(ReadEvent{link, std::move(r)}) || end) co_return;
    if (!co_await async_pop(*taken)) co_return;
  }
}

// The loop's timer: it wakes the loop at the next moment the loop planned
// (a ping, the silence limit, a time limit of the viewer at hand), not on a
// fixed beat, so a host with nothing to do keeps the runtime's threads
// asleep. Its first tick comes at once.
struct WakeTimer {
  explicit WakeTimer(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), timer(strand, std::chrono::steady_clock::now()) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
};

// Runs on the timer's strand. A moved moment cancels the wait, which then
// starts again; after a tick nothing is planned until the loop plans anew.
asio::awaitable<void> tick_task(std::shared_ptr<WakeTimer> wake, std::shared_ptr<EventQueue> events,
                                std::shared_ptr<std::atomic<bool>> over) {
  while (!over->load()) {
    boost::system::error_code ec;
    co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (over->load()) co_return;
    if (ec == asio::error::operation_aborted) continue;
    wake->timer.expires_at(SteadyTime::max());
    if (!events->push(TickEvent{})) co_return;
  }
}

// Moves the timer's next tick forward to `when` (never back: a tick that
// comes too early finds nothing to do, and the loop plans again).
void wake_at(const std::shared_ptr<WakeTimer>& wake, SteadyTime when) {
  asio::post(wake->strand, [wake, when] {
    if (when < wake->timer.expiry()) wake->timer.expires_at(when);
  });
}

void end_ticks(const std::shared_ptr<WakeTimer>& wake) {
  asio::post(wake->strand, [wake] { wake->timer.cancel(); });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

bool stop_requested(const HostLoopOptions& options) {
  return options.stop && options.stop->requested.load();
}

// A pause between relay cycles that a stop request cuts short.
asio::awaitable<void> pause_unless_stopped(std::chrono::milliseconds d, const HostLoopOptions& options) {
  constexpr std::chrono::milliseconds kStep = 200ms;
  for (; d > 0ms && !stop_requested(options); d -= kStep) co_await sleep_for(std::min(d, kStep));
}

// Raises the loop's `ended` however the loop leaves its frame.
struct EndedMark {
  std::shared_ptr<HostLoopStop> stop;
  ~EndedMark() {
    if (stop) stop->ended.store(true);
  }
};

// The targets of the reachability probe (host:port, comma separated).
std::vector<std::string> probe_targets() {
  std::string list = env_string("QX_PROBE").value_or("1.1.1.1:443,8.8.8.8:443");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

asio::awaitable<bool> tcp_reachable_on(asio::strand<asio::any_io_executor> strand,
                                       asio::ip::tcp::endpoint ep) {
  auto socket = std::make_shared<asio::ip::tcp::socket>(strand);
  asio::steady_timer timer(strand, 2s);
  timer.async_wait([socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec) socket->close(ignored);
  });
  boost::system::error_code ec;
  co_await socket->async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  bool ok = !ec && socket->is_open();
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return ok;
}

asio::awaitable<bool> tcp_reachable(std::string target) {
  auto where = parse_host_port(target);
  if (!where || where->port == 0) co_return false;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(where->host, ec);
  if (ec) co_return false;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, tcp_reachable_on(strand, asio::ip::tcp::endpoint(address, where->port)), asio::use_awaitable);
}

// One relay connection and what belongs to it.
struct RelayLink {
  unsigned id = 0;
  std::shared_ptr<RelayConnection> conn;
  RelaySender relay;
  std::shared_ptr<AsyncQueue<bool>> taken = std::make_shared<AsyncQueue<bool>>();
};

// One cycle: from connecting to the end of the relay connection. When a
// session fails while its viewer stays paired at the relay, the cycle
// registers again on a fresh connection (same identity, same ID) and lets
// the old one go once the new one is registered: the relay then ends the
// old pairing, and the next viewer finds the host free.
class Cycle {
 public:
  Cycle(const std::string& secret, SharedStateRef shared, HostLoopOptions& options)
      : secret_(secret), shared_(std::move(shared)), options_(options), clock_(*options.clock) {}

  bool replaced() const { return replaced_; }
  bool yielded_to_agent() const { return yielded_; }

  // The error that ended the cycle, or nothing for a quiet end.
  asio::awaitable<std::optional<std::string>> run() {
    events_ = std::make_shared<EventQueue>();
    auto over = std::make_shared<std::atomic<bool>>(false);
    auto first = co_await open_link();
    std::optional<std::string> result;
    if (!first) {
      result = first.error();
    } else {
      link_ = std::move(*first);
      result = co_await serve(over);
    }
    end_session();
    over->store(true);
    if (wake_) end_ticks(wake_);
    events_->close();
    if (link_) let_go(*link_);
    if (old_link_) let_go(*old_link_);
    co_return result;
  }

 private:
  // Connects, starts the forwarder and the reader, queues the registration.
  asio::awaitable<Result<RelayLink>> open_link() {
    auto ex = co_await asio::this_coro::executor;
    auto conn = co_await connect_relay(ex, shared_->relay_url);
    if (!conn) co_return fail(conn.error());
    RelayLink link;
    link.id = ++links_;
    link.conn = *conn;
    link.conn->set_message_limit(kMaxViewerRecord);
    link.relay = std::make_shared<RelayQueue>();
    link.conn->on_control([events = events_](WsKind) { events->push(ControlEvent{}); });
    // A task of the cycle that fails ends the cycle; the loop starts the next.
    auto end_cycle = [events = events_] { events->close(); };
    spawn_task(link.conn->strand(), relay_forwarder(link.conn, link.relay), "Relay-Sender", end_cycle);
    std::string name = sanitize_device_name(shared_->device_name.get());
    if (auto ok = relay_send(link.relay, WsMessage::text(host_register_message(secret_, name))); !ok) {
      let_go(link);
      co_return fail(ok.error());
    }
    spawn_task(link.conn->strand(), read_task(link.conn, link.id, events_, link.taken), "Relay-Leser",
               end_cycle);
    co_return link;
  }

  static void let_go(RelayLink& link) {
    link.taken->close();
    link.relay->close();
    asio::post(link.conn->strand(), [c = link.conn] { c->abort(); });
  }

  asio::awaitable<std::optional<std::string>> serve(std::shared_ptr<std::atomic<bool>> over) {
    relay_ = link_->relay;
    last_received_ = last_ping_ = clock_.now();
    ping_interval_ = limit_seconds("QX_PING_SEK", 15);
    silence_limit_ = limit_seconds("QX_STILL_SEK", 40);
    handshake_limit_ = limit_seconds("QX_HANDSHAKE_SEK", kHandshakeLimitSeconds);
    next_agent_check_ = clock_.now() + kAgentCheckEvery;
    wake_ = std::make_shared<WakeTimer>(co_await asio::this_coro::executor);
    planned_ = std::chrono::steady_clock::now();
    spawn_task(wake_->strand, tick_task(wake_, events_, over), "Takt",
               [events = events_] { events->close(); });

    for (;;) {
      auto event = co_await async_pop(*events_);
      if (!event) co_return std::nullopt;
      Outcome end;
      if (auto* read = std::get_if<ReadEvent>(&*event)) {
        end = co_await on_read(std::move(*read));
      } else if (std::holds_alternative<ControlEvent>(*event)) {
        last_received_ = clock_.now();
      } else {
        planned_ = SteadyTime::max();
        end = co_await on_tick();
      }
      if (!end && renew_) end = co_await renew_registration();
      if (end) co_return *end;
      plan_next_tick();
    }
  }

  // A limit from the environment, at most ten years: longer ones would
  // overflow the clock's arithmetic, and a moment computed from them would
  // lie in the past and wake the loop without pause.
  static std::chrono::seconds limit_seconds(const char* name, std::uint64_t fallback) {
    constexpr std::uint64_t kTenYears = 10ull * 366 * 24 * 3600;
    return std::chrono::seconds(std::min(env_seconds(name, fallback), kTenYears));
  }

  // A little past a limit: the checks want strictly more than the limit.
  static constexpr std::chrono::milliseconds kPastLimit{1};
  // How often a window host asks whether an agent took over the relay.
  static constexpr std::chrono::seconds kAgentCheckEvery{2};
  // While the person at the host is asked, the loop looks for the answer
  // this often; while a session runs, whether its threads gave up.
  static constexpr std::chrono::milliseconds kAnswerPoll{200};
  static constexpr std::chrono::seconds kSessionPoll{1};

  // The next moment on the loop's clock at which a tick has work.
  SteadyTime next_work(SteadyTime now) const {
    SteadyTime due = std::min(last_received_ + silence_limit_, last_ping_ + ping_interval_) + kPastLimit;
    if (options_.agent_publishing) due = std::min(due, next_agent_check_);
    if (!slot_) return due;
    if (std::holds_alternative<hs::AwaitingAnswer>(slot_->handshake)) return std::min(due, now + kAnswerPoll);
    if (in_handshake(*slot_)) return std::min(due, slot_since_ + handshake_limit_ + kPastLimit);
    return std::min(due, now + kSessionPoll);
  }

  void plan_next_tick() {
    const SteadyTime now = clock_.now();
    auto wait = std::max<SteadyTime::duration>(next_work(now) - now, SteadyTime::duration::zero());
    // A clock driven by hand does not move with real time, and a stop
    // request comes without an event: both are looked at on a short beat.
    if (&clock_ != &steady_clock() || options_.stop) wait = std::min<SteadyTime::duration>(wait, kAnswerPoll);
    const SteadyTime when = std::chrono::steady_clock::now() + wait;
    if (when >= planned_) return;
    planned_ = when;
    wake_at(wake_, when);
  }

  // Set: the cycle ends, with the inner error or quietly (std::in_place).
  using Outcome = std::optional<std::optional<std::string>>;

  asio::awaitable<Outcome> on_read(ReadEvent event) {
    if (event.link != link_->id) {
      // The connection being let go: its viewer and its "replaced" are
      // no longer this host's business.
      if (old_link_ && event.link == old_link_->id) old_link_->taken->push(true);
      co_return Outcome{};
    }
    RelayRead& read = event.read;
    if (!read.message) {
      if (read.error.empty()) co_return Outcome(std::in_place);
      co_return Outcome(read.error);
    }
    last_received_ = clock_.now();
    WsMessage& m = *read.message;
    Outcome end;
    if (m.kind == WsKind::text) end = on_text(m.text_view());
    if (m.kind == WsKind::binary) co_await on_binary(std::move(m.data));
    link_->taken->push(true);
    co_return end;
  }

  // A fresh registration in place of the connection whose pairing the host
  // wants to end.
  asio::awaitable<Outcome> renew_registration() {
    renew_ = false;
    auto fresh = co_await open_link();
    if (!fresh) co_return Outcome(fresh.error());
    if (old_link_) let_go(*old_link_);
    old_link_ = std::move(link_);
    link_ = std::move(*fresh);
    relay_ = link_->relay;
    co_return Outcome{};
  }

  Outcome on_text(std::string_view text) {
    RelayMessage m = parse_relay_message(text);
    if (m.t == "registered") {
      shared_->device_id.set(m.id);
      shared_->relay_state.store(1);
      set_host_status_text(*shared_, tr("net.ready_wait"));
      if (old_link_) {
        let_go(*old_link_);
        old_link_.reset();
      }
    } else if (m.t == "error") {
      set_host_status(*shared_, "Relay meldet: " + m.msg);
    } else if (m.t == "incoming") {
      end_session();
      slot_.emplace(new_host_session());
      slot_since_ = clock_.now();
      shared_->session_text.set("Eingehende Verbindung - Authentifizierung...");
    } else if (m.t == "peer_gone") {
      end_session();
      shared_->session_text.set("Keine aktive Sitzung");
    } else if (m.t == "replaced") {
      replaced_ = true;
      return Outcome(std::string(kReplacedError));
    }
    return Outcome{};
  }

  asio::awaitable<void> on_binary(Bytes f) {
    if (!slot_ || f.empty()) co_return;
    HostSession& s = *slot_;
    if (std::holds_alternative<hs::WaitingForHello>(s.handshake)) {
      if (f[0] != frame::hello) co_return;
      auto reply = host_answer_hello(f);
      if (!reply) co_return fail_session(reply.error());
      auto frame2 = std::move(reply->frame);
      s.handshake = hs::HelloAnswered{std::move(reply->state)};
      if (auto ok = relay_send(relay_, WsMessage::binary(std::move(frame2))); !ok) fail_session(ok.error());
    } else if (auto* answered = std::get_if<hs::HelloAnswered>(&s.handshake)) {
      if (f[0] == frame::proof) {
        co_await check_proof(answered->data, std::move(f));
      } else if (f[0] == frame::request) {
        auto req = host_take_request(answered->data, f);
        if (!req) co_return fail_session(req.error());
        post_connection_request(*shared_, req->name, req->code, clock_.now());
        shared_->session_text.set("Verbindungsanfrage - bitte bestaetigen");
        s.handshake = hs::AwaitingAnswer{req->session_key, clock_.now()};
        secure_wipe(req->session_key);
      }
    } else if (std::holds_alternative<hs::Active>(s.handshake)) {
      if (f[0] == frame::record) on_record(f);
    }
  }

  asio::awaitable<void> check_proof(ze::HelloAnswered state, Bytes f) {
    std::vector<std::string> stored;
    for (const auto& p : load_access_passwords()) stored.push_back(p.pw);
    auto candidates = proof_candidates(shared_->password.get(), stored);
    // Up to eleven Argon2id runs: on the blocking pool, never on a worker.
    auto work = [state, f = std::move(f), candidates] { return host_check_proof(state, f, candidates); };
    auto key = co_await run_blocking(std::move(work));
    if (!slot_) co_return;
    if (!key) {
      if (auto ok = relay_send(relay_, WsMessage::binary(Bytes{frame::refuse})); !ok)
        co_return fail_session(ok.error());
      co_return fail_session("falsches Passwort");
    }
    Key32 k = *key;
    secure_wipe(*key);
    auto ok = start_host_session(*slot_, k, relay_, shared_, options_.session_threads);
    secure_wipe(k);
    if (!ok) fail_session(ok.error());
  }

  void on_record(ByteView f) {
    HostSession& s = *slot_;
    if (!s.record_cipher) return fail_session("kein Schluessel");
    std::optional<Bytes> plain;
    {
      std::lock_guard lock(s.record_cipher->mutex);
      plain = open_record(*s.record_cipher, f);
    }
    if (!plain) return fail_session("Entschluesselung fehlgeschlagen");
    auto m = decode_session_message(*plain);
    if (!m) return;
    dispatch(s, std::move(*m));
  }

  void dispatch(HostSession& s, SessionMessage m) {
    if (std::holds_alternative<msg::KeyframeRequest>(m)) {
      s.keyframe_flag->store(true);
    } else if (auto* ping = std::get_if<msg::Ping>(&m)) {
      Bytes pong = encode_session_message(msg::Pong{ping->value});
      if (auto ok = seal_and_queue(*s.record_cipher, relay_, pong); !ok) fail_session(ok.error());
    } else if (auto* candidates = std::get_if<msg::Candidates>(&m)) {
      if (s.direct) add_peer_candidates(*s.direct, candidates->addresses);
    } else if (auto* audio = std::get_if<msg::Audio>(&m)) {
      if (s.session_audio) receive_audio_packet(*s.session_audio, audio->sequence, audio->data);
    } else if (auto* sel = std::get_if<msg::SelectDisplay>(&m)) {
      s.display_index->store(sel->index);
    } else if (auto* res = std::get_if<msg::SetResolution>(&m)) {
      capture_log(fmt::format("Aufloesung {}x{} abgelehnt: {}", res->width, res->height,
                              "Aufloesung aendern geht nur unter Windows"));
    } else if (auto* mode = std::get_if<msg::SetMode>(&m)) {
      s.mode->store(mode->mode);
      shared_->session_text.set(mode->mode == 1 ? "Verbunden - Spielmodus (relative Maus)"
                                                : "Verbunden - Fernwartung");
    } else if (auto* allow = std::get_if<msg::AllowH264>(&m)) {
      if (s.h264_allowed->exchange(allow->allowed) != allow->allowed) s.keyframe_flag->store(true);
    } else if (s.input_sender) {
      s.input_sender->push(std::move(m));
    }
  }

  asio::awaitable<Outcome> on_tick() {
    if (stop_requested(options_)) co_return Outcome(std::in_place);
    auto now = clock_.now();
    if (now - last_received_ > silence_limit_) co_return Outcome(std::string("Relay antwortet nicht mehr"));
    if (now - last_ping_ > ping_interval_) {
      last_ping_ = now;
      if (!relay_send(relay_, WsMessage::ping()))
        co_return Outcome(std::string("Leitung zum Relay abgerissen"));
    }
    if (options_.agent_publishing && now >= next_agent_check_) {
      next_agent_check_ = now + kAgentCheckEvery;
      if (options_.agent_publishing()) {
        yielded_ = true;
        co_return Outcome(std::in_place);
      }
    }
    if (slot_) {
      if (auto* waiting = std::get_if<hs::AwaitingAnswer>(&slot_->handshake)) {
        answer_request(*waiting, now);
      } else if (in_handshake(*slot_) && now - slot_since_ > handshake_limit_) {
        // A viewer that knows the ID but does not go on holds no host.
        fail_session(std::string(kHandshakeTooSlow));
      }
    }
    // A session whose threads or tasks gave up (the reason is in
    // capture.log) ends instead of staying on without pictures.
    if (slot_ && std::holds_alternative<hs::Active>(slot_->handshake) && slot_->stop_flag->load())
      fail_session("Sitzung intern beendet");
    co_return Outcome{};
  }

  static bool in_handshake(const HostSession& s) {
    return std::holds_alternative<hs::WaitingForHello>(s.handshake) ||
           std::holds_alternative<hs::HelloAnswered>(s.handshake);
  }

  void answer_request(hs::AwaitingAnswer& waiting, SteadyTime now) {
    std::uint8_t answer = env_string("QX_AUTOCONFIRM") ? 1 : shared_->request_answer.load();
    bool timed_out = now - waiting.since > request_wait_limit();
    if (answer == 1) {
      clear_connection_request(*shared_);
      Key32 key = waiting.session_key;
      auto ok = start_host_session(*slot_, key, relay_, shared_, options_.session_threads);
      secure_wipe(key);
      if (!ok) fail_session(ok.error());
    } else if (answer == 2 || timed_out) {
      clear_connection_request(*shared_);
      if (auto ok = relay_send(relay_, WsMessage::binary(Bytes{frame::refuse})); !ok)
        return fail_session(ok.error());
      fail_session(timed_out ? "Anfrage wurde nicht beantwortet" : "Anfrage abgelehnt");
    }
  }

  // The session ends on the host's side while the relay still pairs its
  // viewer with this connection: the registration is renewed next.
  void fail_session(const std::string& error) {
    shared_->session_text.set("Sitzung beendet: " + error);
    end_session();
    renew_ = true;
  }

  void end_session() {
    if (!slot_) return;
    // A viewer that leaves while asked about takes its request along.
    if (std::holds_alternative<hs::AwaitingAnswer>(slot_->handshake)) clear_connection_request(*shared_);
    HostSession s = std::move(*slot_);
    slot_.reset();
    shared_->host_session.store(false);
    restore_resolution(std::move(s));
  }

  const std::string& secret_;
  SharedStateRef shared_;
  HostLoopOptions& options_;
  Clock& clock_;
  std::shared_ptr<EventQueue> events_;
  std::optional<RelayLink> link_;      // the registered connection
  std::optional<RelayLink> old_link_;  // let go once link_ is registered
  unsigned links_ = 0;
  RelaySender relay_;  // link_'s channel
  std::optional<HostSession> slot_;
  SteadyTime slot_since_{};
  SteadyTime last_received_{}, last_ping_{};
  std::chrono::seconds ping_interval_{15}, silence_limit_{40}, handshake_limit_{kHandshakeLimitSeconds};
  SteadyTime next_agent_check_{};
  std::shared_ptr<WakeTimer> wake_;
  SteadyTime planned_{};  // the timer's next tick on the real clock, as last asked for
  bool replaced_ = false;
  bool yielded_ = false;
  bool renew_ = false;
};

}  // namespace

asio::awaitable<void> host_relay_loop(std::string identity_secret, SharedStateRef shared, bool agent,
                                      HostLoopOptions options) {
  // The agent is the one that publishes; it never steps aside.
  if (agent) options.agent_publishing = nullptr;
  const EndedMark mark{options.stop};
  while (!stop_requested(options)) {
    shared->relay_state.store(0);
    // A process without --agent stays off the relay while an agent on this
    // machine publishes a fresh state: registering would replace the agent's
    // registration and cut its sessions.
    if (options.agent_publishing && options.agent_publishing()) {
      shared->relay_state.store(2);
      set_host_status(*shared, std::string(kAgentActive));
      co_await pause_unless_stopped(std::chrono::seconds(env_seconds("QX_RETRY_SEK", 3)), options);
      continue;
    }
    set_host_status_text(*shared, tr("net.connecting"));
    Cycle cycle(identity_secret, shared, options);
    std::optional<std::string> error = co_await cycle.run();

    if (cycle.yielded_to_agent()) {
      set_host_status(*shared, std::string(kAgentActive));
    } else if (!error) {
      set_host_status_text(*shared, tr("net.closed"));
    } else if (error->find("neu registriert") != std::string::npos) {
      set_host_status(*shared, "Relay-Fehler: " + *error);
    } else {
      bool reachable = false;
      for (const auto& target : probe_targets()) {
        if ((reachable = co_await tcp_reachable(target))) break;
      }
      set_host_status_text(*shared, tr(reachable ? "net.no_relay" : "net.no_internet"));
    }
    shared->relay_state.store(2);
    shared->host_session.store(false);
    shared->device_id.set("");
    shared->session_text.set("Keine aktive Sitzung");
    if (stop_requested(options)) break;
    if (cycle.replaced() && !agent) {
      co_await pause_unless_stopped(60s, options);
    } else {
      co_await pause_unless_stopped(std::chrono::seconds(env_seconds("QX_RETRY_SEK", 3)), options);
    }
  }
}

void host_session_task(std::string identity_secret, SharedStateRef shared, bool agent,
                       HostLoopOptions options) {
  // The loop never ends by itself; when it fails it starts again after a
  // pause, so the host keeps serving.
  auto again = [identity_secret, shared, agent, options] {
    auto pause = std::make_shared<asio::steady_timer>(runtime(), std::chrono::seconds(3));
    pause->async_wait([=](const boost::system::error_code&) {
      (void)pause;
      host_session_task(identity_secret, shared, agent, options);
    });
  };
  spawn_task(runtime().get_executor(), host_relay_loop(identity_secret, shared, agent, options),
             "Host-Schleife", std::move(again));
}

}  // namespace ze
