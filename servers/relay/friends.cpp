#include "relay/friends.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "relay/accounts.h"

namespace ze::standin {

namespace {

using json = nlohmann::json;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::uint64_t now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

HttpAnswer ok(json body = json::object()) {
  body["ok"] = true;
  return {200, body.dump()};
}

HttpAnswer refused(int status, const std::string& text) {
  return {status, json{{"ok", false}, {"error", text}}.dump()};
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

FriendsService::FriendsService(std::filesystem::path folder, FriendsHooks hooks)
    : file_(folder / "friends.json"), hooks_(std::move(hooks)) {
  auto loaded = load_store(file_);
  if (loaded) {
    store_ = std::move(*loaded);
  } else {
    load_error_ = loaded.error();
    store_ = json::object();
  }
  if (!store_["devices"].is_object()) store_["devices"] = json::object();
}

json& FriendsService::device(const std::string& id) {
  json& d = store_["devices"][id];
  if (!d.is_object()) d = json::object();
  for (const char* key : {"freunde", "eingehend", "ausgehend"})
    if (!d[key].is_object()) d[key] = json::object();
  return d;
}

HttpAnswer FriendsService::on_post(const std::string& op, const json& body) {
  const std::string id = hooks_.id_for(str(body, "secret"));
  if (id.empty()) return {401, ""};
  std::string konto;
  if (body.contains("token")) {
    konto = hooks_.user_for(str(body, "token"));
    if (konto.empty()) return {401, ""};
  }
  json& me = device(id);
  const std::string name = str(body, "name").substr(0, 256);
  if (str(me, "name") != name || str(me, "konto") != konto) {
    me["name"] = name;
    me["konto"] = konto;
    save();
  }
  if (op == "stand") return stand(id);
  if (op == "anfragen") return ask(id, str(body, "an"));
  if (op == "annehmen") return accept(id, str(body, "von"));
  if (op == "ablehnen") return decline(id, str(body, "von"));
  if (op == "entfernen") return remove(id, str(body, "qxid"));
  return {404, ""};
}

json FriendsService::contact(const std::string& id) const {
  static const json none = json::object();
  const json& devices = store_.at("devices");
  auto it = devices.find(id);
  const json& d = it == devices.end() ? none : *it;
  auto [online, seen] = hooks_.presence(id);
  return {{"qxid", id},
          {"name", str(d, "name")},
          {"online", online},
          {"gesehen", online ? now() * 1000 : seen * 1000},
          {"handle", str(d, "konto")}};
}

HttpAnswer FriendsService::stand(const std::string& me) {
  const json& d = device(me);
  json freunde = json::array(), eingehend = json::array(), ausgehend = json::array();
  for (const auto& [id, since] : d["freunde"].items()) {
    json f = contact(id);
    f["seit"] = since;
    freunde.push_back(f);
  }
  for (const auto& [list, out, richtung] :
       {std::tuple{"eingehend", &eingehend, "eingehend"}, std::tuple{"ausgehend", &ausgehend, "ausgehend"}}) {
    for (const auto& [id, request] : d[list].items()) {
      json a = contact(id);
      a["wann"] = request.value("wann", 0);
      a["nachricht"] = request.value("nachricht", "");
      a["richtung"] = richtung;
      out->push_back(a);
    }
  }
  return ok({{"qxid", me},
             {"konto", str(d, "konto")},
             {"freunde", freunde},
             {"eingehend", eingehend},
             {"ausgehend", ausgehend},
             {"blockiert", json::array()}});
}

std::string FriendsService::resolve(const std::string& target) const {
  const json& devices = store_["devices"];
  if (all_digits(target)) return devices.contains(target) ? target : std::string();
  if (target.size() > 1 && target.starts_with('@')) {
    for (const auto& [id, d] : devices.items())
      if (str(d, "konto") == target.substr(1)) return id;
  }
  return {};
}

void FriendsService::befriend(const std::string& a, const std::string& b) {
  const auto since = now();
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
    json& d = device(x);
    d["freunde"][y] = since;
    d["eingehend"].erase(y);
    d["ausgehend"].erase(y);
  }
  save();
}

HttpAnswer FriendsService::ask(const std::string& me, const std::string& target) {
  const std::string other = resolve(target);
  if (other.empty()) return refused(404, "Nicht gefunden");
  if (other == me) return refused(403, "Anfrage nicht moeglich");
  json& mine = device(me);
  if (mine["freunde"].contains(other)) return refused(409, "Geht nicht - das laeuft schon");
  if (mine["eingehend"].contains(other)) {
    befriend(me, other);
    return ok({{"angenommen", true}});
  }
  mine["ausgehend"][other] = json{{"wann", now()}};
  device(other)["eingehend"][me] = json{{"wann", now()}, {"nachricht", ""}};
  save();
  return ok({{"angenommen", false}});
}

HttpAnswer FriendsService::accept(const std::string& me, const std::string& from) {
  json& mine = device(me);
  if (mine["freunde"].contains(from)) return ok();
  if (!mine["eingehend"].contains(from)) return refused(404, "Nicht gefunden");
  befriend(me, from);
  return ok();
}

HttpAnswer FriendsService::decline(const std::string& me, const std::string& from) {
  json& mine = device(me);
  const bool had = mine["eingehend"].erase(from) + mine["ausgehend"].erase(from) > 0;
  if (!had) return refused(404, "Nicht gefunden");
  json& theirs = device(from);
  theirs["eingehend"].erase(me);
  theirs["ausgehend"].erase(me);
  save();
  return ok();
}

HttpAnswer FriendsService::remove(const std::string& me, const std::string& other) {
  json& mine = device(me);
  if (mine["freunde"].erase(other) == 0) return refused(404, "Nicht gefunden");
  device(other)["freunde"].erase(me);
  save();
  return ok();
}

void FriendsService::save() {
  if (load_error_.empty()) replace_file(file_, store_.dump(2));
}

}  // namespace ze::standin
