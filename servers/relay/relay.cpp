// Stand-in relay server: hosts register under an identity secret and get a
// nine-digit ID that stays the same for that secret (kept in a small file),
// viewers connect to an ID, and the relay pairs the two and passes binary
// frames between them unchanged and in order.
//
//   z-elmora-relay --listen 127.0.0.1:PORT [--tls CERT KEY] [--ids FILE] [--stall-limit SEC]
//                  [--test-hooks] [--accounts DIR [--add-user NAME]... [--lockout SEC]
//                  [--store-limit BYTES]]
//
// With --accounts, a plain port also answers the relay host's HTTP services
// (relay/accounts.h) and the friends service (relay/friends.h) below /qx,
// their stores kept in DIR; --add-user adds an
// account (or renews its password) with the password taken from the
// variable ZE_ACCOUNT_PASSWORD, so it never stands on a command line.
// POST /qx-feedback keeps each message in DIR/feedback-N.json as it came.
// The services run on a thread of their own, so hashing a password or
// parsing a large body never holds up the sessions; a request body is at
// most 2 MiB. Five wrong passwords lock a name for --lockout seconds (60),
// twice as long after each further five; accounts.json is kept under
// --store-limit bytes (8 MiB). A store or ID file that cannot be read is
// moved aside and reported, never overwritten.
// With --test-hooks, POST /qx/test/fault with "500", "garbage", "empty",
// "redirect", "stall" or "reply STATUS BODY" makes every later service
// request answer that way (an empty body ends it).
// Under pressure: while a connection's peer has more than a little waiting
// to be written, the relay stops reading that connection (the sender feels
// it as a link that does not drain) and pings it now and then so it knows
// the relay is alive; a peer whose waiting bytes do not drain for
// --stall-limit seconds (90 by default) is cut. Control messages are a few
// KiB at most; peer-chosen text in the log is cut short.
//
// With --test-hooks, text messages "test_cut", "test_inject" and "test_mute"
// let tests cut a connection, inject a frame or silence a host connection.
// One log line per event goes to standard output.

#include <openssl/evp.h>
#include <sys/prctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "channel/net.h"
#include "channel/wsaccept.h"
#include "common/asio.h"
#include "common/async_pop.h"
#include "common/random.h"
#include "relay/accounts.h"
#include "relay/friends.h"
#include "standin/listen.h"

namespace {

namespace asio = ze::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using error_code = boost::system::error_code;

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// While a peer has more than this waiting, its partner is not read.
constexpr std::size_t kPauseAbove = std::size_t{2} << 20;
// How often a connection that is not read hears from the relay.
constexpr auto kPausedPing = 5s;
constexpr auto kPausePoll = 20ms;
// How long accepting rests after the process ran out of descriptors.
constexpr auto kAcceptRest = 100ms;
// At most one line per this time for events that come in floods.
constexpr auto kQuietWindow = 10s;
constexpr std::size_t kShownBytes = 200;

void log_line(const std::string& line) {
  std::printf("relay: %s\n", line.c_str());
  std::fflush(stdout);
}

// Text a peer chose, fit for one log line: control characters replaced,
// anything past the first 200 bytes left out with the length said.
std::string shown(std::string_view text) {
  std::string out(text.substr(0, kShownBytes));
  for (char& ch : out)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  if (text.size() > kShownBytes) out += "... (" + std::to_string(text.size()) + " Bytes)";
  return out;
}

// One log line per window for an event that can repeat thousands of times
// a second (failed upgrades of half-open connections, failed accepts); the
// next line says how many were left out.
class QuietLog {
 public:
  void note(const std::string& line) {
    auto now = SteadyClock::now();
    if (any_ && now - last_ < kQuietWindow) {
      ++left_out_;
      return;
    }
    log_line(left_out_ ? line + " (" + std::to_string(left_out_) + " more like it left out)" : line);
    any_ = true;
    last_ = now;
    left_out_ = 0;
  }

 private:
  bool any_ = false;
  SteadyClock::time_point last_{};
  unsigned long left_out_ = 0;
};

bool is_secret(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Device IDs by identity. Only a hash of each secret is kept on disk, so the
// file never holds a secret that could register as someone else.
// Used by the relay's thread and the services' thread.
class IdStore {
 public:
  explicit IdStore(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_);
    std::string line;
    bool broken = false;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string hash, id, rest;
      if (!(fields >> hash >> id) || (fields >> rest) || hash.size() != 64 || id.size() != 9) {
        broken = !line.empty();
        if (broken) break;
        continue;
      }
      ids_[hash] = id;
      used_.insert(id);
    }
    if (broken) keep_aside();
  }

