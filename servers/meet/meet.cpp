// Stand-in meeting server on one plain port: the signalling WebSocket at
// /ws and the HTTP API (POST /api/meeting, GET /api/meeting/ID, GET
// /api/meeting/ROOM/teilnehmer?pass=P). Meetings made through the API stay;
// a room joined without one comes into being with its first participant,
// who sets the password, and goes with its last. The first participant is
// the host; with the waiting room on, later ones wait until admitted. An
// unknown meeting ID is answered with an empty "id".
//
// Media: a participant's "offer" is answered ("answer") by a WebRTC session
// of the server on one UDP port for everybody (--media, default the listen
// address with a port of the system's choice). Each line a participant
// names in "publish" (with its "screen" flag) is added, send-only, to the
// session of every other participant of the room by a re-offer ("offer",
// answered with "answer"), announced before with "track" (our mid, the
// publisher, its kind and screen flag). RTP payloads are forwarded unchanged,
// key-frame requests go to the publisher, lost packets are asked for on both
// legs and answered from the server's own history, and "speaker" names the
// loudest participant. "region-req" goes to peer "to", "region-on" and
// "cursor" to everybody else, each with the sender as "peer".
//
//   z-elmora-meet --listen 127.0.0.1:PORT [--media IP:PORT] [--stall-limit SEC] [--test-hooks]
//
// Under pressure: at most 4 MiB wait for one participant; a participant
// whose waiting messages go past that, or do not drain for --stall-limit
// seconds (30 by default), is cut. Out of descriptors, accepting rests a
// moment instead of trying again at once.
//
// With --test-hooks a participant may send "test-send" (a message or raw
// text to peer "to", 0 = itself), "test-close" (cut peer "to", with a close
// frame when "frame" is true) and "test-stall" (peer "to" is neither read
// nor written any more, its TCP connection stays open); and POST
// /test/fault with the body "404", "500", "garbage" or "stall" makes every
// later API request fail that way (an empty body ends it).
// One log line per event goes to standard output.

#include <sys/prctl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channel/net.h"
#include "channel/wsaccept.h"
#include "common/asio.h"
#include "common/async_pop.h"
#include "meet/mediaport.h"
#include "standin/httpserve.h"
#include "standin/listen.h"

namespace {

namespace asio = ze::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using error_code = boost::system::error_code;

constexpr std::size_t kMaxMessage = 1u << 20;
constexpr std::size_t kMaxRequestHead = 16u << 10;
// What may wait for one participant before it is cut.
constexpr std::size_t kMaxQueued = 4u << 20;
// How long accepting rests after the process ran out of descriptors: the
// first rest, doubled while it goes on, up to the longest.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
constexpr auto kLongestAcceptRest = std::chrono::milliseconds(1600);
using SteadyClock = std::chrono::steady_clock;

void log_line(const std::string& line) {
  std::printf("meet: %s\n", line.c_str());
  std::fflush(stdout);
}

// One participant's connection. Everything it sends goes through `out`, in
// order, up to kMaxQueued bytes; a close message in it cuts the connection
// (written first when `close_frame` is set).
struct Conn {
  std::uint64_t peer = 0;
  std::string name, room, qxid;
  bool in_room = false;  // joined `room` (which may be named "")
  bool admitted = false;
  bool stalled = false;
  bool close_frame = false;
  bool overflow_cut = false;
  bool gone = false;
  bool hand = false, audio_muted = false, video_muted = false;
  std::shared_ptr<ze::RelayConnection> ws;
  ze::RelayQueue out{kMaxQueued};
  // When `out` was last empty or a write completed.
  SteadyClock::time_point drained = SteadyClock::now();

