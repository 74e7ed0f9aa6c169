#include "services/account.h"

#include <fmt/format.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <thread>

#include "common/utf8.h"
#include "core/config.h"

namespace ze {

namespace {

// The full lower-case mapping of one character, without its neighbours:
// a lone character has none that could change it.
void append_lower(std::string& out, UChar32 c) {
  UChar in[2];
  int32_t in_len = 0;
  UBool bad = false;
  U16_APPEND(in, in_len, 2, c, bad);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = bad ? 0 : u_strToLower(lower, 8, in, in_len, "", &status);
  const UChar* src = lower;
  if (bad || U_FAILURE(status)) src = in, len = in_len;  // kept as it is
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(src, i, len, cp);
    std::uint8_t buf[4];
    int32_t k = 0;
    UBool err = false;
    U8_APPEND(buf, k, 4, cp, err);
    if (!err) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
  }
}

std::string lowered(std::string_view text, bool drop_separators) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    if (drop_separators && (c == ' ' || c == '-' || c == '.' || c == '_')) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      continue;
    }
    append_lower(out, c);
  }
  return out;
}

using namespace std::chrono_literals;

constexpr std::size_t kMaxReplyBody = 10u << 20;

bool insecure_allowed() {
  const char* allow = std::getenv("QX_ALLOW_INSECURE_RELAY");
  return allow && std::string_view(allow) == "1";
}

// The host of an "http://HOST[:PORT]/..." base, brackets kept.
std::string_view base_host(std::string_view base) {
  auto scheme = base.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = base.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

bool is_loopback_host(std::string_view host) {
  return host.starts_with("127.") || host == "localhost" || host == "[::1]";
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (const std::string& form : {std::string(secret), url_encode(secret)}) {
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at))
      text.replace(at, form.size(), "***");
  }
  return text;
}

Result<ServiceReply> send(const std::string& url, const std::optional<std::string>& body,
                          const HttpLimits& limits, std::string_view secret) {
  auto reply = http_exchange(url, body, limits);
  if (!reply) {
    const HttpFailure& f = reply.error();
    std::string text = without_secret(f.text, secret);
    if (f.status == 0) return fail("nicht erreichbar: " + text);
    return fail("Antwort unlesbar: " + text);
  }
  if (reply->status < 0 || reply->status > 0xFFFF)
    return fail(fmt::format("Antwort unlesbar: Status {}", reply->status));
  auto status = static_cast<std::uint16_t>(reply->status);
  if (status >= 400 && status <= 599) return ServiceReply{status, {}};
  if (!is_valid_utf8(reply->body)) return fail("Antwort unlesbar: kein gueltiges UTF-8");
  return ServiceReply{status, std::move(reply->body)};
}

std::string service_url(const std::string& relay_url, std::string_view path) {
  return fmt::format("{}/{}", http_base_url(relay_url), path);
}

std::string with_token(const std::string& url, std::string_view token) {
  return fmt::format("{}?token={}", url, url_encode(token));
}

// Requests that carry a credential never go out over an unprotected base.
Status check_credential_base(const std::string& relay_url) {
  if (credential_base_allowed(http_base_url(relay_url))) return {};
  return fail(
      "nicht erreichbar: unverschluesselte Verbindung - wss:// verwenden oder QX_ALLOW_INSECURE_RELAY=1 "
      "setzen");
}

template <class T, class F>
void fill(const std::shared_ptr<ResultSlot<T>>& slot, const BusyFlag& busy, F work) {
  slot->put(work());
  busy->store(false);
}

}  // namespace

// ---- search -----------------------------------------------------------------------

std::string search_key(std::string_view text) {
  return lowered(text, true);
}

std::string lower_case(std::string_view text) {
  return lowered(text, false);
}

// ---- service access -------------------------------------------------------------

