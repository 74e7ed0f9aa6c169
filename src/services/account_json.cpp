#include "services/account_json.h"

#include <fmt/format.h>

#include <functional>

#include "services/partners_json.h"

namespace ze {

namespace {

// The one reading rule of every reply: one object, keys in any order,
// unknown ones skipped; `member` reads the known ones.
using MemberReader = std::function<Status(const std::string& key, const JsonValue& value)>;

Status read_members(const JsonValue& json, const char* what, const MemberReader& member) {
  if (!json.is_object())
    return fail(fmt::format("invalid type: {}, expected struct {}", describe_json_value(json), what));
  for (const auto& [key, value] : json.items()) {
    if (auto read = member(key, value); !read) return fail(key + ": " + read.error());
  }
  return {};
}

Status read_object(std::string_view text, const char* what, const MemberReader& member) {
  auto json = parse_strict_json(text);
  if (!json) return fail(json.error());
  return read_members(*json, what, member);
}

template <class T, class F>
Status read_list(const JsonValue& value, std::vector<T>& out, F read_item) {
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(value)));
  for (const auto& item : value) {
    auto read = read_item(item);
    if (!read) return fail(read.error());
    out.push_back(std::move(*read));
  }
  return {};
}

Result<SetupPending> read_pending(const JsonValue& value) {
  SetupPending p;
  auto read = read_members(value, "SetupPending", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "code") return read_json_field(v, p.code);
    if (key == "name_hint") return read_json_field(v, p.name_hint);
    if (key == "max_uses") return read_json_field(v, p.max_uses);
    if (key == "uses") return read_json_field(v, p.uses);
    if (key == "at") return read_json_field(v, p.at);
    return {};
  });
  if (!read) return fail(read.error());
  return p;
}

Result<SetupClaimed> read_claimed(const JsonValue& value) {
  SetupClaimed c;
  auto read = read_members(value, "SetupClaimed", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "id") return read_json_field(v, c.id);
    if (key == "password") return read_json_field(v, c.password);
    if (key == "name") return read_json_field(v, c.name);
    if (key == "at") return read_json_field(v, c.at);
    return {};
  });
  if (!read) return fail(read.error());
  return c;
}

Status read_sync_member(const std::string& key, const JsonValue& value, SyncDevice& d) {
  if (value.is_null()) return fail("invalid type: null");
  if (key == "id") return read_json_field(value, d.id);
  if (key == "name") return read_json_field(value, d.name);
  if (key == "group") return read_json_field(value, d.group);
  if (key == "note") return read_json_field(value, d.note);
  if (key == "favorite") return read_json_field(value, d.favorite);
  if (key == "last") return read_json_field(value, d.last);
  if (key == "count") return read_json_field(value, d.count);
  if (key == "seconds") return read_json_field(value, d.seconds);
  if (key == "at") return read_json_field(value, d.at);
  if (key == "deleted") return read_json_field(value, d.deleted);
  return {};
}

}  // namespace

std::string compact(const JsonValue& value) {
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

// ---- device records ---------------------------------------------------------------

JsonValue sync_device_value(const SyncDevice& d) {
  JsonValue v = JsonValue::object();
  v["id"] = d.id;
  v["name"] = d.name;
  v["group"] = d.group;
  v["note"] = d.note;
  v["favorite"] = d.favorite;
  v["last"] = d.last;
  v["count"] = d.count;
  v["seconds"] = d.seconds;
  v["at"] = d.at;
  v["deleted"] = d.deleted;
  return v;
}

std::string sync_device_json(const SyncDevice& device) {
  return compact(sync_device_value(device));
}

Result<SyncDevice> read_sync_device(const JsonValue& value) {
  if (!value.is_object())
    return fail("invalid type: " + describe_json_value(value) + ", expected struct SyncDevice");
  SyncDevice d;
  bool has_id = false;
  for (const auto& [key, member] : value.items()) {
    if (auto read = read_sync_member(key, member, d); !read) return fail(key + ": " + read.error());
    has_id = has_id || key == "id";
  }
  if (!has_id) return fail("missing field `id`");
  return d;
}

// ---- reply records ----------------------------------------------------------------

Result<LoginReply> read_login_reply(std::string_view body) {
  LoginReply r;
  auto read = read_object(body, "LoginReply", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "token") return read_json_field(v, r.token);
    if (key == "username") return read_json_field(v, r.username);
    if (key == "error") return read_json_field(v, r.error);
    return {};
  });
  if (!read) return fail(read.error());
  return r;
}

