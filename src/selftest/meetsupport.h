#pragma once
// What the meeting self tests draw on besides the meeting itself: their
// default names and numbers, the argument readers, the finder of a room-key
// argument, the one-line summary of received video, the 440 Hz test tone and
// the measurement of a received tone's pitch. Small and pure; everything
// runs on the calling thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ze {

struct VideoReceiver;

// The meeting self tests, in the order the command line tests them.
enum class MeetTest : std::uint8_t { alles, steuer, empfang, schirm, kamera, bild, mik, ton, test };

// The participant name a test uses when its name argument is missing.
std::string test_client_name(MeetTest test);
// The device number --meetsteuer and --meetalles offer for remote control.
std::string default_test_device_number();
// Output file of --schirmshot and output folder of --camtest.
std::string schirmshot_file();
std::string camtest_default_folder();

// The argument at index read as an unsigned 32-bit decimal (optional
// leading "+", digits only, in range), else the default.
std::uint32_t parse_u32_at(const std::vector<std::string>& args, std::size_t index, std::uint32_t fallback);
// The same for 64 bits; none when the text is no such number.
std::optional<std::uint64_t> parse_u64_text(std::string text);
// The same for a decimal fraction ("0.25", "1", "+.5"); none otherwise.
std::optional<float> parse_fraction_text(std::string_view text);

// The first argument of exactly 43 characters that reads as a room key.
std::optional<std::string> find_room_key_arg(std::span<const std::string> args);

// "peer{}={}x{} hell={:.2}" for every participant with a decoded picture,
// joined by one blank; empty when there is none.
std::string peer_video_summary(const VideoReceiver& receiver);

// ---- the test tone --------------------------------------------------------

inline constexpr std::size_t kTestToneSamples = 960;  // 20 ms at 48 kHz
inline constexpr float kTestToneHz = 440.0f;
// The next 20 ms of a 440 Hz sine with amplitude 12000; the phase (radians)
// belongs to the caller and carries over from one call to the next.
std::vector<std::int16_t> test_tone(float& phase);

// ---- measuring what arrives ----------------------------------------------

// The frequency in Hz of the dominant periodic signal in 48 kHz mono
// samples, from the spacing of its rising zero crossings (with hysteresis,
// so noise around zero does not count); 0 when fewer than three periods
// stand out of the noise.
double measure_pitch(std::span<const std::int16_t> samples, std::uint32_t rate = 48000);

// Keeps the newest second of a received audio stream for measuring.
class PitchMeter {
 public:
  void add(std::span<const std::int16_t> samples);
  double pitch() const;  // over what is kept
  float peak() const;    // largest |sample| seen, 0..1
  std::uint64_t samples() const { return total_; }

 private:
  std::vector<std::int16_t> ring_;
  std::size_t next_ = 0;
  std::uint64_t total_ = 0;
  float peak_ = 0;
};

}  // namespace ze
