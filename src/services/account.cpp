#include "services/account.h"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace ze {
namespace {

// The full lower-case mapping of one character, without its neighbours:
// a lone character has none that could change it.
void append_lower(std::string& out, UChar32 c) {
  UChar in[2];
  int32_t in_len = 0;
  UBool bad = false;
  U16_APPEND(in, in_len, 2, c, bad);
  UChar lower[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = bad ? 0 : u_strToLower(lower, 8, in, in_len, "", &status);
  const UChar* src = lower;
  if (bad || U_FAILURE(status)) src = in, len = in_len;  // kept as it is
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U16_NEXT(src, i, len, cp);
    std::uint8_t buf[4];
    int32_t k = 0;
    UBool err = false;
    U8_APPEND(buf, k, 4, cp, err);
    if (!err) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
  }
}

std::string lowered(std::string_view text, bool drop_separators) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    if (drop_separators && (c == ' ' || c == '-' || c == '.' || c == '_')) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      continue;
    }
    append_lower(out, c);
  }
  return out;
}

}  // namespace

std::string search_key(std::string_view text) {
  return lowered(text, true);
}

std::string lower_case(std::string_view text) {
  return lowered(text, false);
}

}  // namespace ze
