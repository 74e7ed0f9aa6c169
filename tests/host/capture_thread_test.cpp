// The capture thread against a scripted backend on a manual clock: every
// pass takes exactly 16 ms of clock time, a lost grab 250 ms more.

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <ostream>
#include <set>

#include "host/capture.h"
#include "picture/h264.h"

namespace ze {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct FakeDisplay {
  uint32_t width, height;
  int32_t x, y;
};

struct Handed {
  milliseconds at;
  uint32_t width, height;
  bool nv12;
  std::size_t bytes;
  bool repeat = false;
  uint64_t picture = 0;
  bool key = false;
};

struct Harness;

class FakeBackend final : public CaptureBackend {
 public:
  FakeBackend(Harness& h, uint32_t display, int serial, bool picture);
  GrabOutcome grab(uint32_t) override;
  FrameView frame() const override;
  std::pair<uint32_t, uint32_t> size() const override { return size_; }
  std::pair<int32_t, int32_t> origin() const override;
  CursorInfo cursor() override;
  std::string name() const override { return "fake"; }

  int serial;

 private:
  Harness& h_;
  uint32_t display_;
  std::pair<uint32_t, uint32_t> size_;
  std::vector<uint8_t> pixels_;
};

struct Harness {
  ManualClock clock;
  std::atomic<bool> stop{false}, key_frame{false}, allow_h264{false};
  std::atomic<uint8_t> display_index{0}, mode{0};
  SharedDisplayRect rect;
  FrameChannel frames;
  std::vector<SessionMessage> sent;
  std::vector<std::string> statuses, logs;

  std::vector<FakeDisplay> displays{{64, 48, 0, 0}, {40, 30, 64, -10}};
  std::deque<GrabOutcome> script;
  GrabOutcome then = GrabOutcome::Frame;
  bool picture_at_open = true;
  std::set<uint32_t> refuse;     // display indices that fail to open
  std::set<int> refuse_open_no;  // the n-th open (1-based) fails
  std::vector<uint32_t> opened;  // every requested index
  uint64_t grabs = 0;
  uint64_t stop_after = 10;
  std::function<void(uint64_t)> before_grab;  // called with the grab's number (1-based)
  CursorInfo cursor{};
  bool drain = true;  // the video side takes each picture at once
  std::vector<Handed> handed;
  std::vector<int> grabbing_serials;
  // Stands for the coder: it holds the key picture of each repeat it got
  // with pixels, until another picture comes.
  std::optional<std::atomic<uint64_t>> coded_repeat;
  // Stands for the coder's count of picture messages; it sends one for
  // each key picture and each other picture coder_sends names.
  std::optional<std::atomic<uint64_t>> sent_pictures;
  std::function<bool(uint64_t)> coder_sends = [](uint64_t) { return true; };
  // The video side hands back a buffer of this capacity after each picture.
  std::size_t recycle_capacity = 0;
  std::vector<std::size_t> capacities;

  milliseconds now_ms() const {
    return std::chrono::duration_cast<milliseconds>(clock.now().time_since_epoch());
  }

  CaptureThreadArgs args() {
    CaptureThreadArgs a{.stop = stop,
                        .display_index = display_index,
                        .key_frame = key_frame,
                        .mode = mode,
                        .allow_h264 = allow_h264,
                        .display_rect = rect,
                        .frames = frames};
    a.send = [this](const SessionMessage& m) { sent.push_back(m); };
    a.set_status = [this](const std::string& s) { statuses.push_back(s); };
    a.log = [this](const std::string& s) { logs.push_back(s); };
    a.clock = &clock;
    if (coded_repeat) a.coded_repeat = &*coded_repeat;
    if (sent_pictures) a.sent_pictures = &*sent_pictures;
    a.open = [this](uint32_t index) -> std::unique_ptr<CaptureBackend> {
      opened.push_back(index);
      if (refuse.count(index) || refuse_open_no.count(static_cast<int>(opened.size())) || displays.empty())
        return nullptr;
      uint32_t d = std::min<uint32_t>(index, static_cast<uint32_t>(displays.size() - 1));
      return std::make_unique<FakeBackend>(*this, d, static_cast<int>(opened.size()), picture_at_open);
    };
    a.list_names = [this] {
      std::vector<DisplayEntry> names;
      for (std::size_t i = 0; i < displays.size(); ++i)
        names.push_back({"Display #" + std::to_string(i), displays[i].width, displays[i].height, i == 0});
      return names;
    };
    return a;
  }

