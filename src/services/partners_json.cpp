#include "services/partners_json.h"

#include <fmt/format.h>

namespace ze {
namespace {

template <class T>
Status take(Result<T> read, T& out) {
  if (!read) return fail(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// One member of an entry; unknown keys pass.
Status read_partner_member(const std::string& key, const JsonValue& value, Partner& p) {
  if (key == "id") return read_json_field(value, p.id);
  if (key == "name") return read_json_field(value, p.name);
  if (key == "last") return read_json_field(value, p.last);
  if (key == "count") return read_json_field(value, p.count);
  if (key == "seconds") return read_json_field(value, p.seconds);
  if (key == "favorite") return read_json_field(value, p.favorite);
  if (key == "secret") return read_json_field(value, p.secret);
  if (key == "group") return read_json_field(value, p.group);
  if (key == "note") return read_json_field(value, p.note);
  if (key == "at") return read_json_field(value, p.at);
  if (key == "deleted") return read_json_field(value, p.deleted);
  return {};
}

Result<Partner> read_partner(const JsonValue& value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected struct Partner", describe_json_value(value)));
  Partner p;
  bool has_id = false;
  for (const auto& [key, member] : value.items()) {
    if (auto read = read_partner_member(key, member, p); !read)
      return fail(fmt::format("{}: {}", key, read.error()));
    has_id = has_id || key == "id";
  }
  if (!has_id) return fail("missing field `id`");
  return p;
}

JsonValue partner_value(const Partner& p) {
  JsonValue v = JsonValue::object();
  v["id"] = p.id;
  v["name"] = p.name;
  v["last"] = p.last;
  v["count"] = p.count;
  v["seconds"] = p.seconds;
  v["favorite"] = p.favorite;
  v["secret"] = p.secret ? JsonValue(*p.secret) : JsonValue(nullptr);
  v["group"] = p.group;
  v["note"] = p.note;
  v["at"] = p.at;
  v["deleted"] = p.deleted;
  return v;
}

}  // namespace

Status read_json_field(const JsonValue& value, std::string& out) {
  return take(json_string(value), out);
}

Status read_json_field(const JsonValue& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto read = take(json_string(value), text); !read) return read;
  out = std::move(text);
  return {};
}

Status read_json_field(const JsonValue& value, std::uint64_t& out) {
  return take(json_u64(value), out);
}

Status read_json_field(const JsonValue& value, std::uint32_t& out) {
  return take(json_u32(value), out);
}

Status read_json_field(const JsonValue& value, bool& out) {
  return take(json_bool(value), out);
}

Result<Book> parse_book(std::string_view text) {
  auto json = parse_strict_json(text, StrictJsonOptions{.allow_null = true});
  if (!json) return fail(json.error());
  if (!json->is_object())
    return fail(fmt::format("invalid type: {}, expected struct Book", describe_json_value(*json)));
  Book book;
  for (const auto& [key, member] : json->items()) {
    if (key == "version") {
      if (auto read = read_json_field(member, book.version); !read) return fail("version: " + read.error());
    } else if (key == "entries") {
      if (!member.is_array())
        return fail(
            fmt::format("entries: invalid type: {}, expected a sequence", describe_json_value(member)));
      for (const auto& item : member) {
        auto partner = read_partner(item);
        if (!partner) return fail("entries: " + partner.error());
        book.entries.push_back(std::move(*partner));
      }
    }
  }
  return book;
}

std::string book_json(const Book& book) {
  JsonValue entries = JsonValue::array();
  for (const auto& p : book.entries) entries.push_back(partner_value(p));
  JsonValue v = JsonValue::object();
  v["version"] = book.version;
  v["entries"] = std::move(entries);
  // Invalid UTF-8 in a text (which no reader here lets in) is written as
  // U+FFFD rather than failing the save.
  return v.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

}  // namespace ze
