#pragma once
// The short exchange of binary frames that opens every session: fresh X25519
// keys, then a password proof or a request by name, then accept or refuse.
// Both sides are plain functions over frames and state; the loops that call
// them own the state and decide what to send. No Asio in here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/crypto.h"
#include "common/result.h"

namespace ze {

namespace frame {
inline constexpr std::uint8_t hello = 0x01;
inline constexpr std::uint8_t hello_answer = 0x02;
inline constexpr std::uint8_t proof = 0x03;
inline constexpr std::uint8_t accept = 0x04;
inline constexpr std::uint8_t refuse = 0x05;
inline constexpr std::uint8_t request = 0x06;
inline constexpr std::uint8_t record = 0x10;
inline constexpr std::size_t hello_size = 33;
inline constexpr std::size_t hello_answer_size = 49;
inline constexpr std::size_t proof_size = 33;
}  // namespace frame

// Only the access password and the first stored ones are ever tried.
inline constexpr std::size_t kMaxPasswordCandidates = 11;

// --- Host side ---

// State "hello answered": what the host keeps after sending frame 2.
struct HelloAnswered {
  Salt16 salt{};
  KeyPair own;
  Key32 viewer_public{};
};

struct HelloReply {
  HelloAnswered state;
  Bytes frame;  // frame 2, 49 bytes
};

// Frame 1 in state "waiting for hello". Fails with "hello zu kurz".
Result<HelloReply> host_answer_hello(ByteView hello);

// The passwords a proof is checked against: the access password, then the
// stored ones in order; of these the first 11 places, empty ones skipped. An
// empty password is never a candidate, since anyone could prove it.
std::vector<std::string> proof_candidates(const std::string& access_password,
                                          const std::vector<std::string>& stored);

// Frame 3 in state "hello answered": the session key when some candidate's
// proof equals the frame's, nothing otherwise. Runs one Argon2id per
// candidate tried: call it off the async workers.
std::optional<Key32> host_check_proof(const HelloAnswered& state, ByteView proof_frame,
                                      const std::vector<std::string>& candidates);

// Frame 6 in state "hello answered": the cleaned name, the session key and
// the confirmation code for the request dialog.
struct ViewerRequest {
  std::string name;
  Key32 session_key{};
  std::string code;
};
Result<ViewerRequest> host_take_request(const HelloAnswered& state, ByteView request_frame);

// The viewer's device name as the host shows it: lossy UTF-8, control
// characters dropped, at most 48 characters, trimmed, never empty.
std::string clean_viewer_name(ByteView name_bytes);

// --- Viewer side ---

struct ViewerHandshake {
  KeyPair own;
  std::optional<std::string> password;  // proof mode when set, request mode otherwise
  std::string device_name;
  std::shared_ptr<RecordCipher> cipher;  // set by frame 2
  std::optional<Key32> session_key;      // set by frame 2: the direct path keys its datagrams from it
  std::string code;                      // confirmation code, set by frame 2
  bool answered = false;                 // frame 3 or 6 was produced
  bool connected = false;                // frame 4 arrived

  // Wipes the own secret and the session key; the session calls it at its end.
  void wipe();
};

Result<ViewerHandshake> new_viewer_handshake(std::optional<std::string> password, std::string device_name);

// Frame 1 with the viewer's public key.
Bytes viewer_hello(const ViewerHandshake& hs);

// What the viewer does with one binary frame.
struct ViewerStep {
  enum Kind { ignore, send, connected, record } kind = ignore;
  Bytes frame;      // send: frame 3 or 6
  Bytes plaintext;  // record: the opened record (empty when it did not open)
  bool opened = false;
};
// Errors end the session with their text. Frame 2 runs Argon2id in proof mode.
Result<ViewerStep> viewer_on_frame(ViewerHandshake& hs, ByteView frame);

}  // namespace ze
