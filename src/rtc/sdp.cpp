/*
 * Turns session description text into an Sdp value and back. parse_sdp cuts the text into lines
 * and feeds them to a Reader, which sends m= lines to media_line and a= lines to attr, and then
 * checks rules that need the whole description. The Reader's media pointer is the state that
 * decides where an attribute goes: to the session while it is null, otherwise to the latest media
 * line. write_sdp runs the other way and copies session-level transport values into the media
 * sections that lack their own. The Sdp getters at the end answer session-wide questions by
 * searching the media lines first and falling back to the session level.
 */
#include "rtc/sdp.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace ze::rtc {
namespace {

const char* kind_name(MediaKind k) {
  return k == MediaKind::Audio ? "audio" : "video";
}

const char* setup_name(SetupRole r) {
  switch (r) {
    case SetupRole::ActPass:
      return "actpass";
    case SetupRole::Active:
      return "active";
    case SetupRole::Passive:
      return "passive";
  }
  // Reached only by a value outside the enum; the switch returns for all three roles.
  return "actpass";
}

// Whole-text unsigned number within [0, max].
template <class T>
std::optional<T> number(std::string_view s, std::uint64_t max = std::numeric_limits<T>::max()) {
  std::uint64_t v = 0;
  // The largest 64-bit value has 20 digits, so longer text is refused before parsing, even when it
  // is padded with zeros. An empty string is no number either.
  if (s.empty() || s.size() > 20) return std::nullopt;
  // from_chars skips no spaces and takes no sign for an unsigned type, and p must reach the end of
  // the text. So "9" gives 9, while "9/2", " 9" and "+9" all give nullopt. The v > max test comes
  // before the narrowing cast, so 300 read as an 8-bit number fails instead of wrapping to 44.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

// Returns views into s, so s must outlive the result. There is at least one element even for empty
// input, which is why callers may read [0] unchecked. Neighbouring separators yield empty
// elements: "a  b" split at spaces gives "a", "" and "b", which shifts the later positions.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Splits "name:value" after the name; value empty when there is no colon.
std::pair<std::string_view, std::string_view> attribute(std::string_view a) {
  auto pos = a.find(':');
  if (pos == std::string_view::npos) return {a, {}};
  return {a.substr(0, pos), a.substr(pos + 1)};
}

// Accepts 1 to 256 printable ASCII characters from 0x21 to 0x7e. Spaces, CR and LF fail, so a
// value that passed here can be written back as one field without breaking its line.
bool token(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

bool fingerprint_ok(std::string_view f) {
  // Hex byte pairs joined by colons: "AB:CD:...".
  if (f.size() < 2 || (f.size() + 1) % 3 != 0) return false;
  // n pairs take 3n - 1 characters, hence the length test above: two pairs "AB:CD" have 5, and 5 +
  // 1 divides by 3. Positions 2, 5, 8 and so on must then be colons and the rest hex digits.
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Reader {
  Sdp sdp;
  // Points at the last element of sdp.media, or is null until the first m= line. It must be set
  // again after each push_back, because growing the vector moves its elements.
  SdpMedia* media = nullptr;

  Status line(char key, std::string_view value);
  Status media_line(std::string_view value);
  Status attr(std::string_view name, std::string_view value);
  SdpCodec* codec(std::string_view pt_text);
};

Status Reader::media_line(std::string_view value) {
  // Expects kind, port, transport and at least one payload type, such as "audio 9
  // UDP/TLS/RTP/SAVPF 111". The codecs are created here with nothing but their number, in the
  // order of the line; later rtpmap, fmtp and rtcp-fb attributes fill them in through codec().
  auto parts = split(value, ' ');
  if (parts.size() < 4) return fail("m-Zeile unvollstaendig");
  SdpMedia m;
  if (parts[0] == "audio")
    m.kind = MediaKind::Audio;
  else if (parts[0] == "video")
    m.kind = MediaKind::Video;
  else
    return fail(fmt::format("Medienart {} nicht unterstuetzt", parts[0]));
  auto port = number<std::uint16_t>(parts[1]);
  if (!port) return fail("m-Zeile: Port ungueltig");
  m.port = *port;
  if (parts[2] != "UDP/TLS/RTP/SAVPF" && parts[2] != "UDP/TLS/RTP/SAVP")
    return fail(fmt::format("Transport {} nicht unterstuetzt", parts[2]));
  for (std::size_t i = 3; i < parts.size(); ++i) {
    // RTP payload types have 7 bits, so 127 is the highest. Duplicates are refused because codec()
    // looks entries up by this number and would never reach the second one.
    auto pt = number<std::uint8_t>(parts[i], 127);
    if (!pt) return fail("m-Zeile: Nutzlasttyp ungueltig");
    for (auto& c : m.codecs)
      if (c.pt == *pt) return fail("m-Zeile: Nutzlasttyp doppelt");
    m.codecs.push_back(SdpCodec{.pt = *pt});
  }
  sdp.media.push_back(std::move(m));
  media = &sdp.media.back();
  return {};
}

// Finds the codec an attribute refers to. Null covers three cases: an unreadable number, no media
// line yet, and a payload type the m= line did not list. The pointer is valid until the codec list
// changes.
SdpCodec* Reader::codec(std::string_view pt_text) {
  auto pt = number<std::uint8_t>(pt_text, 127);
  if (!pt || !media) return nullptr;
  for (auto& c : media->codecs)
    if (c.pt == *pt) return &c;
  return nullptr;
}

Status Reader::attr(std::string_view name, std::string_view value) {
  // The branches down to "group" are valid at both levels and pick their target by whether a media
  // line is open. Behind the !media branch, media is known to be set. An attribute name that
  // matches nothing falls through to the end and is ignored without an error.
  std::string* ufrag = media ? &media->ice_ufrag : &sdp.ice_ufrag;
  std::string* pwd = media ? &media->ice_pwd : &sdp.ice_pwd;
  if (name == "ice-ufrag" || name == "ice-pwd") {
    if (!token(value)) return fail(fmt::format("{} ungueltig", name));
    (name == "ice-ufrag" ? *ufrag : *pwd) = std::string(value);
  } else if (name == "ice-lite") {
    sdp.ice_lite = true;
  } else if (name == "fingerprint") {
    auto parts = split(value, ' ');
    if (parts.size() != 2 || !token(parts[0]) || !fingerprint_ok(parts[1]))
      return fail("fingerprint ungueltig");
    (media ? media->fingerprint_alg : sdp.fingerprint_alg) = std::string(parts[0]);
    (media ? media->fingerprint : sdp.fingerprint) = std::string(parts[1]);
  } else if (name == "setup") {
    SetupRole r;
    if (value == "actpass")
      r = SetupRole::ActPass;
    else if (value == "active")
      r = SetupRole::Active;
    else if (value == "passive")
      r = SetupRole::Passive;
    else
      return fail("setup ungueltig");
    (media ? media->setup : sdp.setup) = r;
  } else if (name == "group") {
    auto parts = split(value, ' ');
    if (parts[0] == "BUNDLE") {
      // Element 0 is the word BUNDLE, so the mids start at 1. Groups with other semantics are
      // skipped.
      for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!token(parts[i])) return fail("group ungueltig");
        sdp.bundle.emplace_back(parts[i]);
      }
    }
  } else if (!media) {
    return {};  // other session-level attributes carry nothing we use
  } else if (name == "mid") {
    // 16 bytes is also the most that one element of a one-byte RTP header extension can carry, and
    // the mid travels in such an element.
    if (!token(value) || value.size() > 16) return fail("mid ungueltig");
    media->mid = std::string(value);
  } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
    media->direction = name == "sendrecv"   ? Direction::SendRecv
                       : name == "sendonly" ? Direction::SendOnly
                       : name == "recvonly" ? Direction::RecvOnly
                                            : Direction::Inactive;
  } else if (name == "rtcp-mux") {
    media->rtcp_mux = true;
  } else if (name == "rtpmap") {
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return fail("rtpmap ungueltig");
    SdpCodec* c = codec(value.substr(0, sp));
    if (!c) return fail("rtpmap fuer unbekannten Nutzlasttyp");
    // "111 opus/48000/2" gives name opus, clock 48000 and 2 channels. "96 VP8/90000" has only two
    // parts and leaves channels at 0, which write_codec takes as not given.
    auto parts = split(value.substr(sp + 1), '/');
    if (parts.size() < 2 || parts.size() > 3 || !token(parts[0])) return fail("rtpmap ungueltig");
    auto clock = number<std::uint32_t>(parts[1]);
    if (!clock || *clock == 0) return fail("rtpmap: Taktrate ungueltig");
    c->name = std::string(parts[0]);
    c->clock = *clock;
    if (parts.size() == 3) {
      auto ch = number<std::uint8_t>(parts[2], 8);
      if (!ch || *ch == 0) return fail("rtpmap: Kanalzahl ungueltig");
      c->channels = *ch;
    }
  } else if (name == "fmtp" || name == "rtcp-fb") {
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return fail(fmt::format("{} ungueltig", name));
    auto pt_text = value.substr(0, sp);
    auto rest = value.substr(sp + 1);
    if (name == "rtcp-fb" && pt_text == "*") {
      // The wildcard reaches each codec of the line, whether its rtpmap has been read or not,
      // because media_line has already created them all.
      for (auto& c : media->codecs) c.feedback.emplace_back(rest);
      return {};
    }
    SdpCodec* c = codec(pt_text);
    if (!c) return fail(fmt::format("{} fuer unbekannten Nutzlasttyp", name));
    // A second fmtp for the same payload type replaces the first, while feedback entries add up.
    if (name == "fmtp")
      c->fmtp = std::string(rest);
    else
      c->feedback.emplace_back(rest);
  } else if (name == "extmap") {
    auto sp = value.find(' ');
    if (sp == std::string_view::npos) return fail("extmap ungueltig");
    auto id_text = value.substr(0, sp);
    // The id may carry a direction, as in "3/recvonly"; it is cut off and 3 remains. Of the text
    // after the space only the first word, the URI, is kept.
    if (auto slash = id_text.find('/'); slash != std::string_view::npos) id_text = id_text.substr(0, slash);
    auto id = number<std::uint8_t>(id_text, 255);
    auto uri = split(value.substr(sp + 1), ' ')[0];
    if (!id || *id == 0 || !token(uri)) return fail("extmap ungueltig");
    for (auto& e : media->extensions)
      if (e.id == *id) return fail("extmap: Kennung doppelt");
    media->extensions.push_back({*id, std::string(uri)});
  } else if (name == "ssrc") {
    auto sp = value.find(' ');
    // Without a space sp is npos and substr takes the whole value, so a bare "ssrc:1234" is valid.
    // One SSRC usually spans several lines, one per source attribute; it is stored once, in order
    // of first appearance.
    auto ssrc = number<std::uint32_t>(value.substr(0, sp));
    if (!ssrc) return fail("ssrc ungueltig");
    bool known = false;
    for (auto s : media->ssrcs) known = known || s == *ssrc;
    if (!known) media->ssrcs.push_back(*ssrc);
    if (sp != std::string_view::npos) {
      auto [k, v] = attribute(value.substr(sp + 1));
      // The first cname that is not empty stands for the whole media line; later ones are ignored.
      if (k == "cname" && media->cname.empty()) media->cname = std::string(v);
    }
  } else if (name == "ssrc-group") {
    auto parts = split(value, ' ');
    if (parts[0] == "FID") {
      // FID pairs a media SSRC with its retransmission SSRC, so exactly two numbers must follow.
      // Other group semantics are ignored.
      if (parts.size() != 3) return fail("ssrc-group ungueltig");
      auto a = number<std::uint32_t>(parts[1]);
      auto b = number<std::uint32_t>(parts[2]);
      if (!a || !b) return fail("ssrc-group ungueltig");
      media->fid = std::pair{*a, *b};
    }
  } else if (name == "candidate") {
    auto parts = split(value, ' ');
    // The fields are foundation, component, transport, priority, address, port, the word "typ" and
    // the type. Anything after the eighth, such as a related address, is accepted and dropped. The
    // transport is stored as it stands; the session filters on it later.
    if (parts.size() < 8 || parts[6] != "typ") return fail("candidate ungueltig");
    SdpCandidate c;
    auto comp = number<std::uint32_t>(parts[1], 256);
    auto prio = number<std::uint32_t>(parts[3]);
    auto port = number<std::uint16_t>(parts[5]);
    if (!token(parts[0]) || !comp || !prio || !port || !token(parts[4]) || !token(parts[7]))
      return fail("candidate ungueltig");
    c.foundation = std::string(parts[0]);
    c.component = *comp;
    c.transport = std::string(parts[2]);
    c.priority = *prio;
    c.address = std::string(parts[4]);
    c.port = *port;
    c.type = std::string(parts[7]);
    media->candidates.push_back(std::move(c));
  }
  return {};
}

Status Reader::line(char key, std::string_view value) {
  switch (key) {
    case 'o': {
      auto parts = split(value, ' ');
      // The six fields are user name, session id, version, network type, address type and address.
      // Only the two numbers are kept.
      if (parts.size() != 6) return fail("o-Zeile ungueltig");
      auto id = number<std::uint64_t>(parts[1]);
      auto ver = number<std::uint64_t>(parts[2]);
      if (!id || !ver) return fail("o-Zeile ungueltig");
      sdp.session_id = *id;
      sdp.session_version = *ver;
      return {};
    }
    case 'm':
      return media_line(value);
    case 'a': {
      auto [name, v] = attribute(value);
      return attr(name, v);
    }
    // These keys are valid in a description but hold nothing the Sdp type can store, so they are
    // accepted and dropped. A key outside the list ends the parse.
    case 's':
    case 't':
    case 'c':
    case 'b':
    case 'i':
    case 'u':
    case 'e':
    case 'p':
    case 'r':
    case 'z':
    case 'k':
      return {};
    default:
      return fail(fmt::format("unbekannte Zeile {}=", key));
  }
}

void write_codec(std::string& out, const SdpCodec& c) {
  if (!c.name.empty()) {  // static payload types may come without a map
    // The channel count is added only when it is known, as in "a=rtpmap:111 opus/48000/2" against
    // "a=rtpmap:96 VP8/90000".
    out += fmt::format("a=rtpmap:{} {}/{}", c.pt, c.name, c.clock);
    if (c.channels) out += fmt::format("/{}", c.channels);
    out += "\r\n";
  }
  for (const auto& fb : c.feedback) out += fmt::format("a=rtcp-fb:{} {}\r\n", c.pt, fb);
  if (!c.fmtp.empty()) out += fmt::format("a=fmtp:{} {}\r\n", c.pt, c.fmtp);
}

void write_media(std::string& out, const Sdp& sdp, const SdpMedia& m) {
  out += fmt::format("m={} {} UDP/TLS/RTP/SAVPF", kind_name(m.kind), m.port);
  for (const auto& c : m.codecs) out += fmt::format(" {}", c.pt);
  out += "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n";
  // Values missing on the media line come from the session level, so each written section is
  // complete by itself and write_sdp needs no transport attributes above the m= lines.
  const std::string& ufrag = m.ice_ufrag.empty() ? sdp.ice_ufrag : m.ice_ufrag;
  const std::string& pwd = m.ice_pwd.empty() ? sdp.ice_pwd : m.ice_pwd;
  if (!ufrag.empty()) out += fmt::format("a=ice-ufrag:{}\r\n", ufrag);
  if (!pwd.empty()) out += fmt::format("a=ice-pwd:{}\r\n", pwd);
  const std::string& fp = m.fingerprint.empty() ? sdp.fingerprint : m.fingerprint;
  // Tests the fingerprint and not the algorithm, so that both are taken from the same level and
  // stay a matching pair.
  const std::string& alg = m.fingerprint.empty() ? sdp.fingerprint_alg : m.fingerprint_alg;
  if (!fp.empty()) out += fmt::format("a=fingerprint:{} {}\r\n", alg, fp);
  if (auto s = m.setup ? m.setup : sdp.setup) out += fmt::format("a=setup:{}\r\n", setup_name(*s));
  if (!m.mid.empty()) out += fmt::format("a=mid:{}\r\n", m.mid);
  for (const auto& e : m.extensions) out += fmt::format("a=extmap:{} {}\r\n", e.id, e.uri);
  out += fmt::format("a={}\r\n", direction_name(m.direction));
  if (m.rtcp_mux) out += "a=rtcp-mux\r\n";
  for (const auto& c : m.codecs) write_codec(out, c);
  if (m.fid) out += fmt::format("a=ssrc-group:FID {} {}\r\n", m.fid->first, m.fid->second);
  for (auto s : m.ssrcs) out += fmt::format("a=ssrc:{} cname:{}\r\n", s, m.cname);
  for (const auto& c : m.candidates)
    out += fmt::format("a=candidate:{} {} {} {} {} {} typ {}\r\n", c.foundation, c.component, c.transport,
                       c.priority, c.address, c.port, c.type);
  if (!m.candidates.empty()) out += "a=end-of-candidates\r\n";
}

}  // namespace

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  return "inactive";
}

