#include "host/input.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <type_traits>

#include "core/config.h"
#include "host/hostside.h"

namespace ze {
namespace {

using namespace std::chrono_literals;

constexpr auto kReceiveWait = 200ms;

constexpr const char* kSpecialUnsupported = "Sondertaste: auf diesem System nicht unterstuetzt";
constexpr const char* kSpecialReleased = "Sondertaste: gehaltene Tasten und Maustasten losgelassen";

template <class T>
void track(std::set<T>& held, T item, bool pressed) {
  if (pressed) {
    held.insert(item);
  } else {
    held.erase(item);
  }
}

void inject_key(InputInjector& injector, HeldInput& held, const msg::Key& key) {
  if (key.special) {
    auto named = special_key(key.code);
    if (!named) return;
    if (injector.named_key(*named, key.pressed)) track(held.keys, *named, key.pressed);
    return;
  }
  if (!is_unicode_scalar(key.code)) return;
  auto ch = static_cast<char32_t>(key.code);
  if (injector.char_key(ch, key.pressed)) track(held.chars, ch, key.pressed);
}

bool is_file_message(const SessionMessage& m) {
  return std::holds_alternative<msg::FileOffer>(m) || std::holds_alternative<msg::FileData>(m) ||
         std::holds_alternative<msg::FileEnd>(m) || std::holds_alternative<msg::FileAck>(m);
}

// The thread's state from start to end.
class InputThread {
 public:
  InputThread(InputThreadArgs args, std::unique_ptr<InputInjector> injector, ClipboardWatch clipboard)
      : args_(std::move(args)), injector_(std::move(injector)), clipboard_(std::move(clipboard)) {}

  void run() {
    start_transfers();
    while (!args_.stop->load()) {
      auto message = args_.input->pop_for(kReceiveWait);
      if (message) {
        handle(*message, args_.display ? args_.display->get() : DisplayRect{});
      } else if (args_.input->closed()) {
        break;
      }
      if (!poll_clipboard()) break;
      if (injector_) injector_->idle();
    }
    finish();
  }

 private:
  void start_transfers() {
    args_.shared->transfer_rows.set({});
    const auto& ops = args_.transfers;
    if (!ops.create) return;
    std::weak_ptr<EncodedQueue> outgoing = args_.outgoing;
    auto send = [outgoing](SessionMessage m) {
      if (auto q = outgoing.lock()) q->push(encode_session_message(m));
    };
    auto previous = args_.shared->transfers.exchange(ops.create(args_.shared, send));
    if (previous && ops.drop) ops.drop(std::move(previous));
  }

  void handle(const SessionMessage& message, const DisplayRect& rect) {
    if (auto* special = std::get_if<msg::SpecialKey>(&message)) {
      answer_special(special->code);
    } else if (auto* clip = std::get_if<msg::ClipboardText>(&message)) {
      if (args_.shared->clipboard_sync.load()) set_clipboard_text(clipboard_, clip->text);
    } else if (is_file_message(message)) {
      const auto& ops = args_.transfers;
      if (!ops.receive) return;
      args_.shared->transfers.with([&](std::shared_ptr<Transfers>& transfers) {
        if (transfers) ops.receive(*transfers, message);
      });
    } else if (injector_) {
      inject_message(*injector_, held_, message, rect);
    }
  }

  // The viewer sends the release when its window stops holding keyboard and
  // mouse; whatever it held then must not stay pressed here.
  void answer_special(std::uint8_t code) {
    // In the log, so that what the viewer asked for can be followed.
    capture_log("Sondertaste " + std::to_string(code) + " vom Viewer");
    if (code == kSpecialRelease) {
      if (injector_) release_held_input(*injector_, held_);
      set_host_status(*args_.shared, kSpecialReleased);
      return;
    }
    set_host_status(*args_.shared, kSpecialUnsupported);
  }

  // False when the outgoing queue no longer takes messages.
  bool poll_clipboard() {
    auto text = poll_clipboard_text(clipboard_);
    if (!text || !args_.shared->clipboard_sync.load()) return true;
    return args_.outgoing->push(encode_session_message(msg::ClipboardText{std::move(*text)}));
  }

  void finish() {
    const auto& ops = args_.transfers;
    if (auto transfers = args_.shared->transfers.take()) {
      if (ops.finish) ops.finish(*transfers);
      if (ops.drop) ops.drop(std::move(transfers));
    }
    clipboard_ = ClipboardWatch{};
    if (injector_) release_held_input(*injector_, held_);
    injector_.reset();
  }

