#pragma once
// The relay host's HTTP services for a signed-in installation and the
// device search key shared with the window: the service
// base derived from the relay URL, one way of sending and reading requests,
// the sign-in with its account.json, the device-list sync and the setup
// links. Every request blocks; callers run it on a worker thread of its own
// and take the result from a slot.
//
// The account token travels only in the query of HTTPS requests (or plain
// ones that QX_ALLOW_INSECURE_RELAY=1 allows), is never logged and never
// appears in a failure text.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "core/http.h"
#include "services/account_json.h"
#include "services/partner_sync.h"

namespace ze {

// ---- search ----------------------------------------------------------------------

// The text as the device search compares it: blanks, '-', '.' and '_'
// dropped, every other character lower-cased on its own (one may become
// several), so "123 456-789" finds "123456789" and "Büro" finds "BÜRO".
// Bytes that are not UTF-8 stay as they are.
std::string search_key(std::string_view text);
// Every character lower-cased on its own, nothing dropped.
std::string lower_case(std::string_view text);

// ---- service access -------------------------------------------------------------

// "wss://H/qx/ws" gives "https://H/qx", "ws://" gives "http://"; a final
// "/ws" is cut, otherwise every trailing "/" is.
std::string http_base_url(std::string_view relay_url);

// Connect and total limits of every service request, and the reply cap of
// 10 MiB. Redirects are not followed: a request carries the token or a
// password, and a redirect would hand it on.
HttpLimits service_limits();

struct ServiceReply {
  std::uint16_t status = 0;
  std::string body;  // empty for every status from 400 to 599
};

// Whether requests carrying a credential may go to this base: HTTPS always,
// plain HTTP only with QX_ALLOW_INSECURE_RELAY=1.
bool credential_base_allowed(std::string_view base);

// POST of compact JSON, or a GET without body. Failures: "nicht erreichbar:
// {}" before a status arrived, "Antwort unlesbar: {}" for a body that cannot
// be read (over 10 MiB, not UTF-8, cut off). `secret` is blanked out of
// every failure text.
Result<ServiceReply> post_json(const std::string& url, const std::string& body,
                               const HttpLimits& limits = service_limits(), std::string_view secret = {});
Result<ServiceReply> get_reply(const std::string& url, const HttpLimits& limits = service_limits(),
                               std::string_view secret = {});

// ---- result slots ------------------------------------------------------------------

// A worker thread's result, shared with the window: filled once by the
// thread, taken by the window. The thread clears its busy flag only after
// it filled the slot.
template <class T>
struct ResultSlot {
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

using BusyFlag = std::shared_ptr<std::atomic<bool>>;

// ---- sign-in and account.json --------------------------------------------------------

// account.json in the per-user folder (not QX_CONFIG's): owner-only, written
// through a temporary file and a rename.
std::filesystem::path session_file();
std::optional<Session> load_session();
Status save_session(const Session& session);
void delete_session();

// The user name of the new session (saved as account.json), or the text
// that says why the sign-in failed.
Result<std::string> login(const std::string& relay_url, std::string_view name, const std::string& password,
                          const HttpLimits& limits = service_limits());
void login_thread(std::string relay_url, std::string name, std::string password,
                  std::shared_ptr<ResultSlot<Result<std::string>>> slot, BusyFlag busy);

// ---- device-list sync ------------------------------------------------------------------

Result<SyncReply> sync_devices(const std::string& relay_url, const std::string& token,
                               std::vector<SyncDevice> devices, const HttpLimits& limits = service_limits());

struct SyncDone {
  std::vector<SyncDevice> devices;
  std::uint64_t at = 0;  // Unix seconds of the outcome
};
struct SyncExpired {};
struct SyncFailed {
  std::string text;
};
using SyncOutcome = std::variant<SyncDone, SyncExpired, SyncFailed>;

// A failure whose text holds "nicht angemeldet" means the token is gone.
SyncOutcome sync_outcome(Result<SyncReply> reply, const WallClock& clock = system_wall_clock());
void device_sync_thread(std::string relay_url, std::string token, std::vector<SyncDevice> devices,
                        std::shared_ptr<ResultSlot<SyncOutcome>> slot, BusyFlag busy,
                        HttpLimits limits = service_limits());

// The command-line round trip of the sync: the token is the argument after
// the switch when there is one that is not another switch (a single "-"
// counts as a token), else the stored session's. Prints its report line by
// line; changes neither the book nor the session.
void run_sync_test(const std::optional<std::string>& after_switch, const std::string& relay_url,
                   const std::function<void(const std::string&)>& print);

// ---- setup links -------------------------------------------------------------------------

Result<SetupCreateReply> create_setup_link(const std::string& relay_url, const std::string& token,
                                           std::string_view password, std::string_view name_hint,
                                           std::uint32_t max_uses,
                                           const HttpLimits& limits = service_limits());
Result<SetupInboxReply> setup_inbox(const std::string& relay_url, const std::string& token,
                                    const HttpLimits& limits = service_limits());
// The outcome is seen only in the next inbox.
void revoke_setup_link(const std::string& relay_url, const std::string& token, std::string_view code,
                       const HttpLimits& limits = service_limits());
// Carries no token. The reply's password is dropped unless it came over
// HTTPS, or over plain HTTP to loopback with QX_ALLOW_INSECURE_RELAY=1: a
// password that sets this machine's access must not come from anyone on
// the way.
Result<SetupClaimReply> claim_setup_code(const std::string& relay_url, std::string_view code,
                                         std::string_view device_id, std::string_view name,
                                         const HttpLimits& limits = service_limits());

void create_setup_link_thread(std::string relay_url, std::string token, std::string password,
                              std::string name_hint, std::uint32_t max_uses,
                              std::shared_ptr<ResultSlot<Result<SetupCreateReply>>> slot, BusyFlag busy);
void setup_inbox_thread(std::string relay_url, std::string token,
                        std::shared_ptr<ResultSlot<Result<SetupInboxReply>>> slot, BusyFlag busy);
void revoke_setup_link_thread(std::string relay_url, std::string token, std::string code);
void claim_setup_code_thread(std::string relay_url, std::string code, std::string device_id, std::string name,
                             std::shared_ptr<ResultSlot<Result<SetupClaimReply>>> slot, BusyFlag busy);

}  // namespace ze
