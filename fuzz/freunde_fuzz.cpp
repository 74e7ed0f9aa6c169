// Any bytes as freunde.json or as a reply of the friends service: no reader
// may crash, a book it accepts is written in a form that reads back as the
// same book, and a reply the store takes turns into a book that does too.
#include <cstdlib>
#include <string_view>

#include "services/freunde_json.h"

namespace {

void round_trip(const ze::Buch& book) {
  auto again = ze::read_friends_file(ze::friends_file_json(book));
  if (!again || *again != book) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto book = ze::read_friends_file(text)) round_trip(*book);
  for (std::uint16_t status : {200, 202, 404}) {
    auto reply = ze::friends_reply(status, text);
    if (!reply) continue;
    if (status != 200) std::abort();  // only a 200 is ever taken
    if (auto stand = ze::read_stand_reply(*reply)) {
      ze::Buch book;
      book.freunde = stand->freunde;
      book.anfragen = stand->eingehend;
      book.anfragen.insert(book.anfragen.end(), stand->ausgehend.begin(), stand->ausgehend.end());
      book.blockiert = stand->blockiert;
      book.qxid = stand->qxid;
      book.konto = stand->konto;
      round_trip(book);
    }
  }
  return 0;
}