  const std::string& load_error() const { return load_error_; }

  ze::Result<std::string> id_for(const std::string& secret) {
    std::lock_guard lock(mutex_);
    std::string hash = ze::standin::sha256_hex(secret);
    if (auto it = ids_.find(hash); it != ids_.end()) return it->second;
    auto id = fresh_id();
    if (!id) return id;
    ids_[hash] = *id;
    used_.insert(*id);
    save();
    return id;
  }

 private:
  ze::Result<std::string> fresh_id() {
    for (;;) {
      std::uint8_t r[4];
      if (auto ok = ze::random_bytes(r); !ok) return ze::fail(ok.error());
      std::uint32_t n =
          (std::uint32_t(r[0]) << 24 | std::uint32_t(r[1]) << 16 | std::uint32_t(r[2]) << 8 | r[3]);
      std::string id = std::to_string(100000000 + n % 900000000);
      if (!used_.count(id)) return id;
    }
  }

  // A line that is no "HASH ID": the whole file goes aside, and the IDs it
  // held are handed out anew rather than lost in a rewrite.
  void keep_aside() {
    ids_.clear();
    used_.clear();
    auto aside = ze::standin::keep_aside(file_);
    if (!aside) {
      load_error_ = file_.string() + " unreadable and not moved aside: " + aside.error();
      return;
    }
    log_line(file_.filename().string() + " unreadable: kept as " + aside->string() + ", IDs start anew");
  }

  void save() {
    if (!load_error_.empty()) return;
    std::ostringstream text;
    for (const auto& [hash, id] : ids_) text << hash << ' ' << id << '\n';
    ze::standin::replace_file(file_, text.str());
  }

  std::filesystem::path file_;
  std::mutex mutex_;
  std::string load_error_;
  std::map<std::string, std::string> ids_;
  std::set<std::string> used_;
};

struct Conn {
  int serial = 0;
  std::shared_ptr<ze::RelayConnection> ws;
  // Everything to write to this connection. A close message in it is the
  // order to cut the connection once what came before has been written.
  ze::RelayQueue out;
  std::string host_id;    // set while registered as a host
  std::string host_name;  // the name it registered with
  std::weak_ptr<Conn> peer;
  bool viewer = false;
  bool muted = false;
  bool gone = false;
  // When `out` was last empty or a write completed.
  SteadyClock::time_point drained = SteadyClock::now();

  std::string name() const { return "conn " + std::to_string(serial); }
  void send_text(const std::string& s) { push(ze::WsMessage::text(s)); }
  void send_binary(ze::Bytes b) { push(ze::WsMessage::binary(std::move(b))); }
  void cut() { push(ze::WsMessage{ze::WsKind::close, {}}); }
  void push(ze::WsMessage m) {
    if (out.bytes() == 0) drained = SteadyClock::now();
    // Refused only when closed or past the hard limit; the writer then cuts.
    (void)out.push(std::move(m));
  }
};

// One presence answer names at most this many devices.
constexpr std::size_t kOnlineMax = 200;

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The IDs of "ids=A,B": split before decoding, so an encoded comma stays
// part of its ID.
std::vector<std::string> query_ids(const std::string& query) {
  std::vector<std::string> ids;
  std::istringstream pairs(query);
  for (std::string pair; std::getline(pairs, pair, '&');) {
    if (!pair.starts_with("ids=")) continue;
    std::istringstream values(pair.substr(4));
    for (std::string id; std::getline(values, id, ',') && ids.size() < kOnlineMax;)
      if (!id.empty()) ids.push_back(ze::standin::url_decode(id));
    break;
  }
  return ids;
}

class Relay {
 public:
  Relay(IdStore& store, bool test_hooks) : store_(store), test_hooks_(test_hooks) {}

