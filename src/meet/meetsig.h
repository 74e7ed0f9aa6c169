#pragma once
// Meeting signalling: the participants and shared state of one joined
// meeting, the events the client reports and the commands it sends, and the
// JSON messages both ways. The client thread lives in meetsession.cpp; this
// half stays free of Asio so the message reader can be fuzzed on its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/queue.h"
#include "common/result.h"
#include "common/strict_json.h"

namespace ze {

// One participant.
struct Teilnehmer {
  std::uint64_t id = 0;  // peer number from the server; 0 = unknown
  std::string name;
  bool ton_aus = false;
  bool bild_aus = false;
  bool hand = false;
  std::string qxid;  // device offered for remote control; empty = none
  bool operator==(const Teilnehmer&) const = default;
};

struct Wartender {
  std::uint64_t peer = 0;
  std::string name;
  bool operator==(const Wartender&) const = default;
};

// The meeting as this participant sees it.
struct Zustand {
  std::uint64_t ich = 0;
  std::string raum;
  std::string titel;
  std::uint64_t gastgeber = 0;
  std::vector<Teilnehmer> leute;
  std::vector<Wartender> wartende;
  bool warteraum_an = false;
  bool im_warteraum = false;
  bool verbunden = false;
  std::string letzter_fehler;
  bool operator==(const Zustand&) const = default;
};

// A server controls how many participants and waiting guests it announces;
// past these counts further ones are ignored, so no server can grow the
// lists without bound.
inline constexpr std::size_t kMaxLeute = 1000;
inline constexpr std::size_t kMaxWartende = 1000;

struct SharedZustand {
  std::mutex mutex;
  Zustand zustand;
};

// What the client reports, one kind per server message (plus Getrennt).
namespace ev {
struct Willkommen {
  std::uint64_t ich = 0;
  std::string raum, titel;
  std::uint64_t gastgeber = 0;
  std::vector<Teilnehmer> leute;
  std::string server;
};
struct Dazu {
  Teilnehmer teilnehmer;
};
struct Weg {
  std::uint64_t peer = 0;
};
struct Chat {
  std::uint64_t von = 0;
  std::string text;
  bool privat = false;
};
struct Tippt {
  std::uint64_t peer = 0;
  bool an = false;
};
struct Hand {
  std::uint64_t peer = 0;
  bool an = false;
};
struct Stumm {
  std::uint64_t peer = 0;
  std::string art;
  bool an = false;
};
struct ZwangStumm {
  std::string art;
};
struct Gastgeber {
  std::uint64_t peer = 0;
};
struct Sprecher {
  std::optional<std::uint64_t> peer;
};
struct Fernsteuerung {
  std::uint64_t peer = 0;
  std::string qxid;
};
struct SteuerungAngefragt {
  std::uint64_t peer = 0;
  std::string name;
};
struct SteuerungBeantwortet {
  std::uint64_t von = 0;
  bool gewaehrt = false;
  std::string qxid;
};
struct SteuerungZurueck {
  std::uint64_t peer = 0;
};
struct Zeiger {
  std::uint64_t peer = 0;
  float x = 0, y = 0;
};
struct Bereichswunsch {
  std::uint64_t peer = 0;
  float x = 0, y = 0, w = 0, h = 0;
};
struct Bereich {
  std::uint64_t peer = 0;
  float x = 0, y = 0, w = 0, h = 0;
};
struct Wartet {
  std::string titel, text;
};
struct WarteDazu {
  std::uint64_t peer = 0;
  std::string name;
};
struct WarteWeg {
  std::uint64_t peer = 0;
};
struct WarteZustand {
  bool an = false;
};
struct Abgewiesen {
  std::string text;
};
struct Rausgeworfen {
  std::string text;
};
struct Beendet {
  std::string text;
};
struct Spur {
  std::string mid;
  std::uint64_t peer = 0;
  std::string art;
  bool bildschirm = false;
};
struct Sdp {
  std::string art, sdp;
};
struct Fehler {
  std::string code, text;
};
struct Getrennt {
  std::string text;
};  // empty after a regular end
}  // namespace ev

using MeetingEvent =
    std::variant<ev::Willkommen, ev::Dazu, ev::Weg, ev::Chat, ev::Tippt, ev::Hand, ev::Stumm, ev::ZwangStumm,
                 ev::Gastgeber, ev::Sprecher, ev::Fernsteuerung, ev::SteuerungAngefragt,
                 ev::SteuerungBeantwortet, ev::SteuerungZurueck, ev::Zeiger, ev::Bereichswunsch, ev::Bereich,
                 ev::Wartet, ev::WarteDazu, ev::WarteWeg, ev::WarteZustand, ev::Abgewiesen, ev::Rausgeworfen,
                 ev::Beendet, ev::Spur, ev::Sdp, ev::Fehler, ev::Getrennt>;

// What the meeting window asks the client to send.
namespace cmd {
struct Chat {
  std::string text;
};
struct Typing {
  bool on = false;
};
struct Hand {
  bool on = false;
};
struct Mute {
  std::string kind;
  bool on = false;
};
struct Lobby {
  std::string action;
  std::optional<std::uint64_t> peer;
};
struct HostAction {
  std::string action;
  std::optional<std::uint64_t> peer;
};
struct Screen {
  bool on = false;
};
struct Remote {
  bool on = false;
  std::string qxid;
};
struct Raw {
  nlohmann::json value;
};
struct Leave {};
}  // namespace cmd

using MeetingCommand = std::variant<cmd::Chat, cmd::Typing, cmd::Hand, cmd::Mute, cmd::Lobby, cmd::HostAction,
                                    cmd::Screen, cmd::Remote, cmd::Raw, cmd::Leave>;

using EventQueue = AsyncQueue<MeetingEvent>;
using CommandQueue = AsyncQueue<MeetingCommand>;

// The text form the self tests print. A float is written in the shortest
// form that reads back the same, whole numbers with ".0", and with an
// exponent at 1e16 and above or below 1e-4 (1e-5, 1.5e16).
std::string float_text(float f);
std::string to_text(const Teilnehmer& t);
std::string to_text(const Zustand& z);
std::string to_text(const MeetingEvent& e);

// Outgoing: sets "v" = 1 on an object and writes it compactly with its keys
// in byte order. Text that is not UTF-8 is written with replacement marks.
std::string encode_signaling_message(nlohmann::json value);

nlohmann::json join_message(std::string_view room, std::string_view name, std::string_view pass,
                            std::string_view qxid, bool e2e);
nlohmann::json ping_message();
// The message of one command (Leave gives "leave").
nlohmann::json command_message(const MeetingCommand& command);

// Builders of the Raw commands for control answers and revocations.
nlohmann::json control_answer_message(std::uint64_t peer, bool grant, std::string_view qxid);
nlohmann::json control_revoke_message(std::optional<std::uint64_t> peer);

// Incoming: the member readers with their defaults.
std::optional<std::uint64_t> json_peer_field(const JsonValue& object, std::string_view key);
std::string json_str_field(const JsonValue& object, std::string_view key);
Teilnehmer teilnehmer_from_json(const JsonValue& value);

// Appends one waiting guest, unless the list is full.
void push_waiting_guest(std::vector<Wartender>& wartende, std::uint64_t peer, std::string name);

// Applies one server message to the state and queues its event. True for
// "denied", "kicked" and "ended", after which the session ends. Unknown and
// malformed messages change nothing and are logged.
bool parse_signaling_message(const JsonValue& message, EventQueue& events, SharedZustand& state);

// The meeting state as a copy, under the state's lock.
Zustand meeting_state_snapshot(SharedZustand& state);

// ---- the client thread (meetsession.cpp) ----

struct ConnectTiming {
  std::chrono::milliseconds per_address{10'000};
  std::chrono::milliseconds pause{600};  // between the two connection passes
};

struct SignalingOptions {
  ConnectTiming connect;
  std::chrono::milliseconds ping_interval{15'000};
};

// The sending end of a client's command queue; copies share it. When the
// last copy is gone the session ends without "leave" and its thread is
// joined.
class CommandSender {
 public:
  struct Link;
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  // Never blocks; dropped without notice once the session has ended.
  void push(MeetingCommand command) const;