  void send(const json& j) { push(ze::WsMessage::text(j.dump())); }
  void send_raw(const std::string& text) { push(ze::WsMessage::text(text)); }
  void cut(bool frame) {
    close_frame = frame;
    push(ze::WsMessage{ze::WsKind::close, {}});
  }
  void push(ze::WsMessage m) {
    if (out.bytes() == 0) drained = SteadyClock::now();
    // Refused when closed or past the limit. Past it, the writer may be
    // stuck in a write that never ends: the connection is cut here.
    if (out.push(std::move(m)) || !out.overflowed() || overflow_cut) return;
    overflow_cut = true;
    log_line("peer " + std::to_string(peer) + " cut: more waiting than the server keeps");
    ws->abort();
  }
};

struct Room {
  std::string titel, pass, termin_text;
  bool made_by_api = false;
  std::uint64_t host = 0;
  bool lobby = false;
  std::map<std::uint64_t, std::shared_ptr<Conn>> members;  // admitted
  std::map<std::uint64_t, std::shared_ptr<Conn>> waiting;
};

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::uint64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}
bool flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

json peer_object(const Conn& c) {
  return {{"id", c.peer}, {"name", c.name}, {"qxid", c.qxid}};
}

class Server {
 public:
  explicit Server(bool hooks) : hooks_(hooks) {}
  void set_media(ze::standin::MediaPort* media) { media_ = media; }

  // A message of the media half: to one participant, or (peer 0) to the room.
  void deliver(const ze::standin::SignalOut& s) {
    auto it = rooms_.find(s.room);
    if (it == rooms_.end()) return;
    if (s.peer)
      send_to(it->second, s.peer, s.message);
    else
      broadcast(it->second, s.message, 0);
  }

  void on_text(const std::shared_ptr<Conn>& c, const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    std::string t = str(j, "t");
    if (t == "join") return join(c, j);
    if (hooks_ && t.starts_with("test-")) return test_hook(c, t, j);
    if (t == "ping" || t == "chat" || t == "leave") log_line(t + " from " + std::to_string(c->peer));
    if (t == "leave") log_line("peer " + std::to_string(c->peer) + " says leave");
    if (!c->in_room) return;
    Room& r = rooms_[c->room];
    if (!c->admitted) return;
    if (t == "chat") {
      json m{{"t", "chat"}, {"from", c->peer}, {"text", str(j, "text")}, {"private", j.contains("to")}};
      if (j.contains("to"))
        send_to(r, num(j, "to"), m);
      else
        broadcast(r, m, c->peer);
    } else if (t == "hand" || t == "typing") {
      if (t == "hand") c->hand = flag(j, "on");
      broadcast(r, {{"t", t}, {"peer", c->peer}, {"on", flag(j, "on")}}, c->peer);
    } else if (t == "mute") {
      (str(j, "kind") == "audio" ? c->audio_muted : c->video_muted) = flag(j, "on");
      broadcast(r, {{"t", "mute"}, {"peer", c->peer}, {"kind", str(j, "kind")}, {"on", flag(j, "on")}},
                c->peer);
    } else if (t == "remote") {
      c->qxid = str(j, "qxid");
      broadcast(r, {{"t", "remote"}, {"peer", c->peer}, {"qxid", c->qxid}}, c->peer);
    } else if (t == "control-request") {
      send_to(r, r.host, {{"t", "control-requested"}, {"peer", c->peer}, {"name", c->name}});
    } else if (t == "control-answer") {
      send_to(r, num(j, "peer"),
              {{"t", "control-answered"},
               {"by", c->peer},
               {"grant", flag(j, "grant")},
               {"qxid", str(j, "qxid")}});
    } else if (t == "control-revoke") {
      send_to(r, num(j, "peer"), {{"t", "control-revoked"}, {"peer", c->peer}});
    } else if (t == "lobby" && c->peer == r.host) {
      lobby(r, str(j, "action"), num(j, "peer"));
    } else if (t == "host-action" && c->peer == r.host) {
      host_action(r, str(j, "action"), num(j, "peer"));
    } else if (t == "offer" || t == "answer" || t == "publish") {
      media(c, t, j);
    } else if (t == "region-req") {
      send_to(r, num(j, "to"), with_sender(c, j, {"x", "y", "w", "h"}));
    } else if (t == "region-on") {
      broadcast(r, with_sender(c, j, {"x", "y", "w", "h"}), c->peer);
    } else if (t == "cursor") {
      broadcast(r, with_sender(c, j, {"x", "y"}), c->peer);
    } else if (t == "screen") {
      log_line("peer " + std::to_string(c->peer) + " screen " + (flag(j, "on") ? "on" : "off"));
    } else if (t == "leave") {
      leave(c);
    }
  }

