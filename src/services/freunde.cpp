#include "services/freunde.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8.h"
#include "core/config.h"
#include "services/account.h"
#include "services/partners.h"

namespace ze {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// The shown-name rule shared by friends and requests.
std::string shown_name(const std::string& name, const std::string& handle, const std::string& qxid) {
  if (!is_blank(name)) return name;
  if (!handle.empty()) return "@" + handle;
  return format_id(qxid);
}

bool owns_device(const Freund& f, std::string_view id) {
  return std::any_of(f.geraete.begin(), f.geraete.end(), [&](const FreundGeraet& g) { return g.qxid == id; });
}

bool names_friend(const Freund& f, std::string_view target) {
  return key_matches(target, f) || (!target.empty() && owns_device(f, target));
}

template <class T>
void cut_to(std::vector<T>& list, std::size_t limit) {
  if (list.size() > limit) list.resize(limit);
}

}  // namespace

// ---- targets and local errors -------------------------------------------------------

std::string fehler_text(const FreundFehler& fehler) {
  switch (fehler.art) {
    case FreundFehlerArt::EigeneId:
      return "Das ist die eigene Quorlantix-ID";
    case FreundFehlerArt::SchonBefreundet:
      return "Ihr seid schon befreundet";
    case FreundFehlerArt::AnfrageLaeuft:
      return "Die Anfrage laeuft schon";
    case FreundFehlerArt::KeineAnfrage:
      return "Von dieser ID liegt keine Anfrage vor";
    case FreundFehlerArt::NichtInListe:
      return "Diese ID steht nicht in der Freundesliste";
    case FreundFehlerArt::AufBlockliste:
      return "Diese ID steht auf der Blockliste";
    case FreundFehlerArt::Ungueltig:
      return "Das ist keine gueltige Quorlantix-ID oder kein @Name";
    case FreundFehlerArt::NamenBrauchenKonto:
      return "Fuer @Namen bitte zuerst mit dem Bramsol-Konto anmelden";
    case FreundFehlerArt::Relay:
      return fehler.relay;
  }
  return fehler.relay;
}

std::string friend_target(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return {};
  if (t.starts_with('@')) {
    std::string kept;
    for (char c : trim_white_space(t.substr(1)))
      if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') kept += ascii_lower(c);
    return kept.empty() ? std::string() : "@" + kept;
  }
  if (t.size() >= 2 && t.starts_with("k:")) {
    std::string kept;
    for (char c : t.substr(2))
      if (is_ascii_alnum(c) || c == '-' || c == '_') kept += c;
    return kept.empty() ? std::string() : "k:" + kept;
  }
  return digits_only(t);
}

bool is_friend_target(std::string_view text) {
  const std::string t = friend_target(text);
  if (t.starts_with('@') || t.starts_with("k:")) return true;
  return t.size() == 9 || t.size() == 10;
}

std::string target_display_name(std::string_view text) {
  const std::string t = friend_target(text);
  if (t.starts_with('@')) return t;
  if (t.starts_with("k:")) return "dieser Kontakt";
  if (t.empty()) return {};
  return format_id(t);
}

std::optional<Freund> find_friend(const std::vector<Freund>& friends, std::string_view text) {
  const std::string t = friend_target(text);
  if (t.empty()) return std::nullopt;
  for (const auto& f : friends)
    if (names_friend(f, t)) return f;
  return std::nullopt;
}

std::string contact_display_name(const Buch& book, std::string_view text) {
  const std::string t = friend_target(text);
  if (auto f = find_friend(book.freunde, t)) return friend_display_name(*f);
  for (const auto& a : book.anfragen)
    if (key_matches(t, a)) return request_display_name(a);
  return target_display_name(text);
}

std::string friend_display_name(const Freund& f) {
  return shown_name(f.name, f.handle, f.qxid);
}

std::string request_display_name(const Anfrage& a) {
  return shown_name(a.name, a.handle, a.qxid);
}

// ---- the friends service ----------------------------------------------------------------

FriendsBody friends_auth_body(std::string_view secret, std::string_view token, std::string_view device_name) {
  FriendsBody body = FriendsBody::object();
  body["secret"] = secret;
  body["name"] = device_name;
  if (!token.empty()) body["token"] = token;
  return body;
}

