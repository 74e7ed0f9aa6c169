#pragma once
// Stand-ins for the input thread's and the clipboard watch's surroundings:
// a scripted clipboard and fresh thread arguments. Header-only, for tests
// that link ze_host.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/input.h"

namespace ze::test {

// What a scripted clipboard holds; tests and the watch's thread may share it.
struct FakeClipboard {
  std::mutex mutex;
  std::optional<std::string> text;
  std::vector<std::string> writes;
  bool fail_reads = false;
  bool fail_writes = false;

  void set_text(std::optional<std::string> t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return writes;
  }
};

class FakePasteboard final : public Pasteboard {
 public:
  explicit FakePasteboard(std::shared_ptr<FakeClipboard> board) : board_(std::move(board)) {}
  Result<std::optional<std::string>> read_text() override {
    std::lock_guard lock(board_->mutex);
    if (board_->fail_reads) return fail("lesen kaputt");
    return board_->text;
  }
  Status write_text(const std::string& text) override {
    std::lock_guard lock(board_->mutex);
    board_->writes.push_back(text);
    if (board_->fail_writes) return fail("Besitz verweigert");
    board_->text = text;
    return {};
  }

 private:
  std::shared_ptr<FakeClipboard> board_;
};

// Open queues, a 1920x1080 display at the origin, a fresh shared state.
inline InputThreadArgs make_input_args() {
  InputThreadArgs args;
  args.input = std::make_shared<AsyncQueue<SessionMessage>>();
  args.display = std::make_shared<SharedDisplayRect>();
  args.display->set({0, 0, 1920, 1080});
  args.outgoing = std::make_shared<EncodedQueue>();
  args.stop = std::make_shared<std::atomic<bool>>(false);
  args.shared = make_shared_state(SharedStateInit{});
  return args;
}

}  // namespace ze::test
