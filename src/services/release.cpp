#include "services/release.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "common/strict_json.h"
#include "core/process.h"

namespace ze {

namespace {

std::string string_member(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::uint64_t size_member(const JsonValue& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  auto value = json_u64(*it);
  return value ? *value : 0;
}

// A SHA-256 is ASCII hexadecimal: nothing beyond ASCII needs lowering, and
// the reader stays free of the account services' Unicode case mapping.
std::string ascii_lower(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, n);
    if (ec == std::errc{} && ptr == text.data() + end) out.push_back(n);
    i = end;
  }
  return out;
}

}  // namespace

Result<ReleaseInfo> parse_release_info(std::string_view body) {
  StrictJsonOptions options;
  options.allow_null = true;
  auto value = parse_strict_json(body, options);
  if (!value) return fail(value.error());
  ReleaseInfo info;
  if (value->is_object()) {
    info.version = string_member(*value, "version");
    info.notes = string_member(*value, "notes");
    info.mac_url = string_member(*value, "mac_url");
    info.mac_sha256 = ascii_lower(string_member(*value, "mac_sha256"));
    info.mac_size = size_member(*value, "mac_size");
  }
  if (info.mac_url.empty()) {
    info.version = std::string(kProgramVersion);
    return info;
  }
  if (info.version.empty() || info.mac_sha256.size() != 64) return fail(std::string(kIncompleteRelease));
  // The version names the downloaded file.
  if (auto ok = check_version_name(info.version); !ok) return fail(ok.error());
  return info;
}

bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = version_numbers(candidate);
  auto b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

Status check_version_name(std::string_view version) {
  bool ok = !version.empty() && version.size() <= 64 && version.front() != '.' &&
            version.find("..") == std::string_view::npos;
  for (char ch : version) {
    bool allowed = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                   ch == '.' || ch == '_' || ch == '+' || ch == '-';
    ok = ok && allowed;
  }
  if (!ok) return fail("Versionsangabe im Manifest unzulaessig - Update abgebrochen");
  return {};
}

}  // namespace ze
