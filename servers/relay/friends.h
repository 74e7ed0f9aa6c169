#pragma once
// The friends service of the stand-in relay: each device (known by its
// identity secret, which the relay turns into its ID) keeps its own friends
// and requests of both directions. A device acts only for itself: the
// secret in the body decides who asks, and a token in the body must belong
// to a signed-in account. Everything lives in one JSON file in the accounts
// folder, rewritten through a temporary file and a rename after a change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "standin/httpserve.h"

namespace ze::standin {

struct FriendsHooks {
  // The device ID of an identity secret (made on first use), or empty.
  std::function<std::string(const std::string& secret)> id_for;
  // The account a token belongs to, or empty.
  std::function<std::string(const std::string& token)> user_for;
  // Whether a host holds the ID now, and when it was last seen (seconds).
  std::function<std::pair<bool, std::uint64_t>(const std::string& id)> presence;
};

class FriendsService {
 public:
  FriendsService(std::filesystem::path folder, FriendsHooks hooks);

  // `op` is the path segment after "freunde/".
  HttpAnswer on_post(const std::string& op, const nlohmann::json& body);

  // Why the store could not be loaded (the relay must not run then), or empty.
  const std::string& load_error() const { return load_error_; }

 private:
  HttpAnswer stand(const std::string& me);
  HttpAnswer ask(const std::string& me, const std::string& target);
  HttpAnswer accept(const std::string& me, const std::string& from);
  HttpAnswer decline(const std::string& me, const std::string& from);
  HttpAnswer remove(const std::string& me, const std::string& other);
  // The device a normalised target names, or empty.
  std::string resolve(const std::string& target) const;
  nlohmann::json& device(const std::string& id);
  nlohmann::json contact(const std::string& id) const;
  void befriend(const std::string& a, const std::string& b);
  void save();

  std::filesystem::path file_;
  FriendsHooks hooks_;
  std::string load_error_;
  nlohmann::json store_;
};

}  // namespace ze::standin