  InputThreadArgs args_;
  std::unique_ptr<InputInjector> injector_;
  ClipboardWatch clipboard_;
  HeldInput held_;
};

}  // namespace

const std::array<std::optional<NamedKey>, 41> special_key_table = {
    NamedKey::Backspace,  // 1
    NamedKey::Return,    NamedKey::Tab,    NamedKey::Escape,
    NamedKey::Left,  // 5
    NamedKey::Right,     NamedKey::Up,     NamedKey::Down,     NamedKey::Delete,
    NamedKey::Home,  // 10
    NamedKey::End,       NamedKey::PageUp, NamedKey::PageDown, NamedKey::Insert,
    NamedKey::Space,  // 15
    std::nullopt,        std::nullopt,     std::nullopt,       std::nullopt,
    NamedKey::Shift,  // 20
    NamedKey::Control,   NamedKey::Alt,
    NamedKey::Super,  // Command
    std::nullopt,
    std::nullopt,  // 25
    std::nullopt,        std::nullopt,     std::nullopt,       std::nullopt,
    NamedKey::F1,  // 30
    NamedKey::F2,        NamedKey::F3,     NamedKey::F4,       NamedKey::F5,
    NamedKey::F6,  // 35
    NamedKey::F7,        NamedKey::F8,     NamedKey::F9,       NamedKey::F10,
    NamedKey::F11,  // 40
    NamedKey::F12,
};

std::optional<NamedKey> special_key(std::uint32_t code) {
  if (code < 1 || code > special_key_table.size()) return std::nullopt;
  return special_key_table[code - 1];
}

PointerButton button_from_wire(std::uint8_t value) {
  switch (value) {
    case 1:
      return PointerButton::Right;
    case 2:
      return PointerButton::Middle;
    case 3:
      return PointerButton::Back;
    case 4:
      return PointerButton::Forward;
    default:
      return PointerButton::Left;
  }
}

bool is_unicode_scalar(std::uint32_t code) {
  return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

std::pair<std::int32_t, std::int32_t> pointer_abs_position(const DisplayRect& rect, std::int32_t mx,
                                                           std::int32_t my) {
  std::int64_t x = rect.x + static_cast<std::int64_t>(mx) * rect.width / 10000;
  std::int64_t y = rect.y + static_cast<std::int64_t>(my) * rect.height / 10000;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

void release_held_input(InputInjector& injector, HeldInput& held) {
  for (char32_t ch : held.chars) (void)injector.char_key(ch, false);
  for (NamedKey key : held.keys) (void)injector.named_key(key, false);
  for (PointerButton button : held.buttons) (void)injector.button(button, false);
  held = HeldInput{};
}

void inject_message(InputInjector& injector, HeldInput& held, const SessionMessage& message,
                    const DisplayRect& rect) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, msg::PointerAbs>) {
          auto [x, y] = pointer_abs_position(rect, m.x, m.y);
          (void)injector.move_to(x, y);
        } else if constexpr (std::is_same_v<T, msg::PointerRel>) {
          (void)injector.move_by(m.dx, m.dy);
        } else if constexpr (std::is_same_v<T, msg::MouseButton>) {
          auto button = button_from_wire(m.button);
          if (injector.button(button, m.pressed)) track(held.buttons, button, m.pressed);
        } else if constexpr (std::is_same_v<T, msg::Wheel>) {
          (void)injector.wheel(m.steps);
        } else if constexpr (std::is_same_v<T, msg::Key>) {
          inject_key(injector, held, m);
        }
      },
      message);
}

void run_input_thread(InputThreadArgs args, std::unique_ptr<InputInjector> injector,
                      ClipboardWatch clipboard) {
  InputThread(std::move(args), std::move(injector), std::move(clipboard)).run();
}

void input_injection_thread(InputThreadArgs args) {
  // Without XTEST the thread still does its clipboard and file work.
  auto injector = open_xtest_injector();
  run_input_thread(std::move(args), injector ? std::move(*injector) : nullptr, open_clipboard());
}

std::thread start_input_thread(InputThreadArgs args) {
  return std::thread([args = std::move(args)]() mutable {
    pthread_setname_np(pthread_self(), "eingabe");
    input_injection_thread(std::move(args));
  });
}

Result<std::thread> start_session_input_thread(const SessionThreadArgs& args, HostTransferOps transfers) {
  try {
    return start_input_thread(InputThreadArgs{args.input, args.display_rect, args.outgoing, args.stop,
                                              args.shared, std::move(transfers)});
  } catch (const std::system_error& e) {
    return fail(fmt::format("Eingabethread nicht gestartet: {}", e.what()));
  }
}

}  // namespace ze