  void on_closed(const std::shared_ptr<Conn>& c) { leave(c); }

 private:
  void join(const std::shared_ptr<Conn>& c, const json& j) {
    if (c->in_room) return;
    c->peer = ++last_peer_;
    c->name = str(j, "name");
    c->qxid = str(j, "qxid");
    std::string room = str(j, "room");
    auto [it, fresh] = rooms_.try_emplace(room);
    Room& r = it->second;
    if (fresh || (r.made_by_api && r.members.empty() && r.waiting.empty() && r.pass.empty())) {
      r.titel = "Meeting " + room;
      r.pass = str(j, "pass");
    } else if (str(j, "pass") != r.pass) {
      log_line("peer " + std::to_string(c->peer) + " denied: wrong password");
      c->send({{"t", "denied"}, {"msg", "Falsches Passwort"}});
      return;
    }
    c->room = room;
    c->in_room = true;
    if (r.members.empty() && r.waiting.empty()) r.host = c->peer;
    log_line("peer " + std::to_string(c->peer) + " joins " + room);
    if (r.lobby && c->peer != r.host) {
      r.waiting[c->peer] = c;
      c->send({{"t", "waiting"}, {"titel", r.titel}, {"msg", "Bitte warten"}});
      send_to(r, r.host, {{"t", "lobby-add"}, {"peer", c->peer}, {"name", c->name}});
      return;
    }
    admit(r, c);
  }

  // The message's type and coordinates, and the sender as "peer".
  static json with_sender(const std::shared_ptr<Conn>& c, const json& j,
                          std::initializer_list<const char*> keys) {
    json m{{"t", j["t"]}, {"peer", c->peer}};
    for (const char* k : keys)
      if (j.contains(k) && j[k].is_number()) m[k] = j[k];
    return m;
  }

  void media(const std::shared_ptr<Conn>& c, const std::string& t, const json& j) {
    if (!media_) return;
    auto& forwarder = media_->forwarder();
    std::string what = "peer " + std::to_string(c->peer) + " " + t;
    ze::Status st;
    if (t == "offer") {
      auto answer = forwarder.offer(c->peer, c->room, str(j, "sdp"), std::chrono::steady_clock::now());
      if (answer) c->send({{"t", "answer"}, {"sdp", *answer}});
      st = answer ? ze::Status{} : ze::Status(ze::fail(answer.error()));
    } else if (t == "answer") {
      st = forwarder.answer(c->peer, str(j, "sdp"));
    } else {
      std::string mid = str(j, "mid");
      what += " " + mid + (flag(j, "screen") ? " (screen)" : "");
      st = forwarder.publish(c->peer, mid, flag(j, "screen"));
    }
    log_line(what + (st ? "" : ": " + st.error()));
    if (!st && t != "publish") c->send({{"t", "error"}, {"code", t}, {"msg", st.error()}});
    media_->flush();
  }

  void admit(Room& r, const std::shared_ptr<Conn>& c) {
    json peers = json::array();
    for (auto& [id, m] : r.members) peers.push_back(peer_object(*m));
    c->admitted = true;
    r.members[c->peer] = c;
    c->send({{"t", "welcome"},
             {"you", c->peer},
             {"room", c->room},
             {"titel", r.titel},
             {"host", r.host},
             {"peers", peers},
             {"server_version", "stand-in 1"}});
    c->send({{"t", "lobby-state"}, {"on", r.lobby}});
    broadcast(r, {{"t", "peer-join"}, {"peer", peer_object(*c)}}, c->peer);
  }

  void lobby(Room& r, const std::string& action, std::uint64_t peer) {
    if (action == "on" || action == "off") {
      r.lobby = action == "on";
      broadcast(r, {{"t", "lobby-state"}, {"on", r.lobby}}, 0);
      return;
    }
    auto it = r.waiting.find(peer);
    if (it == r.waiting.end()) return;
    auto guest = it->second;
    r.waiting.erase(it);
    send_to(r, r.host, {{"t", "lobby-del"}, {"peer", peer}});
    if (action == "admit") {
      admit(r, guest);
    } else {
      guest->send({{"t", "denied"}, {"msg", "Der Gastgeber hat abgelehnt"}});
      guest->room.clear();
      guest->in_room = false;
    }
  }

