#include "core/process.h"

#include "core/config.h"

namespace ze {

Args make_args(int argc, char** argv) {
  Args args;
  for (int i = 0; i < argc; ++i) args.list.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

bool has_arg(const Args& args, std::string_view sw) {
  return arg_position(args, sw).has_value();
}

std::optional<std::size_t> arg_position(const Args& args, std::string_view sw) {
  for (std::size_t i = 0; i < args.list.size(); ++i) {
    if (args.list[i] == sw) return i;
  }
  return std::nullopt;
}

std::optional<std::string> arg_at(const Args& args, std::string_view sw, std::size_t n) {
  auto pos = arg_position(args, sw);
  if (!pos || n == 0 || *pos + n >= args.list.size()) return std::nullopt;
  return args.list[*pos + n];
}

std::optional<std::string> arg_after(const Args& args, std::string_view sw) {
  return arg_at(args, sw, 1);
}

bool is_test_viewer_mode(const Args& args) {
  return has_arg(args, "--ask") || has_arg(args, "--inputtest") || has_arg(args, "--connect");
}

std::optional<std::uint64_t> parse_arg_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_arg_u32(std::string_view text) {
  auto v = parse_arg_number(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint8_t> parse_arg_u8(std::string_view text) {
  auto v = parse_arg_number(text);
  if (!v || *v > UINT8_MAX) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<std::string> find_link_arg(const Args& args) {
  for (const auto& arg : args.list) {
    std::string probe(trim_white_space(arg));
    for (char& c : probe) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (probe.starts_with("zelmora:") || probe.starts_with("quorlantix:")) return arg;
  }
  return std::nullopt;
}

}  // namespace ze
