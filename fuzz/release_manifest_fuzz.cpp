// Any bytes as the update server's release manifest: the reader must not
// crash, what it accepts must be safe to act on (a version that names a
// file, a 64-digit lower-case hash), and an accepted manifest written out
// again must read back the same. The version comparison must order.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/process.h"
#include "services/release.h"

namespace {

void check_accepted(const ze::ReleaseInfo& info) {
  if (info.mac_url.empty()) {
    // Nothing offered: the manifest reads as this build.
    if (info.version != ze::kProgramVersion) std::abort();
    return;
  }
  if (!ze::check_version_name(info.version)) std::abort();
  if (info.mac_sha256.size() != 64) std::abort();
  for (char ch : info.mac_sha256)
    if (ch >= 'A' && ch <= 'Z') std::abort();
  nlohmann::json again = {{"version", info.version},
                          {"notes", info.notes},
                          {"mac_url", info.mac_url},
                          {"mac_sha256", info.mac_sha256},
                          {"mac_size", info.mac_size}};
  // The reader takes only valid UTF-8, so the texts write out unchanged.
  auto back = ze::parse_release_info(again.dump());
  if (!back) std::abort();
  if (back->version != info.version || back->notes != info.notes || back->mac_url != info.mac_url ||
      back->mac_sha256 != info.mac_sha256 || back->mac_size != info.mac_size)
    std::abort();
}

void check_order(std::string_view text) {
  const auto half = text.substr(0, text.size() / 2);
  const auto rest = text.substr(text.size() / 2);
  if (ze::version_newer(half, half) || ze::version_newer(rest, rest)) std::abort();
  if (ze::version_newer(half, rest) && ze::version_newer(rest, half)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = ze::parse_release_info(text)) check_accepted(*info);
  (void)ze::check_version_name(text);
  check_order(text);
  return 0;
}
