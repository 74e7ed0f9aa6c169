#pragma once
// The text forms of the account services: the reply records and the one
// rule that reads them, the request bodies, the device records and
// account.json. No network and no file access in here: the fuzzer builds
// this module on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/strict_json.h"
#include "services/partner_sync.h"

namespace ze {

// ---- reply records ----------------------------------------------------------------

struct LoginReply {
  std::string token{};
  std::string username{};
  std::string error{};
  bool operator==(const LoginReply&) const = default;
};

struct SyncReply {
  std::string username{};
  std::uint64_t rev = 0;
  std::vector<SyncDevice> devices{};
  std::string error{};
  bool operator==(const SyncReply&) const = default;
};

struct SetupCreateReply {
  std::string code{};
  std::string web{};
  std::string link{};
  std::string error{};
  bool operator==(const SetupCreateReply&) const = default;
};

struct SetupPending {
  std::string code{};
  std::string name_hint{};
  std::uint32_t max_uses = 1;  // 0 = no limit
  std::uint32_t uses = 0;
  std::uint64_t at = 0;
  bool operator==(const SetupPending&) const = default;
};

struct SetupClaimed {
  std::string id{};
  std::string password{};
  std::string name{};
  std::uint64_t at = 0;
  bool operator==(const SetupClaimed&) const = default;
};

struct SetupInboxReply {
  std::vector<SetupPending> pending{};
  std::vector<SetupClaimed> claimed{};
  std::string error{};
  bool operator==(const SetupInboxReply&) const = default;
};

struct SetupClaimReply {
  std::string password{};
  std::string name_hint{};
  std::string owner{};
  std::string error{};
  bool operator==(const SetupClaimReply&) const = default;
};

// One JSON object, white space around it allowed, keys in any order,
// unknown keys skipped, missing ones at their default; a key given twice, a
// wrong type or a null anywhere makes the body unreadable.
Result<LoginReply> read_login_reply(std::string_view body);
Result<SyncReply> read_sync_reply(std::string_view body);
Result<SetupCreateReply> read_setup_create_reply(std::string_view body);
Result<SetupInboxReply> read_setup_inbox_reply(std::string_view body);
Result<SetupClaimReply> read_setup_claim_reply(std::string_view body);

// ---- account.json ------------------------------------------------------------------

struct Session {
  std::string user{};
  std::string token{};  // never empty in a loaded session
  std::uint64_t synced = 0;
  bool operator==(const Session&) const = default;
};

// Two blanks per level, keys user, token, synced; reading needs user and a
// non-empty token, skips unknown keys and refuses anything else.
std::optional<Session> parse_session(std::string_view text);
std::string session_json(const Session& session);

// ---- request bodies ----------------------------------------------------------------

// Compact JSON, keys in their fixed order.
std::string compact(const JsonValue& value);
std::string sync_request_body(const std::vector<SyncDevice>& devices);
std::string setup_create_body(std::string_view password, std::string_view name_hint, std::uint32_t max_uses);
std::string setup_claim_body(std::string_view code, std::string_view device_id, std::string_view name);

}  // namespace ze
