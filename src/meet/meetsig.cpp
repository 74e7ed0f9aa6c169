#include "meet/meetsig.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "common/utf8.h"

namespace ze {

namespace {

using json = nlohmann::json;

void log_ignored(std::string_view what) {
  std::fprintf(stderr, "meetsig: Nachricht ignoriert: %.*s\n", static_cast<int>(what.size()), what.data());
}

// ---- text form ----

// Double quotes and backslashes get a backslash; control characters are
// written as escapes, so one event is always one line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += char(c);
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));  // C1 control
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

struct Fields {
  std::string out;
  explicit Fields(std::string_view name) : out(std::string(name) + " { ") {}
  Fields& add(std::string_view key, const std::string& value) {
    if (!out.ends_with("{ ")) out += ", ";
    out += std::string(key) + ": " + value;
    return *this;
  }
  std::string done() { return out + " }"; }
};

std::string v(std::uint64_t n) {
  return std::to_string(n);
}
std::string v(bool b) {
  return b ? "true" : "false";
}
std::string v(float f) {
  return float_text(f);
}
std::string v(const std::string& s) {
  return quote(s);
}
std::string v(const std::optional<std::uint64_t>& p) {
  return p ? "Some(" + std::to_string(*p) + ")" : "None";
}
std::string v(const Teilnehmer& t) {
  return to_text(t);
}
std::string v(const Wartender& w) {
  return "(" + std::to_string(w.peer) + ", " + quote(w.name) + ")";
}
template <class T>
std::string v(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + v(list[i]);
  return out + "]";
}

std::string one(std::string_view kind, const std::string& value) {
  return std::string(kind) + "(" + value + ")";
}

