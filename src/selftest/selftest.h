#pragma once
// Diagnoses of the host's picture path, run from the command line: the
// capture backend, the scaler stage, an H.264 round trip on synthetic
// pictures, the JPEG delta coder on live pictures and the whole pipeline
// side by side. Each builds one report text (every line ends with a line
// feed) on the calling thread; none touches the network or shared state.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ze {

class CaptureBackend;

// The two ways a session codes pictures, always measured in this order.
struct QualityProfile {
  std::string_view name;
  std::uint8_t mode;           // session mode whose rates and JPEG qualities apply
  std::uint32_t target_width;  // widest picture handed to the coders
  std::uint32_t second_width;  // widest H.264 hand-over of the session; not read here
};
const std::array<QualityProfile, 2>& quality_profiles();

// Opens the display the live tests measure; absent when there is none.
using OpenCaptureFn = std::function<std::unique_ptr<CaptureBackend>()>;

std::string capture_backend_report();
std::string gpu_scaler_self_test(std::uint32_t grabs, const OpenCaptureFn& open = {});
std::string h264_self_test(std::uint32_t frames);
std::string delta_self_test(std::uint32_t grabs, const OpenCaptureFn& open = {});
std::string video_pipeline_self_test(std::uint32_t grabs, const OpenCaptureFn& open = {});

// ---- pieces of the H.264 round trip ---------------------------------------

inline constexpr std::uint32_t kSyntheticWidth = 1920;
inline constexpr std::uint32_t kSyntheticHeight = 1080;

// Synthetic test picture number index as RGB24 into rgb (replaced, its
// allocation reused): colour ramps over a coarse checkerboard with a yellow
// box that moves with the index and is cut off at the edges.
void synthetic_picture(std::uint32_t index, std::vector<std::uint8_t>& rgb);

// Absolute channel differences of an RGB24 original against a decoded RGBA
// picture of the same size (alpha ignored). Both 255 when either buffer is
// too short for the size.
struct PictureError {
  double mean = 0;
  std::uint32_t max = 0;
};
PictureError picture_error(std::span<const std::uint8_t> rgb, std::span<const std::uint8_t> rgba,
                           std::uint32_t width, std::uint32_t height);

// Largest errors a sound round trip at the test's bit rate shows (it gives
// a mean near 2 and a maximum near 10); beyond either the decoded picture is
// not the one encoded: a wrong picture, a shifted one or a broken decoder.
inline constexpr double kMaxMeanError = 6.0;
inline constexpr std::uint32_t kMaxPixelError = 96;

// The closing lines of the round trip: the comparison (or why there was
// none) and the verdict. "OK" only when a picture came out and matched its
// original within both limits.
std::string round_trip_verdict(std::uint64_t pictures, const std::optional<PictureError>& compared);

}  // namespace ze
