#pragma once
// Generated devices for the self tests, so a meeting can be tested end to
// end on a machine without camera, microphone or loudspeaker: a camera that
// films the moving test pattern, a microphone that plays the 440 Hz test
// tone and a loudspeaker that measures the pitch and level of what it is
// given to play. They stand in the process's device layers when asked for.

#include <cstdint>
#include <memory>

namespace ze {

class AudioHost;
class CameraLayer;

// One camera, "Testbild", with NV12 pictures of the asked size (even sides,
// 16 x 16 up to 1920 x 1080) at the asked rate.
std::shared_ptr<CameraLayer> test_pattern_camera_layer();

inline constexpr char kToneMeterName[] = "Tonmesser";

// A microphone "Testton 440 Hz" (the test tone in bursts of 800 ms after
// 200 ms of silence) and a loudspeaker "Tonmesser", both 48 kHz mono, each
// stream paced by its own thread in 20 ms steps.
std::shared_ptr<AudioHost> test_tone_audio_host();

struct ToneReading {
  double pitch = 0;         // Hz over the newest second played; 0 for none
  float peak = 0;           // largest |sample| played, 0..1
  std::uint64_t heard = 0;  // samples played that were not silence
};
// What the loudspeakers of test_tone_audio_host have been given so far.
ToneReading tone_meter_reading();

// QX_TESTKAMERA=1 puts the test camera in place of the system's cameras;
// QX_AUDIO_TONE (any value) puts the tone microphone and the measuring
// loudspeaker in place of the sound devices.
void use_test_sources_from_env();

}  // namespace ze