struct EventText {
  std::string operator()(const ev::Willkommen& e) const {
    return Fields("Willkommen")
        .add("ich", v(e.ich))
        .add("raum", v(e.raum))
        .add("titel", v(e.titel))
        .add("gastgeber", v(e.gastgeber))
        .add("leute", v(e.leute))
        .add("server", v(e.server))
        .done();
  }
  std::string operator()(const ev::Dazu& e) const { return one("Dazu", v(e.teilnehmer)); }
  std::string operator()(const ev::Weg& e) const { return one("Weg", v(e.peer)); }
  std::string operator()(const ev::Chat& e) const {
    return Fields("Chat").add("von", v(e.von)).add("text", v(e.text)).add("privat", v(e.privat)).done();
  }
  std::string operator()(const ev::Tippt& e) const {
    return Fields("Tippt").add("peer", v(e.peer)).add("an", v(e.an)).done();
  }
  std::string operator()(const ev::Hand& e) const {
    return Fields("Hand").add("peer", v(e.peer)).add("an", v(e.an)).done();
  }
  std::string operator()(const ev::Stumm& e) const {
    return Fields("Stumm").add("peer", v(e.peer)).add("art", v(e.art)).add("an", v(e.an)).done();
  }
  std::string operator()(const ev::ZwangStumm& e) const {
    return Fields("ZwangStumm").add("art", v(e.art)).done();
  }
  std::string operator()(const ev::Gastgeber& e) const { return one("Gastgeber", v(e.peer)); }
  std::string operator()(const ev::Sprecher& e) const { return one("Sprecher", v(e.peer)); }
  std::string operator()(const ev::Fernsteuerung& e) const {
    return Fields("Fernsteuerung").add("peer", v(e.peer)).add("qxid", v(e.qxid)).done();
  }
  std::string operator()(const ev::SteuerungAngefragt& e) const {
    return Fields("SteuerungAngefragt").add("peer", v(e.peer)).add("name", v(e.name)).done();
  }
  std::string operator()(const ev::SteuerungBeantwortet& e) const {
    return Fields("SteuerungBeantwortet")
        .add("von", v(e.von))
        .add("gewaehrt", v(e.gewaehrt))
        .add("qxid", v(e.qxid))
        .done();
  }
  std::string operator()(const ev::SteuerungZurueck& e) const {
    return Fields("SteuerungZurueck").add("peer", v(e.peer)).done();
  }
  std::string operator()(const ev::Zeiger& e) const {
    return Fields("Zeiger").add("peer", v(e.peer)).add("x", v(e.x)).add("y", v(e.y)).done();
  }
  template <class R>
  static std::string region(std::string_view name, const R& e) {
    return Fields(name)
        .add("peer", v(e.peer))
        .add("x", v(e.x))
        .add("y", v(e.y))
        .add("w", v(e.w))
        .add("h", v(e.h))
        .done();
  }
  std::string operator()(const ev::Bereichswunsch& e) const { return region("Bereichswunsch", e); }
  std::string operator()(const ev::Bereich& e) const { return region("Bereich", e); }
  std::string operator()(const ev::Wartet& e) const {
    return Fields("Wartet").add("titel", v(e.titel)).add("text", v(e.text)).done();
  }
  std::string operator()(const ev::WarteDazu& e) const {
    return Fields("WarteDazu").add("peer", v(e.peer)).add("name", v(e.name)).done();
  }
  std::string operator()(const ev::WarteWeg& e) const {
    return Fields("WarteWeg").add("peer", v(e.peer)).done();
  }
  std::string operator()(const ev::WarteZustand& e) const {
    return Fields("WarteZustand").add("an", v(e.an)).done();
  }
  std::string operator()(const ev::Abgewiesen& e) const { return one("Abgewiesen", v(e.text)); }
  std::string operator()(const ev::Rausgeworfen& e) const { return one("Rausgeworfen", v(e.text)); }
  std::string operator()(const ev::Beendet& e) const { return one("Beendet", v(e.text)); }
  std::string operator()(const ev::Spur& e) const {
    return Fields("Spur")
        .add("mid", v(e.mid))
        .add("peer", v(e.peer))
        .add("art", v(e.art))
        .add("bildschirm", v(e.bildschirm))
        .done();
  }
  std::string operator()(const ev::Sdp& e) const {
    return Fields("Sdp").add("art", v(e.art)).add("sdp", v(e.sdp)).done();
  }
  std::string operator()(const ev::Fehler& e) const {
    return Fields("Fehler").add("code", v(e.code)).add("text", v(e.text)).done();
  }
  std::string operator()(const ev::Getrennt& e) const { return one("Getrennt", v(e.text)); }
};

// ---- reading ----

const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

bool json_flag(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  return m && m->is_boolean() && m->get<bool>();
}

// Any number; -1 when missing or not a number.
float json_coord(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  if (!m || !m->is_number()) return -1.0f;
  return static_cast<float>(m->get<double>());
}

std::uint64_t peer_or_0(const JsonValue& object, std::string_view key) {
  return json_peer_field(object, key).value_or(0);
}

bool valid_region(float x, float y, float w, float h) {
  const float bound = 1.001f;
  return x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f && w > 0.0f && h > 0.0f && x + w <= bound &&
         y + h <= bound;
}

template <class F>
void update(SharedZustand& state, F change) {
  std::lock_guard lock(state.mutex);
  change(state.zustand);
}

Teilnehmer* find_peer(std::vector<Teilnehmer>& leute, std::uint64_t id) {
  auto it = std::find_if(leute.begin(), leute.end(), [&](const Teilnehmer& t) { return t.id == id; });
  return it == leute.end() ? nullptr : &*it;
}

std::vector<Teilnehmer> peers_list(const JsonValue& message) {
  std::vector<Teilnehmer> out;
  const JsonValue* peers = member(message, "peers");
  if (!peers || !peers->is_array()) return out;
  for (const auto& p : *peers) {
    if (out.size() == kMaxLeute) {
      log_ignored("welcome: weitere Teilnehmer ueber der Hoechstzahl");
      break;
    }
    out.push_back(teilnehmer_from_json(p));
  }
  return out;
}

