// The signalling client's thread "meetsig": its own single-threaded runtime
// runs exactly one session (connect, "join", keep-alive, commands out,
// events in) and reports its end with Getrennt. It never reconnects.

#include <pthread.h>

#include <boost/asio/redirect_error.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <thread>

#include "common/async_pop.h"
#include "meet/meetconnect.h"
#include "meet/meetsig.h"

// g++ 12 misreads the coroutine frame's sized delete in Asio's recycling
// allocator as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ze {

namespace {

using error_code = boost::system::error_code;

// How long an orderly close may wait for the server's answer before the
// connection is simply cut.
constexpr std::chrono::seconds kCloseLimit{2};

struct Inputs {
  std::string address, room, password, name, qxid;
  bool e2e = false;
  SignalingOptions options;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<SharedZustand> state;
};

// What the session loop waits for, from three sources.
struct Input {
  enum Kind { command, commands_gone, tick, server_end } kind = tick;
  std::optional<MeetingCommand> cmd = std::nullopt;
  Status end = {};
  bool send_close = false;
};

struct Session {
  Inputs in;
  std::shared_ptr<RelayConnection> conn;
  AsyncQueue<Input> inputs;
  std::optional<asio::steady_timer> ticker;
};

asio::awaitable<Status> send(Session& s, const nlohmann::json& message) {
  co_return co_await s.conn->write(WsMessage::text(encode_signaling_message(message)));
}

asio::awaitable<void> send_close_frame(std::shared_ptr<RelayConnection> conn,
                                       std::shared_ptr<asio::steady_timer> done) {
  co_await conn->write(WsMessage{WsKind::close, {}});
  done->cancel();
}

// A close frame, then the cut. The close may wait for the server's answer
// while a read is outstanding; a server that never answers is left after
// kCloseLimit, and the ended session stops the runtime with the close still
// pending.
asio::awaitable<void> close_connection(std::shared_ptr<Session> s) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(ex, kCloseLimit);
  asio::co_spawn(ex, send_close_frame(s->conn, done), asio::detached);
  error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  s->conn->abort();
}

void handle_text(Session& s, std::string_view text, bool& ends) {
  StrictJsonOptions options;
  options.allow_null = true;
  auto value = parse_strict_json(text, options);
  if (!value) {
    std::fprintf(stderr, "meetsig: kein JSON, verworfen: %s\n", value.error().c_str());
    return;
  }
  ends = parse_signaling_message(*value, *s.in.events, *s.in.state);
}

asio::awaitable<void> reader(std::shared_ptr<Session> s) {
  for (;;) {
    RelayRead r = co_await s->conn->read();
    if (!r.message) {
      Input end{Input::server_end};
      if (!r.error.empty()) end.end = fail("Verbindung: " + r.error);
      s->inputs.push(std::move(end));
      co_return;
    }
    if (r.message->kind != WsKind::text) continue;
    bool ends = false;
    handle_text(*s, r.message->text_view(), ends);
    if (ends) {
      s->inputs.push(Input{Input::server_end, std::nullopt, Status{}, true});
      co_return;
    }
  }
}

asio::awaitable<void> command_pump(std::shared_ptr<Session> s) {
  for (;;) {
    auto cmd = co_await async_pop(*s->in.commands);
    bool ok = cmd ? s->inputs.push(Input{Input::command, std::move(cmd)})
                  : s->inputs.push(Input{Input::commands_gone});
    if (!cmd || !ok) co_return;
  }
}

// Ticks on a fixed schedule: a late loop gets the missed ticks at once.
asio::awaitable<void> keep_alive(std::shared_ptr<Session> s) {
  auto next = std::chrono::steady_clock::now() + s->in.options.ping_interval;
  for (;;) {
    s->ticker->expires_at(next);
    error_code ec;
    co_await s->ticker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !s->inputs.push(Input{Input::tick})) co_return;
    next += s->in.options.ping_interval;
  }
}

asio::awaitable<Status> serve(std::shared_ptr<Session> s) {
  for (;;) {
    auto input = co_await async_pop(s->inputs);
    if (!input) co_return Status{};
    switch (input->kind) {
      case Input::commands_gone:
        co_return Status{};
      case Input::tick:
        if (auto sent = co_await send(*s, ping_message()); !sent) co_return sent;
        break;
      case Input::server_end:
        if (input->send_close) co_await close_connection(s);
        co_return input->end;
      case Input::command: {
        const MeetingCommand& cmd = *input->cmd;
        auto sent = co_await send(*s, command_message(cmd));
        if (std::holds_alternative<cmd::Leave>(cmd)) {
          co_await close_connection(s);
          co_return Status{};
        }
        if (!sent) co_return sent;
        break;
      }
    }
  }
}

void set_connected(SharedZustand& state, bool connected) {
  std::lock_guard lock(state.mutex);
  state.zustand.verbunden = connected;
}