  void on_text(const std::shared_ptr<Conn>& c, const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("t") || !j["t"].is_string()) {
      log_line(c->name() + " ignored text that is no control message");
      return;
    }
    std::string t = j["t"];
    if (t == "host_register") return host_register(c, j);
    if (t == "connect") return connect(c, j);
    if (t == "bye") return bye(c);
    if (test_hooks_ && t.starts_with("test_")) return test_hook(c, t, j);
    log_line(c->name() + " ignored message " + shown(t));
  }

  void on_binary(const std::shared_ptr<Conn>& c, ze::Bytes data) {
    auto peer = c->peer.lock();
    if (!peer) return;
    peer->send_binary(std::move(data));
  }

  void on_closed(const std::shared_ptr<Conn>& c, const std::string& why) {
    c->gone = true;
    log_line(c->name() + " closed" + (why.empty() ? "" : ": " + shown(why)));
    if (!c->host_id.empty()) {
      auto it = hosts_.find(c->host_id);
      if (it != hosts_.end() && it->second.lock() == c) {
        hosts_.erase(it);
        last_seen_[c->host_id] = unix_now();
      }
    }
    unpair(c, "left");
    c->out.close();
  }

  // The presence of the asked IDs (at most kOnlineMax of them): online with
  // the registered name while a host holds the ID, else offline with the
  // time it was last seen (0 for never).
  std::string online(const std::vector<std::string>& ids) {
    json entries = json::object();
    const auto now = unix_now();
    for (std::size_t i = 0; i < ids.size() && i < kOnlineMax; ++i) {
      const std::string& id = ids[i];
      if (auto host = host_of(id))
        entries[id] = {{"online", true}, {"name", host->host_name}, {"seen", now}};
      else
        entries[id] = {{"online", false}, {"seen", seen(id)}};
    }
    return json({{"ids", entries}}).dump();
  }

  // Whether a host holds the ID now, and when it was last seen.
  std::pair<bool, std::uint64_t> presence(const std::string& id) {
    if (host_of(id)) return {true, unix_now()};
    return {false, seen(id)};
  }

 private:
  std::shared_ptr<Conn> host_of(const std::string& id) {
    auto it = hosts_.find(id);
    return it == hosts_.end() ? nullptr : it->second.lock();
  }
  std::uint64_t seen(const std::string& id) const {
    auto it = last_seen_.find(id);
    return it == last_seen_.end() ? 0 : it->second;
  }

  static std::string str(const json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
  }

  void host_register(const std::shared_ptr<Conn>& c, const json& j) {
    std::string secret = str(j, "secret");
    if (!is_secret(secret)) {
      log_line(c->name() + " register refused: malformed secret");
      c->send_text(R"({"t":"error","msg":"invalid secret"})");
      return;
    }
    auto made = store_.id_for(secret);
    if (!made) {
      log_line(c->name() + " register refused: " + made.error());
      c->send_text(R"({"t":"error","msg":"no id"})");
      return;
    }
    std::string id = std::move(*made);
    if (auto old = hosts_[id].lock(); old && old != c) {
      log_line(old->name() + " replaced by " + c->name() + " for id " + id);
      old->host_id.clear();
      old->send_text(R"({"t":"replaced"})");
    }
    hosts_[id] = c;
    c->host_id = id;
    c->host_name = str(j, "name");
    log_line(c->name() + " registered id " + id + " name \"" + shown(str(j, "name")) + "\"");
    // Handed out in groups of three, as people read and type it.
    c->send_text(
        json({{"t", "registered"}, {"id", id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6)}})
            .dump());
  }

  void connect(const std::shared_ptr<Conn>& c, const json& j) {
    std::string id = digits(str(j, "id"));
    c->viewer = true;
    auto host = hosts_.count(id) ? hosts_[id].lock() : nullptr;
    if (!host || host->gone) {
      log_line(c->name() + " connect to " + shown(id) + ": offline");
      c->send_text(R"({"t":"error","msg":"offline"})");
      return;
    }
    if (host->peer.lock() || c->peer.lock()) {
      log_line(c->name() + " connect to " + shown(id) + ": busy");
      c->send_text(R"({"t":"error","msg":"busy"})");
      return;
    }
    host->peer = c;
    c->peer = host;
    host->send_text(R"({"t":"incoming"})");
    c->send_text(R"({"t":"paired"})");
    log_line(c->name() + " paired with " + host->name() + " (id " + id + ")");
  }

  void bye(const std::shared_ptr<Conn>& c) {
    log_line(c->name() + " bye");
    unpair(c, "said bye");
  }

  void unpair(const std::shared_ptr<Conn>& c, const char* why) {
    auto peer = c->peer.lock();
    c->peer.reset();
    if (!peer) return;
    if (peer->peer.lock() == c) peer->peer.reset();
    peer->send_text(R"({"t":"peer_gone"})");
    log_line(c->name() + " " + why + ": peer_gone to " + peer->name());
  }

  static std::string digits(const std::string& s) {
    std::string out;
    for (char ch : s)
      if (ch >= '0' && ch <= '9') out += ch;
    return out;
  }

  std::shared_ptr<Conn> hook_target(const json& j) {
    auto it = hosts_.find(digits(str(j, "id")));
    if (it == hosts_.end()) return nullptr;
    auto host = it->second.lock();
    if (host && str(j, "side") == "viewer") return host->peer.lock();
    return host;
  }

  void test_hook(const std::shared_ptr<Conn>& c, const std::string& t, const json& j) {
    auto target = hook_target(j);
    if (!target) {
      c->send_text(R"({"t":"test_error","msg":"no such connection"})");
      return;
    }
    if (t == "test_cut") {
      log_line("test hook: cut " + target->name());
      target->cut();
    } else if (t == "test_mute") {
      // The connection stays open on a duplicate descriptor that nobody
      // reads: no pongs, no answers, like a relay that hangs.
      log_line("test hook: mute " + target->name());
      target->muted = true;
      muted_fds_.push_back(target->ws->detach_socket());
    } else if (t == "test_inject") {
      std::string hex = str(j, "hex");
      if (j.contains("text")) {
        target->send_text(str(j, "text"));
      } else {
        ze::Bytes bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        target->send_binary(std::move(bytes));
      }
      log_line("test hook: inject into " + target->name());
    } else {
      c->send_text(R"({"t":"test_error","msg":"unknown hook"})");
      return;
    }
    c->send_text(R"({"t":"test_ok"})");
  }

  IdStore& store_;
  bool test_hooks_;
  std::map<std::string, std::weak_ptr<Conn>> hosts_;
  // Only IDs that this relay handed out, so it stays bounded.
  std::map<std::string, std::uint64_t> last_seen_;
  std::vector<int> muted_fds_;  // kept open until the relay ends
};