// Returns the event of one message, or nothing when the message is ignored;
// `ends` is set for the three messages that end the session.
std::optional<MeetingEvent> apply(const std::string& t, const JsonValue& m, SharedZustand& state,
                                  bool& ends) {
  if (t == "welcome") {
    ev::Willkommen e{peer_or_0(m, "you"),
                     json_str_field(m, "room"),
                     json_str_field(m, "titel"),
                     peer_or_0(m, "host"),
                     peers_list(m),
                     json_str_field(m, "server_version")};
    update(state, [&](Zustand& z) {
      z.ich = e.ich;
      z.raum = e.raum;
      z.titel = e.titel;
      z.gastgeber = e.gastgeber;
      z.leute = e.leute;
      z.im_warteraum = false;
    });
    return e;
  }
  if (t == "waiting") {
    update(state, [](Zustand& z) { z.im_warteraum = true; });
    return ev::Wartet{json_str_field(m, "titel"), json_str_field(m, "msg")};
  }
  if (t == "peer-join") {
    const JsonValue* p = member(m, "peer");
    Teilnehmer joined = p ? teilnehmer_from_json(*p) : Teilnehmer{};
    bool full = false;
    update(state, [&](Zustand& z) {
      std::erase_if(z.leute, [&](const Teilnehmer& x) { return x.id == joined.id; });
      if (z.leute.size() >= kMaxLeute)
        full = true;
      else
        z.leute.push_back(joined);
    });
    if (full) {
      log_ignored("peer-join: Teilnehmerliste voll");
      return std::nullopt;
    }
    return ev::Dazu{joined};
  }
  if (t == "peer-leave") {
    std::uint64_t id = peer_or_0(m, "id");
    update(state,
           [&](Zustand& z) { std::erase_if(z.leute, [&](const Teilnehmer& x) { return x.id == id; }); });
    return ev::Weg{id};
  }
  if (t == "chat") return ev::Chat{peer_or_0(m, "from"), json_str_field(m, "text"), json_flag(m, "private")};
  if (t == "typing") return ev::Tippt{peer_or_0(m, "peer"), json_flag(m, "on")};
  if (t == "hand") {
    ev::Hand e{peer_or_0(m, "peer"), json_flag(m, "on")};
    update(state, [&](Zustand& z) {
      if (auto* p = find_peer(z.leute, e.peer)) p->hand = e.an;
    });
    return e;
  }
  if (t == "mute") {
    ev::Stumm e{peer_or_0(m, "peer"), json_str_field(m, "kind"), json_flag(m, "on")};
    update(state, [&](Zustand& z) {
      if (auto* p = find_peer(z.leute, e.peer)) (e.art == "audio" ? p->ton_aus : p->bild_aus) = e.an;
    });
    return e;
  }
  if (t == "force-mute") return ev::ZwangStumm{json_str_field(m, "kind")};
  if (t == "host") {
    std::uint64_t peer = peer_or_0(m, "peer");
    update(state, [&](Zustand& z) { z.gastgeber = peer; });
    return ev::Gastgeber{peer};
  }
  if (t == "speaker") return ev::Sprecher{json_peer_field(m, "peer")};
  if (t == "remote") {
    ev::Fernsteuerung e{peer_or_0(m, "peer"), json_str_field(m, "qxid")};
    update(state, [&](Zustand& z) {
      if (auto* p = find_peer(z.leute, e.peer)) p->qxid = e.qxid;
    });
    return e;
  }
  if (t == "control-requested")
    return ev::SteuerungAngefragt{peer_or_0(m, "peer"), json_str_field(m, "name")};
  if (t == "control-answered")
    return ev::SteuerungBeantwortet{peer_or_0(m, "by"), json_flag(m, "grant"), json_str_field(m, "qxid")};
  if (t == "control-revoked") return ev::SteuerungZurueck{peer_or_0(m, "peer")};
  if (t == "cursor") {
    float x = json_coord(m, "x"), y = json_coord(m, "y");
    if (!(x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f)) {
      log_ignored("cursor: Position ausserhalb 0..1");
      return std::nullopt;
    }
    return ev::Zeiger{peer_or_0(m, "peer"), x, y};
  }
  if (t == "region-req" || t == "region-on") {
    float x = json_coord(m, "x"), y = json_coord(m, "y"), w = json_coord(m, "w"), h = json_coord(m, "h");
    if (!valid_region(x, y, w, h)) {
      log_ignored(t + ": ungueltiger Bereich");
      return std::nullopt;
    }
    std::uint64_t peer = peer_or_0(m, "peer");
    if (t == "region-req") return ev::Bereichswunsch{peer, x, y, w, h};
    return ev::Bereich{peer, x, y, w, h};
  }
  if (t == "lobby-add") {
    ev::WarteDazu e{peer_or_0(m, "peer"), json_str_field(m, "name")};
    bool full = false;
    update(state, [&](Zustand& z) {
      std::erase_if(z.wartende, [&](const Wartender& w) { return w.peer == e.peer; });
      full = z.wartende.size() >= kMaxWartende;
      push_waiting_guest(z.wartende, e.peer, e.name);
    });
    if (full) {
      log_ignored("lobby-add: Warteraum voll");
      return std::nullopt;
    }
    return e;
  }
  if (t == "lobby-del") {
    std::uint64_t peer = peer_or_0(m, "peer");
    update(state, [&](Zustand& z) {
      std::erase_if(z.wartende, [&](const Wartender& w) { return w.peer == peer; });
    });
    return ev::WarteWeg{peer};
  }
  if (t == "lobby-state") {
    bool on = json_flag(m, "on");
    update(state, [&](Zustand& z) { z.warteraum_an = on; });
    return ev::WarteZustand{on};
  }
  if (t == "track")
    return ev::Spur{json_str_field(m, "mid"), peer_or_0(m, "peer"), json_str_field(m, "kind"),
                    json_flag(m, "screen")};
  if (t == "offer" || t == "answer") return ev::Sdp{t, json_str_field(m, "sdp")};
  if (t == "error") {
    ev::Fehler e{json_str_field(m, "code"), json_str_field(m, "msg")};
    update(state, [&](Zustand& z) { z.letzter_fehler = fmt::format("{}: {}", e.code, e.text); });
    return e;
  }
  if (t == "denied" || t == "kicked" || t == "ended") {
    ends = true;
    std::string msg = json_str_field(m, "msg");
    if (t == "denied") return ev::Abgewiesen{msg};
    if (t == "kicked") return ev::Rausgeworfen{msg};
    return ev::Beendet{msg};
  }
  log_ignored("unbekannter Typ " + t);
  return std::nullopt;
}