  void run() { run_capture_thread(args()); }

  std::vector<std::string> logs_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : logs)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  template <class T>
  std::vector<T> sent_of() const {
    std::vector<T> out;
    for (const auto& m : sent)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }

  std::vector<milliseconds> handed_times() const {
    std::vector<milliseconds> out;
    for (const auto& h : handed) out.push_back(h.at);
    return out;
  }
};

FakeBackend::FakeBackend(Harness& h, uint32_t display, int serial_no, bool picture)
    : serial(serial_no), h_(h), display_(display) {
  const FakeDisplay& d = h_.displays[display_];
  size_ = {d.width, d.height};
  if (picture) pixels_.assign(std::size_t{d.width} * d.height * 4, 0x40);
}

GrabOutcome FakeBackend::grab(uint32_t) {
  ++h_.grabs;
  h_.grabbing_serials.push_back(serial);
  if (h_.before_grab) h_.before_grab(h_.grabs);
  if (h_.grabs >= h_.stop_after) h_.stop.store(true);
  GrabOutcome o = h_.then;
  if (!h_.script.empty()) {
    o = h_.script.front();
    h_.script.pop_front();
  }
  if (o == GrabOutcome::Frame) {
    const FakeDisplay& d = h_.displays[std::min<std::size_t>(display_, h_.displays.size() - 1)];
    size_ = {d.width, d.height};
    pixels_.assign(std::size_t{d.width} * d.height * 4, 0x80);
  }
  return o;
}

FrameView FakeBackend::frame() const {
  if (pixels_.empty()) return {};
  return {pixels_.data(), size_.first, size_.second, true};
}

std::pair<int32_t, int32_t> FakeBackend::origin() const {
  const FakeDisplay& d = h_.displays[display_];
  return {d.x, d.y};
}

// Runs right after the hand-over of the same pass, at the same clock time:
// the place where the video side takes the picture.
CursorInfo FakeBackend::cursor() {
  if (h_.drain) {
    if (auto f = h_.frames.try_recv()) {
      const bool key = h_.key_frame.exchange(false);
      h_.handed.push_back(
          {h_.now_ms(), f->width, f->height, f->nv12, f->data.size(), f->repeat, f->picture, key});
      if (h_.sent_pictures && (key || h_.coder_sends(h_.grabs))) ++*h_.sent_pictures;
      if (h_.coded_repeat && (!f->repeat || !f->data.empty()))
        h_.coded_repeat->store(f->repeat ? f->picture : 0);
      h_.capacities.push_back(f->data.capacity());
      if (h_.recycle_capacity) {
        std::vector<uint8_t> spare;
        spare.reserve(h_.recycle_capacity);
        h_.frames.recycle(std::move(spare));
      }
    }
  }
  return h_.cursor;
}

