#pragma once
// Program links ("zelmora://control/123456789", ".../setup/CODE",
// ".../meet/ROOM?pass=...") that web pages and other programs hand to the
// program on its command line. A pure reader: nothing here acts on a link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/process.h"  // SetupLink

namespace ze {

namespace link {
struct Control {
  std::string device_id;  // at least six ASCII digits
  bool operator==(const Control&) const = default;
};
struct Setup {
  std::string code;  // 6 to 24 of A-Z a-z 0-9 - _
  bool operator==(const Setup&) const = default;
};
struct Meet {
  std::string room;  // not empty, not decoded
  std::string password;
  bool operator==(const Meet&) const = default;
};
}  // namespace link

using ProgramLink = std::variant<link::Control, link::Setup, link::Meet>;

// The link the text describes, or nothing for anything else.
std::optional<ProgramLink> parse_link(std::string_view text);

// A setup code appended to a downloaded copy of the executable: the marker
// "QXSETUP1:" and one JSON object {"code", "name"} (then white space only),
// all within the file's last 4096 bytes. The last marker counts; anything
// unreadable or a code that is no valid setup code gives nothing.
std::optional<SetupLink> read_setup_payload_from(const std::filesystem::path& file);
// The same for the running executable.
std::optional<SetupLink> read_setup_payload();

}  // namespace ze
