// Any bytes as a server's signalling message, applied to a state that has
// seen a welcome: the reader must not crash, the lists stay within their
// bounds, and every event it yields can be written as text.
#include <cstdlib>
#include <string_view>

#include "meet/meetsig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ze::StrictJsonOptions options;
  options.allow_null = true;
  auto value = ze::parse_strict_json(text, options);
  if (!value) return 0;
  ze::EventQueue events;
  ze::SharedZustand state;
  state.zustand.leute = {ze::Teilnehmer{1, "a", false, false, false, ""},
                         ze::Teilnehmer{2, "b", false, false, false, ""}};
  state.zustand.wartende = {ze::Wartender{3, "c"}};
  ze::parse_signaling_message(*value, events, state);
  // Messages often come as arrays of several in a corpus entry.
  if (value->is_array())
    for (const auto& item : *value) ze::parse_signaling_message(item, events, state);
  const ze::Zustand z = ze::meeting_state_snapshot(state);
  if (z.leute.size() > ze::kMaxLeute || z.wartende.size() > ze::kMaxWartende) std::abort();
  while (auto e = events.try_pop()) (void)ze::to_text(*e);
  (void)ze::to_text(z);
  // The reader's own texts must write without throwing.
  (void)ze::encode_signaling_message(ze::command_message(ze::cmd::Chat{std::string(text)}));
  return 0;
}
