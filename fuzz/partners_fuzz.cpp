// Any bytes as partners.json: the reader must not crash, and a book it
// accepts must be written in a form that reads back as the same book and
// writes again byte for byte the same.
#include <cstdlib>
#include <string_view>

#include "services/partners_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto book = ze::parse_book(text);
  if (!book) return 0;
  const std::string written = ze::book_json(*book);
  auto again = ze::parse_book(written);
  if (!again || *again != *book || ze::book_json(*again) != written) std::abort();
  return 0;
}
