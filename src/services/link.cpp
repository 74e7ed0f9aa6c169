/*
 * Turns program links and setup payloads into typed values without acting on them. parse_link
 * trims the text, takes off the scheme, splits off the query and lets the first path segment
 * choose between meeting, setup and control, each with its own check of the value.
 * read_setup_payload_from takes the end of a file, finds the last marker there and reads the JSON
 * object behind it; read_setup_payload does the same for the running executable. Input that does
 * not fit ends in an empty optional, with no reason given.
 */
#include "services/link.h"

#include <fstream>

#include "common/strict_json.h"
#include "common/utf8.h"
#include "core/config.h"
#include "services/update.h"  // current_executable

namespace ze {

namespace {

constexpr std::string_view kSchemes[] = {"zelmora", "quorlantix"};

// The text after "scheme://" or "scheme:", exact case.
std::optional<std::string_view> strip_scheme(std::string_view text) {
  for (std::string_view scheme : kSchemes) {
    if (!text.starts_with(scheme)) continue;
    std::string_view rest = text.substr(scheme.size());
    // The longer "://" is tested first because it also starts with ":"; the other order would
    // leave "//" before the path and no kind would match.
    if (rest.starts_with("://")) return rest.substr(3);
    if (rest.starts_with(":")) return rest.substr(1);
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a blank, "%XX" a byte, any other "%" stays; then lossy UTF-8.
std::string decode_query_value(std::string_view v) {
  std::string bytes;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      bytes.push_back(' ');
    } else if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". The bound in the condition keeps both digits
      // inside the text, so a "%4" at the end is copied as it stands.
      bytes.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
      i += 2;
    } else {
      bytes.push_back(v[i]);
    }
  }
  return utf8_lossy(std::string_view(bytes));
}

std::string meet_password(std::string_view query) {
  std::string password;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // A later "pass=" replaces an earlier one. Decoding comes after the split at "&", so "%26"
    // becomes an "&" within the password instead of ending it.
    if (part.starts_with("pass=")) password = decode_query_value(part.substr(5));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return password;
}

bool setup_code_ok(std::string_view code) {
  if (code.size() < 6 || code.size() > 24) return false;
  for (char c : code) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kPayloadMarker = "QXSETUP1:";
constexpr std::size_t kPayloadTail = 4096;

std::optional<std::string> file_tail(const std::filesystem::path& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  // The stream was opened at its end, so tellg gave the size: with a limit of 4096 a file of 10000
  // bytes is read from 5904 on, a shorter one from 0.
  const std::streamoff start = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(bytes));
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  in.seekg(start);
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return std::nullopt;
  return tail;
}

}  // namespace

std::optional<SetupLink> read_setup_payload_from(const std::filesystem::path& file) {
  auto tail = file_tail(file, kPayloadTail);
  if (!tail) return std::nullopt;
  // The tail can begin in the middle of a character and hold arbitrary bytes, so it is made valid
  // text first; positions from here on count in that text, not in the file.
  const std::string text = utf8_lossy(std::string_view(*tail));
  const std::size_t at = text.rfind(kPayloadMarker);
  if (at == std::string::npos) return std::nullopt;
  auto value = parse_strict_json(trim_white_space(std::string_view(text).substr(at + kPayloadMarker.size())),
                                 {.allow_null = true});
  if (!value || !value->is_object()) return std::nullopt;
  const auto code = value->find("code");
  if (code == value->end() || !code->is_string()) return std::nullopt;
  const auto name = value->find("name");
  SetupLink payload{code->get<std::string>(),
                    name != value->end() && name->is_string() ? name->get<std::string>() : ""};
  if (!parse_link("zelmora://setup/" + payload.code)) return std::nullopt;
  return payload;
}

std::optional<SetupLink> read_setup_payload() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  return read_setup_payload_from(*exe);
}

std::optional<ProgramLink> parse_link(std::string_view text) {
  text = trim_white_space(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  auto rest = strip_scheme(text);
  if (!rest) return std::nullopt;
  const std::size_t q = rest->find('?');
  const std::string_view path = rest->substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest->substr(q + 1);
  // Only the first slash separates, so "meet/a/b" has the kind "meet" and the value "a/b".
  const std::size_t slash = path.find('/');
  const std::string_view kind = path.substr(0, slash);
  const std::string_view value =
      slash == std::string_view::npos ? std::string_view() : trim_white_space(path.substr(slash + 1));
  if (kind == "meet") {
    if (value.empty()) return std::nullopt;
    return link::Meet{std::string(value), meet_password(query)};
  }
  if (kind == "setup") {
    if (!setup_code_ok(value)) return std::nullopt;
    return link::Setup{std::string(value)};
  }
  if (kind == "control") {
    // Separators are dropped rather than refused: "123-456-789" becomes "123456789".
    std::string digits;
    for (char c : value)
      if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.size() < 6) return std::nullopt;
    return link::Control{std::move(digits)};
  }
  return std::nullopt;
}

}  // namespace ze