  void host_action(Room& r, const std::string& action, std::uint64_t peer) {
    if (action == "end") {
      broadcast(r, {{"t", "ended"}, {"msg", "Das Meeting wurde beendet"}}, 0);
    } else if (action == "kick") {
      send_to(r, peer, {{"t", "kicked"}, {"msg", "Du wurdest entfernt"}});
    } else if (action == "mute") {
      send_to(r, peer, {{"t", "force-mute"}, {"kind", "audio"}});
    } else if (action == "host" && r.members.contains(peer)) {
      r.host = peer;
      broadcast(r, {{"t", "host"}, {"peer", peer}}, 0);
    }
  }

  void leave(const std::shared_ptr<Conn>& c) {
    if (!c->in_room) return;
    auto it = rooms_.find(c->room);
    c->room.clear();
    c->in_room = false;
    if (it == rooms_.end()) return;
    Room& r = it->second;
    log_line("peer " + std::to_string(c->peer) + " leaves");
    if (r.waiting.erase(c->peer)) {
      send_to(r, r.host, {{"t", "lobby-del"}, {"peer", c->peer}});
    } else if (r.members.erase(c->peer)) {
      broadcast(r, {{"t", "peer-leave"}, {"id", c->peer}}, 0);
      if (media_) {
        media_->forwarder().leave(c->peer);
        media_->flush();
      }
      if (r.host == c->peer && !r.members.empty()) {
        r.host = r.members.begin()->first;
        broadcast(r, {{"t", "host"}, {"peer", r.host}}, 0);
      }
    }
    if (r.members.empty() && r.waiting.empty() && !r.made_by_api) rooms_.erase(it);
  }

 public:
  // ---- HTTP API ----
  struct Reply {
    int status = 200;
    std::string body;
    bool stall = false;
  };

  Reply on_http(const std::string& method, const std::string& path, const std::string& query,
                const std::string& body) {
    if (hooks_ && method == "POST" && path == "/test/fault") {
      fault_ = body;
      log_line("test fault '" + body + "'");
      return {200, "{}"};
    }
    if (!path.starts_with("/api/")) return {404, ""};
    if (fault_ == "404") return {404, ""};
    if (fault_ == "500") return {500, ""};
    if (fault_ == "garbage") return {200, "<html>kein json"};
    if (fault_ == "stall") return {0, "", true};
    if (method == "POST" && path == "/api/meeting") return create(body);
    if (method != "GET" || !path.starts_with("/api/meeting/")) return {404, ""};
    std::string rest = path.substr(13);
    const std::string suffix = "/teilnehmer";
    if (rest.ends_with(suffix))
      return peek(ze::standin::url_decode(rest.substr(0, rest.size() - suffix.size())), query);
    return check(ze::standin::url_decode(rest));
  }

