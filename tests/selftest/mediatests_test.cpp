// The camera diagnosis and the camera list against camera layers that work,
// fail to open, or deliver nothing readable: every failure is named in a
// FEHLER line and ends with exit code 1; a working camera leaves a PNG of
// what it filmed.

#include "selftest/mediatests.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "platform/camera.h"
#include "selftest/testsources.h"
#include "support/support.h"

namespace ze {
namespace {

struct Lines {
  std::vector<std::string> all;
  LineSink sink() {
    return [this](const std::string& l) { all.push_back(l); };
  }
  bool has(const std::string& line) const { return std::find(all.begin(), all.end(), line) != all.end(); }
  bool has_prefix(const std::string& start) const {
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(start); });
  }
  std::string text() const {
    std::string t;
    for (const auto& l : all) t += l + "\n";
    return t;
  }
};

// A layer whose cameras fail the way a broken device does.
class BrokenLayer : public CameraLayer {
 public:
  enum class Fault { list, open, garbage, none_listed };
  explicit BrokenLayer(Fault f) : fault_(f) {}
  Result<std::vector<CameraEntry>> cameras() override {
    if (fault_ == Fault::list) return fail("Geraeteliste nicht lesbar");
    if (fault_ == Fault::none_listed) return std::vector<CameraEntry>{};
    return std::vector<CameraEntry>{{"Kaputt", 0}};
  }
  Result<std::unique_ptr<CameraDevice>> open(uint32_t, uint32_t, uint32_t, uint32_t) override {
    if (fault_ == Fault::open) return fail("Geraet belegt");
    return std::unique_ptr<CameraDevice>(std::make_unique<Garbage>());
  }

 private:
  struct Garbage : CameraDevice {
    std::string name() const override { return "Kaputt"; }
    CameraFormat format() const override { return {64, 48, CameraPixels::Mjpeg}; }
    Status start() override { return {}; }
    void stop() override {}
    Result<CameraFrame> next_frame() override {
      return CameraFrame{{1, 2, 3, 4}, 64, 48, CameraPixels::Mjpeg};
    }
  };
  Fault fault_;
};

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& p) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, p.c_str())) return std::nullopt;
  png_image_free(&image);
  return std::pair{image.width, image.height};
}

TEST(Camtest, WorkingCameraLeavesItsPicture) {
  test::TempDir dir;
  CamtestOptions o = camtest_options({dir.str(), "320", "+180", "30"});
  EXPECT_EQ(o.width, 320u);
  EXPECT_EQ(o.height, 180u);
  EXPECT_EQ(o.fps, 30u);
  o.frames = 5;
  Lines out;
  EXPECT_EQ(camtest_job(o, *test_pattern_camera_layer(), out.sink()), 0) << out.text();
  EXPECT_EQ(out.all.front(), "KAMERATEST kameras=1 ordner=" + dir.str());
  EXPECT_TRUE(out.has("KAMERA 0 name=Testbild"));
  EXPECT_TRUE(out.has("KAMERA 0 OFFEN name=Testbild format=NV12 320x180 (verlangt 320x180 bei 30/s)"))
      << out.text();
  EXPECT_TRUE(out.has_prefix("KAMERA 0 BILDER 5 in ")) << out.text();
  EXPECT_TRUE(
      out.has_prefix("KAMERA 0 BILD " + (dir.path() / "camtest-0.png").string() + " (320x180, hell=0."))
      << out.text();
  EXPECT_EQ(out.all.back(), "KAMERATEST FERTIG");
  EXPECT_EQ(png_size(dir.path() / "camtest-0.png"), (std::pair<std::uint32_t, std::uint32_t>{320, 180}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "camtest-0.png.tmp"));

  const CamtestOptions defaults = camtest_options({});
  EXPECT_EQ(defaults.folder, ".");
  EXPECT_EQ(defaults.width, 640u);
  EXPECT_EQ(defaults.height, 360u);
  EXPECT_EQ(defaults.fps, 15u);
}

TEST(Camtest, EveryFailureIsNamedAndFails) {
  test::TempDir dir;
  struct Case {
    BrokenLayer::Fault fault;
    std::vector<std::string> lines;  // each printed
  } cases[] = {
      {BrokenLayer::Fault::list, {"KAMERATEST FEHLER Kameraliste: Geraeteliste nicht lesbar"}},
      {BrokenLayer::Fault::none_listed,
       {"KAMERATEST kameras=0 ordner=" + dir.str(), "KAMERATEST FEHLER keine Kamera gefunden"}},
      {BrokenLayer::Fault::open,
       {"KAMERA 0 FEHLER Oeffnen: Geraet belegt", "KAMERATEST FEHLER 1 von 1 Kameras ohne Bild"}},
      {BrokenLayer::Fault::garbage,
       {"KAMERA 0 FEHLER kein lesbares Bild", "KAMERATEST FEHLER 1 von 1 Kameras ohne Bild"}},
  };
  for (const auto& c : cases) {
    BrokenLayer layer(c.fault);
    CamtestOptions o = camtest_options({dir.str()});
    o.frames = 3;
    Lines out;
    EXPECT_EQ(camtest_job(o, layer, out.sink()), 1) << out.text();
    for (const auto& l : c.lines) EXPECT_TRUE(out.has(l)) << l << "\n" << out.text();
    EXPECT_FALSE(out.has("KAMERATEST FERTIG"));
  }
  // A folder that cannot take the picture is a failure too.
  CamtestOptions o = camtest_options({(dir.path() / "fehlt" / "auch").string()});
  o.frames = 2;
  Lines out;
  EXPECT_EQ(camtest_job(o, *test_pattern_camera_layer(), out.sink()), 1);
  EXPECT_TRUE(out.has_prefix("KAMERA 0 FEHLER Schreiben: ")) << out.text();
}

TEST(Kameraliste, ListsOrFails) {
  Lines good;
  EXPECT_EQ(kameraliste_job(*test_pattern_camera_layer(), good.sink()), 0);
  EXPECT_EQ(good.all, (std::vector<std::string>{"KAMERAS 1", "KAMERA 0 name=Testbild id=0"}));
  Lines none;
  BrokenLayer empty(BrokenLayer::Fault::none_listed);
  EXPECT_EQ(kameraliste_job(empty, none.sink()), 0);
  EXPECT_EQ(none.all, (std::vector<std::string>{"KAMERAS 0"}));
  Lines broken;
  BrokenLayer unreadable(BrokenLayer::Fault::list);
  EXPECT_EQ(kameraliste_job(unreadable, broken.sink()), 1);
  EXPECT_EQ(broken.all,
            (std::vector<std::string>{"KAMERAS 0", "KAMERALISTE FEHLER Geraeteliste nicht lesbar"}));
}

TEST(Schirmshot, CropPrintsAsFloats) {
  EXPECT_EQ(crop_text(0, 0, 1, 1), "(0.0, 0.0, 1.0, 1.0)");
  EXPECT_EQ(crop_text(0.25f, 0.5f, 0.1f, 1), "(0.25, 0.5, 0.1, 1.0)");
}

}  // namespace
}  // namespace ze
