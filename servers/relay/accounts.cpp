#include "relay/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/hex.h"
#include "common/random.h"

namespace ze::standin {

namespace {

using json = nlohmann::json;

constexpr int kPbkdf2Rounds = 100'000;
constexpr int kMaxFailedLogins = 5;

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (!ze::random_bytes(raw)) return {};
  return ze::hex_lower(raw);
}

std::string pbkdf2_hex(const std::string& password, const std::string& salt_hex) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt_hex.data()),
                    static_cast<int>(salt_hex.size()), kPbkdf2Rounds, EVP_sha256(), sizeof out, out);
  return ze::hex_lower(std::span<const std::uint8_t>(out, sizeof out));
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::uint64_t num(const json& j, const char* key) {
  auto it = j.find(key);
  return (it != j.end() && it->is_number_unsigned()) ? it->get<std::uint64_t>() : 0;
}

std::uint64_t now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

HttpAnswer reply(const json& body) {
  return {200, body.dump()};
}

std::string setup_code() {
  static const char* alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  std::vector<std::uint8_t> raw(10);
  if (!ze::random_bytes(raw)) return {};
  std::string code;
  for (auto b : raw) code += alphabet[b % 56];
  return code;
}

// The newer change stamp brings the user's fields; the counters only grow.
bool merge_device(json& list, const json& device) {
  if (!device.is_object() || str(device, "id").empty()) return false;
  for (auto& kept : list) {
    if (str(kept, "id") != str(device, "id")) continue;
    bool changed = false;
    if (num(device, "at") > num(kept, "at")) {
      for (const char* key : {"name", "group", "note", "favorite", "deleted", "at"})
        if (device.contains(key)) kept[key] = device[key];
      changed = true;
    }
    for (const char* key : {"last", "count", "seconds"}) {
      if (num(device, key) > num(kept, key)) {
        kept[key] = num(device, key);
        changed = true;
      }
    }
    return changed;
  }
  list.push_back(device);
  return true;
}

}  // namespace

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return ze::hex_lower(std::span<const std::uint8_t>(digest, len));
}

bool replace_file(const std::filesystem::path& file, const std::string& text) {
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) {
      std::printf("relay: cannot write %s\n", tmp.string().c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) std::printf("relay: cannot replace %s: %s\n", file.string().c_str(), ec.message().c_str());
  std::fflush(stdout);
  return !ec;
}

AccountService::AccountService(std::filesystem::path folder, bool test_hooks)
    : file_(folder / "accounts.json"), test_hooks_(test_hooks) {
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  store_ = json::parse(text.str(), nullptr, false);
  if (!store_.is_object()) store_ = json::object();
  for (const char* key : {"users", "setup", "claimed"})
    if (!store_[key].is_object()) store_[key] = json::object();
}

bool AccountService::set_user(const std::string& name, const std::string& password) {
  std::string salt = random_hex(16);
  if (salt.empty()) return false;
  json& user = store_["users"][name];
  if (!user.is_object()) user = json{{"tokens", json::array()}, {"rev", 0}, {"devices", json::array()}};
  user["salt"] = salt;
  user["hash"] = pbkdf2_hex(password, salt);
  save();
  return true;
}

// Each message as it came, byte for byte, in a file of its own.
HttpAnswer AccountService::keep_feedback(const std::string& body) {
  const auto file = file_.parent_path() / ("feedback-" + std::to_string(++feedback_count_) + ".json");
  return replace_file(file, body) ? HttpAnswer{200, ""} : HttpAnswer{500, ""};
}

HttpAnswer AccountService::on_http(const HttpRequest& request, bool& stall) {
  std::string path = request.path;
  if (path.starts_with("/qx/")) path = path.substr(3);
  if (test_hooks_ && request.method == "POST" && path == "/test/fault") {
    fault_ = request.body;
    return reply(json::object());
  }
  if (fault_ == "500") return {500, R"({"error":"kaputt"})"};
  if (fault_ == "garbage") return {200, "<html>kein json"};
  if (fault_ == "empty") return {200, ""};
  if (fault_ == "redirect") return {302, "", {{"Location", "http://127.0.0.1:9/qx" + path}}};
  if (fault_.starts_with("reply ")) {
    // "reply STATUS BODY": any status with any body.
    auto space = fault_.find(' ', 6);
    int status = std::atoi(fault_.substr(6, space - 6).c_str());
    return {status, space == std::string::npos ? "" : fault_.substr(space + 1)};
  }
  if (fault_ == "stall") {
    stall = true;
    return {};
  }
  if (request.method == "POST" && path == "/qx-feedback") return keep_feedback(request.body);
  json body = json::parse(request.body, nullptr, false);
  if (request.method == "GET" && path == "/setup/inbox") {
    std::string user = user_of(request.query);
    return user.empty() ? HttpAnswer{401, ""} : setup_inbox(user);
  }
  if (request.method != "POST" || !body.is_object()) return {400, ""};
  if (path.starts_with("/freunde/") && friends) return friends(path.substr(9), body);
  if (path == "/account/login") return login(body);
  if (path == "/setup/claim") return setup_claim(body);
  std::string user = user_of(request.query);
  if (path == "/account/data") return user.empty() ? HttpAnswer{401, ""} : data(user, body);
  if (path == "/setup/create") return user.empty() ? HttpAnswer{401, ""} : setup_create(user, body);
  if (path == "/setup/revoke") return user.empty() ? HttpAnswer{401, ""} : setup_revoke(user, body);
  return {404, ""};
}

