// Any bytes: decoding must not crash or read outside the input, and whatever
// decodes must encode to bytes that decode again. Repaired UTF-8 may grow a
// text past its limit, so the first trip may cut it; after that the encoding
// must be a fixed point.
#include <cstdlib>

#include "channel/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = ze::decode_session_message({data, size});
  if (!message) return 0;
  auto first = ze::encode_session_message(*message);
  auto again = ze::decode_session_message(first);
  if (!again || again->index() != message->index()) std::abort();
  auto second = ze::encode_session_message(*again);
  auto third = ze::decode_session_message(second);
  if (!third || ze::encode_session_message(*third) != second) std::abort();
  return 0;
}