Result<JsonValue> friends_post(const std::string& relay_url, std::string_view op, const FriendsBody& body) {
  const std::string base = http_base_url(relay_url);
  if (!credential_base_allowed(base))
    return fail(
        "Relay nicht erreichbar: unverschluesselte Verbindung - wss:// verwenden oder "
        "QX_ALLOW_INSECURE_RELAY=1 setzen");
  const std::string secret = body.value("secret", std::string());
  auto reply =
      post_json(fmt::format("{}/freunde/{}", base, url_encode(op)),
                body.dump(-1, ' ', false, FriendsBody::error_handler_t::replace), service_limits(), secret);
  if (!reply) {
    const std::string& text = reply.error();
    if (text.starts_with("nicht erreichbar: ")) return fail("Relay " + text);
    return fail(text);
  }
  return friends_reply(reply->status, reply->body);
}

// ---- the store ---------------------------------------------------------------------------

void push_notice(NoticeQueue& queue, FriendsNotice notice) {
  std::lock_guard lock(queue.mutex);
  if (queue.items.size() >= kMaxNotices) queue.items.pop_front();
  queue.items.push_back(std::move(notice));
}

std::vector<FriendsNotice> take_notices(NoticeQueue& queue) {
  std::lock_guard lock(queue.mutex);
  std::vector<FriendsNotice> out(std::make_move_iterator(queue.items.begin()),
                                 std::make_move_iterator(queue.items.end()));
  queue.items.clear();
  return out;
}

void request_sync(FriendsWake& wake) {
  std::lock_guard lock(wake.mutex);
  wake.sync_now = true;
  wake.cv.notify_all();
}

TokenSource session_token_source() {
  return [] {
    auto session = load_session();
    return session ? std::string(trim_white_space(session->token)) : std::string();
  };
}

FriendsState::FriendsState(FriendsSetup setup)
    : relay_url(std::move(setup.relay_url)),
      secret(std::move(setup.secret)),
      folder(std::move(setup.folder)),
      clock(*setup.clock),
      wall(*setup.wall),
      post(std::move(setup.post)),
      token_source(std::move(setup.token)),
      device_name(std::move(setup.device_name)) {}

FriendsState::~FriendsState() {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  std::lock_guard lock(requests_mutex);
  requests.clear();  // joins what still runs
}

Buch load_friends(const std::filesystem::path& folder) {
  for (const char* name : {"freunde.json", "freunde.bak.json"}) {
    auto file = read_config_file(folder / name, std::size_t{64} << 20);
    if (file.state != ReadState::ok) continue;
    if (auto book = read_friends_file(file.content)) return std::move(*book);
  }
  return Buch{};
}

void save_friends(const std::filesystem::path& folder, const Buch& book) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in the write
  // Only a readable book becomes the backup: a broken file never replaces
  // the last good one.
  auto current = read_config_file(folder / "freunde.json", std::size_t{64} << 20);
  if (current.state == ReadState::ok && read_friends_file(current.content))
    (void)write_file_whole(folder / "freunde.bak.json", current.content, true);
  (void)write_file_whole(folder / "freunde.json", friends_file_json(book), true);
}

std::shared_ptr<FriendsState> start_friends(FriendsSetup setup) {
  auto state = std::make_shared<FriendsState>(std::move(setup));
  state->book = load_friends(state->folder);
  state->token = state->token_source();
  // The thread holds a plain reference: the state joins it before it goes.
  FriendsState& s = *state;
  s.thread = std::jthread([&s](std::stop_token stop) { friends_sync_loop(s, stop); });
  return state;
}

std::shared_ptr<FriendsState> start_friends(const std::string& relay_url) {
  FriendsSetup setup;
  setup.relay_url = relay_url;
  if (auto identity = load_identity()) setup.secret = identity->secret;
  setup.device_name = load_device_name();
  setup.folder = config_dir();
  return start_friends(std::move(setup));
}

void friends_sync_loop(FriendsState& state, std::stop_token stop) {
  FriendsWake& wake = *state.wake;
  std::optional<SteadyTime> last;
  while (!stop.stop_requested()) {
    const bool asked = wake.sync_now.exchange(false);
    if (asked || !last || state.clock.now() - *last >= kFriendsInterval) {
      friends_sync(state);
      last = state.clock.now();
      std::lock_guard lock(wake.mutex);
      ++wake.syncs;
      wake.cv.notify_all();
    }
    std::unique_lock lock(wake.mutex);
    const std::uint64_t nudges = wake.nudges;
    wake.cv.wait_for(lock, stop, kFriendsTick, [&] { return wake.sync_now.load() || wake.nudges != nudges; });
  }
}

