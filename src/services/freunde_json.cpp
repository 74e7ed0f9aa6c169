/*
 * Turns the friends book and the relay's status replies from JSON into records, writes the book
 * back out as JSON, and builds and compares the keys that name an entry. Reading is table driven:
 * a reader makes a local record, lists its fields in a Shape whose setters write into that record,
 * and lets read_shape walk the JSON. The first error at any depth fails the whole result, so a
 * half-read book is never handed out. For a relay answer, friends_reply judges status and body and
 * yields an object, which read_stand_reply then reads as lists. No state is kept between calls.
 */
#include "services/freunde_json.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "services/partners_json.h"

namespace ze {

namespace {

// One field of a record: its key in the file and how a value sets it.
struct Field {
  const char* key;
  std::function<Status(const JsonValue&)> set;
  // Checked in the object form only. The array form relies on min_array instead, so a required
  // field has to lie within the first min_array positions.
  bool required = false;
};

// What one record looks like to the reader. Fields stand in their
// declaration order, which is also the order of the array form.
struct Shape {
  const char* name;  // "Freund", as the error texts name it
  std::vector<Field> fields;
  std::size_t min_array = 0;    // values the array form must hold
  const char* alias = nullptr;  // a second key of the first field
};

// Fills the record behind the shape's setters from an array or an object. Fields set before an
// error keep their new values, so the caller has to drop the record on failure.
Status read_shape(const JsonValue& value, const Shape& shape) {
  if (value.is_array()) {
    const std::size_t n = value.size();
    if (n > shape.fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    if (n < shape.min_array)
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", n, shape.name,
                              shape.fields.size()));
    // Values go by position, and fields past the end keep their defaults: two values for a
    // FreundGeraet set qxid and label and leave online and gesehen alone.
    for (std::size_t i = 0; i < n; ++i)
      if (auto set = shape.fields[i].set(value[i]); !set) return set;
    return {};
  }
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected struct {}", describe_json_value(value), shape.name));
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    std::size_t i = 0;
    while (i < shape.fields.size() && key != shape.fields[i].key) ++i;
    // The alias is tried only when no field key matched, and it counts as field 0. A request
    // holding both qxid and von_qxid therefore fails as a duplicate `qxid`.
    if (i == shape.fields.size() && shape.alias && key == shape.alias) i = 0;
    if (i == shape.fields.size()) continue;  // unknown: skipped whole
    // A parsed value holds each key once; only the alias can repeat a field.
    if (seen[i]) return fail(fmt::format("duplicate field `{}`", shape.fields[i].key));
    seen[i] = true;
    if (auto set = shape.fields[i].set(member); !set) return set;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].required && !seen[i])
      return fail(fmt::format("missing field `{}`", shape.fields[i].key));
  return {};
}

// The setter holds a reference to the member, so the record has to outlive the shape. The readers
// keep both as locals, the record declared first.
template <class T>
std::function<Status(const JsonValue&)> into(T& out) {
  return [&out](const JsonValue& v) { return read_json_field(v, out); };
}

// One bad item fails the list with that item's own error, so a shortened list never passes for a
// complete one. An empty array is valid and clears the target.
template <class T, class F>
std::function<Status(const JsonValue&)> list_into(std::vector<T>& out, F read_item) {
  return [&out, read_item](const JsonValue& v) -> Status {
    if (!v.is_array())
      return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(v)));
    out.clear();
    for (const auto& item : v) {
      auto read = read_item(item);
      if (!read) return fail(read.error());
      out.push_back(std::move(*read));
    }
    return {};
  };
}

// Takes "eingehend" and {"eingehend": null} alike. An object with two keys or with a non-null
// value counts as a wrong type, and out is left untouched on an error.
Status read_richtung(const JsonValue& v, Richtung& out) {
  std::optional<std::string> name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // The variant written as a map with a unit value.
    name = v.begin().key();
  } else {
    return fail(fmt::format("invalid type: {}, expected string or map", describe_json_value(v)));
  }
  if (*name == "eingehend") {
    out = Richtung::eingehend;
  } else if (*name == "ausgehend") {
    out = Richtung::ausgehend;
  } else {
    return fail(fmt::format("unknown variant `{}`, expected `eingehend` or `ausgehend`", *name));
  }
  return {};
}

Result<FreundGeraet> read_geraet(const JsonValue& value) {
  FreundGeraet g;
  const Shape shape{"FreundGeraet",
                    {{"qxid", into(g.qxid), true},
                     {"label", into(g.label)},
                     {"online", into(g.online)},
                     {"gesehen", into(g.gesehen)}},
                    1};
  if (auto read = read_shape(value, shape); !read) return fail(read.error());
  return g;
}