asio::awaitable<Status> signaling_session(std::shared_ptr<Session> s) {
  auto ex = co_await asio::this_coro::executor;
  auto conn =
      co_await open_signaling_connection(ex, s->in.address, !s->in.password.empty(), s->in.options.connect);
  if (!conn) co_return fail(conn.error());
  s->conn = *conn;
  set_connected(*s->in.state, true);
  const Inputs& in = s->in;
  if (auto sent = co_await send(*s, join_message(in.room, in.name, in.password, in.qxid, in.e2e)); !sent)
    co_return sent;
  s->ticker.emplace(ex);
  asio::co_spawn(ex, reader(s), asio::detached);
  asio::co_spawn(ex, command_pump(s), asio::detached);
  asio::co_spawn(ex, keep_alive(s), asio::detached);
  Status result = co_await serve(s);
  // Wind the helpers down; their handlers go with the runtime.
  s->inputs.close();
  s->in.commands->close();
  s->ticker->cancel();
  s->conn->abort();
  co_return result;
}

}  // namespace

// Shared by the command sender's copies; the last one closes the queue and
// joins the thread. `stop` cuts a session that is still connecting.
struct CommandSender::Link {
  std::shared_ptr<CommandQueue> queue;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  asio::io_context* running = nullptr;

  ~Link() {
    queue->close();
    std::unique_lock lock(mutex);
    // A joined session ends by itself once the queue is closed; one still
    // connecting is stopped.
    if (!ended_cv.wait_for(lock, std::chrono::seconds(1), [&] { return ended; }) && running) running->stop();
    lock.unlock();
    if (thread.joinable()) thread.join();
  }
};

void CommandSender::push(MeetingCommand command) const {
  if (link_) link_->queue->push(std::move(command));
}

namespace {

void run_signaling(asio::io_context& ioc, const Inputs& in, CommandSender::Link& link) {
  auto session = std::make_shared<Session>();
  session->in = in;
  std::optional<Status> result;
  // The end of the session ends the runtime: what is still pending (a close
  // the server never answered) is dropped with it.
  asio::co_spawn(ioc, signaling_session(session), [&result, &ioc](std::exception_ptr error, Status status) {
    result = error ? fail("Signalisierung abgebrochen") : std::move(status);
    ioc.stop();
  });
  {
    std::lock_guard lock(link.mutex);
    link.running = &ioc;
  }
  ioc.run();
  {
    std::lock_guard lock(link.mutex);
    link.running = nullptr;
  }
  in.commands->close();
  Status end = result.value_or(Status{});
  {
    std::lock_guard lock(in.state->mutex);
    in.state->zustand.verbunden = false;
    if (!end) in.state->zustand.letzter_fehler = end.error();
  }
  in.events->push(ev::Getrennt{end ? std::string() : end.error()});
}

void meetsig_thread_entry(Inputs in, CommandSender::Link* link) {
  pthread_setname_np(pthread_self(), "meetsig");
  try {
    asio::io_context ioc(1);
    run_signaling(ioc, in, *link);
  } catch (const std::exception& e) {
    in.events->push(ev::Getrennt{std::string("Laufzeit: ") + e.what()});
  }
  std::lock_guard lock(link->mutex);
  link->ended = true;
  link->ended_cv.notify_all();
}

}  // namespace

Result<SignalingClient> start_signaling_client(std::string_view base, std::string_view room,
                                               std::string_view password, std::string_view name,
                                               std::string_view qxid, bool e2e, SignalingOptions options) {
  Inputs in{signaling_ws_address(base),
            std::string(room),
            std::string(password),
            std::string(name),
            std::string(qxid),
            e2e,
            options,
            std::make_shared<EventQueue>(),
            std::make_shared<CommandQueue>(),
            std::make_shared<SharedZustand>()};
  in.state->zustand.raum = std::string(room);
  auto link = std::make_shared<CommandSender::Link>();
  link->queue = in.commands;
  SignalingClient client{in.events, CommandSender(link), in.state};
  try {
    // The link outlives the thread: its destructor joins it.
    link->thread = std::thread(meetsig_thread_entry, in, link.get());
  } catch (const std::system_error& e) {
    link->ended = true;
    return fail(std::string("Faden laesst sich nicht starten: ") + e.what());
  }
  return client;
}

Zustand meeting_state_snapshot(const SignalingClient& client) {
  return meeting_state_snapshot(*client.state);
}

void send_chat_message(const SignalingClient& c, std::string_view text) {
  c.commands.push(cmd::Chat{std::string(text)});
}
void send_raise_hand(const SignalingClient& c, bool on) {
  c.commands.push(cmd::Hand{on});
}
void send_lobby_action(const SignalingClient& c, std::string_view action, std::optional<std::uint64_t> peer) {
  c.commands.push(cmd::Lobby{std::string(action), peer});
}
void send_remote_permission(const SignalingClient& c, bool on, std::string_view qxid) {
  c.commands.push(cmd::Remote{on, std::string(qxid)});
}
void send_control_answer(const SignalingClient& c, std::uint64_t peer, bool grant, std::string_view qxid) {
  c.commands.push(cmd::Raw{control_answer_message(peer, grant, qxid)});
}
void send_control_revoke(const SignalingClient& c, std::optional<std::uint64_t> peer) {
  c.commands.push(cmd::Raw{control_revoke_message(peer)});
}
void send_raw_message(const SignalingClient& c, nlohmann::json value) {
  c.commands.push(cmd::Raw{std::move(value)});
}
void send_leave(const SignalingClient& c) {
  c.commands.push(cmd::Leave{});
}

}  // namespace ze