asio::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
  for (;;) {
    auto item = co_await ze::async_pop(c->out.items());
    if (!item) break;
    if (c->muted) {
      c->out.written(*item);
      continue;
    }
    bool cut = item->kind == ze::WsKind::close || c->out.overflowed();
    bool ok = !cut && co_await c->ws->write(*item);
    c->out.written(*item);
    c->drained = SteadyClock::now();
    if (!ok) {
      if (c->out.overflowed()) log_line(c->name() + " cut: more waiting than the relay keeps");
      c->ws->abort();
      break;
    }
  }
}

// Cuts the connection when what waits for it has not drained for the limit:
// a peer that stopped reading holds no more of the relay than that.
asio::awaitable<void> stall_watch(std::shared_ptr<Conn> c, std::chrono::seconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!c->gone) {
    timer.expires_after(std::min<SteadyClock::duration>(limit, 1s));
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->gone || c->muted) break;
    if (c->out.bytes() == 0) {
      c->drained = SteadyClock::now();
    } else if (SteadyClock::now() - c->drained >= limit) {
      log_line(c->name() + " cut: " + std::to_string(c->out.bytes()) + " Bytes not taken for " +
               std::to_string(limit.count()) + " s");
      c->ws->abort();
      break;
    }
  }
}

// Holds back the next read of `c` while its peer has much waiting, so one
// side's stream cannot pile up in the relay; pings `c` meanwhile, so a
// sender that waits does not take the relay for dead.
asio::awaitable<void> wait_for_peer_room(const std::shared_ptr<Conn>& c) {
  auto peer = c->peer.lock();
  if (!peer || peer->out.bytes() <= kPauseAbove) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pinged = SteadyClock::now();
  for (;;) {
    peer = c->peer.lock();
    if (!peer || peer->gone || c->gone || peer->out.bytes() <= kPauseAbove) co_return;
    if (SteadyClock::now() - pinged >= kPausedPing) {
      c->push(ze::WsMessage::ping());
      pinged = SteadyClock::now();
    }
    peer.reset();
    timer.expires_after(kPausePoll);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

struct Settings {
  asio::ssl::context* tls = nullptr;
  std::chrono::seconds stall_limit{90};
  ze::standin::AccountService* services = nullptr;  // answered on a plain port
  // Where the services run: one thread of their own.
  std::optional<asio::thread_pool::executor_type> services_executor;
};

asio::awaitable<void> serve(std::shared_ptr<Conn> c, Relay& relay, const Settings& settings) {
  log_line(c->name() + " open");
  asio::co_spawn(c->ws->strand(), write_loop(c), asio::detached);
  asio::co_spawn(c->ws->strand(), stall_watch(c, settings.stall_limit), asio::detached);
  std::string why;
  for (;;) {
    co_await wait_for_peer_room(c);
    ze::RelayRead got = co_await c->ws->read();
    if (!got.message) {
      why = got.cause;
      break;
    }
    if (c->muted) {
      // A silenced connection neither reads nor answers pings any more.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (got.message->kind == ze::WsKind::text)
      relay.on_text(c, std::string(got.message->text_view()));
    else
      relay.on_binary(c, std::move(got.message->data));
  }
  relay.on_closed(c, why);
}

constexpr std::size_t kMaxRequestHead = 16u << 10;
constexpr std::size_t kMaxRequestBody = 2u << 20;

// A plain connection with services: one HTTP request, or the upgrade.
asio::awaitable<ze::Result<std::shared_ptr<ze::RelayConnection>>> accept_plain(tcp::socket socket,
                                                                               const Settings& settings,
                                                                               Relay& relay) {
  ze::standin::AccountService& services = *settings.services;
  auto request = co_await ze::standin::read_http_request(socket, kMaxRequestHead, kMaxRequestBody);
  if (!request) co_return ze::fail("no complete HTTP request");
  if (request->upgrade)
    co_return co_await ze::accept_websocket_request(std::move(socket), request->head, ze::kMaxRelayFrame);
  log_line(request->method + " " + request->path);
  bool stall = false;
  // Presence comes from the relay's own hosts, not the account store.
  const bool online =
      request->method == "GET" && (request->path == "/qx/online" || request->path == "/online");
  ze::standin::HttpAnswer answer;
  if (online) {
    answer = {200, relay.online(query_ids(request->query))};
  } else {
    // Back on this connection's thread once the services' thread is done.
    answer = co_await asio::co_spawn(
        *settings.services_executor,
        [&]() -> asio::awaitable<ze::standin::HttpAnswer> { co_return services.on_http(*request, stall); },
        asio::use_awaitable);
  }
  if (stall)
    co_await ze::standin::stall_forever();
  else
    co_await ze::standin::send_http_answer(socket, answer);
  co_return ze::fail("");
}

asio::awaitable<void> handle(tcp::socket socket, const Settings& settings, Relay& relay, int serial,
                             QuietLog& upgrade_log) {
  auto c = std::make_shared<Conn>();
  c->serial = serial;
  // No co_await inside a conditional expression: g++ 12 miscompiles it.
  ze::Result<std::shared_ptr<ze::RelayConnection>> ws;
  if (settings.services && !settings.tls)
    ws = co_await accept_plain(std::move(socket), settings, relay);
  else
    ws = co_await ze::accept_websocket(std::move(socket), settings.tls, ze::kMaxRelayFrame);
  if (!ws) {
    if (ws.error().empty()) co_return;  // an HTTP request, answered
    upgrade_log.note(c->name() + " " + ws.error());
    co_return;
  }
  c->ws = std::move(*ws);
  co_await asio::co_spawn(c->ws->strand(), serve(c, relay, settings), asio::use_awaitable);
}

// Failures that end by themselves once other connections close.
bool out_of_resources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Settings& settings, Relay& relay) {
  int serial = 0;
  QuietLog upgrade_log, accept_log, pause_log;
  asio::steady_timer rest(acceptor.get_executor());
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec && out_of_resources(ec)) {
      // The waiting connection stays in the backlog; trying again at once
      // would only spin. While half-open connections time out one by one,
      // this comes and goes with every freed descriptor: one line per window.
      pause_log.note("accept paused for a moment: " + ec.message());
      rest.expires_after(kAcceptRest);
      co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (ec) {
      accept_log.note("accept failed: " + ec.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), handle(std::move(socket), settings, relay, ++serial, upgrade_log),
                   asio::detached);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: z-elmora-relay --listen HOST:PORT [--tls CERT KEY] [--ids FILE] [--stall-limit SEC] "
               "[--test-hooks]\n"
               "                      [--accounts DIR [--add-user NAME]... [--lockout SEC] "
               "[--store-limit BYTES]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443", cert, key, ids = "z-elmora-relay-ids.txt";
  bool hooks = false;
  Settings settings;
  std::optional<std::string> accounts;
  std::vector<std::string> add_users;
  ze::standin::AccountLimits limits;
  auto number = [](const std::string& v) -> std::optional<std::uint64_t> {
    if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos) return {};
    return std::stoull(v);
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--tls" && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (a == "--ids" && i + 1 < argc) {
      ids = argv[++i];
    } else if (a == "--stall-limit" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return usage();
      settings.stall_limit = std::chrono::seconds(std::stoul(v));
      if (settings.stall_limit.count() == 0) return usage();
    } else if (a == "--test-hooks") {
      hooks = true;
    } else if (a == "--accounts" && i + 1 < argc) {
      accounts = argv[++i];
    } else if (a == "--add-user" && i + 1 < argc) {
      add_users.push_back(argv[++i]);
    } else if (a == "--lockout" && i + 1 < argc) {
      auto v = number(argv[++i]);
      if (!v || *v == 0 || *v > 86400) return usage();
      limits.first_lockout = std::chrono::seconds(*v);
    } else if (a == "--store-limit" && i + 1 < argc) {
      auto v = number(argv[++i]);
      if (!v || *v < 1024) return usage();
      limits.max_store_bytes = *v;
    } else {
      return usage();
    }
  }
  auto endpoint = ze::standin::listen_endpoint(listen);
  if (!endpoint) {
    std::fprintf(stderr, "relay: --listen %s: %s\n", listen.c_str(), endpoint.error().c_str());
    return usage();
  }

  // A test's relay goes when the test process goes, even when it crashed.
  if (hooks) prctl(PR_SET_PDEATHSIG, SIGKILL);

  asio::io_context io;
  std::shared_ptr<asio::ssl::context> tls;
  if (!cert.empty()) {
    auto loaded = ze::load_tls_server(cert, key);
    if (!loaded) {
      std::fprintf(stderr, "relay: cannot load certificate or key: %s\n", loaded.error().c_str());
      return 1;
    }
    tls = std::move(*loaded);
  }
  auto opened = ze::standin::open_acceptor(io, *endpoint);
  if (!opened) {
    std::fprintf(stderr, "relay: cannot listen on %s: %s\n", listen.c_str(), opened.error().c_str());
    return 1;
  }
  tcp::acceptor acceptor = std::move(*opened);
  IdStore store(ids);
  if (!store.load_error().empty()) {
    std::fprintf(stderr, "relay: %s\n", store.load_error().c_str());
    return 1;
  }
  Relay relay(store, hooks);
  std::unique_ptr<ze::standin::AccountService> services;
  if (accounts) {
    if (tls) log_line("the HTTP services answer on a plain port only; with --tls they are off");
    services = std::make_unique<ze::standin::AccountService>(*accounts, hooks, limits);
    if (!services->load_error().empty()) {
      std::fprintf(stderr, "relay: %s\n", services->load_error().c_str());
      return 1;
    }
    const char* password = std::getenv("ZE_ACCOUNT_PASSWORD");
    for (const auto& name : add_users) {
      if (!password || !services->set_user(name, password)) {
        std::fprintf(stderr, "relay: cannot add user %s (ZE_ACCOUNT_PASSWORD set?)\n", name.c_str());
        return 1;
      }
    }
  } else if (!add_users.empty()) {
    return usage();
  }
  std::unique_ptr<ze::standin::FriendsService> friends;
  if (services) {
    ze::standin::FriendsHooks hooks;
    // The secret is the device's credential: it names the one ID it may
    // act for, the same one its host registers under.
    hooks.id_for = [&store](const std::string& secret) {
      if (!is_secret(secret)) return std::string();
      return store.id_for(secret).value_or(std::string());
    };
    hooks.user_for = [&services](const std::string& token) { return services->user_for_token(token); };
    // Asked on the services' thread; the relay's state lives on the relay's.
    hooks.presence = [&relay, &io](const std::string& id) {
      std::promise<std::pair<bool, std::uint64_t>> answer;
      asio::post(io, [&] { answer.set_value(relay.presence(id)); });
      return answer.get_future().get();
    };
    friends = std::make_unique<ze::standin::FriendsService>(*accounts, std::move(hooks));
    if (!friends->load_error().empty()) {
      std::fprintf(stderr, "relay: %s\n", friends->load_error().c_str());
      return 1;
    }
    services->friends = [&friends](const std::string& op, const json& body) {
      return friends->on_post(op, body);
    };
  }
  settings.services = services.get();
  asio::thread_pool services_thread(1);
  settings.services_executor = services_thread.get_executor();
  auto local = acceptor.local_endpoint();
  log_line(std::string("listening on ") + (tls ? "wss://" : "ws://") + local.address().to_string() + ":" +
           std::to_string(local.port()));
  settings.tls = tls.get();
  asio::co_spawn(io, accept_loop(acceptor, settings, relay), asio::detached);
  io.run();
  return 0;
}
