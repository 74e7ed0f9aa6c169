#include "meet/meet.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/utf8.h"
#include "core/config.h"
#include "media/meete2e.h"

namespace ze {

namespace {

constexpr const char* kBuiltInMeetingServer = "https://" ZE_MEET_HOST;
constexpr const char* kFileName = "meine-meetings.json";

// Load, change and save of the file happen under this lock, so a refresh and
// a remember never interleave their writes.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::string str_member(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_member(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

Result<JsonValue> parse_body(const std::string& body) {
  if (!is_valid_utf8(body)) return fail("Antwort ist kein UTF-8");
  StrictJsonOptions options;
  options.allow_null = true;
  return parse_strict_json(body, options);
}

std::vector<MeinMeeting> load_locked() {
  FileRead read = read_config_file(config_dir() / kFileName);
  if (read.state != ReadState::ok) return {};
  auto value = parse_body(read.content);
  if (!value || !value->is_array()) return {};
  std::vector<MeinMeeting> out;
  for (const auto& item : *value) out.push_back(meeting_from_json(item));
  return out;
}

std::string file_text(const std::vector<MeinMeeting>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json o;
    o["id"] = m.id;
    o["passwort"] = m.passwort;
    o["termin_text"] = m.termin_text;
    o["titel"] = m.titel;
    // The room key stays with its meeting, so a later invitation still
    // carries it; meetings without one keep the four members.
    if (!m.e2e.empty()) o["e2e"] = m.e2e;
    array.push_back(std::move(o));
  }
  if (list.empty()) return "[]";
  return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool save_locked(const std::vector<MeinMeeting>& list) {
  std::error_code ec;
  fs::create_directories(config_dir(), ec);
  // Passwords and room keys of meetings: owner-only.
  return write_file_whole(config_dir() / kFileName, file_text(list), true).has_value();
}

void remove_id_locked(const std::string& id) {
  auto list = load_locked();
  std::erase_if(list, [&](const MeinMeeting& m) { return m.id == id; });
  save_locked(list);
}

}  // namespace

std::string meeting_server_url() {
  return env_string("QX_MEET").value_or(kBuiltInMeetingServer);
}

Result<JsonValue> http_get_json(const std::string& url, HttpLimits limits) {
  auto reply = http_request(url, std::nullopt, limits);
  if (!reply) return fail(reply.error());
  return parse_body(reply->body);
}

MeinMeeting meeting_from_json(const JsonValue& value) {
  if (!value.is_object()) return {};
  return MeinMeeting{str_member(value, "id"), str_member(value, "titel"), str_member(value, "passwort"),
                     str_member(value, "termin_text"), str_member(value, "e2e")};
}

std::vector<MeetingPeekEntry> peek_entries_from_json(const JsonValue& value) {
  std::vector<MeetingPeekEntry> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_object()) {
      out.emplace_back();
      continue;
    }
    out.push_back(MeetingPeekEntry{str_member(item, "name"), flag_member(item, "host"),
                                   flag_member(item, "audio_muted"), flag_member(item, "video_muted"),
                                   flag_member(item, "hand"), flag_member(item, "qx")});
  }
  return out;
}

