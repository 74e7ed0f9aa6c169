#pragma once
// The friends records and their text form: freunde.json and the friends
// service's status reply. Records are read leniently (keys in any order,
// unknown keys skipped, absent ones at their default, also as an array of
// values in field order) but one malformed entry fails the whole file or
// reply, so a broken reply can never stand in for the stored lists. No
// network and no file access in here: the fuzzer builds this module on its
// own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/strict_json.h"

namespace ze {

// Field order is the order of the file and of the array form.
struct FreundGeraet {
  std::string qxid{};
  std::string label{};
  bool online = false;
  std::uint64_t gesehen = 0;  // as the service sends it
  bool operator==(const FreundGeraet&) const = default;
};

struct Freund {
  std::string qxid{};  // empty for a friend known only by account
  std::string name{};
  std::uint64_t seit = 0;  // Unix seconds
  bool online = false;
  std::uint64_t gesehen = 0;  // Unix milliseconds; 0 = never seen
  std::string person{};
  std::string handle{};  // the @-name without "@"
  std::vector<FreundGeraet> geraete{};
  std::string quelle{};
  bool operator==(const Freund&) const = default;
};

enum class Richtung : std::uint8_t { eingehend, ausgehend };

struct Anfrage {
  std::string qxid{};  // also read from "von_qxid"
  std::string name{};
  std::uint64_t wann = 0;  // Unix seconds
  Richtung richtung = Richtung::eingehend;
  std::string nachricht{};
  bool online = false;
  std::string person{};
  std::string handle{};
  std::string quelle{};
  bool operator==(const Anfrage&) const = default;
};

struct Blockiert {
  std::string qxid{};
  std::uint64_t seit = 0;
  std::string person{};
  std::string handle{};
  std::string name{};
  bool operator==(const Blockiert&) const = default;
};

// The whole of freunde.json.
struct Buch {
  std::uint32_t version = 0;
  std::vector<Freund> freunde{};
  std::vector<Anfrage> anfragen{};  // both directions, told apart by richtung
  std::vector<Blockiert> blockiert{};
  std::string qxid{};       // this device's ID as the service last said
  std::string konto{};      // the account the service last named for it
  std::uint64_t stand = 0;  // Unix seconds of the last refresh; 0 = never
  bool operator==(const Buch&) const = default;
};

// The status reply of the friends service.
struct Stand {
  bool ok = false;
  std::string qxid{};
  std::string konto{};
  std::vector<Freund> freunde{};
  std::vector<Anfrage> eingehend{};
  std::vector<Anfrage> ausgehend{};
  std::vector<Blockiert> blockiert{};
  std::string error{};
  bool operator==(const Stand&) const = default;
};

// The complete bytes of freunde.json; white space around the book allowed,
// anything else after it, a key given twice or a broken record is an error.
Result<Buch> read_friends_file(std::string_view text);
// An already parsed reply.
Result<Stand> read_stand(const JsonValue& value);

// The reply of one operation as the service sent it: the parsed object of
// a 200, else the failure text. A 200 that is no JSON object, or that says
// it failed ("ok": false or an "error" text), is a failure too.
Result<JsonValue> friends_reply(std::uint16_t status, std::string_view body);

// The status reply as the store takes it: an object listing "freunde",
// else "Antwort unverstaendlich: ...".
Result<Stand> read_stand_reply(const JsonValue& reply);

// Two blanks per level, every field in field order, no line break at the end.
std::string friends_file_json(const Buch& book);

std::string_view richtung_name(Richtung r);

// The identity of an entry: its qxid, else "k:" + person, else "@" +
// handle, else empty (such entries are dropped by the store).
std::string friend_key(std::string_view qxid, std::string_view person, std::string_view handle);
// Whether a key names the entry: "k:" keys compare with person exactly, "@"
// keys with handle ignoring ASCII case, others with qxid exactly; an empty
// key names nothing.
bool key_matches(std::string_view key, std::string_view qxid, std::string_view person,
                 std::string_view handle);

template <class R>
std::string friend_key(const R& r) {
  return friend_key(r.qxid, r.person, r.handle);
}
template <class R>
bool key_matches(std::string_view key, const R& r) {
  return key_matches(key, r.qxid, r.person, r.handle);
}

}  // namespace ze