TEST(CaptureThread, AnnouncesDisplayThenCapturesAndClosesTheChannel) {
  Harness h;
  h.stop_after = 3;
  h.run();

  ASSERT_GE(h.sent.size(), 4u);
  EXPECT_EQ(std::get<msg::ScreenSize>(h.sent[0]), (msg::ScreenSize{64, 48}));
  auto list = std::get<msg::DisplayList>(h.sent[1]);
  EXPECT_EQ(list.current, 0);
  ASSERT_EQ(list.displays.size(), 2u);
  EXPECT_TRUE(list.displays[0].is_main);
  EXPECT_TRUE(std::get<msg::ResolutionList>(h.sent[2]).resolutions.empty());
  // This backend reports a cursor at (0, 0), not visible: one message only.
  EXPECT_EQ(h.sent_of<msg::CursorPos>(), (std::vector<msg::CursorPos>{{0, 0, false}}));
  EXPECT_EQ(h.sent.size(), 4u);

  EXPECT_EQ(h.statuses, (std::vector<std::string>{"Aufnahme: fake 64x48 (Bildschirm 1/2)"}));
  EXPECT_EQ(h.logs.at(0), "Sitzung startet: backend fake 64x48 bei 0,0 (Bildschirm 0)");
  EXPECT_EQ(h.rect.get(), (DisplayRect{0, 0, 64, 48}));
  EXPECT_EQ(h.grabs, 3u);
  EXPECT_EQ(h.handed.size(), 3u);
  EXPECT_EQ(h.handed[0].bytes, 64u * 48 * 3);
  EXPECT_TRUE(h.frames.closed());
}

TEST(CaptureThread, NoDisplayAtStartSetsStatusAndEnds) {
  Harness h;
  h.displays.clear();
  h.run();
  EXPECT_EQ(h.statuses, (std::vector<std::string>{"Kein Bildschirm gefunden"}));
  EXPECT_TRUE(h.sent.empty());
  EXPECT_EQ(h.grabs, 0u);
  EXPECT_TRUE(h.frames.closed());
}

TEST(CaptureThread, FailuresSetStatusRebuildEveryEighthAndOnlyAFrameResets) {
  Harness h;
  // 7 failures, a picture, then 41 failures in a row; the second open (the
  // rebuild at 8) fails and keeps the old backend.
  for (int i = 0; i < 7; ++i) h.script.push_back(GrabOutcome::Lost);
  h.script.push_back(GrabOutcome::Frame);
  for (int i = 0; i < 41; ++i) h.script.push_back(GrabOutcome::Lost);
  h.refuse_open_no = {2};
  h.stop_after = 49;
  h.run();

  EXPECT_EQ(h.logs_starting("Aufnahme verloren"),
            (std::vector<std::string>{"Aufnahme verloren (8x) - baue neu auf (schnell=true)",
                                      "Aufnahme verloren (16x) - baue neu auf (schnell=false)",
                                      "Aufnahme verloren (24x) - baue neu auf (schnell=true)",
                                      "Aufnahme verloren (32x) - baue neu auf (schnell=false)",
                                      "Aufnahme verloren (40x) - baue neu auf (schnell=true)"}));
  // Start, then the 5th failure of each run, then the 40th.
  EXPECT_EQ(h.statuses,
            (std::vector<std::string>{"Aufnahme: fake 64x48 (Bildschirm 1/2)",
                                      "Bildschirmaufnahme schlaegt fehl", "Bildschirmaufnahme schlaegt fehl",
                                      "Bildschirmaufnahme haengt - versuche es weiter"}));
  // One open at the start and one per rebuild, always of the current display.
  EXPECT_EQ(h.opened, (std::vector<uint32_t>(6, 0)));
  // The failed rebuild at 8 kept backend 1; the one at 16 brought backend 3.
  EXPECT_EQ(h.grabbing_serials.at(8 + 15), 1);
  EXPECT_EQ(h.grabbing_serials.at(8 + 16), 3);
  // A failed pass lasts the 250 ms pause, which covers the 16 ms pacing.
  EXPECT_EQ(h.now_ms(), milliseconds(48 * 250 + 16));
}

struct StallCase {
  const char* name;
  std::vector<GrabOutcome> script;  // then Unchanged forever
  bool picture_at_open;
  uint64_t passes;
  std::optional<uint64_t> key_request_at_grab;
  std::vector<int> handed_ms;
};

class CaptureStall : public testing::TestWithParam<StallCase> {};