// nlohmann's writer refuses text that is not UTF-8 unless told to replace it.
std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json peer_or_null(const std::optional<std::uint64_t>& peer) {
  return peer ? json(*peer) : json(nullptr);
}

}  // namespace

std::string float_text(float f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  // The shortest digits that read back to the same float, laid out by hand.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  const std::string sci(buf, end);
  const std::size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out = f < 0 ? "-" : "";
  if (std::fabs(f) >= 1e16f || std::fabs(f) < 1e-4f) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(exponent);
  }
  if (exponent < 0) return out + "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
  const std::size_t whole = std::size_t(exponent) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string to_text(const Teilnehmer& t) {
  return Fields("Teilnehmer")
      .add("id", v(t.id))
      .add("name", v(t.name))
      .add("ton_aus", v(t.ton_aus))
      .add("bild_aus", v(t.bild_aus))
      .add("hand", v(t.hand))
      .add("qxid", v(t.qxid))
      .done();
}

std::string to_text(const Zustand& z) {
  return Fields("Zustand")
      .add("ich", v(z.ich))
      .add("raum", v(z.raum))
      .add("titel", v(z.titel))
      .add("gastgeber", v(z.gastgeber))
      .add("leute", v(z.leute))
      .add("wartende", v(z.wartende))
      .add("warteraum_an", v(z.warteraum_an))
      .add("im_warteraum", v(z.im_warteraum))
      .add("verbunden", v(z.verbunden))
      .add("letzter_fehler", v(z.letzter_fehler))
      .done();
}

