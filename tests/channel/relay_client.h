#pragma once
// Test helpers around the relay: a throw-away CA made with the openssl
// command, the stand-in relay as a child process, and a blocking client on
// the program's own connect_relay and forwarder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "channel/net.h"
#include "support/support.h"

namespace ze::test {

// A CA, a server certificate for 127.0.0.1 and one for another name, all
// made with the openssl command in a temporary folder.
struct TestCa {
  TempDir dir;
  fs::path ca_cert, cert, key, wrong_cert, wrong_key;

  TestCa() {
    auto p = [&](const char* n) { return (dir.path() / n).string(); };
    ca_cert = p("ca.pem");
    cert = p("server.pem");
    key = p("server.key");
    wrong_cert = p("wrong.pem");
    wrong_key = p("wrong.key");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=ze-test-ca "
        "-keyout " +
        p("ca.key") + " -out " + ca_cert.string());
    make_leaf("server", "IP:127.0.0.1");
    make_leaf("wrong", "DNS:elsewhere.invalid");
  }

 private:
  void make_leaf(const std::string& name, const std::string& san) {
    auto p = [&](const std::string& n) { return (dir.path() / n).string(); };
    write_file(p(name + ".ext"), "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
        p(name + ".key") + " -out " + p(name + ".csr"));
    run("openssl x509 -req -in " + p(name + ".csr") + " -CA " + ca_cert.string() + " -CAkey " + p("ca.key") +
        " -CAcreateserial -days 2 -extfile " + p(name + ".ext") + " -out " + p(name + ".pem"));
  }
  static void run(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc != 0) throw std::runtime_error("openssl failed: " + cmd);
  }
};

// How a test starts the relay beyond the usual.
struct RelayOptions {
  std::vector<std::string> args;  // further command-line arguments
  int max_fds = 0;                // the process's descriptor limit, when not 0
};

// The stand-in relay on 127.0.0.1 with test hooks.
class RelayProcess {
 public:
  RelayProcess(const fs::path& ids_file, const TestCa* ca = nullptr, int port = 0,
               const RelayOptions& options = {}) {
    port_ = port ? port : free_tcp_port();
    std::vector<std::string> argv{server_path("relay").string(),
                                  "--listen",
                                  "127.0.0.1:" + std::to_string(port_),
                                  "--ids",
                                  ids_file.string(),
                                  "--test-hooks"};
    if (ca) {
      argv.insert(argv.end(), {"--tls", ca->cert.string(), ca->key.string()});
      tls_ = true;
    }
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    if (options.max_fds) {
      // The shell sets the limit and becomes the relay: the same process.
      argv.insert(argv.begin(), {"/bin/sh", "-c",
                                 "ulimit -n " + std::to_string(options.max_fds) + " && exec \"$@\"", "sh"});
    }
    argv_ = std::move(argv);
    start_again();
  }
  // Starts the relay (again, after stop()) on the same port and ID file.
  void start_again() {
    child_ = std::make_unique<Child>(argv_);
    if (!child_->wait_for_output("listening on", std::chrono::seconds(10)))
      throw std::runtime_error("relay did not start: " + child_->output());
  }
  std::string url() const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/qx/ws";
  }
  int port() const { return port_; }
  Child& child() { return *child_; }
  void stop() { child_.reset(); }

 private:
  int port_ = 0;
  bool tls_ = false;
  std::vector<std::string> argv_;
  std::unique_ptr<Child> child_;
};

// A relay client driven from test code: connect, send through the forwarder
// queue, and take received messages one by one.
class TestClient {
 public:
  TestClient() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TestClient() {
    if (sender_) sender_->close();
    if (conn_) asio::post(conn_->strand(), [c = conn_] { c->abort(); });
    work_.reset();
    thread_.join();
  }

  Status connect(const std::string& url, std::chrono::milliseconds limit = kRelayConnectLimit) {
    std::promise<Status> done;
    asio::co_spawn(io_, start(url, limit, &done), asio::detached);
    return done.get_future().get();
  }

  Status send(WsMessage m) { return relay_send(sender_, std::move(m)); }
  Status send_text(const std::string& s) { return send(WsMessage::text(s)); }
  Status send_binary(Bytes b) { return send(WsMessage::binary(std::move(b))); }
  // Bytes queued and not yet written to the relay.
  std::size_t queued_bytes() const { return relay_queue_bytes(sender_); }

  // Next data message or end; nullopt on timeout.
  std::optional<RelayRead> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return inbox_.pop_for(timeout);
  }

  // Skips binary frames and other texts until a control message with this "t".
  std::optional<RelayMessage> expect(const std::string& t,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = inbox_.pop_for(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!r || !r->message) return std::nullopt;
      if (r->message->kind != WsKind::text) continue;
      auto m = parse_relay_message(r->message->text_view());
      if (m.t == t) return m;
    }
    return std::nullopt;
  }

  // Cuts the connection without a close handshake.
  void abort() {
    if (conn_) asio::post(conn_->strand(), [c = conn_] { c->abort(); });
  }

 private:
  asio::awaitable<void> start(std::string url, std::chrono::milliseconds limit, std::promise<Status>* done) {
    auto c = co_await connect_relay(io_.get_executor(), url, limit);
    if (!c) {
      done->set_value(fail(c.error()));
      co_return;
    }
    conn_ = *c;
    sender_ = std::make_shared<RelayQueue>();
    asio::co_spawn(conn_->strand(), relay_forwarder(conn_, sender_), asio::detached);
    asio::co_spawn(conn_->strand(), read_loop(conn_), asio::detached);
    done->set_value(Status{});
  }

  asio::awaitable<void> read_loop(std::shared_ptr<RelayConnection> c) {
    for (;;) {
      auto r = co_await c->read();
      bool end = !r.message;
      inbox_.push(std::move(r));
      if (end) co_return;
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<RelayConnection> conn_;
  RelaySender sender_;
  AsyncQueue<RelayRead> inbox_;
};

inline std::string test_secret(char c) {
  return std::string(64, c);
}

}  // namespace ze::test