Result<SyncReply> read_sync_reply(std::string_view body) {
  SyncReply r;
  auto read = read_object(body, "SyncReply", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "username") return read_json_field(v, r.username);
    if (key == "rev") return read_json_field(v, r.rev);
    if (key == "devices") return read_list(v, r.devices, read_sync_device);
    if (key == "error") return read_json_field(v, r.error);
    return {};
  });
  if (!read) return fail(read.error());
  return r;
}

Result<SetupCreateReply> read_setup_create_reply(std::string_view body) {
  SetupCreateReply r;
  auto read =
      read_object(body, "SetupCreateReply", [&](const std::string& key, const JsonValue& v) -> Status {
        if (key == "code") return read_json_field(v, r.code);
        if (key == "web") return read_json_field(v, r.web);
        if (key == "link") return read_json_field(v, r.link);
        if (key == "error") return read_json_field(v, r.error);
        return {};
      });
  if (!read) return fail(read.error());
  return r;
}

Result<SetupInboxReply> read_setup_inbox_reply(std::string_view body) {
  SetupInboxReply r;
  auto read = read_object(body, "SetupInboxReply", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "pending") return read_list(v, r.pending, read_pending);
    if (key == "claimed") return read_list(v, r.claimed, read_claimed);
    if (key == "error") return read_json_field(v, r.error);
    return {};
  });
  if (!read) return fail(read.error());
  return r;
}

Result<SetupClaimReply> read_setup_claim_reply(std::string_view body) {
  SetupClaimReply r;
  auto read = read_object(body, "SetupClaimReply", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "password") return read_json_field(v, r.password);
    if (key == "name_hint") return read_json_field(v, r.name_hint);
    if (key == "owner") return read_json_field(v, r.owner);
    if (key == "error") return read_json_field(v, r.error);
    return {};
  });
  if (!read) return fail(read.error());
  return r;
}

// ---- account.json ------------------------------------------------------------------

std::optional<Session> parse_session(std::string_view text) {
  Session s;
  bool has_user = false, has_token = false;
  auto read = read_object(text, "Session", [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "user") {
      has_user = true;
      return read_json_field(v, s.user);
    }
    if (key == "token") {
      has_token = true;
      return read_json_field(v, s.token);
    }
    if (key == "synced") return read_json_field(v, s.synced);
    return {};
  });
  if (!read || !has_user || !has_token || s.token.empty()) return std::nullopt;
  return s;
}

std::string session_json(const Session& session) {
  JsonValue v = JsonValue::object();
  v["user"] = session.user;
  v["token"] = session.token;
  v["synced"] = session.synced;
  return v.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

// ---- request bodies ----------------------------------------------------------------

std::string sync_request_body(const std::vector<SyncDevice>& devices) {
  JsonValue list = JsonValue::array();
  for (const auto& d : devices) list.push_back(sync_device_value(d));
  JsonValue body = JsonValue::object();
  body["devices"] = std::move(list);
  return compact(body);
}

std::string setup_create_body(std::string_view password, std::string_view name_hint, std::uint32_t max_uses) {
  JsonValue body = JsonValue::object();
  body["password"] = password;
  body["name_hint"] = name_hint;
  body["max_uses"] = max_uses;
  body["brand"] = "ombri";
  return compact(body);
}

std::string setup_claim_body(std::string_view code, std::string_view device_id, std::string_view name) {
  JsonValue body = JsonValue::object();
  body["code"] = code;
  body["id"] = device_id;
  body["name"] = name;
  return compact(body);
}

}  // namespace ze
