#include "platform/clipwatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/config.h"

namespace ze {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(600);

void append_debug_log(const std::string& line) {
  auto path = config_dir() / "debug.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string record = line + "\n";
  [[maybe_unused]] auto written = ::write(fd, record.data(), record.size());
  ::close(fd);
}

}  // namespace

ClipboardWatch open_clipboard(std::unique_ptr<Pasteboard> pasteboard, Clock& clock) {
  ClipboardWatch watch;
  watch.pasteboard = std::move(pasteboard);
  watch.clock = &clock;
  watch.next_poll = clock.now();
  return watch;
}

ClipboardWatch open_clipboard(const std::string& display_name) {
  auto board = open_lasting_x11_pasteboard(display_name);
  return open_clipboard(board ? std::move(*board) : nullptr, steady_clock());
}

void set_clipboard_text(ClipboardWatch& watch, const std::string& text) {
  if (text == watch.last_text) return;
  // Remembered before writing, so the next poll does not send it back.
  watch.last_text = text;
  if (!watch.pasteboard) return;
  if (auto written = watch.pasteboard->write_text(text); !written) {
    std::string line = "Zwischenablage schreiben fehlgeschlagen: " + written.error();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    append_debug_log(line);
  }
}

std::optional<std::string> poll_clipboard_text(ClipboardWatch& watch) {
  auto now = watch.clock->now();
  if (now < watch.next_poll) return std::nullopt;
  watch.next_poll = now + kPollInterval;
  if (!watch.pasteboard) return std::nullopt;
  auto read = watch.pasteboard->read_text();
  if (!read || !*read) return std::nullopt;
  std::string& text = **read;
  if (text.empty() || text == watch.last_text || text.size() > kClipboardTextLimit) return std::nullopt;
  watch.last_text = text;
  return std::move(text);
}

}  // namespace ze