std::string creation_body(std::string_view title) {
  nlohmann::ordered_json body;
  body["termin"] = nullptr;
  body["termin_text"] = "";
  body["titel"] = std::string(title);
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<MeinMeeting> create_meeting(std::string_view title, bool e2e, HttpLimits limits) {
  auto reply = http_request(meeting_server_url() + "/api/meeting", creation_body(title), limits);
  if (!reply) return fail(reply.error());
  auto value = parse_body(reply->body);
  if (!value) return fail(value.error());
  MeinMeeting meeting = meeting_from_json(*value);
  if (meeting.id.empty()) return fail("Server hat keine Meeting-ID geliefert");
  // A key the server offers is never taken: the room key is made here only.
  meeting.e2e.clear();
  if (e2e) {
    auto keys = new_meeting_keys();
    if (!keys) return fail(keys.error());
    meeting.e2e = room_key_to_text(*keys);
  }
  return meeting;
}

Result<MeinMeeting> check_meeting(std::string_view id, HttpLimits limits) {
  auto value =
      http_get_json(fmt::format("{}/api/meeting/{}", meeting_server_url(), url_encode(trimmed(id))), limits);
  if (!value) return fail(value.error());
  return meeting_from_json(*value);
}

Result<std::vector<MeetingPeekEntry>> peek_meeting(std::string_view room, std::string_view password,
                                                   HttpLimits limits) {
  auto value = http_get_json(fmt::format("{}/api/meeting/{}/teilnehmer?pass={}", meeting_server_url(),
                                         url_encode(trimmed(room)), url_encode(trimmed(password))),
                             limits);
  if (!value) return fail(value.error());
  return peek_entries_from_json(*value);
}

std::vector<MeinMeeting> load_my_meetings() {
  std::lock_guard lock(file_mutex());
  return load_locked();
}

bool save_my_meetings(const std::vector<MeinMeeting>& list) {
  std::lock_guard lock(file_mutex());
  return save_locked(list);
}

void remember_meeting(const MeinMeeting& meeting) {
  if (trimmed(meeting.id).empty()) return;
  std::lock_guard lock(file_mutex());
  auto list = load_locked();
  std::erase_if(list, [&](const MeinMeeting& m) { return m.id == meeting.id; });
  list.insert(list.begin(), meeting);
  if (list.size() > kMaxMyMeetings) list.resize(kMaxMyMeetings);
  save_locked(list);
}

std::string invitation_text(const MeinMeeting& meeting) {
  std::string title = trimmed(meeting.titel);
  if (title.empty()) title = fmt::format("{} Meet", "Z-Elmora");
  std::string link = fmt::format("{}/?room={}&pass={}", meeting_server_url(), url_encode(trimmed(meeting.id)),
                                 url_encode(trimmed(meeting.passwort)));
  std::string key = trimmed(meeting.e2e);
  if (!key.empty()) link = fmt::format("{}#k={}", link, key);
  return fmt::format("{}\nMeeting-ID: {}\nPasswort: {}\n{}", title, meeting.id, meeting.passwort, link);
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" a byte, "+" a blank, any other "%" stays; then lossy UTF-8.
std::string decode_query_value(std::string_view v) {
  std::string bytes;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      bytes.push_back(' ');
    } else if (v[i] == '%' && i + 2 < v.size() && hex_digit(v[i + 1]) >= 0 && hex_digit(v[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(v[i + 1]) * 16 + hex_digit(v[i + 2])));
      i += 2;
    } else {
      bytes.push_back(v[i]);
    }
  }
  return utf8_lossy(std::string_view(bytes));
}

bool link_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

std::optional<MeinMeeting> meeting_from_invitation(std::string_view text) {
  for (std::size_t q = text.find('?'); q != std::string_view::npos; q = text.find('?', q + 1)) {
    std::size_t end = q + 1;
    while (end < text.size() && text[end] != '#' && !link_space(text[end])) ++end;
    MeinMeeting m;
    bool has_room = false;
    std::string_view query = text.substr(q + 1, end - q - 1);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view part = query.substr(0, amp);
      if (part.starts_with("room=")) {
        m.id = trimmed(decode_query_value(part.substr(5)));
        has_room = true;
      } else if (part.starts_with("pass=")) {
        m.passwort = decode_query_value(part.substr(5));
      }
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    if (!has_room || m.id.empty()) continue;
    if (end < text.size() && text[end] == '#') {
      std::size_t stop = end + 1;
      while (stop < text.size() && !link_space(text[stop])) ++stop;
      const std::string_view fragment = text.substr(end + 1, stop - end - 1);
      if (fragment.starts_with("k=")) m.e2e = std::string(fragment.substr(2));
    }
    return m;
  }
  return std::nullopt;
}

void refresh_my_meetings_thread(std::shared_ptr<MeetingListSlot> list, std::shared_ptr<TextSlot> error,
                                std::shared_ptr<std::atomic<bool>> busy, HttpLimits limits) {
  std::vector<MeinMeeting> kept;
  for (const auto& saved : load_my_meetings()) {
    if (trimmed(saved.id).empty()) {
      std::lock_guard lock(file_mutex());
      remove_id_locked(saved.id);
      continue;
    }
    auto reply = check_meeting(saved.id, limits);
    // A check that failed says nothing about the meeting: it stays in the
    // file and is not listed.
    if (!reply) continue;
    if (!reply->id.empty()) {
      kept.push_back(saved);
    } else {
      std::lock_guard lock(file_mutex());
      remove_id_locked(saved.id);
    }
  }
  {
    std::lock_guard lock(list->mutex);
    list->list = std::move(kept);
  }
  {
    std::lock_guard lock(error->mutex);
    error->text.clear();
  }
  busy->store(false);
}

void peek_meeting_thread(std::string room, std::string password, std::shared_ptr<PeekSlot> entries,
                         std::shared_ptr<std::atomic<bool>> busy, HttpLimits limits) {
  auto got = peek_meeting(room, password, limits);
  if (got) {
    std::lock_guard lock(entries->mutex);
    entries->entries = std::move(*got);
  }
  busy->store(false);
}

}  // namespace ze