void friends_sync(FriendsState& state) {
  if (state.busy.exchange(true)) return;
  // A sign-in or sign-out since the last round counts from this sync on.
  refresh_account(state);
  const SyncInputs in = sync_inputs(state);
  auto reply = state.post(in.relay_url, "stand", friends_auth_body(in.secret, in.token, in.device_name));
  Result<Stand> stand = reply ? read_stand_reply(*reply) : Result<Stand>(fail(reply.error()));
  const std::uint64_t now = state.wall.unix_seconds();
  state.last_sync = now;
  if (!stand) {
    state.reached = false;
    push_notice(*state.notices, {FriendsNotice::Kind::Failed, stand.error()});
    state.busy = false;
    return;
  }
  {
    std::lock_guard lock(state.book_mutex);
    Buch fresh = book_from_stand(std::move(*stand), now);
    const bool changed = books_differ(fresh, state.book);
    state.book = std::move(fresh);
    if (changed) save_friends(state.folder, state.book);
    state.reached = true;
    push_notice(*state.notices,
                {FriendsNotice::Kind::Synced, {}, state.book.freunde.size(), state.book.anfragen.size()});
  }
  state.busy = false;
}

std::uint64_t friends_syncs_after(FriendsState& state, std::uint64_t seen, std::chrono::milliseconds limit) {
  FriendsWake& wake = *state.wake;
  std::unique_lock lock(wake.mutex);
  wake.cv.wait_for(lock, limit, [&] { return wake.syncs > seen; });
  return wake.syncs;
}

void friends_nudge(FriendsState& state) {
  std::lock_guard lock(state.wake->mutex);
  ++state.wake->nudges;
  state.wake->cv.notify_all();
}

void refresh_account(FriendsState& state) {
  std::string token = state.token_source();
  std::lock_guard lock(state.token_mutex);
  state.token = std::move(token);
}

SyncInputs sync_inputs(FriendsState& state) {
  SyncInputs in{state.relay_url, state.secret, {}, {}};
  std::lock_guard token_lock(state.token_mutex);
  in.token = state.token;
  std::lock_guard name_lock(state.name_mutex);
  in.device_name = state.device_name;
  return in;
}

bool has_account_token(FriendsState& state) {
  std::lock_guard lock(state.token_mutex);
  return !state.token.empty();
}

namespace {

std::vector<Anfrage> requests_of(FriendsState& state, Richtung r) {
  std::lock_guard lock(state.book_mutex);
  std::vector<Anfrage> out;
  for (const auto& a : state.book.anfragen)
    if (a.richtung == r) out.push_back(a);
  return out;
}

}  // namespace

std::vector<Anfrage> incoming_requests(FriendsState& state) {
  return requests_of(state, Richtung::eingehend);
}

std::vector<Anfrage> outgoing_requests(FriendsState& state) {
  return requests_of(state, Richtung::ausgehend);
}

std::vector<Freund> sorted_friends(std::vector<Freund> friends) {
  std::vector<std::pair<std::string, Freund>> keyed;
  keyed.reserve(friends.size());
  for (auto& f : friends) keyed.emplace_back(lower_case(friend_display_name(f)), std::move(f));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.online != b.second.online) return a.second.online;
    return a.first < b.first;
  });
  std::vector<Freund> out;
  out.reserve(keyed.size());
  for (auto& [key, f] : keyed) out.push_back(std::move(f));
  return out;
}

std::vector<Freund> sorted_friends(FriendsState& state) {
  std::vector<Freund> copy;
  {
    std::lock_guard lock(state.book_mutex);
    copy = state.book.freunde;
  }
  return sorted_friends(std::move(copy));
}

Buch book_copy(FriendsState& state) {
  std::lock_guard lock(state.book_mutex);
  return state.book;
}

Buch book_from_stand(Stand stand, std::uint64_t now) {
  Buch b;
  b.version = 1;
  b.freunde = std::move(stand.freunde);
  for (auto& a : stand.eingehend) {
    a.richtung = Richtung::eingehend;
    b.anfragen.push_back(std::move(a));
  }
  for (auto& a : stand.ausgehend) {
    a.richtung = Richtung::ausgehend;
    b.anfragen.push_back(std::move(a));
  }
  b.blockiert = std::move(stand.blockiert);
  b.qxid = digits_only(stand.qxid);
  b.konto = std::move(stand.konto);
  b.stand = now;

  for (auto& f : b.freunde) {
    f.qxid = digits_only(f.qxid);
    for (auto& g : f.geraete) g.qxid = digits_only(g.qxid);
    std::erase_if(f.geraete, [](const FreundGeraet& g) { return g.qxid.empty(); });
  }
  for (auto& a : b.anfragen) a.qxid = digits_only(a.qxid);
  for (auto& x : b.blockiert) x.qxid = digits_only(x.qxid);
  const auto keyless = [](const auto& r) { return friend_key(r).empty(); };
  std::erase_if(b.freunde, keyless);
  std::erase_if(b.anfragen, keyless);
  std::erase_if(b.blockiert, keyless);
  cut_to(b.freunde, kMaxFriends);
  cut_to(b.anfragen, kMaxRequests);
  return b;
}

