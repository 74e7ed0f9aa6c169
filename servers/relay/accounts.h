#pragma once
// The relay host's HTTP services of the stand-in relay: accounts with
// their device lists and the setup links. Everything lives in one JSON file
// in the folder given on the command line, rewritten through a temporary
// file, fsync and a rename after every change. Passwords are kept only as
// salted PBKDF2 hashes and tokens only as SHA-256 hashes.
// Not thread-safe: the relay runs every call on one thread of its own, away
// from the thread that forwards sessions (hashing and parsing take long).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.h"
#include "standin/httpserve.h"

namespace ze::standin {

std::string sha256_hex(const std::string& text);
// Writes the whole file through a temporary file, fsync and a rename, so a
// crash leaves the old file or the new one; failures are logged.
bool replace_file(const std::filesystem::path& file, const std::string& text);

// A JSON object kept in a file. A missing file gives an empty object. One
// that cannot be read or is no JSON object is never overwritten: it is moved
// aside to NAME.unlesbar-N, the relay says so and starts that store empty;
// when it cannot be moved, the failure text.
ze::Result<nlohmann::json> load_store(const std::filesystem::path& file);

// Moves a file aside to the first free FILE.unlesbar-N; its new path.
ze::Result<std::filesystem::path> keep_aside(const std::filesystem::path& file);

// Limits of the account service.
struct AccountLimits {
  std::size_t max_store_bytes = std::size_t{8} << 20;  // accounts.json as a whole
  std::chrono::seconds first_lockout{60};              // after 5 wrong passwords; doubles each time
};

class AccountService {
 public:
  AccountService(std::filesystem::path folder, bool test_hooks, AccountLimits limits = {});

  // Why the stores could not be loaded (the relay must not run then), or empty.
  const std::string& load_error() const { return load_error_; }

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
  HttpAnswer refuse_login(const std::string& name);
  bool store_has_room(std::size_t more) const;
  // The user the token belongs to, or empty.
  std::string user_of(const std::string& query) const;
  bool save();

  using Clock = std::chrono::steady_clock;
  struct Attempts {
    int failures = 0;  // since the last lockout
    int lockouts = 0;
    Clock::time_point locked_until{};
  };

  std::filesystem::path file_;
  unsigned feedback_count_ = 0;
  bool test_hooks_;
  AccountLimits limits_;
  std::string load_error_;
  nlohmann::json store_;
  std::size_t store_bytes_ = 0;  // of the last write
  std::string fault_;
  // Names with wrong passwords, known or not (so the answer tells nothing).
  std::map<std::string, Attempts> attempts_;
};

}  // namespace ze::standin
