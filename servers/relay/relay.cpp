// Stand-in relay server: hosts register under an identity secret and get a
// nine-digit ID that stays the same for that secret (kept in a small file),
// viewers connect to an ID, and the relay pairs the two and passes binary
// frames between them unchanged and in order.
//
//   z-elmora-relay --listen 127.0.0.1:PORT [--tls CERT KEY] [--ids FILE] [--test-hooks]
//
// With --test-hooks, text messages "test_cut", "test_inject" and "test_mute"
// let tests cut a connection, inject a frame or silence a host connection.
// One log line per event goes to standard output.

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "common/asio.h"
#include "common/async_pop.h"

namespace {

namespace asio = ze::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr std::size_t kMaxFrame = 32u << 20;

void log_line(const std::string& line) {
  std::printf("relay: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool is_secret(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Device IDs by identity. Only a hash of each secret is kept on disk, so the
// file never holds a secret that could register as someone else.
class IdStore {
 public:
  explicit IdStore(std::filesystem::path file) : file_(std::move(file)) {
    std::ifstream in(file_);
    std::string hash, id;
    while (in >> hash >> id) {
      if (hash.size() == 64 && id.size() == 9) {
        ids_[hash] = id;
        used_.insert(id);
      }
    }
  }

  std::string id_for(const std::string& secret) {
    std::string hash = sha256_hex(secret);
    if (auto it = ids_.find(hash); it != ids_.end()) return it->second;
    std::string id = fresh_id();
    ids_[hash] = id;
    used_.insert(id);
    save();
    return id;
  }

 private:
  std::string fresh_id() {
    for (;;) {
      unsigned char r[4];
      RAND_bytes(r, sizeof r);
      std::uint32_t n =
          (std::uint32_t(r[0]) << 24 | std::uint32_t(r[1]) << 16 | std::uint32_t(r[2]) << 8 | r[3]);
      std::string id = std::to_string(100000000 + n % 900000000);
      if (!used_.count(id)) return id;
    }
  }

  void save() {
    auto tmp = file_;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      for (const auto& [hash, id] : ids_) out << hash << ' ' << id << '\n';
      if (!out) {
        log_line("cannot write " + tmp.string());
        return;
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, file_, ec);
    if (ec) log_line("cannot replace " + file_.string() + ": " + ec.message());
  }

  std::filesystem::path file_;
  std::map<std::string, std::string> ids_;
  std::set<std::string> used_;
};

struct Outgoing {
  enum Kind { text, binary, cut } kind = binary;
  std::string data;
};

using TcpWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Conn {
  int serial = 0;
  std::unique_ptr<TcpWs> plain;
  std::unique_ptr<TlsWs> secure;
  ze::AsyncQueue<Outgoing> out;
  std::string host_id;  // set while registered as a host
  std::weak_ptr<Conn> peer;
  bool viewer = false;
  bool muted = false;
  bool gone = false;

  std::string name() const { return "conn " + std::to_string(serial); }
  void send_text(const std::string& s) { out.push({Outgoing::text, s}); }
  void send_binary(std::string s) { out.push({Outgoing::binary, std::move(s)}); }
  void cut() { out.push({Outgoing::cut, {}}); }
  beast::tcp_stream& lowest() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }
};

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
    log_line(c->name() + " ignored message " + t);
  }

  void on_binary(const std::shared_ptr<Conn>& c, std::string data) {
    auto peer = c->peer.lock();
    if (!peer) return;
    peer->send_binary(std::move(data));
  }

  void on_closed(const std::shared_ptr<Conn>& c, const std::string& why) {
    c->gone = true;
    log_line(c->name() + " closed" + (why.empty() ? "" : ": " + why));
    if (!c->host_id.empty()) {
      auto it = hosts_.find(c->host_id);
      if (it != hosts_.end() && it->second.lock() == c) hosts_.erase(it);
    }
    unpair(c, "left");
    c->out.close();
  }