Result<Freund> read_freund(const JsonValue& value) {
  Freund f;
  // The devices are read through a nested shape, so a device without qxid fails its friend, and
  // with it the list and the book or status around it.
  const Shape shape{"Freund",
                    {{"qxid", into(f.qxid), true},
                     {"name", into(f.name)},
                     {"seit", into(f.seit)},
                     {"online", into(f.online)},
                     {"gesehen", into(f.gesehen)},
                     {"person", into(f.person)},
                     {"handle", into(f.handle)},
                     {"geraete", list_into(f.geraete, read_geraet)},
                     {"quelle", into(f.quelle)}},
                    1};
  if (auto read = read_shape(value, shape); !read) return fail(read.error());
  return f;
}

Result<Anfrage> read_anfrage(const JsonValue& value) {
  Anfrage a;
  // The minimum is 4 because the required direction stands fourth: an array of qxid, name and wann
  // alone is refused, and with richtung added it passes.
  const Shape shape{"Anfrage",
                    {{"qxid", into(a.qxid), true},
                     {"name", into(a.name)},
                     {"wann", into(a.wann)},
                     {"richtung", [&a](const JsonValue& v) { return read_richtung(v, a.richtung); }, true},
                     {"nachricht", into(a.nachricht)},
                     {"online", into(a.online)},
                     {"person", into(a.person)},
                     {"handle", into(a.handle)},
                     {"quelle", into(a.quelle)}},
                    4,
                    "von_qxid"};
  if (auto read = read_shape(value, shape); !read) return fail(read.error());
  return a;
}

Result<Blockiert> read_blockiert(const JsonValue& value) {
  Blockiert b;
  // Nothing is required here, since an entry may be known by its person or handle alone; even {}
  // reads as an entry with default values.
  const Shape shape{"Blockiert",
                    {{"qxid", into(b.qxid)},
                     {"seit", into(b.seit)},
                     {"person", into(b.person)},
                     {"handle", into(b.handle)},
                     {"name", into(b.name)}}};
  if (auto read = read_shape(value, shape); !read) return fail(read.error());
  return b;
}

Result<Buch> read_buch(const JsonValue& value) {
  Buch b;
  // All keys are optional, so {} gives a book with default values rather than an error.
  const Shape shape{"Buch",
                    {{"version", into(b.version)},
                     {"freunde", list_into(b.freunde, read_freund)},
                     {"anfragen", list_into(b.anfragen, read_anfrage)},
                     {"blockiert", list_into(b.blockiert, read_blockiert)},
                     {"qxid", into(b.qxid)},
                     {"konto", into(b.konto)},
                     {"stand", into(b.stand)}}};
  if (auto read = read_shape(value, shape); !read) return fail(read.error());
  return b;
}

// The keys written here have to match the table in read_geraet. A differing optional key would be
// skipped as unknown on the next read and its value lost without an error.
JsonValue geraet_value(const FreundGeraet& g) {
  JsonValue v = JsonValue::object();
  v["qxid"] = g.qxid;
  v["label"] = g.label;
  v["online"] = g.online;
  v["gesehen"] = g.gesehen;
  return v;
}

JsonValue freund_value(const Freund& f) {
  // Made an array up front so that a friend without devices is written as [] and not as null,
  // which list_into refuses.
  JsonValue devices = JsonValue::array();
  for (const auto& g : f.geraete) devices.push_back(geraet_value(g));
  JsonValue v = JsonValue::object();
  v["qxid"] = f.qxid;
  v["name"] = f.name;
  v["seit"] = f.seit;
  v["online"] = f.online;
  v["gesehen"] = f.gesehen;
  v["person"] = f.person;
  v["handle"] = f.handle;
  v["geraete"] = std::move(devices);
  v["quelle"] = f.quelle;
  return v;
}

JsonValue anfrage_value(const Anfrage& a) {
  JsonValue v = JsonValue::object();
  v["qxid"] = a.qxid;
  v["name"] = a.name;
  v["wann"] = a.wann;
  v["richtung"] = richtung_name(a.richtung);
  v["nachricht"] = a.nachricht;
  v["online"] = a.online;
  v["person"] = a.person;
  v["handle"] = a.handle;
  v["quelle"] = a.quelle;
  return v;
}

JsonValue blockiert_value(const Blockiert& b) {
  JsonValue v = JsonValue::object();
  v["qxid"] = b.qxid;
  v["seit"] = b.seit;
  v["person"] = b.person;
  v["handle"] = b.handle;
  v["name"] = b.name;
  return v;
}

template <class T, class F>
JsonValue list_value(const std::vector<T>& list, F value_of) {
  JsonValue out = JsonValue::array();
  for (const auto& item : list) out.push_back(value_of(item));
  return out;
}

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Result<Buch> read_friends_file(std::string_view text) {
  // Null is refused field by field: an unknown key may hold one, and the
  // map form of a direction holds one.
  auto json = parse_strict_json(text, {.allow_null = true});
  if (!json) return fail(json.error());
  return read_buch(*json);
}