TEST_P(CaptureStall, RepeatsTheLastPictureAtTheRightTimes) {
  const StallCase& c = GetParam();
  Harness h;
  h.script.assign(c.script.begin(), c.script.end());
  h.then = GrabOutcome::Unchanged;
  h.picture_at_open = c.picture_at_open;
  h.stop_after = c.passes;
  if (c.key_request_at_grab) {
    h.before_grab = [&](uint64_t n) {
      if (n == *c.key_request_at_grab) h.key_frame.store(true);
    };
  }
  h.run();
  std::vector<milliseconds> expected;
  for (int ms : c.handed_ms) expected.push_back(milliseconds(ms));
  EXPECT_EQ(h.handed_times(), expected);
}

// Passes start every 16 ms: pass n (0-based) runs at 16n ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureStall,
    testing::Values(
        // After a real picture: repeated once a full second has passed.
        StallCase{"after_frame", {GrabOutcome::Frame}, true, 130, {}, {0, 1008, 2016}},
        // Nothing handed over yet: the picture from opening goes out after 0.3 s.
        StallCase{"none_handed_yet", {}, true, 90, {}, {304, 1312}},
        // A key-frame request repeats in the very next pass.
        StallCase{"key_request", {GrabOutcome::Frame}, true, 40, {uint64_t{11}}, {0, 160}}),
    [](const testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

struct RepeatCase {
  const char* name;
  std::vector<GrabOutcome> script;               // then Unchanged forever
  std::optional<uint64_t> hold_channel_at_grab;  // the video side takes nothing in that pass
  struct Out {
    int ms;
    uint64_t picture;
    bool repeat;
    bool pixels;
    bool operator==(const Out&) const = default;
  };
  std::vector<Out> handed;
};

std::ostream& operator<<(std::ostream& os, const RepeatCase::Out& o) {
  return os << "{" << o.ms << " ms, #" << o.picture << (o.repeat ? " repeat" : "")
            << (o.pixels ? " pixels" : "") << "}";
}

class CaptureRepeat : public testing::TestWithParam<RepeatCase> {};

TEST_P(CaptureRepeat, RepeatsOfAPictureTheCoderHoldsGoWithoutPixels) {
  const RepeatCase& c = GetParam();
  Harness h;
  h.coded_repeat.emplace(0);
  h.script.assign(c.script.begin(), c.script.end());
  h.then = GrabOutcome::Unchanged;
  h.stop_after = 210;
  if (c.hold_channel_at_grab) {
    h.before_grab = [&](uint64_t n) { h.drain = n != *c.hold_channel_at_grab; };
  }
  h.run();
  std::vector<RepeatCase::Out> got;
  for (const Handed& x : h.handed) got.push_back({int(x.at.count()), x.picture, x.repeat, x.bytes > 0});
  EXPECT_EQ(got, c.handed);
}

std::vector<GrabOutcome> frame_after_unchanged(int unchanged) {
  std::vector<GrabOutcome> s{GrabOutcome::Frame};
  s.insert(s.end(), std::size_t(unchanged), GrabOutcome::Unchanged);
  s.push_back(GrabOutcome::Frame);
  return s;
}

// Pass n (0-based) runs at 16n ms; the first grabbed picture is #1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRepeat,
    testing::Values(
        RepeatCase{
            "still_screen",
            {GrabOutcome::Frame},
            {},
            {{0, 1, false, true}, {1008, 1, true, true}, {2016, 1, true, false}, {3024, 1, true, false}}},
        RepeatCase{"a_change_starts_over",
                   frame_after_unchanged(79),
                   {},
                   {{0, 1, false, true},
                    {1008, 1, true, true},
                    {1280, 2, false, true},
                    {2288, 2, true, true},
                    {3296, 2, true, false}}},
        // The repeat of 1008 ms still waits when picture #2 comes: #2 is
        // dropped, so its first hand-over is no repeat for the coder.
        RepeatCase{
            "dropped_picture_is_no_repeat",
            frame_after_unchanged(63),
            uint64_t{64},
            {{0, 1, false, true}, {1024, 1, true, true}, {2032, 2, false, true}, {3040, 2, true, true}}}),
    [](const testing::TestParamInfo<RepeatCase>& i) { return std::string(i.param.name); });

