#pragma once
// Friends: targets and their shown names, the friends service on the relay
// host, the store kept in step with it by an owned thread, and the four
// actions (send, accept, decline or withdraw, remove).
//
// The relay is the authority: every successful sync replaces the local
// lists with its own; freunde.json only bridges the time until the next
// sync. A reply that is not a readable status never touches the lists or
// the file. The window reads copies; the actions change the book at once
// and send their request on a thread of their own, reporting through a
// small queue of notices.
//
// Locks: book before notices, book before device name, token before device
// name; no request runs while one of them is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "core/http.h"
#include "services/freunde_json.h"

namespace ze {

// ---- targets and local errors -------------------------------------------------------

enum class FreundFehlerArt : std::uint8_t {
  EigeneId,
  SchonBefreundet,
  AnfrageLaeuft,
  KeineAnfrage,
  NichtInListe,
  AufBlockliste,
  Ungueltig,
  NamenBrauchenKonto,
  Relay,
};

struct FreundFehler {
  FreundFehlerArt art = FreundFehlerArt::Ungueltig;
  std::string relay{};  // the service's failure text, for Relay only
  bool operator==(const FreundFehler&) const = default;
};
// The text the user sees.
std::string fehler_text(const FreundFehler& fehler);

// What the user typed or an entry's key, normalised: the ASCII digits of a
// device ID, "@" + a lower-case name, "k:" + a contact key, or empty.
std::string friend_target(std::string_view text);
// "@" names and contact keys of any length, digit targets of 9 or 10.
bool is_friend_target(std::string_view text);
// "@name" as it is, "dieser Kontakt" for a contact key, a grouped ID.
std::string target_display_name(std::string_view text);
// The name the book holds for the target (a friend, else a request), else
// target_display_name.
std::string contact_display_name(const Buch& book, std::string_view text);
// The first friend the target names, by its key or one of its devices.
std::optional<Freund> find_friend(const std::vector<Freund>& friends, std::string_view text);

// Its name unless blank, else "@" + handle, else the grouped qxid.
std::string friend_display_name(const Freund& f);
std::string request_display_name(const Anfrage& a);

// ---- the friends service ----------------------------------------------------------------

// Request bodies keep their keys in byte order.
using FriendsBody = nlohmann::json;

// "secret" and "name" always, "token" only when there is one.
FriendsBody friends_auth_body(std::string_view secret, std::string_view token, std::string_view device_name);

// POST "{base}/freunde/{op}". The secret goes only to an HTTPS base, or to
// plain HTTP with QX_ALLOW_INSECURE_RELAY=1; it never shows in a failure.
Result<JsonValue> friends_post(const std::string& relay_url, std::string_view op, const FriendsBody& body);

// ---- the store ---------------------------------------------------------------------------

inline constexpr std::size_t kMaxFriends = 500;
inline constexpr std::size_t kMaxRequests = 200;
inline constexpr std::size_t kMaxNotices = 21;
inline constexpr std::chrono::seconds kFriendsInterval{20};
inline constexpr std::chrono::milliseconds kFriendsTick{500};

struct FriendsNotice {
  enum class Kind : std::uint8_t { Synced, Sent, BothAsked, Accepted, Declined, Removed, Failed };
  Kind kind = Kind::Synced;
  std::string text{};                     // shown name or failure text
  std::size_t friends = 0, requests = 0;  // Synced only
  bool operator==(const FriendsNotice&) const = default;
};

struct NoticeQueue {
  std::mutex mutex;
  std::deque<FriendsNotice> items;
};
// Appends; the oldest goes first when kMaxNotices are queued.
void push_notice(NoticeQueue& queue, FriendsNotice notice);
std::vector<FriendsNotice> take_notices(NoticeQueue& queue);

// Asks the friends thread for a sync at once and counts its syncs; shared
// with the request threads, which may outlive a page's frame.
struct FriendsWake {
  std::atomic<bool> sync_now{false};
  std::mutex mutex;
  std::condition_variable_any cv;
  std::uint64_t nudges = 0;
  std::uint64_t syncs = 0;
};
void request_sync(FriendsWake& wake);

// One operation sent: the post function, injectable for tests.
using FriendsTransport = std::function<Result<JsonValue>(const std::string& relay_url, std::string_view op,
                                                         const FriendsBody& body)>;
// The current account token, trimmed; empty when signed out. Read every
// sync round, so a sign-in or sign-out takes effect without a restart.
using TokenSource = std::function<std::string()>;
TokenSource session_token_source();

struct FriendsSetup {
  std::string relay_url;
  std::string secret;
  std::string device_name;
  std::filesystem::path folder;  // of freunde.json
  Clock* clock = &steady_clock();
  WallClock* wall = &system_wall_clock();
  FriendsTransport post = friends_post;
  TokenSource token = session_token_source();
};

struct SyncInputs {
  std::string relay_url, secret, token, device_name;
};

struct FriendsState {
  explicit FriendsState(FriendsSetup setup);
  FriendsState(const FriendsState&) = delete;
  FriendsState& operator=(const FriendsState&) = delete;
  ~FriendsState();