Result<Stand> read_stand(const JsonValue& value) {
  Stand s;
  const Shape shape{"Stand",
                    {{"ok", into(s.ok)},
                     {"qxid", into(s.qxid)},
                     {"konto", into(s.konto)},
                     {"freunde", list_into(s.freunde, read_freund)},
                     {"eingehend", list_into(s.eingehend, read_anfrage)},
                     {"ausgehend", list_into(s.ausgehend, read_anfrage)},
                     {"blockiert", list_into(s.blockiert, read_blockiert)},
                     {"error", into(s.error)}}};
  if (auto read = read_shape(value, shape); !read) return fail(read.error());
  return s;
}

std::string friends_file_json(const Buch& book) {
  JsonValue v = JsonValue::object();
  v["version"] = book.version;
  v["freunde"] = list_value(book.freunde, freund_value);
  v["anfragen"] = list_value(book.anfragen, anfrage_value);
  v["blockiert"] = list_value(book.blockiert, blockiert_value);
  v["qxid"] = book.qxid;
  v["konto"] = book.konto;
  v["stand"] = book.stand;
  // With the replace handler, invalid UTF-8 in a name or message becomes the replacement
  // character; the default handler would throw and the book could not be written.
  return v.dump(2, ' ', false, JsonValue::error_handler_t::replace);
}

// Gives back the reply object only for status 200 without a reported error; any other outcome is a
// failure whose text comes from the body or from the status.
Result<JsonValue> friends_reply(std::uint16_t status, std::string_view body) {
  if (status == 200) {
    // Anything but a readable object would otherwise pass for an empty
    // status and wipe the friends.
    auto json = parse_strict_json(body, {.allow_null = true});
    if (!json) return fail("Antwort unverstaendlich: " + json.error());
    if (!json->is_object())
      return fail(fmt::format("Antwort unverstaendlich: invalid type: {}, expected a map",
                              describe_json_value(*json)));
    // Looked at before ok, so that the relay's own text wins over the general one when a reply
    // carries both. An empty error string does not count as a failure here.
    auto error = json->find("error");
    if (error != json->end() && error->is_string() && !error->get<std::string>().empty())
      return fail(error->get<std::string>());
    auto ok = json->find("ok");
    if (ok != json->end() && ok->is_boolean() && !ok->get<bool>()) return fail("Relay meldet Fehler 200");
    return std::move(*json);
  }
  // For 400 to 599 the body is ignored and the fixed texts below apply. Other codes, such as 302,
  // may supply their own error text, and fall through to the default one if the body has none.
  if (status < 400 || status > 599) {
    auto json = parse_strict_json(body, {.allow_null = true});
    if (json && json->is_object()) {
      auto error = json->find("error");
      if (error != json->end() && error->is_string()) return fail(error->get<std::string>());
    }
  }
  switch (status) {
    case 401:
      return fail("Dieses Geraet kennt der Relay noch nicht");
    case 403:
      return fail("Anfrage nicht moeglich");
    case 404:
      return fail("Nicht gefunden");
    case 409:
      return fail("Geht nicht - das laeuft schon");
    case 429:
      return fail("Zu viele Anfragen - bitte kurz warten");
    default:
      return fail(fmt::format("Relay meldet Fehler {}", status));
  }
}

// read_stand alone accepts an object without lists, so {"ok": true} would read as a status with no
// friends. Requiring the key prevents that, and a null under it is refused by list_into.
Result<Stand> read_stand_reply(const JsonValue& reply) {
  if (reply.is_object() && !reply.contains("freunde"))
    return fail("Antwort unverstaendlich: missing field `freunde`");
  auto stand = read_stand(reply);
  if (!stand) return fail("Antwort unverstaendlich: " + stand.error());
  return stand;
}

// The names have to stay the ones read_richtung accepts, or a written request could not be read
// back.
std::string_view richtung_name(Richtung r) {
  return r == Richtung::eingehend ? "eingehend" : "ausgehend";
}

// The first non-empty of ID, contact key and name decides: an empty qxid with person "ab" and
// handle "x" gives "k:ab". With all three empty the key is empty, and key_matches matches that to
// nothing.
std::string friend_key(std::string_view qxid, std::string_view person, std::string_view handle) {
  if (!qxid.empty()) return std::string(qxid);
  if (!person.empty()) return "k:" + std::string(person);
  if (!handle.empty()) return "@" + std::string(handle);
  return {};
}

// The prefix picks the one field compared, so an entry with both an ID and a handle answers to
// either, although friend_key would name it by its ID.
bool key_matches(std::string_view key, std::string_view qxid, std::string_view person,
                 std::string_view handle) {
  if (key.empty()) return false;
  if (key.size() >= 2 && key.starts_with("k:")) return !person.empty() && key.substr(2) == person;
  // Names are compared without regard to ASCII case, so "@Anna" matches the handle "anna". Contact
  // keys and IDs have to match exactly.
  if (key.starts_with('@')) {
    const std::string_view rest = key.substr(1);
    if (handle.empty() || rest.size() != handle.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (ascii_lower(rest[i]) != ascii_lower(handle[i])) return false;
    return true;
  }
  return key == qxid;
}

}  // namespace ze
