#pragma once
// The messages of a running remote session and their byte format: tag byte,
// then little-endian fields. Encoding cuts oversized content to the limits;
// decoding is strict and never reads outside the given bytes. No Asio in here:
// this module is also built by the fuzzers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/utf8.h"

namespace ze {

namespace msg {

using Bytes = std::vector<std::uint8_t>;

// Limits the decoder enforces and the encoder cuts to.
inline constexpr std::size_t max_delta_tiles = 4096;
inline constexpr std::size_t max_displays = 32;
inline constexpr std::size_t max_display_name = 512;
inline constexpr std::size_t max_h264_unit = 8'388'608;
inline constexpr std::size_t max_clipboard_text = 262'144;
inline constexpr std::size_t max_resolutions = 64;
inline constexpr std::size_t max_file_name = 512;
inline constexpr std::size_t max_file_data = 524'288;
inline constexpr std::size_t max_file_reason = 512;
inline constexpr std::size_t max_candidates = 8;
inline constexpr std::size_t max_candidate_text = 64;
inline constexpr std::size_t max_audio_data = 4096;

// Host: size in pixels of the shared display.
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// Host: one JPEG picture of the whole frame.
struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes jpeg;
  bool operator==(const JpegFrame&) const = default;
};

struct DeltaTile {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes jpeg;
  bool operator==(const DeltaTile&) const = default;
};

// Host: changed tiles of a picture of width x height.
struct DeltaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<DeltaTile> tiles;
  bool operator==(const DeltaFrame&) const = default;
};

// Host: cursor position in ten-thousandths of the display's width and height.
struct CursorPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorPos&) const = default;
};

struct DisplayEntry {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_main = false;
  bool operator==(const DisplayEntry&) const = default;
};

// Host: the display list and the index of the one being shared.
struct DisplayList {
  std::uint8_t current = 0;
  std::vector<DisplayEntry> displays;
  bool operator==(const DisplayList&) const = default;
};

// Host: one H.264 access unit.
struct H264Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool key_frame = false;
  Bytes unit;
  bool operator==(const H264Frame&) const = default;
};

// Viewer: whether it accepts H.264 pictures.
struct AllowH264 {
  bool allowed = false;
  bool operator==(const AllowH264&) const = default;
};

// Viewer: pointer position in ten-thousandths (0..10000).
struct PointerAbs {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointerAbs&) const = default;
};

// Viewer: 0 left, 1 right, 2 middle, 3 back, 4 forward (raw byte kept).
struct MouseButton {
  std::uint8_t button = 0;
  bool pressed = false;
  bool operator==(const MouseButton&) const = default;
};

struct Wheel {
  std::int32_t steps = 0;
  bool operator==(const Wheel&) const = default;
};

// Viewer: a Unicode scalar value, or with `special` a special-key number.
struct Key {
  std::uint32_t code = 0;
  bool special = false;
  bool pressed = false;
  bool operator==(const Key&) const = default;
};

struct PointerRel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const PointerRel&) const = default;
};

// Neither sent nor handled; only its layout is fixed.
struct Reserved35 {
  std::uint16_t value = 0;
  bool flag_a = false;
  bool flag_b = false;
  bool operator==(const Reserved35&) const = default;
};

struct SpecialKey {
  std::uint8_t code = 0;
  bool operator==(const SpecialKey&) const = default;
};

struct ClipboardText {
  std::string text;
  bool operator==(const ClipboardText&) const = default;
};

// Viewer: 1 game mode (relative pointer), anything else remote maintenance.
struct SetMode {
  std::uint8_t mode = 0;
  bool operator==(const SetMode&) const = default;
};

struct SelectDisplay {
  std::uint8_t index = 0;
  bool operator==(const SelectDisplay&) const = default;
};

struct SetResolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SetResolution&) const = default;
};

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

struct ResolutionList {
  std::vector<Resolution> resolutions;
  bool operator==(const ResolutionList&) const = default;
};

// Viewer: milliseconds since its session started.
struct Ping {
  std::uint64_t value = 0;
  bool operator==(const Ping&) const = default;
};

// Host: the value of the answered ping, unchanged.
struct Pong {
  std::uint64_t value = 0;
  bool operator==(const Pong&) const = default;
};

struct FileOffer {
  std::uint32_t transfer = 0;
  std::uint64_t size = 0;
  std::string name;
  bool operator==(const FileOffer&) const = default;
};

struct FileData {
  std::uint32_t transfer = 0;
  std::uint64_t offset = 0;
  Bytes data;
  bool operator==(const FileData&) const = default;
};

// `finished` with an empty reason from the sender when all data is out; a
// receiver that gives up sends it clear with its reason.
struct FileEnd {
  std::uint32_t transfer = 0;
  bool finished = false;
  std::string reason;
  bool operator==(const FileEnd&) const = default;
};

// Receiver: acknowledged byte count.
struct FileAck {
  std::uint32_t transfer = 0;
  std::uint64_t count = 0;
  bool operator==(const FileAck&) const = default;
};

// Direct-path candidates, each "ip:port". A reserved u64 before the list is
// written as 0 and ignored when read.
struct Candidates {
  std::vector<std::string> addresses;
  bool operator==(const Candidates&) const = default;
};

// Neither sent nor handled; only its layout is fixed.
struct Reserved61 {
  bool flag = false;
  std::uint32_t value = 0;
  bool operator==(const Reserved61&) const = default;
};

// Viewer: a picture was lost, send a key frame.
struct KeyframeRequest {
  bool operator==(const KeyframeRequest&) const = default;
};

// One IMA ADPCM frame of session audio; sequence counts from 1 per sender.
struct Audio {
  std::uint32_t sequence = 0;
  Bytes data;
  bool operator==(const Audio&) const = default;
};

}  // namespace msg

using SessionMessage =
    std::variant<msg::ScreenSize, msg::JpegFrame, msg::DeltaFrame, msg::CursorPos, msg::DisplayList,
                 msg::H264Frame, msg::AllowH264, msg::PointerAbs, msg::MouseButton, msg::Wheel, msg::Key,
                 msg::PointerRel, msg::Reserved35, msg::SpecialKey, msg::ClipboardText, msg::SetMode,
                 msg::SelectDisplay, msg::SetResolution, msg::ResolutionList, msg::Ping, msg::Pong,
                 msg::FileOffer, msg::FileData, msg::FileEnd, msg::FileAck, msg::Candidates, msg::Reserved61,
                 msg::KeyframeRequest, msg::Audio>;

// The tag byte of a message kind.
std::uint8_t session_message_tag(const SessionMessage& message);

// Never fails; cuts oversized texts, byte arrays and lists to their limits
// (tiles and H.264 units are not cut).
std::vector<std::uint8_t> encode_session_message(const SessionMessage& message);

// Empty for invalid input: unknown tag, too short, a length or count above its
// limit or beyond the end. Texts with broken UTF-8 get U+FFFD, never refused.
std::optional<SessionMessage> decode_session_message(std::span<const std::uint8_t> bytes);

}  // namespace ze
