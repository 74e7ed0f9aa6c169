/*
 * Translates session messages to and from bytes: one tag byte, then the fields in a fixed order,
 * integers little-endian and variable data behind a 32-bit length. Encoding visits the variant and
 * picks a put() overload; decoding finds the tag's position in a table and calls the decoder at
 * that same position, which runs the matching get(). The tag table, the minimum lengths and the
 * decoders all follow the order of the variant's alternatives and must change together with it.
 * Each put() and get() pair must also agree field by field, as nothing in the bytes names a field.
 */
#include "channel/codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace ze {

namespace {

using namespace msg;

// Tags in the order of the variant's alternatives.
constexpr std::array<std::uint8_t, std::variant_size_v<SessionMessage>> tags = {
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x3B, 0x40, 0x41, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x70};

// Smallest valid message of each kind, tag included, same order.
constexpr std::array<std::size_t, std::variant_size_v<SessionMessage>> minimum_lengths = {
    9, 13, 13, 10, 6, 14, 2, 9, 3, 5, 7, 9, 5, 2, 5, 2, 2, 9, 5, 9, 9, 17, 17, 10, 13, 13, 6, 1, 9};

// Appends fields to one growing buffer and has no failure path: oversized data is cut, not
// refused. take() moves the buffer out, so it comes last.
class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void flag(bool v) { out_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  // Counts and lengths travel as 32 bits, the width that Reader::count expects.
  void count(std::size_t n) { u32(static_cast<std::uint32_t>(n)); }
  // Length-prefixed bytes, cut to `max`.
  void bytes(const void* data, std::size_t size, std::size_t max) {
    // The prefix holds the length after cutting, so the reader finds exactly as many bytes as
    // announced.
    std::size_t n = std::min(size, max);
    count(n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  void bytes(const Bytes& b, std::size_t max = UINT32_MAX) { bytes(b.data(), b.size(), max); }
  void text(const std::string& s, std::size_t max = UINT32_MAX) { bytes(s.data(), s.size(), max); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void le(std::uint64_t v, int n) {
    // Lowest byte first, independent of the machine: 0x0102 as two bytes is written as 02 01.
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

// Walks over borrowed bytes, which must outlive it. Each read checks the remaining length first
// and returns false when too little is left, so callers can chain reads with && and stop at the
// first failure.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool flag(bool& v) {
    std::uint8_t b = 0;
    if (!u8(b)) return false;
    // Any non-zero byte is read as true, while the writer produces only 0 and 1.
    v = b != 0;
    return true;
  }
  bool u16(std::uint16_t& v) { return le(v); }
  bool u32(std::uint32_t& v) { return le(v); }
  bool u64(std::uint64_t& v) { return le(v); }
  bool i32(std::int32_t& v) {
    std::uint32_t u = 0;
    if (!le(u)) return false;
    v = static_cast<std::int32_t>(u);
    return true;
  }
  // A u32 count that is at most `max`.
  bool count(std::size_t& n, std::size_t max) {
    std::uint32_t c = 0;
    // A count above the limit fails the message, unlike on the writing side, where lists and data
    // are cut to fit.
    if (!u32(c) || c > max) return false;
    n = c;
    return true;
  }
  bool bytes(Bytes& out, std::size_t max = UINT32_MAX) {
    std::span<const std::uint8_t> view;
    if (!raw(view, max)) return false;
    // Copies out of the input, so the decoded message does not depend on the received buffer.
    out.assign(view.begin(), view.end());
    return true;
  }
  bool text(std::string& out, std::size_t max = UINT32_MAX) {
    std::span<const std::uint8_t> view;
    if (!raw(view, max)) return false;
    // Text passes through a conversion instead of a plain copy, since the peer's bytes need not be
    // valid UTF-8.
    out = utf8_lossy(view);
    return true;
  }

 private:
  std::size_t left() const { return in_.size() - pos_; }
  bool raw(std::span<const std::uint8_t>& view, std::size_t max) {
    std::size_t n = 0;
    // The announced length is compared with what is really left before the view is made or
    // anything is allocated; a length of 4 billion in a short message simply fails.
    if (!count(n, max) || n > left()) return false;
    view = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  bool le(T& v) {
    if (left() < sizeof(T)) return false;
    T r = 0;
    // Builds the value from its lowest byte up, the reverse of Writer::le: 02 01 becomes 0x0102.
    // The position moves and the target is set only after the length check has passed.
    for (std::size_t i = 0; i < sizeof(T); ++i) r |= static_cast<T>(static_cast<T>(in_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    v = r;
    return true;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// ------------------------------------------------------------ encoding

// Room to reserve up front so large payloads are copied once, never regrown.
std::size_t encoded_size_hint(const SessionMessage& m) {
  // Only a hint: a wrong value costs a reallocation, not correctness. The constants are the fixed
  // bytes including the tag, e.g. 13 for a JPEG frame: 1 tag, 4 width, 4 height and 4 length.
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JpegFrame>)
          return 13 + v.jpeg.size();
        else if constexpr (std::is_same_v<T, H264Frame>)
          return 14 + v.unit.size();
        else if constexpr (std::is_same_v<T, ClipboardText>)
          return 5 + std::min(v.text.size(), max_clipboard_text);
        else if constexpr (std::is_same_v<T, FileData>)
          return 17 + std::min(v.data.size(), max_file_data);
        else if constexpr (std::is_same_v<T, Audio>)
          return 9 + std::min(v.data.size(), max_audio_data);
        else if constexpr (std::is_same_v<T, DeltaFrame>) {
          std::size_t n = 13;
          // Each tile adds four 32-bit fields and a 32-bit length, 20 bytes, besides its image
          // data.
          for (const auto& t : v.tiles) n += 20 + t.jpeg.size();
          return n;
        } else
          return 32;
      },
      m);
}

// The put() overloads are chosen by message type through std::visit. The comma operator evaluates
// left to right, so the order in these lines is the byte order of the message.
void put(Writer& w, const ScreenSize& m) {
  w.u32(m.width), w.u32(m.height);
}
void put(Writer& w, const JpegFrame& m) {
  w.u32(m.width), w.u32(m.height), w.bytes(m.jpeg);
}
void put(Writer& w, const DeltaFrame& m) {
  w.u32(m.width), w.u32(m.height), w.count(m.tiles.size());
  for (const auto& t : m.tiles) w.u32(t.x), w.u32(t.y), w.u32(t.width), w.u32(t.height), w.bytes(t.jpeg);
}
void put(Writer& w, const CursorPos& m) {
  w.i32(m.x), w.i32(m.y), w.flag(m.visible);
}
void put(Writer& w, const DisplayList& m) {
  // The limit is applied before the count is written, so count and entries always match and the
  // peer's check against the same constant passes.
  std::size_t n = std::min(m.displays.size(), max_displays);
  w.u8(m.current), w.count(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& d = m.displays[i];
    w.text(d.name, max_display_name), w.u32(d.width), w.u32(d.height), w.flag(d.is_main);
  }
}
void put(Writer& w, const H264Frame& m) {
  w.u32(m.width), w.u32(m.height), w.flag(m.key_frame), w.bytes(m.unit);
}
void put(Writer& w, const AllowH264& m) {
  w.flag(m.allowed);
}
void put(Writer& w, const PointerAbs& m) {
  w.i32(m.x), w.i32(m.y);
}
void put(Writer& w, const MouseButton& m) {
  w.u8(m.button), w.flag(m.pressed);
}
void put(Writer& w, const Wheel& m) {
  w.i32(m.steps);
}
void put(Writer& w, const Key& m) {
  w.u32(m.code), w.flag(m.special), w.flag(m.pressed);
}
void put(Writer& w, const PointerRel& m) {
  w.i32(m.dx), w.i32(m.dy);
}
void put(Writer& w, const Reserved35& m) {
  w.u16(m.value), w.flag(m.flag_a), w.flag(m.flag_b);
}
void put(Writer& w, const SpecialKey& m) {
  w.u8(m.code);
}
void put(Writer& w, const ClipboardText& m) {
  w.text(m.text, max_clipboard_text);
}
void put(Writer& w, const SetMode& m) {
  w.u8(m.mode);
}
void put(Writer& w, const SelectDisplay& m) {
  w.u8(m.index);
}
void put(Writer& w, const SetResolution& m) {
  w.u32(m.width), w.u32(m.height);
}
void put(Writer& w, const ResolutionList& m) {
  // Entries past the limit are left out silently, from the end of the list.
  std::size_t n = std::min(m.resolutions.size(), max_resolutions);
  w.count(n);
  for (std::size_t i = 0; i < n; ++i) w.u32(m.resolutions[i].width), w.u32(m.resolutions[i].height);
}
void put(Writer& w, const Ping& m) {
  w.u64(m.value);
}
void put(Writer& w, const Pong& m) {
  w.u64(m.value);
}
void put(Writer& w, const FileOffer& m) {
  w.u32(m.transfer), w.u64(m.size), w.text(m.name, max_file_name);
}
void put(Writer& w, const FileData& m) {
  w.u32(m.transfer), w.u64(m.offset), w.bytes(m.data, max_file_data);
}
void put(Writer& w, const FileEnd& m) {
  w.u32(m.transfer), w.flag(m.finished), w.text(m.reason, max_file_reason);
}
void put(Writer& w, const FileAck& m) {
  w.u32(m.transfer), w.u64(m.count);
}
void put(Writer& w, const Candidates& m) {
  std::size_t n = std::min(m.addresses.size(), max_candidates);
  // The first eight bytes are always zero; the matching get() reads them and ignores the value.
  // They must stay, or every later field would shift.
  w.u64(0), w.count(n);
  for (std::size_t i = 0; i < n; ++i) w.text(m.addresses[i], max_candidate_text);
}
void put(Writer& w, const Reserved61& m) {
  w.flag(m.flag), w.u32(m.value);
}
// Has no fields, so the whole message is its tag byte.
void put(Writer&, const KeyframeRequest&) {}
void put(Writer& w, const Audio& m) {
  w.u32(m.sequence), w.bytes(m.data, max_audio_data);
}

// ------------------------------------------------------------ decoding

bool get(Reader& r, ScreenSize& m) {
  return r.u32(m.width) && r.u32(m.height);
}
bool get(Reader& r, JpegFrame& m) {
  return r.u32(m.width) && r.u32(m.height) && r.bytes(m.jpeg);
}
bool get(Reader& r, DeltaFrame& m) {
  std::size_t n = 0;
  // The count limit bounds the loop, and every tile has to supply at least 20 bytes, so a large
  // count with little data fails early.
  if (!r.u32(m.width) || !r.u32(m.height) || !r.count(n, max_delta_tiles)) return false;
  // A forged count must not make us reserve much memory.
  m.tiles.reserve(std::min<std::size_t>(n, 256));
  for (std::size_t i = 0; i < n; ++i) {
    DeltaTile t;
    if (!r.u32(t.x) || !r.u32(t.y) || !r.u32(t.width) || !r.u32(t.height) || !r.bytes(t.jpeg)) return false;
    m.tiles.push_back(std::move(t));
  }
  return true;
}
bool get(Reader& r, CursorPos& m) {
  return r.i32(m.x) && r.i32(m.y) && r.flag(m.visible);
}
bool get(Reader& r, DisplayList& m) {
  std::size_t n = 0;
  // The count is checked before any entry is read; a list longer than the limit fails as a whole
  // and is not shortened.
  if (!r.u8(m.current) || !r.count(n, max_displays)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    DisplayEntry d;
    if (!r.text(d.name, max_display_name) || !r.u32(d.width) || !r.u32(d.height) || !r.flag(d.is_main))
      return false;
    m.displays.push_back(std::move(d));
  }
  return true;
}
bool get(Reader& r, H264Frame& m) {
  // The length limit applies here only: put() writes the unit uncut, so a sender has to stay
  // within max_h264_unit for the message to be accepted.
  return r.u32(m.width) && r.u32(m.height) && r.flag(m.key_frame) && r.bytes(m.unit, max_h264_unit);
}
bool get(Reader& r, AllowH264& m) {
  return r.flag(m.allowed);
}
bool get(Reader& r, PointerAbs& m) {
  return r.i32(m.x) && r.i32(m.y);
}
bool get(Reader& r, MouseButton& m) {
  return r.u8(m.button) && r.flag(m.pressed);
}
bool get(Reader& r, Wheel& m) {
  return r.i32(m.steps);
}
bool get(Reader& r, Key& m) {
  return r.u32(m.code) && r.flag(m.special) && r.flag(m.pressed);
}
bool get(Reader& r, PointerRel& m) {
  return r.i32(m.dx) && r.i32(m.dy);
}
bool get(Reader& r, Reserved35& m) {
  return r.u16(m.value) && r.flag(m.flag_a) && r.flag(m.flag_b);
}
bool get(Reader& r, SpecialKey& m) {
  return r.u8(m.code);
}
bool get(Reader& r, ClipboardText& m) {
  return r.text(m.text, max_clipboard_text);
}
bool get(Reader& r, SetMode& m) {
  return r.u8(m.mode);
}
bool get(Reader& r, SelectDisplay& m) {
  return r.u8(m.index);
}
bool get(Reader& r, SetResolution& m) {
  return r.u32(m.width) && r.u32(m.height);
}
bool get(Reader& r, ResolutionList& m) {
  std::size_t n = 0;
  if (!r.count(n, max_resolutions)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    Resolution res;
    if (!r.u32(res.width) || !r.u32(res.height)) return false;
    m.resolutions.push_back(res);
  }
  return true;
}
bool get(Reader& r, Ping& m) {
  return r.u64(m.value);
}
bool get(Reader& r, Pong& m) {
  return r.u64(m.value);
}
bool get(Reader& r, FileOffer& m) {
  return r.u32(m.transfer) && r.u64(m.size) && r.text(m.name, max_file_name);
}
bool get(Reader& r, FileData& m) {
  return r.u32(m.transfer) && r.u64(m.offset) && r.bytes(m.data, max_file_data);
}
bool get(Reader& r, FileEnd& m) {
  return r.u32(m.transfer) && r.flag(m.finished) && r.text(m.reason, max_file_reason);
}
bool get(Reader& r, FileAck& m) {
  return r.u32(m.transfer) && r.u64(m.count);
}
bool get(Reader& r, Candidates& m) {
  // Read only to step over the eight bytes that put() fills with zero; other values are accepted
  // too.
  std::uint64_t reserved = 0;
  std::size_t n = 0;
  if (!r.u64(reserved) || !r.count(n, max_candidates)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::string a;
    if (!r.text(a, max_candidate_text)) return false;
    m.addresses.push_back(std::move(a));
  }
  return true;
}
bool get(Reader& r, Reserved61& m) {
  return r.flag(m.flag) && r.u32(m.value);
}
// Succeeds without reading, as there are no fields.
bool get(Reader&, KeyframeRequest&) {
  return true;
}
bool get(Reader& r, Audio& m) {
  return r.u32(m.sequence) && r.bytes(m.data, max_audio_data);
}

template <std::size_t I>
std::optional<SessionMessage> decode_kind(std::span<const std::uint8_t> body) {
  // The index picks the concrete type at compile time, which in turn selects the get() overload.
  std::variant_alternative_t<I, SessionMessage> m;
  Reader r(body);
  // Only missing or invalid fields fail. Bytes left over after the last field are not checked.
  if (!get(r, m)) return std::nullopt;
  // Constructed by index and not by type, so the result keeps the exact alternative its tag stood
  // for.
  return SessionMessage(std::in_place_index<I>, std::move(m));
}

using KindDecoder = std::optional<SessionMessage> (*)(std::span<const std::uint8_t>);

template <std::size_t... I>
constexpr std::array<KindDecoder, sizeof...(I)> make_kind_decoders(std::index_sequence<I...>) {
  // Expands to one function pointer per index, 0 upwards, which turns the runtime position of a
  // tag into a call to the right template instance.
  return {&decode_kind<I>...};
}

// One decoder per kind, in the order of the variant's alternatives.
constexpr auto kind_decoders =
    make_kind_decoders(std::make_index_sequence<std::variant_size_v<SessionMessage>>{});

}  // namespace

std::uint8_t session_message_tag(const SessionMessage& message) {
  // A valid index always has a slot, as the array is sized from the variant. An initialiser left
  // out for a new kind would still compile and give tag 0.
  return tags[message.index()];
}

std::vector<std::uint8_t> encode_session_message(const SessionMessage& message) {
  Writer w(encoded_size_hint(message));
  // The tag must come first, because decoding looks at byte 0 before anything else.
  w.u8(session_message_tag(message));
  std::visit([&w](const auto& m) { put(w, m); }, message);
  return w.take();
}

std::optional<SessionMessage> decode_session_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  // A linear search over the small table; its position, not the tag's value, is the index for the
  // other two tables. Tags must therefore be unique, since the first match wins.
  auto it = std::find(tags.begin(), tags.end(), bytes[0]);
  if (it == tags.end()) return std::nullopt;
  auto index = static_cast<std::size_t>(it - tags.begin());
  // Turns away short messages before any field is read. The minimum includes the tag, so a kind
  // with a single 64-bit field needs 1 + 8 = 9 bytes. The readers still check each field, because
  // variable parts can need more.
  if (bytes.size() < minimum_lengths[index]) return std::nullopt;
  // The tag is removed here, so the decoders start at the first field.
  return kind_decoders[index](bytes.subspan(1));
}

}  // namespace ze
