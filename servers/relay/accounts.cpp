#include "relay/accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr auto kLongestLockout = std::chrono::hours(1);
// Names with wrong passwords remembered at once; past that, the ones not
// locked are forgotten.
constexpr std::size_t kMaxTrackedNames = 10'000;
// What one account keeps: older tokens and links go first.
constexpr std::size_t kMaxTokens = 20;
constexpr std::size_t kMaxDevices = 1000;
constexpr std::size_t kMaxDeviceBytes = 16u << 10;
constexpr std::size_t kMaxLinks = 100;
constexpr std::size_t kMaxClaims = 100;
constexpr std::size_t kMaxFieldBytes = 256;
constexpr unsigned kMaxFeedbackFiles = 100'000;

void log_line(const std::string& line) {
  std::printf("relay: %s\n", line.c_str());
  std::fflush(stdout);
}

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

// Whether JSON text nests no deeper than the limit (strings skipped): a
// body of millions of "[" would otherwise cost a parse and a tree that big.
bool nesting_within(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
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
  if (device.dump().size() > kMaxDeviceBytes) return false;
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
  if (list.size() >= kMaxDevices) return false;
  list.push_back(device);
  return true;
}

std::string capped(std::string text) {
  if (text.size() > kMaxFieldBytes) text.resize(kMaxFieldBytes);
  return text;
}

// The highest N of the feedback-N.json files in the folder.
unsigned last_feedback_number(const std::filesystem::path& folder) {
  unsigned last = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("feedback-") || !name.ends_with(".json")) continue;
    const std::string digits = name.substr(9, name.size() - 9 - 5);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    last = std::max(last, static_cast<unsigned>(std::stoul(digits)));
  }
  return last;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, text) && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    log_line("cannot write " + tmp.string() + ": " + std::strerror(error));
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    log_line("cannot replace " + file.string() + ": " + ec.message());
    return false;
  }
  sync_folder(file.parent_path());
  return true;
}

ze::Result<std::filesystem::path> keep_aside(const std::filesystem::path& file) {
  for (unsigned n = 1; n < 10'000; ++n) {
    auto aside = file;
    aside += ".unlesbar-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return ze::fail(std::strerror(errno));
  }
  return ze::fail("kein freier Name");
}

ze::Result<json> load_store(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return json::object();
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  json store = in ? json::parse(text.str(), nullptr, false) : json();
  if (in && store.is_object()) return store;
  const std::string why = in ? "no JSON object" : std::strerror(errno);
  auto aside = keep_aside(file);
  if (!aside)
    return ze::fail(file.string() + " unreadable (" + why + ") and not moved aside: " + aside.error());
  log_line(file.filename().string() + " unreadable (" + why + "): kept as " + aside->string() +
           ", this store starts empty");
  return json::object();
}

AccountService::AccountService(std::filesystem::path folder, bool test_hooks, AccountLimits limits)
    : file_(folder / "accounts.json"), test_hooks_(test_hooks), limits_(limits) {
  feedback_count_ = last_feedback_number(folder);
  auto loaded = load_store(file_);
  if (!loaded) {
    load_error_ = loaded.error();
    store_ = json::object();
  } else {
    store_ = std::move(*loaded);
  }
  for (const char* key : {"users", "setup", "claimed"})
    if (!store_[key].is_object()) store_[key] = json::object();
  store_bytes_ = store_.dump(2).size();
}

bool AccountService::store_has_room(std::size_t more) const {
  return store_bytes_ + more <= limits_.max_store_bytes;
}

bool AccountService::set_user(const std::string& name, const std::string& password) {
  std::string salt = random_hex(16);
  if (salt.empty()) return false;
  json& user = store_["users"][name];
  if (!user.is_object()) user = json{{"tokens", json::array()}, {"rev", 0}, {"devices", json::array()}};
  user["salt"] = salt;
  user["hash"] = pbkdf2_hex(password, salt);
  return save();
}

