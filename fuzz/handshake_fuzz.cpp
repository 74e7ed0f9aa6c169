// Handshake frames from a peer, on both sides. The input is a mode byte and
// then frames, each with a one-byte length in front. The host side takes
// them in its states (hello, then proof or request); a viewer takes every
// frame, and a second viewer first gets a genuine key frame from a host that
// answered the fuzzed hello. Nothing may crash, a fuzzed proof never
// verifies, names come out clean and the viewer's state stays consistent.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/handshake.h"
#include "common/utf8.h"

namespace {

using namespace ze;

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_white_space_byte(char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

void check_name(const std::string& name) {
  require(!name.empty() && is_valid_utf8(name));
  std::size_t points = 0;
  for (unsigned char c : name) {
    if ((c & 0xC0) != 0x80) ++points;
    require(c >= 0x20 && c != 0x7F);
  }
  require(points <= 48);
  require(!is_white_space_byte(name.front()) && !is_white_space_byte(name.back()));
}

void check_viewer(const ViewerHandshake& hs, const Result<ViewerStep>& step, ByteView f) {
  require(!hs.connected || hs.cipher);
  require(!hs.answered || hs.cipher);
  if (!step) {
    require(!step.error().empty());
    return;
  }
  switch (step->kind) {
    case ViewerStep::send:
      require(hs.answered && !f.empty() && f[0] == frame::hello_answer);
      if (hs.password) {
        require(step->frame.size() == frame::proof_size && step->frame[0] == frame::proof);
      } else {
        require(!step->frame.empty() && step->frame[0] == frame::request);
      }
      require(hs.code.size() == 4);
      break;
    case ViewerStep::connected:
      require(hs.connected);
      break;
    case ViewerStep::record:
      require(hs.cipher && (step->opened || step->plaintext.empty()));
      break;
    case ViewerStep::ignore:
      break;
  }
}

std::vector<ByteView> split_frames(const std::uint8_t* data, std::size_t size) {
  std::vector<ByteView> frames;
  for (std::size_t i = 0; i < size;) {
    std::size_t len = std::min<std::size_t>(data[i], size - i - 1);
    frames.emplace_back(data + i + 1, len);
    i += 1 + len;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Argon2id costs tens of milliseconds (far more under the sanitizers):
  // only inputs that start with these letters run it.
  const bool with_password = data[0] == 'P';
  const bool with_candidate = data[0] == 'C';
  const auto frames = split_frames(data + 1, size - 1);

  check_name(clean_viewer_name(ByteView(data, size)));

  std::optional<HelloAnswered> host;
  auto fuzzed_viewer =
      new_viewer_handshake(with_password ? std::optional<std::string>("pw") : std::nullopt, "x");
  auto genuine_viewer = new_viewer_handshake(std::nullopt, "Laptop");
  require(fuzzed_viewer && genuine_viewer);
  bool genuine_keyed = false;
  bool proof_checked = false;

  for (ByteView f : frames) {
    auto step = viewer_on_frame(*fuzzed_viewer, f);
    check_viewer(*fuzzed_viewer, step, f);
    if (genuine_keyed) check_viewer(*genuine_viewer, viewer_on_frame(*genuine_viewer, f), f);

    if (f.empty()) continue;
    if (!host) {
      if (f[0] != frame::hello) continue;
      auto reply = host_answer_hello(f);
      require(reply.has_value() == (f.size() >= frame::hello_size));
      if (!reply) continue;
      require(reply->frame.size() == frame::hello_answer_size && reply->frame[0] == frame::hello_answer);
      require(std::equal(f.begin() + 1, f.begin() + 33, reply->state.viewer_public.begin()));
      host = reply->state;
      if (!genuine_keyed) {
        auto answer = viewer_on_frame(*genuine_viewer, reply->frame);
        require(answer && answer->kind == ViewerStep::send);
        genuine_keyed = true;
      }
    } else if (f[0] == frame::proof) {
      std::vector<std::string> candidates;
      if (with_candidate && !std::exchange(proof_checked, true)) candidates.push_back("pw");
      require(!host_check_proof(*host, f, candidates));
    } else if (f[0] == frame::request) {
      auto req = host_take_request(*host, f);
      require(req.has_value());
      check_name(req->name);
      require(req->code.size() == 4);
    }
  }
  return 0;
}
