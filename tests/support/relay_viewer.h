#pragma once
// A viewer inside the test: the stand-in relay, `z-elmora --headless` as the
// host on a given X display, and a relay client that runs the viewer's
// handshake with the password and then sends and opens session records.
// Header-only; tests that use it link ze_host or ze_viewer.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "channel/codec.h"
#include "channel/handshake.h"
#include "channel/relay_client.h"

namespace ze::test {

class RelayViewer {
 public:
  explicit RelayViewer(std::string password = "Winter2026") : password_(std::move(password)) {
    setenv("QX_ALLOW_INSECURE_RELAY", "1", 1);
  }
  ~RelayViewer() {
    client_.reset();
    host_.reset();
  }

  // Starts the host on the display with the configuration folder (and any
  // further variables) and connects to it. Use under ASSERT_NO_FATAL_FAILURE.
  void connect(const std::string& display, const TempConfig& config,
               std::map<std::string, std::string> extra_env = {}) {
    std::map<std::string, std::string> env{{"QX_RELAY", relay_.url()},  {"QX_ALLOW_INSECURE_RELAY", "1"},
                                           {"QX_CONFIG", config.str()}, {"HOME", config.str()},
                                           {"QX_PASSWORD", password_},  {"QX_NOP2P", "1"},
                                           {"DISPLAY", display}};
    env.merge(extra_env);
    host_ = std::make_unique<Child>(std::vector<std::string>{program_path().string(), "--headless"}, env);
    auto line = host_->wait_for_line([](const std::string& l) { return l.starts_with("ID "); },
                                     std::chrono::seconds(30));
    ASSERT_TRUE(line) << host_->output();
    // "ID 123 456 789 | ...": the digits before the bar.
    const std::string id = line->substr(3, line->find(" |") - 3);

    client_ = std::make_unique<TestClient>();
    ASSERT_TRUE(client_->connect(relay_.url()));
    ASSERT_TRUE(client_->send_text(connect_message(id)));
    ASSERT_TRUE(client_->expect("paired")) << host_->output();
    auto hs = new_viewer_handshake(password_, "Testbetrachter");
    ASSERT_TRUE(hs);
    handshake_ = std::move(*hs);
    ASSERT_TRUE(client_->send_binary(viewer_hello(handshake_)));
    for (;;) {
      auto frame = next_binary(std::chrono::seconds(20));
      ASSERT_FALSE(frame.empty()) << host_->output();
      auto step = viewer_on_frame(handshake_, frame);
      ASSERT_TRUE(step) << step.error();
      if (step->kind == ViewerStep::send) {
        ASSERT_TRUE(client_->send_binary(step->frame));
      }
      if (step->kind == ViewerStep::connected) break;
    }
  }

  void send(const SessionMessage& m) {
    std::lock_guard lock(handshake_.cipher->mutex);
    auto sealed = seal_record(*handshake_.cipher, encode_session_message(m));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(client_->send_binary(*sealed));
  }

  Bytes next_binary(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = client_->next(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!r || !r->message) return {};
      if (r->message->kind == WsKind::binary) return r->message->data;
    }
    return {};
  }

  // The next session message from the host, or none when the time ran out.
  std::optional<SessionMessage> next_message(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = next_binary(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (frame.empty()) return std::nullopt;
      auto step = viewer_on_frame(handshake_, frame);
      if (!step || step->kind != ViewerStep::record || !step->opened) continue;
      if (auto m = decode_session_message(step->plaintext)) return m;
    }
    return std::nullopt;
  }

  // The viewer's connection drops.
  void drop() { client_.reset(); }
  std::string host_output() { return host_ ? host_->output() : std::string(); }
  Child& host() { return *host_; }
  RelayProcess& relay() { return relay_; }

 private:
  std::string password_;
  TempDir dir_;
  RelayProcess relay_{dir_.path() / "ids.txt"};
  std::unique_ptr<Child> host_;
  std::unique_ptr<TestClient> client_;
  ViewerHandshake handshake_;
};

}  // namespace ze::test