std::string to_text(const MeetingEvent& e) {
  return std::visit(EventText{}, e);
}

std::string encode_signaling_message(json value) {
  if (value.is_object()) value["v"] = 1;
  return dump_compact(value);
}

json join_message(std::string_view room, std::string_view name, std::string_view pass, std::string_view qxid,
                  bool e2e) {
  return json{{"t", "join"},  {"room", room},
              {"name", name}, {"pass", pass},
              {"qxid", qxid}, {"caps", {{"codecs", json::array()}, {"e2e", e2e}, {"simulcast", false}}}};
}

json ping_message() {
  return json{{"t", "ping"}, {"nonce", 1}};
}

json control_answer_message(std::uint64_t peer, bool grant, std::string_view qxid) {
  return json{{"t", "control-answer"}, {"peer", peer}, {"grant", grant}, {"qxid", grant ? qxid : ""}};
}

json control_revoke_message(std::optional<std::uint64_t> peer) {
  json out{{"t", "control-revoke"}};
  if (peer) out["peer"] = *peer;
  return out;
}

json command_message(const MeetingCommand& command) {
  struct Build {
    json operator()(const cmd::Chat& c) const { return {{"t", "chat"}, {"text", c.text}}; }
    json operator()(const cmd::Typing& c) const { return {{"t", "typing"}, {"on", c.on}}; }
    json operator()(const cmd::Hand& c) const { return {{"t", "hand"}, {"on", c.on}}; }
    json operator()(const cmd::Mute& c) const { return {{"t", "mute"}, {"kind", c.kind}, {"on", c.on}}; }
    json operator()(const cmd::Lobby& c) const {
      return {{"t", "lobby"}, {"action", c.action}, {"peer", peer_or_null(c.peer)}};
    }
    json operator()(const cmd::HostAction& c) const {
      return {{"t", "host-action"}, {"action", c.action}, {"peer", peer_or_null(c.peer)}};
    }
    json operator()(const cmd::Screen& c) const { return {{"t", "screen"}, {"on", c.on}}; }
    json operator()(const cmd::Remote& c) const {
      return {{"t", "remote"}, {"on", c.on}, {"qxid", c.on ? digits_only(c.qxid) : std::string()}};
    }
    json operator()(const cmd::Raw& c) const { return c.value; }
    json operator()(const cmd::Leave&) const { return {{"t", "leave"}}; }
  };
  return std::visit(Build{}, command);
}

std::optional<std::uint64_t> json_peer_field(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  std::int64_t n = m->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::string json_str_field(const JsonValue& object, std::string_view key) {
  const JsonValue* m = member(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

Teilnehmer teilnehmer_from_json(const JsonValue& value) {
  return Teilnehmer{peer_or_0(value, "id"),          json_str_field(value, "name"),
                    json_flag(value, "audio_muted"), json_flag(value, "video_muted"),
                    json_flag(value, "hand"),        json_str_field(value, "qxid")};
}

void push_waiting_guest(std::vector<Wartender>& wartende, std::uint64_t peer, std::string name) {
  if (wartende.size() >= kMaxWartende) return;
  wartende.push_back(Wartender{peer, std::move(name)});
}

bool parse_signaling_message(const JsonValue& message, EventQueue& events, SharedZustand& state) {
  const JsonValue* t = member(message, "t");
  if (!t || !t->is_string()) {
    log_ignored("ohne Typ");
    return false;
  }
  const std::string& type = t->get_ref<const std::string&>();
  if (type.size() < 4 || type.size() > 17) {
    log_ignored("Typ mit falscher Laenge");
    return false;
  }
  bool ends = false;
  auto event = apply(type, message, state, ends);
  if (event) events.push(std::move(*event));
  return ends;
}

Zustand meeting_state_snapshot(SharedZustand& state) {
  std::lock_guard lock(state.mutex);
  return state.zustand;
}

}  // namespace ze