 private:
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
    std::string id = store_.id_for(secret);
    if (auto old = hosts_[id].lock(); old && old != c) {
      log_line(old->name() + " replaced by " + c->name() + " for id " + id);
      old->host_id.clear();
      old->send_text(R"({"t":"replaced"})");
    }
    hosts_[id] = c;
    c->host_id = id;
    log_line(c->name() + " registered id " + id + " name \"" + str(j, "name") + "\"");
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
      log_line(c->name() + " connect to " + id + ": offline");
      c->send_text(R"({"t":"error","msg":"offline"})");
      return;
    }
    if (host->peer.lock() || c->peer.lock()) {
      log_line(c->name() + " connect to " + id + ": busy");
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
      muted_fds_.push_back(::dup(target->lowest().socket().native_handle()));
      beast::error_code ec;
      target->lowest().socket().close(ec);
    } else if (t == "test_inject") {
      std::string hex = str(j, "hex");
      if (j.contains("text")) {
        target->send_text(str(j, "text"));
      } else {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
          bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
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
  std::vector<int> muted_fds_;  // kept open until the relay ends
};

template <class Ws>
asio::awaitable<void> write_loop(std::shared_ptr<Conn> c, Ws& ws) {
  for (;;) {
    auto item = co_await async_pop(c->out);
    if (!item) break;
    if (c->muted) continue;
    beast::error_code ec;
    if (item->kind == Outgoing::cut) {
      c->lowest().socket().close(ec);
      break;
    }
    ws.text(item->kind == Outgoing::text);
    co_await ws.async_write(asio::buffer(item->data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      c->lowest().socket().close(ec);
      break;
    }
  }
}

template <class Ws>
asio::awaitable<void> serve(std::shared_ptr<Conn> c, Ws& ws, Relay& relay) {
  beast::error_code ec;
  ws.read_message_max(kMaxFrame);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log_line(c->name() + " upgrade failed: " + ec.message());
    co_return;
  }
  log_line(c->name() + " open");
  asio::co_spawn(co_await asio::this_coro::executor, write_loop(c, ws), asio::detached);
  beast::flat_buffer buffer;
  std::string why;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != websocket::error::closed) why = ec.message();
      break;
    }
    if (c->muted) {
      // A silenced connection neither reads nor answers pings any more.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    std::string data = beast::buffers_to_string(buffer.cdata());
    if (ws.got_text())
      relay.on_text(c, data);
    else
      relay.on_binary(c, std::move(data));
  }
  relay.on_closed(c, why);
}

asio::awaitable<void> handle(tcp::socket socket, ssl::context* tls, Relay& relay, int serial) {
  auto c = std::make_shared<Conn>();
  c->serial = serial;
  if (tls) {
    c->secure = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), *tls);
    beast::error_code ec;
    beast::get_lowest_layer(*c->secure).expires_after(std::chrono::seconds(15));
    co_await c->secure->next_layer().async_handshake(ssl::stream_base::server,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(*c->secure).expires_never();
    if (ec) {
      log_line(c->name() + " TLS failed: " + ec.message());
      co_return;
    }
    co_await serve(c, *c->secure, relay);
  } else {
    c->plain = std::make_unique<TcpWs>(beast::tcp_stream(std::move(socket)));
    co_await serve(c, *c->plain, relay);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context* tls, Relay& relay) {
  int serial = 0;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log_line("accept failed: " + ec.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), handle(std::move(socket), tls, relay, ++serial), asio::detached);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: z-elmora-relay --listen HOST:PORT [--tls CERT KEY] [--ids FILE] [--test-hooks]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443", cert, key, ids = "z-elmora-relay-ids.txt";
  bool hooks = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--tls" && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (a == "--ids" && i + 1 < argc) {
      ids = argv[++i];
    } else if (a == "--test-hooks") {
      hooks = true;
    } else {
      return usage();
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  beast::error_code ec;
  auto address = asio::ip::make_address(listen.substr(0, colon), ec);
  if (ec) return usage();
  unsigned long port = 0;
  try {
    port = std::stoul(listen.substr(colon + 1));
  } catch (...) {
    return usage();
  }
  if (port > 65535) return usage();

  // A test's relay goes when the test process goes, even when it crashed.
  if (hooks) prctl(PR_SET_PDEATHSIG, SIGKILL);

  asio::io_context io;
  std::optional<ssl::context> tls;
  if (!cert.empty()) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain_file(cert, ec);
    if (!ec) tls->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "relay: cannot load certificate or key: %s\n", ec.message().c_str());
      return 1;
    }
  }
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "relay: cannot listen on %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  IdStore store(ids);
  Relay relay(store, hooks);
  auto local = acceptor.local_endpoint();
  log_line(std::string("listening on ") + (tls ? "wss://" : "ws://") + local.address().to_string() + ":" +
           std::to_string(local.port()));
  asio::co_spawn(io, accept_loop(acceptor, tls ? &*tls : nullptr, relay), asio::detached);
  io.run();
  return 0;
}
