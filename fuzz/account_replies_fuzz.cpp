// Any bytes as a reply of the account services or as account.json: no
// reader may crash, and a session it accepts must be written in a form that
// reads back as the same session.
#include <cstdlib>
#include <string_view>

#include "services/account_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ze::read_login_reply(text);
  (void)ze::read_setup_create_reply(text);
  (void)ze::read_setup_inbox_reply(text);
  (void)ze::read_setup_claim_reply(text);
  if (auto reply = ze::read_sync_reply(text)) {
    // The devices of a readable reply upload again as they came.
    auto body = ze::parse_strict_json(ze::sync_request_body(reply->devices));
    if (!body) std::abort();
    auto again = ze::read_sync_reply(body->dump());
    if (!again || again->devices != reply->devices) std::abort();
  }
  if (auto session = ze::parse_session(text)) {
    if (ze::parse_session(ze::session_json(*session)) != session) std::abort();
  }
  return 0;
}