  const std::string relay_url;
  const std::string secret;
  const std::filesystem::path folder;
  Clock& clock;
  WallClock& wall;
  const FriendsTransport post;
  const TokenSource token_source;
  const std::shared_ptr<NoticeQueue> notices = std::make_shared<NoticeQueue>();
  const std::shared_ptr<FriendsWake> wake = std::make_shared<FriendsWake>();

  std::mutex name_mutex;
  std::string device_name;
  std::mutex token_mutex;
  std::string token;
  std::mutex book_mutex;
  Buch book;

  std::atomic<std::uint64_t> last_sync{0};  // Unix seconds of the last attempt's end
  std::atomic<bool> busy{false};
  std::atomic<bool> reached{false};

  // Request threads of the actions, joined when done or with the state.
  std::mutex requests_mutex;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> requests;
  // Last: stopped and joined before the rest goes.
  std::jthread thread;
};

// freunde.json, else freunde.bak.json, else an empty book.
Buch load_friends(const std::filesystem::path& folder);
// Writes freunde.json through a temporary file and a rename, the previous
// readable file copied to freunde.bak.json first. Failures are silent.
void save_friends(const std::filesystem::path& folder, const Buch& book);

// The state with freunde.json loaded and its thread running.
std::shared_ptr<FriendsState> start_friends(FriendsSetup setup);
// start_friends for this installation: identity, device name and folder.
std::shared_ptr<FriendsState> start_friends(const std::string& relay_url);

// The thread body: a sync at once, then every kFriendsInterval on the
// state's clock after the previous attempt ended, or within a tick of a
// request_sync.
void friends_sync_loop(FriendsState& state, std::stop_token stop);
// One sync; its outcome shows in the book, reached, last_sync and notices.
void friends_sync(FriendsState& state);
// Syncs finished so far; waits (real time, at most `limit`) until more than
// `seen` have finished.
std::uint64_t friends_syncs_after(FriendsState& state, std::uint64_t seen, std::chrono::milliseconds limit);
// Wakes the loop to look at its clock again (a manual clock moved).
void friends_nudge(FriendsState& state);

// Takes the account token as it is now (every sync and every action do).
void refresh_account(FriendsState& state);
SyncInputs sync_inputs(FriendsState& state);
bool has_account_token(FriendsState& state);
std::vector<Anfrage> incoming_requests(FriendsState& state);
std::vector<Anfrage> outgoing_requests(FriendsState& state);
// Online first, then by the lower-cased shown name; stable.
std::vector<Freund> sorted_friends(FriendsState& state);
std::vector<Freund> sorted_friends(std::vector<Freund> friends);
Buch book_copy(FriendsState& state);

// The book a status reply makes: IDs reduced to digits, entries without a
// key dropped, the lists cut to their limits.
Buch book_from_stand(Stand stand, std::uint64_t now);
// Whether the lists or the account differ (own ID and stamps do not count).
bool books_differ(const Buch& a, const Buch& b);

// ---- actions ---------------------------------------------------------------------------

// The local halves run on the window's thread: they take the account as it
// is now, check against the book, change it, save it and start the request
// on its own thread.
std::optional<FreundFehler> send_friend_request(FriendsState& state, std::string_view typed);
std::expected<std::string, FreundFehler> accept_request(FriendsState& state, const Anfrage& request);
std::optional<FreundFehler> drop_request(FriendsState& state, std::string_view key);
std::optional<FreundFehler> remove_friend(FriendsState& state, const Freund& friend_);

// Turns the incoming request the target names into a friend (the friend as
// it is when already one). The caller holds the book's mutex.
std::expected<Freund, FreundFehler> accept_local(Buch& book, std::string_view target, std::uint64_t now);

// Waits (real time, at most `limit`) until no request thread runs.
bool friends_requests_idle(FriendsState& state, std::chrono::milliseconds limit);

}  // namespace ze