// Each message as it came, byte for byte, in a file of its own.
// Numbers go on from the highest file in the folder, and a file that is
// there already is never replaced.
HttpAnswer AccountService::keep_feedback(const std::string& body) {
  while (feedback_count_ < kMaxFeedbackFiles) {
    const auto file = file_.parent_path() / ("feedback-" + std::to_string(++feedback_count_) + ".json");
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    bool ok = fd >= 0 && write_all(fd, body) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    if (!ok) {
      log_line("cannot write " + file.string());
      return {500, ""};
    }
    sync_folder(file.parent_path());
    return {200, ""};
  }
  return {507, ""};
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
  json body = nesting_within(request.body, 32) ? json::parse(request.body, nullptr, false) : json();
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

// Five wrong passwords lock the name for a while, twice as long after each
// further five; a name unknown here counts the same, so neither the answer
// nor its time tells whether the name exists.
HttpAnswer AccountService::refuse_login(const std::string& name) {
  const auto now = Clock::now();
  if (attempts_.size() >= kMaxTrackedNames && !attempts_.contains(name))
    std::erase_if(attempts_, [&](const auto& entry) { return entry.second.locked_until <= now; });
  Attempts& a = attempts_[name];
  if (++a.failures >= kMaxFailedLogins) {
    a.failures = 0;
    const int doublings = std::min(a.lockouts++, 20);
    a.locked_until = now + std::min<Clock::duration>(limits_.first_lockout * (std::int64_t{1} << doublings),
                                                     kLongestLockout);
  }
  std::printf("relay: sign-in of \"%s\" refused\n", name.substr(0, 200).c_str());
  std::fflush(stdout);
  return {401, ""};
}

HttpAnswer AccountService::login(const json& body) {
  std::string name = str(body, "username");
  auto& users = store_["users"];
  if (auto it = attempts_.find(name); it != attempts_.end() && it->second.locked_until > Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.locked_until - Clock::now()).count();
    return {429, "", {{"Retry-After", std::to_string(left)}}};
  }
  // An unknown name costs one hashing like a known one.
  static const std::string unknown_salt = random_hex(16);
  const bool known = users.contains(name) && users[name].is_object();
  const std::string salt = known ? str(users[name], "salt") : unknown_salt;
  const std::string hash = pbkdf2_hex(str(body, "password"), salt);
  if (!known || !same_text(hash, str(users[name], "hash"))) return refuse_login(name);
  attempts_.erase(name);
  std::string token = random_hex(32);
  json& tokens = users[name]["tokens"];
  if (!tokens.is_array()) tokens = json::array();
  tokens.push_back(sha256_hex(token));
  while (tokens.size() > kMaxTokens) tokens.erase(tokens.begin());
  if (!save()) return {500, ""};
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
  if (!user["devices"].is_array()) user["devices"] = json::array();
  if (body.contains("devices") && !store_has_room(body["devices"].dump().size())) return {507, ""};
  bool changed = false;
  if (body.contains("devices") && body["devices"].is_array())
    for (const auto& device : body["devices"]) changed = merge_device(user["devices"], device) || changed;
  if (changed) {
    user["rev"] = num(user, "rev") + 1;
    if (!save()) return {507, ""};
  }
  return reply({{"username", name}, {"rev", num(user, "rev")}, {"devices", user["devices"]}});
}

HttpAnswer AccountService::setup_create(const std::string& user, const json& body) {
  std::string code = setup_code();
  if (code.empty()) return {500, ""};
  json& setup = store_["setup"];
  // The owner's oldest link makes room for the new one.
  std::vector<std::pair<std::uint64_t, std::string>> own;
  for (const auto& [kept, link] : setup.items())
    if (str(link, "owner") == user) own.emplace_back(num(link, "at"), kept);
  std::sort(own.begin(), own.end());
  for (std::size_t i = 0; i + kMaxLinks <= own.size(); ++i) setup.erase(own[i].second);
  setup[code] = json{{"owner", user},
                     {"password", capped(str(body, "password"))},
                     {"name_hint", capped(str(body, "name_hint"))},
                     {"max_uses", num(body, "max_uses")},
                     {"uses", 0},
                     {"at", now()},
                     {"revoked", false}};
  if (!save()) return {507, ""};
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
  if (!save()) return {507, ""};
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
  list.push_back({{"id", capped(str(body, "id"))},
                  {"password", link["password"]},
                  {"name", capped(str(body, "name"))},
                  {"at", now()}});
  while (list.size() > kMaxClaims) list.erase(list.begin());
  if (!save()) return {507, ""};
  return reply({{"password", link["password"]}, {"name_hint", link["name_hint"]}, {"owner", owner}});
}

// A store over its limit is not written; the change stays in memory only
// until the relay ends, and the request is refused.
bool AccountService::save() {
  if (!load_error_.empty()) return false;
  std::string text = store_.dump(2);
  if (text.size() > limits_.max_store_bytes) {
    log_line("accounts.json would grow past " + std::to_string(limits_.max_store_bytes) +
             " bytes: not written");
    return false;
  }
  if (!replace_file(file_, text)) return false;
  store_bytes_ = text.size();
  return true;
}

}  // namespace ze::standin
