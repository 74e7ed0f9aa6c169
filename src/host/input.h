#pragma once
// The host session's input thread: turns the viewer's pointer, button, wheel
// and key messages into input on this desktop, keeps the host's side of the
// clipboard synchronisation, hands file messages to the session's file
// transfer and answers the viewer's special-key command.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "channel/codec.h"
#include "common/queue.h"
#include "common/result.h"
#include "core/shared.h"
#include "host/capture.h"
#include "platform/clipwatch.h"
#include "platform/xinput.h"

namespace ze {

// ---- translation -----------------------------------------------------------

// Special keys by wire code 1..41; gaps are codes that name no key.
extern const std::array<std::optional<NamedKey>, 41> special_key_table;
std::optional<NamedKey> special_key(std::uint32_t code);

PointerButton button_from_wire(std::uint8_t value);

bool is_unicode_scalar(std::uint32_t code);

// (x + mx * width / 10000, y + my * height / 10000) in 64-bit arithmetic,
// truncating toward zero, each sum taken as a 32-bit coordinate; no clamping.
std::pair<std::int32_t, std::int32_t> pointer_abs_position(const DisplayRect& rect, std::int32_t mx,
                                                           std::int32_t my);

// The special-key command that asks the host to let go of everything held.
inline constexpr std::uint8_t kSpecialRelease = 6;

// What the viewer holds down through the injector, so that none of it stays
// stuck when the viewer asks for a release or goes away.
struct HeldInput {
  std::set<NamedKey> keys;
  std::set<char32_t> chars;
  std::set<PointerButton> buttons;
};

void release_held_input(InputInjector& injector, HeldInput& held);

// Posts one pointer, button, wheel or key message; other kinds are ignored.
void inject_message(InputInjector& injector, HeldInput& held, const SessionMessage& message,
                    const DisplayRect& rect);

// ---- file transfer hand-over -------------------------------------------------

struct Transfers;

// The file transfer belongs to the viewer's code, above this subsystem; the
// program hands its operations to each session's input thread. Without them
// the thread drops file messages.
struct HostTransferOps {
  using Send = std::function<void(SessionMessage)>;
  std::function<std::shared_ptr<Transfers>(SharedStateRef, Send)> create;
  std::function<void(Transfers&, const SessionMessage&)> receive;
  std::function<void(Transfers&)> finish;
  std::function<void(std::shared_ptr<Transfers>)> drop;
};

// ---- the thread --------------------------------------------------------------

using EncodedQueue = AsyncQueue<msg::Bytes>;

struct InputThreadArgs {
  std::shared_ptr<AsyncQueue<SessionMessage>> input;  // closed when the relay loop lets go
  std::shared_ptr<SharedDisplayRect> display;
  std::shared_ptr<EncodedQueue> outgoing;
  std::shared_ptr<std::atomic<bool>> stop;
  SharedStateRef shared;
  HostTransferOps transfers;
};

// The thread body with its own injector (XTEST on $DISPLAY, none when the
// server lacks it) and clipboard watch.
void input_injection_thread(InputThreadArgs args);

// The same with the injector (may be null) and watch given, for tests and
// for other displays.
void run_input_thread(InputThreadArgs args, std::unique_ptr<InputInjector> injector,
                      ClipboardWatch clipboard);

std::thread start_input_thread(InputThreadArgs args);

struct SessionThreadArgs;

// The input thread of a host session, for the session to own: it ends on
// the session's stop flag or when the relay loop lets go of its channel.
Result<std::thread> start_session_input_thread(const SessionThreadArgs& args, HostTransferOps transfers);

}  // namespace ze
