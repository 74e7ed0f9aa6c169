#pragma once
// What every job of the process is handed: the argument list with its small
// helpers, the program's name and version, and what start-up has built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared.h"

namespace ze {

inline constexpr std::string_view kProgramName = "Z-Elmora";
inline constexpr std::string_view kProgramVersion = "0.29.4";
// The answer of every job that exists only in the build for another platform
// (installing, the service, autostart).
inline constexpr std::string_view kWindowsOnly = "nur unter Windows";

// ---- the argument list ----------------------------------------------------

// The process arguments in order, the program path first.
struct Args {
  std::vector<std::string> list;
};
Args make_args(int argc, char** argv);

bool has_arg(const Args& args, std::string_view sw);
std::optional<std::size_t> arg_position(const Args& args, std::string_view sw);
// The argument right after the first occurrence of the switch.
std::optional<std::string> arg_after(const Args& args, std::string_view sw);
// The n-th argument after the first occurrence (1 = right after it).
std::optional<std::string> arg_at(const Args& args, std::string_view sw, std::size_t n);
// Some argument is --ask, --inputtest or --connect.
bool is_test_viewer_mode(const Args& args);

// Unsigned decimals: an optional "+", then digits only, within the type.
std::optional<std::uint64_t> parse_arg_number(std::string_view text);
std::optional<std::uint32_t> parse_arg_u32(std::string_view text);
std::optional<std::uint8_t> parse_arg_u8(std::string_view text);

// The first argument (program path included) that, trimmed and with ASCII
// capitals made small, begins with "zelmora:" or "quorlantix:"; returned as
// given.
std::optional<std::string> find_link_arg(const Args& args);

// What start-up has built by the time the jobs and tasks run.
struct Startup {
  Args args;
  std::string identity;  // the identity secret; never stored in SharedState
  SharedStateRef state;
};

// A setup link found at the end of the own executable.
struct SetupLink {
  std::string code;
  std::string name;
};

}  // namespace ze