bool books_differ(const Buch& a, const Buch& b) {
  return a.freunde != b.freunde || a.anfragen != b.anfragen || a.blockiert != b.blockiert ||
         a.konto != b.konto;
}

// ---- actions ---------------------------------------------------------------------------

namespace {

// One request of an action, everything copied at its start.
struct FriendRequest {
  SyncInputs in;
  FriendsTransport post;
  std::string op;
  std::string target_key;  // "an", "von" or "qxid"
  std::string target;
  std::optional<std::string> message;  // "nachricht" of a send
  FriendsNotice::Kind success;
  std::string shown;
  std::shared_ptr<NoticeQueue> notices;
  std::shared_ptr<FriendsWake> wake;
};

void run_request(const FriendRequest& r) {
  FriendsBody body = friends_auth_body(r.in.secret, r.in.token, r.in.device_name);
  body[r.target_key] = friend_target(r.target);
  if (r.message) body["nachricht"] = *r.message;
  auto reply = r.post(r.in.relay_url, r.op, body);
  if (!reply) {
    push_notice(*r.notices, {FriendsNotice::Kind::Failed, reply.error()});
  } else {
    FriendsNotice::Kind kind = r.success;
    if (r.op == "anfragen") {
      auto both = reply->find("angenommen");
      if (both != reply->end() && both->is_boolean() && both->get<bool>())
        kind = FriendsNotice::Kind::BothAsked;
    }
    push_notice(*r.notices, {kind, r.shown});
  }
  request_sync(*r.wake);
}

void start_request(FriendsState& state, std::string op, std::string target_key, std::string target,
                   std::optional<std::string> message, FriendsNotice::Kind success, std::string shown) {
  FriendRequest r{sync_inputs(state), state.post, std::move(op),    std::move(target_key), std::move(target),
                  std::move(message), success,    std::move(shown), state.notices,         state.wake};
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(state.requests_mutex);
  // Finished threads are joined here, so the list stays short.
  std::erase_if(state.requests, [](const auto& entry) { return entry.second->load(); });
  state.requests.emplace_back(std::jthread([r = std::move(r), done] {
                                run_request(r);
                                done->store(true);
                              }),
                              done);
}

Anfrage outgoing_request(std::string_view target, std::string_view device_name, std::uint64_t now) {
  Anfrage a;
  if (target.starts_with("k:"))
    a.person = std::string(target.substr(2));
  else if (target.starts_with('@'))
    a.handle = std::string(target.substr(1));
  else
    a.qxid = std::string(target);
  a.name = sanitize_device_name(device_name);
  a.wann = now;
  a.richtung = Richtung::ausgehend;
  return a;
}

}  // namespace

std::expected<Freund, FreundFehler> accept_local(Buch& book, std::string_view target, std::uint64_t now) {
  if (auto f = find_friend(book.freunde, target)) return *f;
  const std::string t = friend_target(target);
  auto incoming = std::find_if(book.anfragen.begin(), book.anfragen.end(), [&](const Anfrage& a) {
    return a.richtung == Richtung::eingehend && key_matches(t, a);
  });
  if (incoming == book.anfragen.end()) return std::unexpected(FreundFehler{FreundFehlerArt::KeineAnfrage});
  const Anfrage request = *incoming;
  book.anfragen.erase(incoming);
  auto outgoing = std::find_if(book.anfragen.begin(), book.anfragen.end(), [&](const Anfrage& a) {
    return a.richtung == Richtung::ausgehend && key_matches(t, a);
  });
  if (outgoing != book.anfragen.end()) book.anfragen.erase(outgoing);
  Freund f{.qxid = request.qxid,
           .name = request.name,
           .seit = now,
           .online = request.online,
           .gesehen = 0,
           .person = request.person,
           .handle = request.handle,
           .geraete = {},
           .quelle = request.quelle};
  book.freunde.push_back(f);
  cut_to(book.freunde, kMaxFriends);
  cut_to(book.anfragen, kMaxRequests);
  book.version = 1;
  return f;
}

