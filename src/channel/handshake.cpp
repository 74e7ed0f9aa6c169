#include "channel/handshake.h"

#include <algorithm>
#include <cstring>

#include "channel/codec.h"

namespace ze {

namespace {

Key32 key_at(ByteView bytes, std::size_t offset) {
  Key32 k;
  std::memcpy(k.data(), bytes.data() + offset, k.size());
  return k;
}

// Code points of valid UTF-8 text with their byte ranges.
struct CodePoint {
  char32_t value;
  std::size_t begin, end;
};

std::vector<CodePoint> code_points(const std::string& s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({v, i, i + len});
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || (c >= 0x09 && c <= 0x0D) || c == 0x85;
}

}  // namespace

Result<HelloReply> host_answer_hello(ByteView hello) {
  if (hello.size() < frame::hello_size) return fail("hello zu kurz");
  auto keys = new_keypair();
  if (!keys) return fail(keys.error());
  auto salt = new_salt();
  if (!salt) return fail(salt.error());
  HelloReply reply;
  reply.state.viewer_public = key_at(hello, 1);
  reply.state.own = *keys;
  reply.state.salt = *salt;
  reply.frame.reserve(frame::hello_answer_size);
  reply.frame.push_back(frame::hello_answer);
  reply.frame.insert(reply.frame.end(), keys->public_key.begin(), keys->public_key.end());
  reply.frame.insert(reply.frame.end(), salt->begin(), salt->end());
  return reply;
}

std::vector<std::string> proof_candidates(const std::string& access_password,
                                          const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  auto consider = [&](std::size_t place, const std::string& p) {
    if (place < kMaxPasswordCandidates && !p.empty()) out.push_back(p);
  };
  consider(0, access_password);
  for (std::size_t i = 0; i < stored.size(); ++i) consider(i + 1, stored[i]);
  return out;
}

std::optional<Key32> host_check_proof(const HelloAnswered& state, ByteView proof_frame,
                                      const std::vector<std::string>& candidates) {
  // A frame of any other length never matches, however its bytes look.
  if (proof_frame.size() != frame::proof_size) return std::nullopt;
  ByteView received = proof_frame.subspan(1, 32);
  std::size_t tried = 0;
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    if (++tried > kMaxPasswordCandidates) break;
    auto pk = password_key(std::string_view(candidate), state.salt);
    if (!pk) continue;
    Key32 expected = password_proof(*pk, state.viewer_public, state.own.public_key, state.salt);
    secure_wipe(*pk);
    if (equal_secret(received, expected)) {
      auto key = derive_session_key(state.own.secret, state.viewer_public, state.salt);
      if (!key) return std::nullopt;
      return *key;
    }
  }
  return std::nullopt;
}

std::string clean_viewer_name(ByteView name_bytes) {
  std::string text = utf8_lossy(name_bytes);
  std::vector<CodePoint> kept;
  for (const auto& cp : code_points(text)) {
    if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) continue;
    if (kept.size() == 48) break;
    kept.push_back(cp);
  }
  std::size_t first = 0, last = kept.size();
  while (first < last && is_white_space(kept[first].value)) ++first;
  while (last > first && is_white_space(kept[last - 1].value)) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out.append(text, kept[i].begin, kept[i].end - kept[i].begin);
  return out.empty() ? "Unbekanntes Geraet" : out;
}

Result<ViewerRequest> host_take_request(const HelloAnswered& state, ByteView request_frame) {
  ViewerRequest req;
  req.name = clean_viewer_name(request_frame.subspan(std::min<std::size_t>(1, request_frame.size())));
  auto key = derive_session_key(state.own.secret, state.viewer_public, state.salt);
  if (!key) return fail(key.error());
  req.session_key = *key;
  req.code = confirmation_code(req.session_key);
  return req;
}

Result<ViewerHandshake> new_viewer_handshake(std::optional<std::string> password, std::string device_name) {
  auto keys = new_keypair();
  if (!keys) return fail(keys.error());
  ViewerHandshake hs;
  hs.own = *keys;
  hs.password = std::move(password);
  hs.device_name = std::move(device_name);
  return hs;
}

void ViewerHandshake::wipe() {
  own.wipe();
  if (session_key) secure_wipe(*session_key);
  session_key.reset();
}

Bytes viewer_hello(const ViewerHandshake& hs) {
  Bytes out(frame::hello_size);
  out[0] = frame::hello;
  std::copy(hs.own.public_key.begin(), hs.own.public_key.end(), out.begin() + 1);
  return out;
}

namespace {

Result<ViewerStep> viewer_on_hello_answer(ViewerHandshake& hs, ByteView f) {
  // Keys are agreed once. A host that sends frame 2 again after the viewer
  // has committed to them is not re-keyed: the session ends.
  if (hs.answered || hs.cipher) return fail("unerwartete zweite Antwort vom Host");
  if (f.size() < frame::hello_answer_size) return fail("ungueltige Antwort vom Host");
  Key32 host_public = key_at(f, 1);
  Salt16 salt;
  std::memcpy(salt.data(), f.data() + 33, salt.size());
  auto key = derive_session_key(hs.own.secret, host_public, salt);
  if (!key) return fail("ungueltige Antwort vom Host");
  hs.cipher = std::make_shared<RecordCipher>(*key, Role::Viewer);
  hs.code = confirmation_code(*key);
  hs.session_key = *key;
  secure_wipe(*key);
  ViewerStep step;
  step.kind = ViewerStep::send;
  if (hs.password) {
    auto pk = password_key(std::string_view(*hs.password), salt);
    if (!pk) return fail(pk.error());
    Key32 proof = password_proof(*pk, hs.own.public_key, host_public, salt);
    secure_wipe(*pk);
    step.frame.push_back(frame::proof);
    step.frame.insert(step.frame.end(), proof.begin(), proof.end());
  } else {
    step.frame.push_back(frame::request);
    step.frame.insert(step.frame.end(), hs.device_name.begin(), hs.device_name.end());
  }
  hs.answered = true;
  return step;
}

}  // namespace

Result<ViewerStep> viewer_on_frame(ViewerHandshake& hs, ByteView f) {
  if (f.empty()) return ViewerStep{};
  switch (f[0]) {
    case frame::hello_answer:
      return viewer_on_hello_answer(hs, f);
    case frame::accept:
      if (!hs.cipher) return fail("Handshake nicht abgeschlossen");
      hs.connected = true;
      return ViewerStep{ViewerStep::connected, {}, {}, false};
    case frame::refuse:
      return fail(hs.password ? "Passwort falsch" : "Anfrage abgelehnt oder nicht beantwortet");
    case frame::record: {
      if (!hs.cipher) return ViewerStep{};
      ViewerStep step;
      step.kind = ViewerStep::record;
      std::lock_guard lock(hs.cipher->mutex);
      if (auto plain = open_record(*hs.cipher, f)) {
        step.plaintext = std::move(*plain);
        step.opened = true;
      }
      return step;
    }
    default:
      return ViewerStep{};
  }
}

}  // namespace ze