 private:
  Reply create(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) return {400, ""};
    std::string id = std::to_string(481516000 + ++meetings_made_);
    Room& r = rooms_[id];
    r.made_by_api = true;
    r.titel = str(j, "titel");
    r.termin_text = str(j, "termin_text");
    r.pass = "pw " + std::to_string(meetings_made_) + "&x";
    log_line("meeting " + id + " created");
    // The "e2e" here is the server's and must never be used by a client.
    return {200, json{{"id", id},
                      {"titel", r.titel},
                      {"passwort", r.pass},
                      {"termin_text", r.termin_text},
                      {"e2e", "vom-server"}}
                     .dump()};
  }

  Reply check(const std::string& id) {
    log_line("check " + id);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return {200, R"({"id":"","fehler":"unbekannt"})"};
    return {200,
            json{{"id", id}, {"titel", it->second.titel}, {"termin_text", it->second.termin_text}}.dump()};
  }

  Reply peek(const std::string& room, const std::string& query) {
    std::string pass;
    if (query.starts_with("pass=")) pass = ze::standin::url_decode(query.substr(5));
    log_line("peek " + room);
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return {404, ""};
    if (it->second.pass != pass) return {403, ""};
    json out = json::array();
    for (auto& [id, m] : it->second.members)
      out.push_back({{"name", m->name},
                     {"host", id == it->second.host},
                     {"audio_muted", m->audio_muted},
                     {"video_muted", m->video_muted},
                     {"hand", m->hand},
                     {"qx", !m->qxid.empty()}});
    return {200, out.dump()};
  }

  void send_to(Room& r, std::uint64_t peer, const json& m) {
    if (auto it = r.members.find(peer); it != r.members.end()) it->second->send(m);
  }
  void broadcast(Room& r, const json& m, std::uint64_t except) {
    for (auto& [id, member] : r.members)
      if (id != except) member->send(m);
  }

  std::shared_ptr<Conn> find_peer(std::uint64_t peer) {
    for (auto& [name, r] : rooms_) {
      if (auto it = r.members.find(peer); it != r.members.end()) return it->second;
      if (auto it = r.waiting.find(peer); it != r.waiting.end()) return it->second;
    }
    return nullptr;
  }

  void test_hook(const std::shared_ptr<Conn>& c, const std::string& t, const json& j) {
    std::uint64_t to = num(j, "to");
    auto target = to == 0 ? c : find_peer(to);
    if (!target) return;
    log_line("test hook " + t + " on peer " + std::to_string(target->peer));
    if (t == "test-send") {
      if (j.contains("raw"))
        target->send_raw(str(j, "raw"));
      else if (j.contains("msg"))
        target->send(j["msg"]);
    } else if (t == "test-close") {
      target->cut(flag(j, "frame"));
    } else if (t == "test-stall") {
      target->stalled = true;
      stalled_fds_.push_back(target->ws->detach_socket());
    }
  }

  bool hooks_;
  ze::standin::MediaPort* media_ = nullptr;
  std::string fault_;
  std::uint64_t meetings_made_ = 0;
  std::uint64_t last_peer_ = 0;
  std::map<std::string, Room> rooms_;
  std::vector<int> stalled_fds_;  // kept open until the server ends
};

asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    auto item = co_await ze::async_pop(c->out.items());
    if (!item) break;
    if (c->stalled) {
      c->out.written(*item);
      continue;
    }
    if (c->out.overflowed()) break;  // cut when it overflowed
    if (item->kind == ze::WsKind::close) {
      if (c->close_frame) co_await c->ws->write(*item);
      c->ws->abort();
      break;
    }
    const bool ok = static_cast<bool>(co_await c->ws->write(*item));
    c->out.written(*item);
    c->drained = SteadyClock::now();
    if (!ok) {
      c->ws->abort();
      break;
    }
  }
  // Whatever still waits goes with the connection.
  c->out.close();
  while (auto left = c->out.items().try_pop()) c->out.written(*left);
}

// Cuts a participant whose waiting messages have not drained for the limit:
// one that stopped reading holds no more of the server than that.
asio::awaitable<void> stall_watch(std::shared_ptr<Conn> c, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!c->gone) {
    timer.expires_after(std::min<SteadyClock::duration>(limit, std::chrono::seconds(1)));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->gone || c->stalled) break;
    if (c->out.bytes() == 0) {
      c->drained = SteadyClock::now();
    } else if (SteadyClock::now() - c->drained >= limit) {
      log_line("peer " + std::to_string(c->peer) + " cut: " + std::to_string(c->out.bytes()) +
               " Bytes not taken for " + std::to_string(limit.count()) + " s");
      c->ws->abort();
      break;
    }
  }
}