Direction reverse(Direction d) {
  // SendRecv and Inactive look the same from both sides. Applying the function twice gives the
  // input back.
  if (d == Direction::SendOnly) return Direction::RecvOnly;
  if (d == Direction::RecvOnly) return Direction::SendOnly;
  return d;
}

std::optional<std::uint8_t> SdpCodec::apt() const {
  // For "apt=96;rtx-time=3000" the first part gives key apt and value 96. Spaces before a key are
  // skipped. The first apt decides: if its value is no number up to 127 the result is empty, even
  // if another apt follows.
  for (auto p : split(fmtp, ';')) {
    auto [k, v] =
        std::pair{p.substr(0, p.find('=')),
                  p.find('=') == std::string_view::npos ? std::string_view{} : p.substr(p.find('=') + 1)};
    while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
    if (k == "apt") return number<std::uint8_t>(v, 127);
  }
  return std::nullopt;
}

// The pointer refers into codecs and is valid until that list changes; null means the payload type
// is not on this line.
const SdpCodec* SdpMedia::codec(std::uint8_t pt) const {
  for (const auto& c : codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

namespace {
template <class F>
auto first_transport(const Sdp& s, F field) {
  // The first media line with a value that is not empty wins, in the order of the description; the
  // bundle list is not consulted. The lambdas return copies, so the result does not depend on s
  // living on.
  for (const auto& m : s.media) {
    auto v = field(m);
    if (!v.empty()) return v;
  }
  // decltype does not evaluate front(), so this yields an empty value even when there are no media
  // lines.
  return decltype(field(s.media.front())){};
}
}  // namespace

std::string Sdp::ufrag() const {
  auto v = first_transport(*this, [](const SdpMedia& m) { return m.ice_ufrag; });
  return v.empty() ? ice_ufrag : v;
}
std::string Sdp::pwd() const {
  auto v = first_transport(*this, [](const SdpMedia& m) { return m.ice_pwd; });
  return v.empty() ? ice_pwd : v;
}
std::string Sdp::fingerprint_value() const {
  auto v = first_transport(*this, [](const SdpMedia& m) { return m.fingerprint; });
  return v.empty() ? fingerprint : v;
}
std::string Sdp::fingerprint_algorithm() const {
  auto v = first_transport(*this, [](const SdpMedia& m) { return m.fingerprint_alg; });
  return v.empty() ? fingerprint_alg : v;
}
std::optional<SetupRole> Sdp::setup_role() const {
  for (const auto& m : media)
    if (m.setup) return m.setup;
  return setup;
}
std::vector<SdpCandidate> Sdp::all_candidates() const {
  std::vector<SdpCandidate> out;
  for (const auto& m : media)
    for (const auto& c : m.candidates) {
      bool dup = false;
      // Bundled lines usually repeat the same candidates. The first one with a given address and
      // port is kept, and the order of first appearance is preserved.
      for (const auto& o : out) dup = dup || (o.address == c.address && o.port == c.port);
      if (!dup) out.push_back(c);
    }
  return out;
}

std::string write_sdp(const Sdp& sdp) {
  std::string out =
      fmt::format("v=0\r\no=- {} {} IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", sdp.session_id, sdp.session_version);
  if (!sdp.bundle.empty()) {
    out += "a=group:BUNDLE";
    for (const auto& mid : sdp.bundle) out += " " + mid;
    out += "\r\n";
  }
  if (sdp.ice_lite) out += "a=ice-lite\r\n";
  out += "a=msid-semantic:WMS *\r\n";
  for (const auto& m : sdp.media) write_media(out, sdp, m);
  return out;
}

// Fails on the first line that breaks a rule and puts its number in the message. Lines may end in
// LF or CRLF. The result owns copies of all text, so the input may go away afterwards.
Result<Sdp> parse_sdp(std::string_view text, SdpType type) {
  Reader r;
  r.sdp.type = type;
  std::size_t line_no = 0;
  bool seen_o = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    ++line_no;
    // An empty line is tolerated only at the very end; in the middle it fails the next test for
    // lacking a key.
    if (l.empty() && text.empty()) break;  // a final line break
    if (l.size() < 2 || l[1] != '=') return fail(fmt::format("SDP Zeile {}: kein Schluessel", line_no));
    if (line_no == 1 && l != "v=0") return fail("SDP beginnt nicht mit v=0");
    if (line_no == 1) continue;
    if (l[0] == 'v') return fail(fmt::format("SDP Zeile {}: v= doppelt", line_no));
    seen_o = seen_o || l[0] == 'o';
    if (auto st = r.line(l[0], l.substr(2)); !st)
      return fail(fmt::format("SDP Zeile {}: {}", line_no, st.error()));
  }
  if (line_no == 0) return fail("SDP leer");
  if (!seen_o) return fail("SDP ohne o-Zeile");
  // These checks must wait for the end, because rtpmap and mid follow the m= line they belong to.
  // Payload types from 96 up are dynamic and mean nothing without a map, while 0, for example, has
  // a fixed meaning. A rejected line with port 0 may lack a mid, and empty mids are not compared
  // with each other.
  for (const auto& m : r.sdp.media) {
    for (const auto& c : m.codecs)
      if (c.name.empty() && c.pt >= 96) return fail(fmt::format("Nutzlasttyp {} ohne rtpmap", c.pt));
    if (m.port != 0 && m.mid.empty()) return fail("Medienzeile ohne mid");
    for (const auto& o : r.sdp.media)
      if (&o != &m && !m.mid.empty() && o.mid == m.mid) return fail(fmt::format("mid {} doppelt", m.mid));
  }
  return r.sdp;
}

}  // namespace ze::rtc
