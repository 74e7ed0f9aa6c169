#pragma once
// The relay host's HTTP services of the stand-in relay: accounts with
// their device lists and the setup links. Everything lives in one JSON file
// in the folder given on the command line, rewritten through a temporary
// file and a rename after every change. Passwords are kept only as salted
// PBKDF2 hashes and tokens only as SHA-256 hashes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "standin/httpserve.h"

namespace ze::standin {

std::string sha256_hex(const std::string& text);
// Writes the whole file through a temporary file and a rename; failures are
// logged.
bool replace_file(const std::filesystem::path& file, const std::string& text);

class AccountService {
 public:
  AccountService(std::filesystem::path folder, bool test_hooks);

  // Adds the user, or gives an existing one a new password.
  bool set_user(const std::string& name, const std::string& password);

  // Paths below "/qx" (the prefix is optional). `stall` asks the caller to
  // hold the connection without an answer.
  HttpAnswer on_http(const HttpRequest& request, bool& stall);

  // The account a token belongs to, or empty.
  std::string user_for_token(const std::string& token) const;

  // Answers POST "freunde/OP" (OP given) when set; the faults above apply.
  std::function<HttpAnswer(const std::string& op, const nlohmann::json& body)> friends;

 private:
  HttpAnswer login(const nlohmann::json& body);
  HttpAnswer data(const std::string& user, const nlohmann::json& body);
  HttpAnswer setup_create(const std::string& user, const nlohmann::json& body);
  HttpAnswer setup_inbox(const std::string& user);
  HttpAnswer setup_revoke(const std::string& user, const nlohmann::json& body);
  HttpAnswer setup_claim(const nlohmann::json& body);
  HttpAnswer keep_feedback(const std::string& body);
  // The user the token belongs to, or empty.
  std::string user_of(const std::string& query) const;
  void save();

  std::filesystem::path file_;
  int feedback_count_ = 0;
  bool test_hooks_;
  nlohmann::json store_;
  std::string fault_;
  std::map<std::string, int> failed_logins_;
};

}  // namespace ze::standin