std::optional<FreundFehler> send_friend_request(FriendsState& state, std::string_view typed) {
  refresh_account(state);  // the account as it is when the user acts
  const std::string t = friend_target(typed);
  // Names and contact keys go through the account, whatever digits they
  // hold; a device ID needs none.
  const bool by_account = t.starts_with('@') || t.starts_with("k:");
  if (by_account && !has_account_token(state)) return FreundFehler{FreundFehlerArt::NamenBrauchenKonto};
  {
    std::lock_guard lock(state.book_mutex);
    Buch& book = state.book;
    if (!is_friend_target(t)) return FreundFehler{FreundFehlerArt::Ungueltig};
    if (!book.qxid.empty() && book.qxid == t) return FreundFehler{FreundFehlerArt::EigeneId};
    if (find_friend(book.freunde, t)) return FreundFehler{FreundFehlerArt::SchonBefreundet};
    const auto named = [&](const auto& r) { return key_matches(t, r); };
    if (std::any_of(book.blockiert.begin(), book.blockiert.end(), named))
      return FreundFehler{FreundFehlerArt::AufBlockliste};
    const auto named_in = [&](Richtung r) {
      return std::any_of(book.anfragen.begin(), book.anfragen.end(),
                         [&](const Anfrage& a) { return a.richtung == r && key_matches(t, a); });
    };
    // Their waiting request wins over one of ours to them: both asked, so
    // they are friends now.
    const bool asked_us = named_in(Richtung::eingehend);
    if (!asked_us && named_in(Richtung::ausgehend)) return FreundFehler{FreundFehlerArt::AnfrageLaeuft};
    const std::uint64_t now = state.wall.unix_seconds();
    if (asked_us) {
      (void)accept_local(book, t, now);
    } else {
      std::string name;
      {
        std::lock_guard name_lock(state.name_mutex);
        name = state.device_name;
      }
      book.anfragen.push_back(outgoing_request(t, name, now));
      cut_to(book.freunde, kMaxFriends);
      cut_to(book.anfragen, kMaxRequests);
      book.version = 1;
    }
    save_friends(state.folder, book);
  }
  start_request(state, "anfragen", "an", t, std::string(), FriendsNotice::Kind::Sent, target_display_name(t));
  return std::nullopt;
}

std::expected<std::string, FreundFehler> accept_request(FriendsState& state, const Anfrage& request) {
  refresh_account(state);  // the account as it is when the user acts
  const std::string t = friend_target(friend_key(request));
  std::string shown;
  {
    std::lock_guard lock(state.book_mutex);
    shown = contact_display_name(state.book, t);
    auto accepted = accept_local(state.book, t, state.wall.unix_seconds());
    if (!accepted) return std::unexpected(accepted.error());
    save_friends(state.folder, state.book);
  }
  start_request(state, "annehmen", "von", t, std::nullopt, FriendsNotice::Kind::Accepted, shown);
  return request_display_name(request);
}

std::optional<FreundFehler> drop_request(FriendsState& state, std::string_view key) {
  refresh_account(state);  // the account as it is when the user acts
  const std::string t = friend_target(key);
  std::string shown;
  {
    std::lock_guard lock(state.book_mutex);
    shown = contact_display_name(state.book, t);
    if (std::erase_if(state.book.anfragen, [&](const Anfrage& a) { return key_matches(t, a); }) == 0)
      return FreundFehler{FreundFehlerArt::KeineAnfrage};
    save_friends(state.folder, state.book);
  }
  start_request(state, "ablehnen", "von", t, std::nullopt, FriendsNotice::Kind::Declined, shown);
  return std::nullopt;
}

std::optional<FreundFehler> remove_friend(FriendsState& state, const Freund& friend_) {
  refresh_account(state);  // the account as it is when the user acts
  const std::string t = friend_target(friend_key(friend_));
  std::string shown;
  {
    std::lock_guard lock(state.book_mutex);
    shown = contact_display_name(state.book, t);
    if (std::erase_if(state.book.freunde, [&](const Freund& f) { return names_friend(f, t); }) == 0)
      return FreundFehler{FreundFehlerArt::NichtInListe};
    save_friends(state.folder, state.book);
  }
  start_request(state, "entfernen", "qxid", t, std::nullopt, FriendsNotice::Kind::Removed, shown);
  return std::nullopt;
}

bool friends_requests_idle(FriendsState& state, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(state.requests_mutex);
      if (std::all_of(state.requests.begin(), state.requests.end(),
                      [](const auto& entry) { return entry.second->load(); }))
        return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ze