 private:
  std::shared_ptr<Link> link_;
};

struct SignalingClient {
  std::shared_ptr<EventQueue> events;  // take with try_pop, never blocks
  CommandSender commands;
  std::shared_ptr<SharedZustand> state;
};

// Forms the WebSocket address from the meeting server's base address and
// starts the thread "meetsig" for one session; does not wait for it.
Result<SignalingClient> start_signaling_client(std::string_view base, std::string_view room,
                                               std::string_view password, std::string_view name,
                                               std::string_view qxid, bool e2e,
                                               SignalingOptions options = {});

Zustand meeting_state_snapshot(const SignalingClient& client);
void send_chat_message(const SignalingClient& client, std::string_view text);
void send_raise_hand(const SignalingClient& client, bool on);
void send_lobby_action(const SignalingClient& client, std::string_view action,
                       std::optional<std::uint64_t> peer);
void send_remote_permission(const SignalingClient& client, bool on, std::string_view qxid);
void send_control_answer(const SignalingClient& client, std::uint64_t peer, bool grant,
                         std::string_view qxid);
void send_control_revoke(const SignalingClient& client, std::optional<std::uint64_t> peer);
void send_raw_message(const SignalingClient& client, nlohmann::json value);
void send_leave(const SignalingClient& client);

}  // namespace ze