struct RepaintCase {
  const char* name;
  std::function<bool(uint64_t)> coder_sends;  // by grab number, 1-based
  std::vector<int> key_ms;
};

class CaptureRepaint : public testing::TestWithParam<RepaintCase> {};

// Pictures keep coming while the coder finds nothing new in them: a full
// picture is asked for once a second, just as for a screen standing still.
TEST_P(CaptureRepaint, ASilentCoderGetsAKeyPictureOnceASecond) {
  const RepaintCase& c = GetParam();
  Harness h;
  h.sent_pictures.emplace(0);
  h.coder_sends = c.coder_sends;
  h.then = GrabOutcome::Frame;
  h.stop_after = 190;
  h.run();
  ASSERT_EQ(h.handed.size(), 190u);
  std::vector<milliseconds> keys, expected;
  for (const Handed& x : h.handed)
    if (x.key) keys.push_back(x.at);
  for (int ms : c.key_ms) expected.push_back(milliseconds(ms));
  EXPECT_EQ(keys, expected);
}

// Pass n (0-based) runs at 16n ms; capture sees the count move one pass
// after the picture that moved it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureRepaint,
    testing::Values(RepaintCase{"coder_sends_every_picture", [](uint64_t) { return true; }, {}},
                    RepaintCase{"same_pixels_repainted", [](uint64_t n) { return n == 1; }, {1024, 2048}},
                    // Now and then a real change: the second counts from it.
                    RepaintCase{
                        "change_at_1_5_s", [](uint64_t n) { return n == 1 || n == 95; }, {1024, 2528}}),
    [](const testing::TestParamInfo<RepaintCase>& i) { return std::string(i.param.name); });

TEST(CaptureThread, PicturesAreMadeInTheBufferTheVideoSideHandedBack) {
  for (bool recycle : {false, true}) {
    SCOPED_TRACE(recycle);
    Harness h;
    const std::size_t marked = std::size_t{1} << 20;
    if (recycle) h.recycle_capacity = marked;
    h.stop_after = 5;
    h.run();
    ASSERT_EQ(h.capacities.size(), 5u);
    EXPECT_LT(h.capacities[0], marked);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(h.capacities[i] == marked, recycle) << i;
    for (const Handed& x : h.handed) EXPECT_EQ(x.bytes, 64u * 48 * 3);
  }
}

TEST(CaptureThread, BackendWithoutPictureIsReopenedOncePerStall) {
  Harness h;
  h.picture_at_open = false;
  h.then = GrabOutcome::Unchanged;
  h.stop_after = 150;  // 2.4 s
  h.run();
  EXPECT_EQ(h.logs_starting("keine Bilder"),
            (std::vector<std::string>{"keine Bilder von der Duplication - wechsle auf den Screenshot-Weg"}));
  EXPECT_EQ(h.opened.size(), 2u);
  EXPECT_EQ(h.grabbing_serials.back(), 2);
  EXPECT_TRUE(h.handed.empty());
}

TEST(CaptureThread, StatisticsLineOncePerSecondDuringTheFirstTwelveSeconds) {
  Harness h;
  h.stop_after = 1000;  // 16 s
  h.drain = false;      // the video side never takes anything: all but the first are dropped
  h.run();
  auto lines = h.logs_starting("grabber:");
  ASSERT_EQ(lines.size(), 11u);  // at 1.008 s, 2.016 s, ... 11.088 s
  EXPECT_EQ(lines[0], "grabber: 64 Bilder geholt, 1 an den Encoder, backend fake");
  EXPECT_EQ(lines[10], "grabber: 694 Bilder geholt, 1 an den Encoder, backend fake");
}