HttpAnswer AccountService::login(const json& body) {
  std::string name = str(body, "username");
  auto& users = store_["users"];
  if (failed_logins_[name] >= kMaxFailedLogins) return {429, ""};
  if (!users.contains(name) ||
      !same_text(pbkdf2_hex(str(body, "password"), str(users[name], "salt")), str(users[name], "hash"))) {
    ++failed_logins_[name];
    std::printf("relay: sign-in of \"%s\" refused\n", name.c_str());
    std::fflush(stdout);
    return {401, ""};
  }
  failed_logins_.erase(name);
  std::string token = random_hex(32);
  users[name]["tokens"].push_back(sha256_hex(token));
  save();
  std::printf("relay: \"%s\" signed in\n", name.c_str());
  std::fflush(stdout);
  return reply({{"token", token}, {"username", name}});
}

std::string AccountService::user_of(const std::string& query) const {
  auto token = query_value(query, "token");
  return token ? user_for_token(*token) : std::string();
}

std::string AccountService::user_for_token(const std::string& token) const {
  if (token.empty()) return {};
  std::string hash = sha256_hex(token);
  for (const auto& [name, user] : store_["users"].items())
    for (const auto& kept : user["tokens"])
      if (kept.is_string() && same_text(kept.get<std::string>(), hash)) return name;
  return {};
}

HttpAnswer AccountService::data(const std::string& name, const json& body) {
  json& user = store_["users"][name];
  bool changed = false;
  if (body.contains("devices") && body["devices"].is_array())
    for (const auto& device : body["devices"]) changed = merge_device(user["devices"], device) || changed;
  if (changed) {
    user["rev"] = num(user, "rev") + 1;
    save();
  }
  return reply({{"username", name}, {"rev", num(user, "rev")}, {"devices", user["devices"]}});
}

HttpAnswer AccountService::setup_create(const std::string& user, const json& body) {
  std::string code = setup_code();
  if (code.empty()) return {500, ""};
  store_["setup"][code] = json{{"owner", user},
                               {"password", str(body, "password")},
                               {"name_hint", str(body, "name_hint")},
                               {"max_uses", num(body, "max_uses")},
                               {"uses", 0},
                               {"at", now()},
                               {"revoked", false}};
  save();
  return reply({{"code", code},
                {"web", "https://setup.z-elmora.invalid/" + code},
                {"link", "zelmora://setup/" + code}});
}

HttpAnswer AccountService::setup_inbox(const std::string& user) {
  json pending = json::array();
  for (const auto& [code, link] : store_["setup"].items()) {
    bool used_up = num(link, "max_uses") != 0 && num(link, "uses") >= num(link, "max_uses");
    if (str(link, "owner") != user || link["revoked"] == true || used_up) continue;
    pending.push_back({{"code", code},
                       {"name_hint", link["name_hint"]},
                       {"max_uses", link["max_uses"]},
                       {"uses", link["uses"]},
                       {"at", link["at"]}});
  }
  json claimed = store_["claimed"].contains(user) ? store_["claimed"][user] : json::array();
  return reply({{"pending", pending}, {"claimed", claimed}});
}

HttpAnswer AccountService::setup_revoke(const std::string& user, const json& body) {
  std::string code = str(body, "code");
  auto& setup = store_["setup"];
  if (!setup.contains(code) || str(setup[code], "owner") != user) return {404, ""};
  setup[code]["revoked"] = true;
  save();
  return reply(json::object());
}

HttpAnswer AccountService::setup_claim(const json& body) {
  std::string code = str(body, "code");
  auto& setup = store_["setup"];
  if (!setup.contains(code) || setup[code]["revoked"] == true) return {404, ""};
  json& link = setup[code];
  if (num(link, "max_uses") != 0 && num(link, "uses") >= num(link, "max_uses")) return {410, ""};
  link["uses"] = num(link, "uses") + 1;
  std::string owner = str(link, "owner");
  json& list = store_["claimed"][owner];
  if (!list.is_array()) list = json::array();
  list.push_back(
      {{"id", str(body, "id")}, {"password", link["password"]}, {"name", str(body, "name")}, {"at", now()}});
  save();
  return reply({{"password", link["password"]}, {"name_hint", link["name_hint"]}, {"owner", owner}});
}

void AccountService::save() {
  replace_file(file_, store_.dump(2));
}

}  // namespace ze::standin