asio::awaitable<void> serve(std::shared_ptr<Conn> c, Server& server, std::chrono::seconds stall_limit) {
  asio::co_spawn(c->ws->strand(), write_loop(c), asio::detached);
  asio::co_spawn(c->ws->strand(), stall_watch(c, stall_limit), asio::detached);
  for (;;) {
    ze::RelayRead got = co_await c->ws->read();
    if (!got.message || c->stalled) break;
    if (got.message->kind == ze::WsKind::text) server.on_text(c, std::string(got.message->text_view()));
  }
  if (c->stalled) {
    // A stalled connection keeps its peer in the room, silent.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  c->gone = true;
  server.on_closed(c);
  c->out.close();
}

// One HTTP request per connection: the API, or the upgrade to the signalling WebSocket.
asio::awaitable<void> handle(tcp::socket socket, Server& server, std::chrono::seconds stall_limit) {
  auto request = co_await ze::standin::read_http_request(socket, kMaxRequestHead, kMaxMessage);
  if (!request) co_return;
  if (request->path == "/ws" && request->method == "GET") {
    auto ws = co_await ze::accept_websocket_request(std::move(socket), request->head, kMaxMessage);
    if (!ws) {
      log_line(ws.error());
      co_return;
    }
    auto c = std::make_shared<Conn>();
    c->ws = std::move(*ws);
    c->ws->set_text_limit(kMaxMessage);
    co_await asio::co_spawn(c->ws->strand(), serve(c, server, stall_limit), asio::use_awaitable);
    co_return;
  }
  log_line(request->method + " " + request->target);
  Server::Reply reply = server.on_http(request->method, request->path, request->query, request->body);
  // A named answer: g++ 12 frees a braced temporary twice across co_await.
  ze::standin::HttpAnswer answer{reply.status, reply.body};
  if (reply.stall)
    co_await ze::standin::stall_forever();
  else
    co_await ze::standin::send_http_answer(socket, answer);
}

// Failures that end by themselves once other connections close.
bool out_of_resources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server, std::chrono::seconds stall_limit) {
  asio::steady_timer rest(acceptor.get_executor());
  SteadyClock::time_point last_said{};
  auto rest_for = kAcceptRest;
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) rest_for = kAcceptRest;
    if (ec && out_of_resources(ec)) {
      // The waiting connection stays in the backlog; trying again at once
      // would only spin. One line per ten seconds at most.
      if (SteadyClock::now() - last_said >= std::chrono::seconds(10)) {
        log_line("accept paused for a moment: " + ec.message());
        last_said = SteadyClock::now();
      }
      rest.expires_after(rest_for);
      rest_for = std::min(rest_for * 2, kLongestAcceptRest);
      co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), handle(std::move(socket), server, stall_limit), asio::detached);
  }
}

int usage() {
  std::fprintf(
      stderr,
      "usage: z-elmora-meet --listen HOST:PORT [--media IP:PORT] [--stall-limit SEC] [--test-hooks]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8788";
  std::string media;
  bool hooks = false;
  std::chrono::seconds stall_limit{30};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--stall-limit" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return usage();
      stall_limit = std::chrono::seconds(std::stoul(v));
      if (stall_limit.count() == 0) return usage();
    } else if (a == "--media" && i + 1 < argc) {
      media = argv[++i];
    } else if (a == "--test-hooks") {
      hooks = true;
    } else {
      return usage();
    }
  }
  auto endpoint = ze::standin::listen_endpoint(listen);
  if (!endpoint) {
    std::fprintf(stderr, "meet: --listen %s: %s\n", listen.c_str(), endpoint.error().c_str());
    return usage();
  }
  // A test's server goes when the test process goes, even when it crashed.
  if (hooks) prctl(PR_SET_PDEATHSIG, SIGKILL);

  // One thread: the rooms need no lock.
  asio::io_context io(1);
  auto opened = ze::standin::open_acceptor(io, *endpoint);
  if (!opened) {
    std::fprintf(stderr, "meet: cannot listen on %s: %s\n", listen.c_str(), opened.error().c_str());
    return 1;
  }
  tcp::acceptor acceptor = std::move(*opened);
  Server server(hooks);
  auto local = acceptor.local_endpoint();
  if (media.empty()) media = local.address().to_string() + ":0";
  auto port =
      ze::standin::MediaPort::open(io, media, [&server](ze::standin::SignalOut s) { server.deliver(s); });
  if (!port) {
    std::fprintf(stderr, "meet: --media %s: %s\n", media.c_str(), port.error().c_str());
    return usage();
  }
  server.set_media(port->get());
  (*port)->start();
  auto udp = (*port)->local();
  log_line("media on udp://" + ze::rtc::to_string(udp));
  log_line("listening on http://" + local.address().to_string() + ":" + std::to_string(local.port()));
  asio::co_spawn(io, accept_loop(acceptor, server, stall_limit), asio::detached);
  io.run();
  return 0;
}