TEST(CaptureThread, SwitchingDisplaysAnnouncesAndRefusedChoicesAreReset) {
  struct Case {
    const char* name;
    uint8_t chosen;
    std::set<uint32_t> refuse;
    uint8_t index_after;
    bool switched;
  };
  const Case cases[] = {
      {"second_display", 1, {}, 1, true},
      {"beyond_last_is_clamped", 9, {}, 1, true},
      {"refused_keeps_old", 1, {1}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.refuse = c.refuse;
    h.stop_after = 6;
    h.before_grab = [&](uint64_t n) {
      if (n == 3) {
        h.display_index.store(c.chosen);
        h.sent.clear();
      }
    };
    h.run();
    EXPECT_EQ(h.display_index.load(), c.index_after);
    if (c.switched) {
      ASSERT_GE(h.sent.size(), 3u);
      EXPECT_EQ(std::get<msg::DisplayList>(h.sent[0]).current, 1);
      EXPECT_TRUE(std::get<msg::ResolutionList>(h.sent[1]).resolutions.empty());
      EXPECT_EQ(std::get<msg::ScreenSize>(h.sent[2]), (msg::ScreenSize{40, 30}));
      EXPECT_EQ(h.rect.get(), (DisplayRect{64, -10, 40, 30}));
      EXPECT_EQ(h.statuses.back(), "Aufnahme: fake 40x30 (Bildschirm 2/2)");
      EXPECT_EQ(h.handed.back().width, 40u);
    } else {
      EXPECT_TRUE(h.sent_of<msg::DisplayList>().empty());
      EXPECT_TRUE(h.sent_of<msg::ScreenSize>().empty());
      EXPECT_EQ(h.rect.get(), (DisplayRect{0, 0, 64, 48}));
    }
  }
}

TEST(CaptureThread, ChoiceBeyondTheLastAtStartIsClampedEverywhere) {
  Harness h;
  h.display_index.store(5);
  h.stop_after = 2;
  h.run();
  EXPECT_EQ(h.display_index.load(), 1);
  EXPECT_EQ(h.opened, (std::vector<uint32_t>{5}));
  EXPECT_EQ(std::get<msg::DisplayList>(h.sent.at(1)).current, 1);
  EXPECT_EQ(h.rect.get(), (DisplayRect{64, -10, 40, 30}));
  EXPECT_EQ(h.statuses.at(0), "Aufnahme: fake 40x30 (Bildschirm 2/2)");
}

TEST(CaptureThread, GeometryChangeAnnouncesNewSizeAndAsksForAKeyFrame) {
  Harness h;
  h.stop_after = 6;
  h.drain = false;
  h.before_grab = [&](uint64_t n) {
    if (n == 3) h.displays[0] = {80, 60, 0, 0};
  };
  h.run();
  EXPECT_EQ(h.sent_of<msg::ScreenSize>(), (std::vector<msg::ScreenSize>{{64, 48}, {80, 60}}));
  EXPECT_TRUE(h.key_frame.load());
  // The rectangle for input comes from the display's bounds.
  EXPECT_EQ(h.rect.get(), (DisplayRect{0, 0, 80, 60}));
}

TEST(CaptureThread, RebuildAfterADisplayMovedPublishesItsNewRectangle) {
  Harness h;
  for (int i = 0; i < 8; ++i) h.script.push_back(GrabOutcome::Lost);
  h.stop_after = 10;
  h.before_grab = [&](uint64_t n) {
    if (n == 1) h.displays[0] = {64, 48, 1920, 0};
    if (n == 9) {
      EXPECT_EQ(h.rect.get(), (DisplayRect{1920, 0, 64, 48}));
    }
  };
  h.run();
  EXPECT_EQ(h.opened.size(), 2u);
  EXPECT_EQ(h.rect.get(), (DisplayRect{1920, 0, 64, 48}));
  EXPECT_EQ(h.sent_of<msg::ScreenSize>().size(), 2u);
  // The first picture comes in the pass right after the rebuild.
  EXPECT_EQ(h.handed.front().at, milliseconds(8 * 250));
}

TEST(CaptureThread, DeliversNv12OrRgbAndDropsWhenTheChannelIsFull) {
  for (bool h264 : {false, true}) {
    SCOPED_TRACE(h264);
    Harness h;
    h.allow_h264.store(h264);
    h.stop_after = 3;
    h.run();
    ASSERT_EQ(h.handed.size(), 3u);
    EXPECT_EQ(h.handed[0].nv12, h264);
    EXPECT_EQ(h.handed[0].bytes, h264 ? 64u * 48 * 3 / 2 : 64u * 48 * 3);
  }
  Harness full;
  full.drain = false;
  ASSERT_TRUE(full.frames.try_send(CapturedFrame{{1, 2, 3}, 1, 1, false}));
  full.stop_after = 70;
  full.run();
  EXPECT_EQ(full.logs_starting("grabber:").at(0),
            "grabber: 64 Bilder geholt, 0 an den Encoder, backend fake");
  EXPECT_EQ(full.frames.try_recv()->data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(CaptureThread, CursorIsSentOnMovesInTenThousandthsOfTheDisplay) {
  Harness h;
  h.displays[0] = {64, 48, 100, 200};
  h.cursor = {116, 212, true};
  h.stop_after = 5;
  h.before_grab = [&](uint64_t n) {
    if (n == 3) h.cursor = {164, 248, false};
  };
  h.run();
  EXPECT_EQ(h.sent_of<msg::CursorPos>(),
            (std::vector<msg::CursorPos>{{2500, 2500, true}, {10000, 10000, false}}));
}

// A backend whose last picture is random 4-byte pixels.
class PictureBackend final : public CaptureBackend {
 public:
  PictureBackend(uint32_t w, uint32_t h, bool bgra, uint32_t seed)
      : w_(w), h_(h), bgra_(bgra), pixels_(w * h * 4) {
    for (auto& b : pixels_) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
  }
  GrabOutcome grab(uint32_t) override { return GrabOutcome::Unchanged; }
  FrameView frame() const override { return {pixels_.data(), w_, h_, bgra_}; }
  std::pair<uint32_t, uint32_t> size() const override { return {w_, h_}; }
  std::pair<int32_t, int32_t> origin() const override { return {0, 0}; }
  CursorInfo cursor() override { return {}; }
  std::string name() const override { return "picture"; }

 private:
  uint32_t w_, h_;
  bool bgra_;
  std::vector<uint8_t> pixels_;
};

TEST(GrabNv12, SameBytesAsTheRgbPictureConverted) {
  // Whole size (one pass from the 4-byte pixels) and scaled sizes (the row
  // scaler feeding the conversion) against grab_rgb then rgb_to_nv12.
  struct Case {
    uint32_t sw, sh, tw, th;
  };
  const Case cases[] = {{64, 48, 64, 48}, {70, 30, 70, 30}, {96, 54, 64, 36},
                        {99, 41, 66, 28}, {40, 30, 20, 14}, {5, 3, 2, 2}};
  uint32_t seed = 3;
  for (const Case& c : cases)
    for (bool bgra : {true, false}) {
      PictureBackend backend(c.sw, c.sh, bgra, seed++);
      std::vector<uint8_t> want, got(17, 1);
      rgb_to_nv12(grab_rgb(backend, c.tw, c.th), c.tw, c.th, want);
      EXPECT_FALSE(grab_nv12(backend, c.tw, c.th, got));
      EXPECT_EQ(got, want) << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th
                           << (bgra ? " BGRA" : " RGBA");
    }
}

// A backend whose picture arrives row by row as a grab in progress does:
// rows not yet granted through wait_rows hold a poison byte, so a
// conversion that reads a row before asking for it gives other bytes.
class ArrivingBackend final : public CaptureBackend {
 public:
  ArrivingBackend(const PictureBackend& picture) : whole_(picture.frame()) {
    const std::size_t bytes = std::size_t{whole_.width} * whole_.height * 4;
    arriving_.assign(bytes, 0xA5);
  }
  GrabOutcome grab(uint32_t) override { return GrabOutcome::Frame; }
  FrameView frame() const override { return whole_; }
  FrameView arriving_frame() override {
    return {arriving_.data(), whole_.width, whole_.height, whole_.is_bgra};
  }
  void wait_rows(uint32_t rows) override {
    EXPECT_LE(rows, whole_.height);
    const std::size_t stride = std::size_t{whole_.width} * 4;
    for (; granted_ < std::min(rows, whole_.height); ++granted_)
      std::copy_n(whole_.data + granted_ * stride, stride, arriving_.begin() + granted_ * stride);
  }
  std::pair<uint32_t, uint32_t> size() const override { return {whole_.width, whole_.height}; }
  std::pair<int32_t, int32_t> origin() const override { return {0, 0}; }
  CursorInfo cursor() override { return {}; }
  std::string name() const override { return "arriving"; }
  uint32_t granted() const { return granted_; }

 private:
  FrameView whole_;
  std::vector<uint8_t> arriving_;
  uint32_t granted_ = 0;
};

TEST(GrabWhileArriving, ConversionsWaitForEachRowTheyRead) {
  // Same size (one pass), plain downscales, 2 x 2 boxes, boxes taller than
  // two rows and a single target row: each must wait for the rows it reads
  // and give the bytes of the whole picture.
  struct Case {
    uint32_t sw, sh, tw, th;
  };
  const Case cases[] = {{64, 48, 64, 48}, {70, 31, 70, 31}, {96, 54, 64, 36}, {99, 41, 66, 28},
                        {40, 30, 20, 14}, {37, 90, 12, 10}, {16, 9, 4, 2},    {8, 300, 8, 2}};
  uint32_t seed = 11;
  for (const Case& c : cases)
    for (bool bgra : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th << (bgra ? " BGRA" : " RGBA"));
      PictureBackend whole(c.sw, c.sh, bgra, seed++);
      std::vector<uint8_t> want_nv12, got_nv12;
      grab_nv12(whole, c.tw, c.th, want_nv12);
      ArrivingBackend nv12_source(whole);
      grab_nv12(nv12_source, c.tw, c.th, got_nv12);
      EXPECT_EQ(got_nv12, want_nv12);
      ArrivingBackend rgb_source(whole);
      EXPECT_EQ(grab_rgb(rgb_source, c.tw, c.th), grab_rgb(whole, c.tw, c.th));
      // Every row a target row covers was asked for, and none beyond.
      EXPECT_EQ(nv12_source.granted(), c.sh);
      EXPECT_EQ(rgb_source.granted(), c.sh);
    }
}

TEST(FrameChannel, HoldsOnePictureAndEndsAfterClose) {
  FrameChannel ch;
  EXPECT_FALSE(ch.recv_for(1ms).has_value());
  EXPECT_TRUE(ch.try_send(CapturedFrame{{1}, 2, 2, false}));
  EXPECT_TRUE(ch.full());
  EXPECT_FALSE(ch.try_send(CapturedFrame{{2}, 2, 2, false}));
  ch.close();
  EXPECT_FALSE(ch.try_send(CapturedFrame{{3}, 2, 2, false}));
  // A picture sent before the close is still delivered.
  auto f = ch.recv_for(1s);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->data, std::vector<uint8_t>{1});
  EXPECT_FALSE(ch.recv_for(1s).has_value());

  FrameChannel waiting;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    waiting.try_send(CapturedFrame{{7}, 2, 2, true});
  });
  auto got = waiting.recv_for(10s);
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->nv12);
}

}  // namespace
}  // namespace ze