std::string http_base_url(std::string_view relay_url) {
  std::string base;
  if (relay_url.starts_with("wss://"))
    base = "https://" + std::string(relay_url.substr(6));
  else if (relay_url.starts_with("ws://"))
    base = "http://" + std::string(relay_url.substr(5));
  else
    base = std::string(relay_url);
  if (base.ends_with("/ws")) {
    base.resize(base.size() - 3);
    return base;
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

HttpLimits service_limits() {
  return HttpLimits{.connect = 10s, .total = 30s, .max_body = kMaxReplyBody, .follow_redirects = false};
}

bool credential_base_allowed(std::string_view base) {
  if (base.starts_with("https://")) return true;
  return base.starts_with("http://") && insecure_allowed();
}

Result<ServiceReply> post_json(const std::string& url, const std::string& body, const HttpLimits& limits,
                               std::string_view secret) {
  return send(url, body, limits, secret);
}

Result<ServiceReply> get_reply(const std::string& url, const HttpLimits& limits, std::string_view secret) {
  return send(url, std::nullopt, limits, secret);
}

// ---- sign-in and account.json --------------------------------------------------------

std::filesystem::path session_file() {
  return user_config_dir() / "account.json";
}

std::optional<Session> load_session() {
  auto file = read_config_file(session_file());
  if (file.state != ReadState::ok) return std::nullopt;
  return parse_session(file.content);
}

Status save_session(const Session& session) {
  std::error_code ec;
  std::filesystem::create_directories(user_config_dir(), ec);
  return write_file_whole(session_file(), session_json(session), true);
}

void delete_session() {
  std::error_code ec;
  std::filesystem::remove(session_file(), ec);
}

Result<std::string> login(const std::string& relay_url, std::string_view name, const std::string& password,
                          const HttpLimits& limits) {
  std::string user(trim_white_space(name));
  if (auto ok = check_credential_base(relay_url); !ok) return fail(ok.error());
  JsonValue body = JsonValue::object();
  body["username"] = user;
  body["password"] = password;
  auto reply = post_json(service_url(relay_url, "account/login"), compact(body), limits);
  if (!reply) return fail(reply.error());
  LoginReply r = read_login_reply(reply->body).value_or(LoginReply{});
  if (reply->status == 200 && !r.token.empty()) {
    std::string confirmed = r.username.empty() ? user : r.username;
    // A sign-in whose file could not be written shows at the next load.
    (void)save_session(Session{confirmed, r.token, 0});
    return confirmed;
  }
  if (!r.error.empty()) return fail(r.error);
  if (reply->status == 401) return fail("Benutzername oder Passwort stimmt nicht");
  if (reply->status == 429) return fail("Zu viele Versuche - bitte kurz warten");
  return fail(fmt::format("Anmeldung fehlgeschlagen ({})", reply->status));
}

void login_thread(std::string relay_url, std::string name, std::string password,
                  std::shared_ptr<ResultSlot<Result<std::string>>> slot, BusyFlag busy) {
  fill(slot, busy, [&] { return login(relay_url, name, password); });
}

// ---- device-list sync ------------------------------------------------------------------

Result<SyncReply> sync_devices(const std::string& relay_url, const std::string& token,
                               std::vector<SyncDevice> devices, const HttpLimits& limits) {
  if (auto ok = check_credential_base(relay_url); !ok) return fail(ok.error());
  auto reply = post_json(with_token(service_url(relay_url, "account/data"), token),
                         sync_request_body(devices), limits, token);
  if (!reply) return fail(reply.error());
  if (reply->status == 200) {
    auto r = read_sync_reply(reply->body);
    if (!r) return fail("Antwort unverstaendlich: " + r.error());
    if (!r->error.empty()) return fail(r->error);
    return r;
  }
  if (reply->status == 401) return fail("nicht angemeldet");
  return fail(fmt::format("Konto meldet Fehler {}", reply->status));
}

SyncOutcome sync_outcome(Result<SyncReply> reply, const WallClock& clock) {
  if (!reply) {
    if (reply.error().find("nicht angemeldet") != std::string::npos) return SyncExpired{};
    return SyncFailed{reply.error()};
  }
  return SyncDone{std::move(reply->devices), clock.unix_seconds()};
}

void device_sync_thread(std::string relay_url, std::string token, std::vector<SyncDevice> devices,
                        std::shared_ptr<ResultSlot<SyncOutcome>> slot, BusyFlag busy, HttpLimits limits) {
  fill(slot, busy, [&] { return sync_outcome(sync_devices(relay_url, token, std::move(devices), limits)); });
}

void run_sync_test(const std::optional<std::string>& after_switch, const std::string& relay_url,
                   const std::function<void(const std::string&)>& print) {
  std::string token;
  if (after_switch && !after_switch->empty() &&
      (after_switch->size() == 1 || !after_switch->starts_with("--")))
    token = *after_switch;
  else if (auto session = load_session())
    token = session->token;
  if (token.empty()) {
    print("SYNCTEST: kein Token - erst anmelden");
    return;
  }
  auto devices = partners_to_sync_devices(load_partners().entries);
  print(fmt::format("SYNCTEST: {} Geraete gehen hoch", devices.size()));
  auto reply = sync_devices(relay_url, token, std::move(devices));
  if (!reply) {
    print("SYNCTEST FEHLER: " + reply.error());
    return;
  }
  print(fmt::format("SYNCTEST OK: Konto {}, Stand {}, {} Geraete zurueck", reply->username, reply->rev,
                    reply->devices.size()));
  for (std::size_t i = 0; i < reply->devices.size() && i < 20; ++i) {
    const SyncDevice& d = reply->devices[i];
    print(fmt::format("  {} {} {}{}", d.id, d.name.empty() ? "-" : d.name, d.at,
                      d.deleted ? " (entfernt)" : ""));
  }
}

// ---- setup links -------------------------------------------------------------------------

Result<SetupCreateReply> create_setup_link(const std::string& relay_url, const std::string& token,
                                           std::string_view password, std::string_view name_hint,
                                           std::uint32_t max_uses, const HttpLimits& limits) {
  if (auto ok = check_credential_base(relay_url); !ok) return fail(ok.error());
  auto reply = post_json(with_token(service_url(relay_url, "setup/create"), token),
                         setup_create_body(password, name_hint, max_uses), limits, token);
  if (!reply) return fail(reply.error());
  SetupCreateReply r = read_setup_create_reply(reply->body).value_or(SetupCreateReply{});
  if (reply->status == 200 && !r.code.empty()) return r;
  if (reply->status == 401) return fail("nicht angemeldet");
  if (!r.error.empty()) return fail(r.error);
  return fail(fmt::format("Relay meldet Fehler {}", reply->status));
}

Result<SetupInboxReply> setup_inbox(const std::string& relay_url, const std::string& token,
                                    const HttpLimits& limits) {
  if (auto ok = check_credential_base(relay_url); !ok) return fail(ok.error());
  auto reply = get_reply(with_token(service_url(relay_url, "setup/inbox"), token), limits, token);
  if (!reply) return fail(reply.error());
  if (reply->status == 200) {
    auto r = read_setup_inbox_reply(reply->body);
    if (!r) return fail("Antwort unverstaendlich: " + r.error());
    if (!r->error.empty()) return fail(r->error);
    return r;
  }
  if (reply->status == 401) return fail("nicht angemeldet");
  return fail(fmt::format("Relay meldet Fehler {}", reply->status));
}

void revoke_setup_link(const std::string& relay_url, const std::string& token, std::string_view code,
                       const HttpLimits& limits) {
  if (!check_credential_base(relay_url)) return;
  JsonValue body = JsonValue::object();
  body["code"] = code;
  // A failed revocation leaves the link in the inbox, where it shows.
  (void)post_json(with_token(service_url(relay_url, "setup/revoke"), token), compact(body), limits, token);
}

Result<SetupClaimReply> claim_setup_code(const std::string& relay_url, std::string_view code,
                                         std::string_view device_id, std::string_view name,
                                         const HttpLimits& limits) {
  std::string base = http_base_url(relay_url);
  auto reply =
      post_json(service_url(relay_url, "setup/claim"), setup_claim_body(code, device_id, name), limits);
  if (!reply) return fail(reply.error());
  SetupClaimReply r = read_setup_claim_reply(reply->body).value_or(SetupClaimReply{});
  if (reply->status == 200) {
    bool protected_path =
        base.starts_with("https://") || (insecure_allowed() && is_loopback_host(base_host(base)));
    if (!protected_path) r.password.clear();
    return r;
  }
  if (!r.error.empty()) return fail(r.error);
  if (reply->status == 404) return fail("Code unbekannt oder abgelaufen");
  if (reply->status == 410) return fail("Code wurde schon verwendet");
  return fail(fmt::format("Relay meldet Fehler {}", reply->status));
}

void create_setup_link_thread(std::string relay_url, std::string token, std::string password,
                              std::string name_hint, std::uint32_t max_uses,
                              std::shared_ptr<ResultSlot<Result<SetupCreateReply>>> slot, BusyFlag busy) {
  fill(slot, busy, [&] { return create_setup_link(relay_url, token, password, name_hint, max_uses); });
}

void setup_inbox_thread(std::string relay_url, std::string token,
                        std::shared_ptr<ResultSlot<Result<SetupInboxReply>>> slot, BusyFlag busy) {
  fill(slot, busy, [&] { return setup_inbox(relay_url, token); });
}

void revoke_setup_link_thread(std::string relay_url, std::string token, std::string code) {
  revoke_setup_link(relay_url, token, code);
}

void claim_setup_code_thread(std::string relay_url, std::string code, std::string device_id, std::string name,
                             std::shared_ptr<ResultSlot<Result<SetupClaimReply>>> slot, BusyFlag busy) {
  fill(slot, busy, [&] { return claim_setup_code(relay_url, code, device_id, name); });
}

}  // namespace ze
